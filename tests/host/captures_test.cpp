/*
 * Checks what the host's capture code leaves behind: files, terminal lines and error lines. The
 * tests feed it made-up renders, samples or guest stores, then read the files back and catch the
 * messages in temporary streams. The write hash, write log and write watch attach to guest memory,
 * so they are opened or installed before the stores they should see, and the hash and log are
 * closed before their files are read. Display list numbering runs on global counters, which tests
 * reset before they rely on it. The last tests repeat captures on a full device and on very long
 * paths.
 */
#include "host/captures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "report_support.h"
#include "host/suggest.h"
#include "runtime/core/dc_memory.h"
#include "runtime/core/system.h"

namespace {

using velt::host::CpuSample;
using velt::host::CpuSamples;
using velt::host::DisplayListDumper;
using velt::host::SerialCapture;
using velt::host::SoundCapture;
using velt::test::drain;
using velt::test::read_file;
using velt::test::TempDir;
namespace fs = std::filesystem;

// The seed sets the first word and each later word adds one, wrapping at 32 bits, so a file's
// contents show which render it came from: words(513, 0) is 0, 1, 2 and so on, while seed 1 starts
// at 0x01000193.
std::vector<uint32_t> words(size_t n, uint32_t seed) {
  std::vector<uint32_t> w(n);
  for (size_t i = 0; i < n; ++i) w[i] = seed * 0x01000193u + static_cast<uint32_t>(i);
  return w;
}

// Builds the expected file contents with shifts, low byte first, so the comparison does not depend
// on the byte order of the machine running the test.
std::string le_bytes(const std::vector<uint32_t>& w) {
  std::string s;
  for (uint32_t v : w)
    for (int b = 0; b < 4; ++b) s.push_back(static_cast<char>(v >> (8 * b)));
  return s;
}

// Gives each test a fresh folder, guest memory and dumper, with the dumper's messages sent to a
// temporary stream that drain reads back.
class DumperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These counters are global and outlive any one dumper. Without the reset, files written by an
    // earlier test would use up numbers and the names expected here would shift.
    velt::host::g_dump_ta_written = 0;
    velt::host::g_dump_ta_at_frame_written = 0;
    log = std::tmpfile();
    dumper.out = log;
    dumper.path = dir.file("ta");
  }
  void TearDown() override { std::fclose(log); }

  TempDir dir;
  velt::mem::DcMemory memory;
  uint64_t frames = 0;
  // Built from memory and frames, so both must be declared above it. It follows frames by
  // reference: a test changes the variable and the next render is logged with the new number.
  DisplayListDumper dumper{memory, frames};
  FILE* log = nullptr;
};

// The skipped 512-word render still counts, which is why the first file is logged as render 2. Of
// the 70 larger renders that follow, 64 are written as .000 to .063 and the last six leave no
// file. A chunk is 8 words, so 513 words are reported as 64 chunks.
TEST_F(DumperTest, FirstSixtyFourLargeRendersAreNumbered) {
  dumper.on_render(words(512, 1));  // not more than 2048 bytes: skipped
  EXPECT_FALSE(fs::exists(dir.file("ta.000")));
  frames = 7;
  for (uint32_t i = 0; i < 70; ++i) dumper.on_render(words(513, i));
  EXPECT_EQ(read_file(dir.file("ta.000")), le_bytes(words(513, 0)));
  EXPECT_EQ(read_file(dir.file("ta.063")), le_bytes(words(513, 63)));
  EXPECT_FALSE(fs::exists(dir.file("ta.064")));
  EXPECT_EQ(velt::host::g_dump_ta_written, 64u);
  const std::string text = drain(log);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "wrote " + dir.file("ta.000") + ": render 2 at frame 7, 513 parameter words (64 chunks)\n");
}

// --dump-ta alone on a run of small renders writes nothing: one closing line says
// so and how to pick a render; any other mode, or a file written, gives none.
TEST_F(DumperTest, NoLargeRenderGivesOneClosingLine) {
  EXPECT_EQ(dumper.closing_text(),
            "--dump-ta: nothing written: no render was larger than 512 words (the largest of 0 had 0); pick one "
            "with --dump-ta-frame N\n");
  // Neither render is over the limit, but both count and the larger one is remembered, so the line
  // reads "the largest of 2 had 512".
  dumper.on_render(words(512, 1));
  dumper.on_render(words(40, 2));
  EXPECT_EQ(dumper.closing_text(),
            "--dump-ta: nothing written: no render was larger than 512 words (the largest of 2 had 512); pick one "
            "with --dump-ta-frame N\n");
  // Choosing a render number or a start frame is another mode, in which the size limit plays no
  // part, so the advice would be out of place.
  dumper.render = 9;
  EXPECT_EQ(dumper.closing_text(), "");
  dumper.render = 0;
  dumper.at_frame = 50;
  EXPECT_EQ(dumper.closing_text(), "");
  dumper.at_frame = 0;
  dumper.on_render(words(513, 3));
  EXPECT_EQ(dumper.closing_text(), "");
  dumper.path.clear();
  EXPECT_EQ(DisplayListDumper(memory, frames).closing_text(), "");
}

// Picking a render by number ignores its size: five renders of 4 words arrive and only the third
// is written, under the plain path without a number. The log must hold exactly two lines, so
// renders 4 and 5 add nothing.
TEST_F(DumperTest, RenderNumberWritesThatRenderOnlyWithVideoMemoryOnce) {
  dumper.render = 3;
  // The value only switches the extra files on; their names come from dumper.path with .vram and
  // .vram.regs added.
  dumper.vram_path = "yes";
  uint32_t regs[DisplayListDumper::kRegisterWords];
  for (uint32_t i = 0; i < DisplayListDumper::kRegisterWords; ++i) regs[i] = 0x5F800000u + i;
  dumper.pvr_regs = regs;
  // Marks the first and last byte, so a dump that is cut short or shifted is noticed.
  memory.vram[0] = 0xAB;
  memory.vram[velt::mem::DcMemory::kVramSize - 1] = 0xCD;
  for (uint32_t i = 1; i <= 5; ++i) dumper.on_render(words(4, i));  // small renders count too
  EXPECT_EQ(read_file(dumper.path), le_bytes(words(4, 3)));
  const std::string vram = read_file(dumper.path + ".vram");
  ASSERT_EQ(vram.size(), velt::mem::DcMemory::kVramSize);
  EXPECT_EQ(static_cast<uint8_t>(vram.front()), 0xAB);
  EXPECT_EQ(static_cast<uint8_t>(vram.back()), 0xCD);
  const std::string r = read_file(dumper.path + ".vram.regs");
  ASSERT_EQ(r.size(), 8192u);
  // Bytes 4 to 7 are register word 1, 0x5F800001, low byte first. The length 4 is needed because
  // the literal contains a zero byte, where the string would otherwise end.
  EXPECT_EQ(r.substr(4, 4), std::string("\x01\x00\x80\x5F", 4));
  EXPECT_TRUE(dumper.done);
  EXPECT_EQ(drain(log), "wrote " + dumper.path + ": render 3 at frame 0, 4 parameter words (0 chunks)\n" +
                            "wrote " + dumper.path + ".vram: video memory as it was for that render\n");
}

// The render at frame 99 is large but comes before the start frame, so it is skipped. From frame
// 100 the size limit no longer applies: 2-word renders are written until count is reached.
TEST_F(DumperTest, StartFrameWithCountNumbersFiles) {
  dumper.at_frame = 100;
  dumper.count = 3;
  frames = 99;
  dumper.on_render(words(600, 9));
  frames = 100;
  for (uint32_t i = 0; i < 5; ++i) dumper.on_render(words(2, i));
  EXPECT_EQ(read_file(dir.file("ta.000")), le_bytes(words(2, 0)));
  EXPECT_EQ(read_file(dir.file("ta.002")), le_bytes(words(2, 2)));
  EXPECT_FALSE(fs::exists(dir.file("ta.003")));
  EXPECT_FALSE(fs::exists(dumper.path));
  // One render at frame 99 plus three at frame 100. Once the dumper is done, later calls return
  // without counting.
  EXPECT_EQ(dumper.renders, 4u);  // done after the third file

  // The second dumper shares the global counter with the first, so it has to start again from
  // zero.
  velt::host::g_dump_ta_at_frame_written = 0;
  DisplayListDumper single{memory, frames};
  single.out = log;
  single.path = dir.file("one");
  // With count left at its default, the file takes the plain name, and the second render at the
  // same frame must not overwrite it.
  single.at_frame = 100;
  single.on_render(words(2, 7));
  single.on_render(words(2, 8));
  EXPECT_EQ(read_file(single.path), le_bytes(words(2, 7)));
}

// A start frame without --dump-ta names no file: no display list and no
// ".vram" or ".vram.regs" beside an empty name in the current folder.
TEST_F(DumperTest, StartFrameWithoutAPathWritesNothing) {
  const fs::path before = fs::current_path();
  // A file named from an empty path would land in the current folder, so the test moves into its
  // own empty one. The old folder is restored before the checks, and a failed check cannot leave
  // later tests in a folder that is about to be deleted.
  fs::current_path(dir.path());
  dumper.path.clear();
  dumper.at_frame = 5;
  dumper.vram_path = "asked";
  FILE* errors = std::tmpfile();
  dumper.err = errors;
  frames = 5;
  dumper.on_render(words(600, 1));
  dumper.on_render(words(600, 2));
  fs::current_path(before);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(drain(log), "");
  EXPECT_EQ(drain(errors), "");
  std::fclose(errors);
}

// The sink gets samples scaled by the volume while the recording keeps them as they came. At
// volume 50, 1001 becomes 500 and -1001 becomes -500, but the recording still holds 1001 and
// -1001.
TEST(SoundCapture, VolumeScalesTheSinkOnlyAndPcIsCounted) {
  SoundCapture sound;
  int volume = 50;
  sound.volume = &volume;
  std::vector<std::pair<int16_t, int16_t>> sent;
  sound.to_sink = [&](int16_t l, int16_t r) { sent.emplace_back(l, r); };
  sound.wav_path = "x.wav";
  sound.on_sample(0x00800007u, 1001, -1001);  // pc outside 2 MB wraps, low bits dropped
  sound.on_sample(0x00000004u, -32768, 32767);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], std::make_pair(int16_t{500}, int16_t{-500}));  // truncated toward zero
  EXPECT_EQ(sent[1], std::make_pair(int16_t{-16384}, int16_t{16383}));
  EXPECT_EQ(sound.wav, (std::vector<int16_t>{1001, -1001, -32768, 32767}));
  // Both calls fall on word 1: 0x00800007 wrapped to 2 MB is 7, and 7 / 4 is 1; the second pc, 4,
  // gives 1 as well.
  EXPECT_EQ(sound.histogram[1], 2u);
  // The capture holds a pointer to the volume, so a change applies from the next sample without
  // telling the capture.
  volume = 100;
  sound.on_sample(0, 7, 9);
  EXPECT_EQ(sent.back(), std::make_pair(int16_t{7}, int16_t{9}));
}

TEST(SoundCapture, RecordingStopsAtSixHundredSeconds) {
  SoundCapture sound;
  sound.wav_path = "x.wav";
  // The size limit is in bytes and a sample takes two, so this leaves room for exactly one left
  // and right pair. The next pair fills it, and the one after that is dropped whole.
  sound.wav.assign(SoundCapture::kMaxWavBytes / 2 - 2, 0);  // one stereo frame short
  sound.on_sample(0, 1, 2);
  EXPECT_EQ(sound.wav.size() * 2, SoundCapture::kMaxWavBytes);
  sound.on_sample(0, 3, 4);
  EXPECT_EQ(sound.wav.size() * 2, SoundCapture::kMaxWavBytes);
  EXPECT_EQ(sound.wav.back(), 2);

  SoundCapture silent;  // no --wav: nothing recorded
  silent.on_sample(0, 1, 2);
  EXPECT_TRUE(silent.wav.empty());
}

// Offsets are the word index times 4, so index 119 prints as 000001dc. Zero counts are left out
// and the line stops at 12 entries: of the 23 words set here, the nine highest offsets with count
// 1 make the cut.
TEST(SoundCapture, HistogramLineOrdersByCountThenOffsetDescending) {
  std::vector<uint32_t> h(SoundCapture::kHistogramWords, 0);
  EXPECT_EQ(velt::host::histogram_line(h), "ARM7 pc histogram (per sample tick):\n");
  h[1] = 5;
  h[2] = 5;
  h[3] = 9;
  for (uint32_t i = 100; i < 120; ++i) h[i] = 1;
  EXPECT_EQ(velt::host::histogram_line(h),
            "ARM7 pc histogram (per sample tick): 0000000c:9 00000008:5 00000004:5 000001dc:1 000001d8:1 000001d4:1 "
            "000001d0:1 000001cc:1 000001c8:1 000001c4:1 000001c0:1 000001bc:1\n");
}

// The file is checked twice: against wav_header and the expected size, then by Python's own
// reader, which would catch a header that is wrong in the same way on both sides. 22050 frames at
// 44100 per second give the 0.5 s in the message.
TEST(Wav, HeaderAndDataReadBackWithPythonsWaveModule) {
  TempDir dir;
  const std::string path = dir.file("out.wav");
  std::vector<int16_t> samples;
  for (int i = 0; i < 22050; ++i) {
    samples.push_back(static_cast<int16_t>(i - 20000));
    samples.push_back(static_cast<int16_t>(-i));
  }
  EXPECT_EQ(velt::host::write_wav(path, samples), "wrote " + path + ": 22050 frames (0.5 s)\n");
  const std::string bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 44u + samples.size() * 2);
  EXPECT_EQ(bytes.substr(0, 44), velt::host::wav_header(static_cast<uint32_t>(samples.size() * 2)));
  // The folder does not exist, so the file cannot be opened; an empty string is how write_wav
  // tells its caller that nothing was written.
  EXPECT_EQ(velt::host::write_wav(dir.file("missing/out.wav"), samples), "");

  // The skip comes after the checks that need no Python, so those still run on a machine without
  // it.
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  const std::string script = dir.file("check.py");
  {
    // The inner block closes the stream, which flushes the script to disk before Python opens it.
    std::ofstream py(script);
    py << "import sys, wave, struct\n"
          "w = wave.open(sys.argv[1], 'rb')\n"
          "assert w.getnchannels() == 2 and w.getsampwidth() == 2 and w.getframerate() == 44100\n"
          "assert w.getcomptype() == 'NONE' and w.getnframes() == 22050\n"
          "d = w.readframes(3)\n"
          "assert struct.unpack('<6h', d) == (-20000, 0, -19999, -1, -19998, -2), struct.unpack('<6h', d)\n"
          "print('ok')\n";
  }
  // Error output is joined to standard output so that a failed Python assertion appears in the
  // test message.
  const std::string command = "/usr/bin/python3 " + script + " " + path + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[512] = {};
  const size_t n = std::fread(out, 1, sizeof out - 1, p);
  EXPECT_EQ(pclose(p), 0) << std::string(out, n);
  EXPECT_EQ(std::string(out, n), "ok\n");
}

// A fixed sequence of guest stores, with a watchdog line at each frame.
std::string hash_run(const std::string& path, bool mask, uint32_t change) {
  // Each run has its own System, so two runs share nothing but their arguments. Three frames of 50
  // word stores and 50 byte stores make the 300 writes reported at the end.
  velt::System system;
  velt::host::WriteHash hash;
  std::string error;
  EXPECT_TRUE(hash.open(path, system.memory, mask, error)) << error;
  for (uint64_t frame = 0; frame < 3; ++frame) {
    for (uint32_t i = 0; i < 50; ++i) {
      // The change argument replaces the base of one value only, at frame 2 and i = 7: 0x8C000007
      // becomes 0xAC000007. A single differing store out of 300 must be enough to change the hash.
      system.memory.write32_slow(0x8C010000u + 4 * i, (frame == 2 && i == 7 ? change : 0x8C000000u) + i);
      system.memory.write8_slow(0x0C020000u + i, static_cast<uint8_t>(i));
    }
    hash.on_watchdog(frame, 1000 * frame + 5, system.memory);
    hash.on_watchdog(frame, 1000 * frame + 9, system.memory);  // one line per frame
  }
  system.ctx.cycles = 4321;
  return hash.close(3, system.ctx.cycles, system.memory);
}

TEST(WriteHash, SameStoresGiveIdenticalFilesAndLinesPerFrame) {
  TempDir dir;
  EXPECT_EQ(hash_run(dir.file("a"), false, 0x8C000000u), "wrote " + dir.file("a") + ": 300 writes hashed\n");
  hash_run(dir.file("b"), false, 0x8C000000u);
  hash_run(dir.file("c"), false, 0xAC000000u);  // differs in segment bits only
  hash_run(dir.file("d"), true, 0x8C000000u);
  hash_run(dir.file("e"), true, 0xAC000000u);
  const std::string a = read_file(dir.file("a"));
  EXPECT_EQ(a, read_file(dir.file("b")));
  EXPECT_NE(a, read_file(dir.file("c")));
  EXPECT_EQ(read_file(dir.file("d")), read_file(dir.file("e")));  // --mask-segment
  std::istringstream lines(a);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  // One heading, one line for each of the three frames, and the final line that close writes with
  // frame 3 and cycle 4321.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], "# frame cycles hash writes");
  EXPECT_EQ(all[1].substr(0, 4), "0 5 ");  // first firing of frame 0
  // The frame and cycle are followed by 16 hash digits and the number of writes so far, 100 after
  // the first frame.
  EXPECT_EQ(all[1].size(), std::string("0 5 ").size() + 16 + std::string(" 100").size());
  EXPECT_EQ(all[1].substr(all[1].size() - 4), " 100");
  EXPECT_EQ(all[4].substr(0, 7), "3 4321 ");

  velt::mem::DcMemory memory;
  velt::host::WriteHash bad;
  std::string error;
  // The parent in this path is a regular file, so opening fails whatever rights the user running
  // the test has.
  EXPECT_FALSE(bad.open(dir.file("a") + "/under-a-file", memory, false, error));
  EXPECT_EQ(error, "cannot write " + dir.file("a") + "/under-a-file");
}

TEST(WriteLog, LogsTheWindowWithPcAndPr) {
  TempDir dir;
  velt::System system;
  velt::host::WriteLog log;
  std::string error;
  // The window runs from write 1 to write 2, counted from 0 with both ends included, so the first
  // and last of the four stores below are left out. The true turns on masking of segment bits in
  // values.
  ASSERT_TRUE(log.open(dir.file("log"), system, 1, 2, true, error)) << error;
  system.ctx.pc = 0x8C001234u;
  system.ctx.pr = 0x8C005678u;
  system.memory.write32_slow(0x8C010000u, 1);
  // Masking touches the value but not the address: 0x8C0ABCDE is logged as 0c0abcde, while the
  // address stays ac010004.
  system.memory.write32_slow(0xAC010004u, 0x8C0ABCDEu);
  system.memory.write16_slow(0x8C010008u, 0xBEEF);
  system.memory.write32_slow(0x8C01000Cu, 4);
  EXPECT_EQ(log.close(system.memory), "wrote " + dir.file("log") + "\n");
  EXPECT_EQ(read_file(dir.file("log")),
            "1 ac010004 4 000000000c0abcde pc 8c001234 pr 8c005678\n"
            "2 8c010008 2 000000000000beef pc 8c001234 pr 8c005678\n");
  // Closing must also switch the trace off, so that later stores do not reach a log that has
  // ended.
  EXPECT_FALSE(system.memory.trace);

  velt::host::WriteLog defaults;
  // An end of 0 asks for the default window of 1000000 writes after the start, hence 5 + 1000000.
  ASSERT_TRUE(defaults.open(dir.file("log2"), system, 5, 0, false, error));
  EXPECT_EQ(system.memory.trace_from, 5u);
  EXPECT_EQ(system.memory.trace_to, 1000005u);
  EXPECT_FALSE(defaults.open(dir.file("log") + "/x", system, 0, 0, false, error));
  EXPECT_EQ(error, "cannot write " + dir.file("log") + "/x");
}

TEST(WriteWatch, PrintsWritesInTheWatchedRange) {
  velt::System system;
  FILE* out = std::tmpfile();
  std::string error;
  // The range is an address and a length in bytes. Segment bits are ignored in the match, so a
  // store to 0x8C010006 hits a watch on 0xAC010004. The word stores at 0x8C010000 and 0x8C010008
  // lie just outside the four bytes on either side.
  ASSERT_TRUE(velt::host::install_write_watch(system, "0xAC010004:4", error, out)) << error;
  system.memory.refresh_fast_path();
  system.ctx.pc = 0x8C000100u;
  system.ctx.pr = 0x8C000200u;
  system.ctx.r[15] = 0x8CFFFF00u;
  system.spg.frames = 12;
  system.memory.write32_slow(0x8C010000u, 1);
  system.memory.write16_slow(0x8C010006u, 0x1234);
  system.memory.write32_slow(0x8C010008u, 3);
  EXPECT_EQ(drain(out), "watch: write16 0x8c010006 = 0x00001234 at pc 0x8c000100 pr 0x8c000200 r15 0x8cffff00 frame 12\n");
  std::fclose(out);
  EXPECT_FALSE(velt::host::install_write_watch(system, "nonsense", error));
}

TEST(SerialCapture, StatusReadsSetAndFifoCollectsLowBytesUpToItsBound) {
  SerialCapture serial;
  FILE* notice = std::tmpfile();
  serial.notice = notice;
  EXPECT_EQ(serial.read(0xFFE80010u, 2), 0x60u);
  EXPECT_EQ(serial.read(0xFFE80010u, 2), 0x60u);
  EXPECT_EQ(serial.read(0xFFE8000Cu, 1), 0u);
  EXPECT_EQ(serial.closing_text(), "");
  // Only the low byte is kept: 0x141 becomes 0x41, the letter A.
  serial.write(0xFFE8000Cu, 0x141, 1);
  serial.write(0xFFE80000u, 0x42, 1);  // other registers ignored
  serial.write(0xFFE8000Cu, 'b', 1);
  EXPECT_EQ(serial.closing_text(), "serial output (2 bytes):\nAb\n");
  // Two characters are stored already, so the loop fills the remaining kMaxText - 2 places and
  // then sends ten more, which are counted as dropped. The notice must appear once, not ten times.
  for (size_t i = serial.text.size(); i < SerialCapture::kMaxText + 10; ++i) serial.write(0xFFE8000Cu, 'x', 1);
  EXPECT_EQ(serial.text.size(), SerialCapture::kMaxText);
  EXPECT_EQ(serial.dropped, 10u);
  EXPECT_EQ(drain(notice), "serial: 1048576 bytes captured; later output is not kept\n");  // once
  std::fclose(notice);
}

// The fields of a sample are cycle, pc, r15, r10, sr and pr. With only five samples, both lists
// show all of them, which makes two headings plus ten lines.
TEST(CpuSamples, ListsFirstAndLastAndWritesTheFile) {
  CpuSamples samples;
  for (uint32_t i = 0; i < 5; ++i) samples.add(CpuSample{100u * i, 0x8C000000u + i, 1, 2, 3, 4});
  const std::string line0 = "             0 pc 8c000000 r15 00000001 r10 00000002 sr 00000003 pr 00000004\n";
  const std::string text = samples.finish("");
  EXPECT_EQ(text.substr(0, 20 + line0.size()), "samples (first 40):\n" + line0);
  const size_t last = text.find("samples (last 5):\n");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(text.substr(last + 18, line0.size()), line0);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
  EXPECT_EQ(CpuSamples().finish(""), "");

  TempDir dir;
  // Given a path, finish writes the samples there without headings and returns no text for the
  // terminal.
  EXPECT_EQ(samples.finish(dir.file("s")), "");
  const std::string file = read_file(dir.file("s"));
  EXPECT_EQ(file.substr(0, file.find('\n') + 1), "0 8c000000 00000001 00000002 00000003 00000004\n");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 5);

  velt::System system;
  system.ctx.pc = 0x8C0000AAu;
  // The T flag is held apart from the rest of sr in the context, so take has to put it back:
  // 0x700000F0 with T set is recorded as 0x700000F1.
  system.ctx.t = 1;
  system.ctx.sr = 0x700000F0u;
  CpuSamples one;
  one.take(77, system);
  EXPECT_EQ(one.kept[0].sr, 0x700000F1u);  // T merged into bit 0
  EXPECT_EQ(one.kept[0].cycle, 77u);
}

// Once the limit is reached, new samples go to a short tail that keeps the latest 24. Of 1000
// samples, 0 to 49 and 976 to 999 remain, 74 in all, so all() jumps from cycle 49 to 976 while
// taken() still counts 1000.
TEST(CpuSamples, BoundKeepsMemoryAndTheTrueLastSamples) {
  CpuSamples samples;
  samples.limit = 50;
  FILE* notice = std::tmpfile();
  samples.notice = notice;
  for (uint32_t i = 0; i < 1000; ++i) samples.add(CpuSample{i, i, 0, 0, 0, 0});
  EXPECT_EQ(samples.kept.size(), 50u);
  EXPECT_EQ(samples.tail.size(), CpuSamples::kLastShown);
  EXPECT_EQ(samples.taken(), 1000u);
  const std::vector<CpuSample> all = samples.all();
  ASSERT_EQ(all.size(), 74u);
  EXPECT_EQ(all[49].cycle, 49u);
  EXPECT_EQ(all[50].cycle, 976u);
  EXPECT_EQ(all.back().cycle, 999u);
  EXPECT_EQ(drain(notice), "sampler: 50 samples kept; later ones are not kept, but the last 24 are listed\n");
  std::fclose(notice);
  const std::string text = samples.finish("");
  EXPECT_NE(text.find("samples (last 24):\n           976 pc 000003d0"), std::string::npos);
}

TEST(Dumps, VideoSoundAndFlashMemory) {
  TempDir dir;
  velt::mem::DcMemory memory;
  memory.wave_ram[5] = 0x55;
  memory.flash[0x1FFFF] = 0x77;
  EXPECT_EQ(velt::host::dump_vram(dir.file("v"), memory, nullptr),
            "wrote " + dir.file("v") + ": 8388608 bytes of video memory\n");
  EXPECT_EQ(fs::file_size(dir.file("v")), 8388608u);
  EXPECT_FALSE(fs::exists(dir.file("v.regs")));  // no register image without a core
  uint32_t regs[DisplayListDumper::kRegisterWords] = {0x11223344u};
  // "v" is a file by now, so a path below it cannot be opened and the result is empty.
  EXPECT_EQ(velt::host::dump_vram(dir.file("v") + "/x", memory, regs), "");
  velt::host::dump_vram(dir.file("w"), memory, regs);
  EXPECT_EQ(read_file(dir.file("w.regs")).substr(0, 4), "\x44\x33\x22\x11");
  ASSERT_TRUE(velt::host::dump_aram(dir.file("a"), memory));
  const std::string aram = read_file(dir.file("a"));
  ASSERT_EQ(aram.size(), 0x200000u);
  EXPECT_EQ(aram[5], 0x55);
  ASSERT_TRUE(velt::host::dump_flash(dir.file("f"), memory));
  const std::string flash = read_file(dir.file("f"));
  ASSERT_EQ(flash.size(), 0x20000u);
  EXPECT_EQ(flash.back(), 0x77);
  EXPECT_FALSE(velt::host::dump_aram(dir.file("a") + "/x", memory));
}

// Every capture written to a full device says in one line what was lost and
// prints no "wrote" line; the device stays a device.
TEST(CaptureFailures, AFullDeviceLosesTheCaptureInOneLineAndNeverSaysWrote) {
  velt::System system;
  // The same memory that belongs to system: the write log attaches through system, while the
  // stores below go through this reference.
  velt::mem::DcMemory& memory = system.memory;
  // On Linux this device opens normally and fails each write with "No space left on device", so
  // the errors come up while writing or closing and not in open.
  const std::string full = "/dev/full";
  struct Case {
    const char* name;
    std::function<std::string(FILE* err)> run;  // returns what would go to standard output
    const char* lost;                           // the end of the one error line
  };
  const std::vector<Case> cases = {
      {"wav", [&](FILE* err) { return velt::host::write_wav(full, std::vector<int16_t>(88200, 7), err); },
       "; the sound recording (44100 frames, 1.0 s) is lost\n"},
      {"write hash",
       [&](FILE* err) {
         velt::host::WriteHash hash;
         std::string error;
         // Returned as output text so that a failed open shows up in the check that the output is
         // empty.
         if (!hash.open(full, memory, false, error)) return "open failed: " + error;
         hash.err = err;
         // The lines come to tens of kilobytes, more than a usual stream buffer holds, so writing
         // fails during the run and not just at close. The expected text stops before the frame
         // number, as that depends on the buffer size.
         for (uint64_t frame = 0; frame < 2000; ++frame) hash.on_watchdog(frame, frame * 10, memory);
         return hash.close(2000, 20000, memory);
       },
       "; the write hash is incomplete from frame "},
      {"write log",
       [&](FILE* err) {
         velt::host::WriteLog log;
         std::string error;
         if (!log.open(full, system, 0, 0, false, error)) return "open failed: " + error;
         log.err = err;
         for (uint32_t i = 0; i < 2000; ++i) memory.write32_slow(0x8C010000u + 4 * i, i);
         return log.close(memory);
       },
       "; the write log is incomplete\n"},
      {"video memory", [&](FILE* err) { return velt::host::dump_vram(full, memory, nullptr, err); },
       "; the video memory dump is lost\n"},
      {"sound memory",
       [&](FILE* err) { return std::string(velt::host::dump_aram(full, memory, err) ? "dumped" : ""); },
       "; the sound RAM dump is lost\n"},
      {"flash", [&](FILE* err) { return std::string(velt::host::dump_flash(full, memory, err) ? "dumped" : ""); },
       "; the flash dump is lost\n"},
      {"samples",
       [&](FILE* err) {
         CpuSamples samples;
         samples.notice = err;
         for (uint32_t i = 0; i < 3000; ++i) samples.add(CpuSample{i, i, 0, 0, 0, 0});
         return samples.finish(full);
       },
       "; 3000 CPU samples are lost\n"},
      {"suggestions",
       [&](FILE* err) {
         return velt::host::write_suggestion_file(full, "prog", "fault", std::string(9000, '#') + "\n", "", err);
       },
       "; the suggestions are not saved\n"},
      {"display list",
       [&](FILE* err) {
         // Display list messages go to a stream of the dumper's own. It is drained and returned,
         // so a wrongly printed "wrote" line would fail the empty output check.
         velt::host::g_dump_ta_written = 0;
         uint64_t frames = 0;
         DisplayListDumper dumper{memory, frames};
         FILE* out = std::tmpfile();
         dumper.out = out;
         dumper.err = err;
         dumper.path = full;
         dumper.render = 1;
         dumper.on_render(words(4096, 1));
         std::string text = drain(out);
         std::fclose(out);
         return text;
       },
       "; the display list of render 1 is lost\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* err = std::tmpfile();
    const std::string out = c.run(err);
    const std::string text = drain(err);
    std::fclose(err);
    EXPECT_EQ(out, "");
    // The sound recording's line carries its component prefix.
    const size_t start = text.rfind("wav: ", 0) == 0 ? 5 : 0;
    // Comparing with start, and not just searching, also proves that nothing is printed ahead of
    // the message.
    EXPECT_EQ(text.find("cannot write /dev/full: No space left on device"), start) << text;
    EXPECT_NE(text.find(c.lost), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    // Catches a writer that deletes its target after a failure or renames a finished file over it.
    EXPECT_TRUE(fs::is_character_file(full));
  }
}

// Messages and file names are never cut, however long the path.
TEST(CaptureFailures, LongPathsAreNamedAndWrittenWhole) {
  TempDir dir;
  fs::path folder = dir.path();
  // Three folder names of 200 characters push the path past 600, while each name stays below the
  // usual limit of 255 for one component.
  for (char c : {'a', 'b', 'c'}) folder /= std::string(200, c);
  fs::create_directories(folder);
  const std::string base = (folder / "capture").string();
  ASSERT_GT(base.size(), 600u);

  EXPECT_EQ(velt::host::write_wav(base + ".wav", std::vector<int16_t>(4, 1)),
            "wrote " + base + ".wav: 2 frames (0.0 s)\n");
  velt::mem::DcMemory memory;
  EXPECT_EQ(velt::host::dump_vram(base + ".vram", memory, nullptr),
            "wrote " + base + ".vram: 8388608 bytes of video memory\n");

  velt::host::g_dump_ta_written = 0;
  uint64_t frames = 3;
  DisplayListDumper dumper{memory, frames};
  FILE* out = std::tmpfile();
  dumper.out = out;
  dumper.path = base + ".ta";
  // 600 words are over the size limit, so the default numbered mode writes the file and has to add
  // .000 to the long name. 600 / 8 gives the 75 chunks in the message.
  dumper.on_render(words(600, 2));
  EXPECT_EQ(read_file(base + ".ta.000"), le_bytes(words(600, 2)));
  EXPECT_EQ(drain(out), "wrote " + base + ".ta.000: render 1 at frame 3, 600 parameter words (75 chunks)\n");
  std::fclose(out);
}

}  // namespace
