// The real program, interpreting an SH-4 boot program that writes a 1 kHz
// PCM16 tone and an ADPCM clip into wave RAM, programs two channels, sets the
// master volume and keys both on: the WAV recording (read by ffprobe), the
// host audio output under SDL's disk driver, the report's sound line, a WAV
// that cannot be written, and the sound-chip probe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/sh4_toolchain.h"
#include "support/temp_dir.h"

namespace velt::test {
namespace {

namespace fs = std::filesystem;

// Load address and entry point of the boot image. The TOML text in SetUp repeats it as a literal,
// so the two must change together.
constexpr uint32_t kBase = 0x8C010000u;
constexpr int kToneAmplitude = 20000;
// TL 16 halves the channel, MVOL 13 halves the mix: a quarter of the tone.
constexpr int kTonePeak = kToneAmplitude / 4;

// Builds the guest program as C text. The sample tables are computed here on the host and printed
// as integers, so the guest needs no maths or library code.
std::string guest_source() {
  std::ostringstream c;
  // 441 samples are exactly ten periods of 1 kHz at 44.1 kHz.
  c << "static const short tone[442] = {";
  // The extra 442nd sample is a zero pad. The guest copies whole 32-bit words: 442 samples are 884
  // bytes, or 221 words, while 441 samples would be 882 bytes and lose the last one to the
  // division by 4.
  for (int i = 0; i < 442; ++i)
    c << (i < 441 ? static_cast<int>(std::lround(kToneAmplitude * std::sin(2 * M_PI * i / 44.1))) : 0) << ",";
  c << "};\n";
  // 2000 ADPCM nibbles of a wobbling signal.
  c << "static const unsigned char clip[1000] = {";
  // The fixed seed gives the same clip on every run. The multiply wraps modulo 2^32, which is well
  // defined for unsigned values.
  uint32_t seed = 1;
  for (int i = 0; i < 1000; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Bit 3 of an ADPCM nibble is its sign. The low nibble keeps it clear and the high one sets
    // it, so the steps alternate up and down. For example, lo 5 and hi 0xA give the byte 0xA5.
    const uint32_t lo = (seed >> 16) & 0x7, hi = ((seed >> 20) & 0x7) | 0x8;
    c << (lo | hi << 4) << ",";
  }
  c << "};\n";
  // _start comes before the helper bodies so that it can sit at the first byte of the image. The
  // first two control writes only mark the channels with KYONB; the last one adds KYONEX, which
  // starts both at once. The clip's 1000 bytes are the 2000 samples of its LEA. The guest then
  // spins, and the run ends at the limit given on the command line.
  c << R"(
static void reg(unsigned offset, unsigned value);
static void copy(unsigned to, const void *from, unsigned bytes);
void _start(void) {
  copy(0x10000, tone, sizeof tone);
  copy(0x20000, clip, sizeof clip);
  for (unsigned ch = 0; ch < 2; ++ch) {
    const unsigned b = ch * 0x80;
    reg(b + 0x04, ch ? 0x0000 : 0x0000);          /* SA low */
    reg(b + 0x08, 0);                             /* LSA */
    reg(b + 0x0C, ch ? 2000 : 441);               /* LEA */
    reg(b + 0x10, 0x001F);                        /* AR 31, D1R 0, D2R 0 */
    reg(b + 0x14, 0x3C00);                        /* KRS 15, DL 0, RR 0 */
    reg(b + 0x18, 0);                             /* pitch 1024 */
    reg(b + 0x1C, 0);                             /* no LFO */
    reg(b + 0x20, 0);                             /* no DSP send */
    reg(b + 0x24, ch ? 0x0F1F : 0x0F00);          /* DISDL 15; the clip left only */
    reg(b + 0x28, (16 << 8) | 0x20);              /* TL 16, filter off */
  }
  reg(0x2800, 13);                                /* MVOL */
  reg(0x00, 0x4000 | 0x200 | 0x01);               /* KYONB, loop, PCM16, SA 0x010000 */
  reg(0x80, 0x4000 | (2 << 7) | 0x02);            /* KYONB, ADPCM, SA 0x020000 */
  reg(0x80, 0xC000 | (2 << 7) | 0x02);            /* KYONEX */
  for (;;) {
  }
}
static void reg(unsigned offset, unsigned value) { *(volatile unsigned *)(0xA0700000u + offset) = value; }
static void copy(unsigned to, const void *from, unsigned bytes) {
  const unsigned *src = (const unsigned *)from;
  for (unsigned i = 0; i < bytes / 4; ++i) *(volatile unsigned *)(0xA0800000u + to + 4 * i) = src[i];
}
)";
  return c.str();
}

struct Result {
  // Stays -1 when the fork fails or the program dies from a signal, so a crash never looks like an
  // exit code.
  int exit_code = -1;
  std::string out, err;
};

// Runs the program with extra environment entries and an optional file-size
// limit (with SIGXFSZ ignored), in `cwd`.
Result run_program(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& cwd,
                   rlim_t fsize = RLIM_INFINITY) {
  // Output goes to files, not pipes, so the parent can simply wait without draining anything. Each
  // run in the same directory overwrites the output of the one before.
  const std::string out_path = (cwd / "stdout.txt").string(), err_path = (cwd / "stderr.txt").string();
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 126 means that the child's setup failed, and 127 below that exec failed. _exit skips the
    // exit handlers and stdio buffers inherited from the test process, which would otherwise run
    // or flush twice.
    if (o < 0 || e < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(o, 1);
    dup2(e, 2);
    // putenv keeps the pointer instead of copying the text. The strings live in the child's copy
    // of env, which lasts until exec.
    for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
    if (fsize != RLIM_INFINITY) {
      // An ignored signal stays ignored across exec, so a write beyond the limit fails with EFBIG
      // instead of killing the program. The limit covers stdout.txt and stderr.txt too.
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{fsize, fsize};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<char*> argv;
    static std::string program = QUORREL2_BIN;
    argv.push_back(program.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  Result r;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  auto slurp = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

// Reads 16-bit samples in host byte order after skip_bytes: 44 for the WAV header, 0 for raw
// output. A missing or too short file gives an empty vector when bytes are to be skipped, and an
// odd last byte is dropped.
std::vector<int16_t> read_samples(const std::string& path, size_t skip_bytes) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < skip_bytes) return {};
  std::vector<int16_t> s((bytes.size() - skip_bytes) / 2);
  std::memcpy(s.data(), bytes.data() + skip_bytes, s.size() * 2);
  return s;
}

// The number after `key` in `text`; -1 when absent.
long long number_after(const std::string& text, const std::string& key) {
  // Only the first match counts. A key with no digits after it gives 0, not -1.
  const size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + key.size(), nullptr, 10);
}

// Every test gets its own temporary directory with a freshly compiled boot image and a config that
// points to it.
class SoundE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    Sh4Program program;
    std::string error;
    // Both flags keep the functions in source order, which puts _start first.
    if (!compile_sh4_c(guest_source(), kBase, &program, &error, {"-fno-toplevel-reorder", "-fno-reorder-functions"})) {
      // A missing cross compiler skips the test, while any other compile error fails it.
      if (!sh4_gcc_missing().empty()) GTEST_SKIP() << error;
      FAIL() << error;
    }
    // The config enters at the load address, so the image must begin with _start.
    ASSERT_EQ(program.symbol("_start"), kBase);
    boot_ = dir_.file("boot.bin");
    ASSERT_TRUE(write_file(boot_, program.image.data(), program.image.size(), &error)) << error;
    config_ = dir_.file("game.toml");
    const std::string toml = "[game]\nid = \"tone\"\ntitle = \"Tone\"\n\n[disc]\n\n[binary]\npath = \"" + boot_ +
                             "\"\nload_address = 0x8c010000\nentry = 0x8c010000\n";
    ASSERT_TRUE(write_file(config_, toml.data(), toml.size(), &error)) << error;
  }
  // A run of two guest seconds, or of `frames` guest frames (shorter runs keep
  // the sanitizer build quick).
  Result quorrel(std::vector<std::string> args, const std::vector<std::string>& env = {},
                 rlim_t fsize = RLIM_INFINITY, int frames = 0) {
    args.insert(args.begin(), {"--config", config_, "--interpret"});
    if (frames) {
      args.insert(args.end(), {"--max-frames", std::to_string(frames)});
    } else {
      args.insert(args.end(), {"--max-seconds", "2"});
    }
    // The program runs inside the temporary directory, so files it creates under relative names
    // land there as well.
    return run_program(args, env, dir_.path(), fsize);
  }
  TempDir dir_{"sound-e2e"};
  std::string boot_, config_;
};

TEST_F(SoundE2e, WavRecordingHoldsTheToneAndTheReportCountsSamples) {
  const std::string wav = dir_.file("out.wav");
  const Result r = quorrel({"--wav", wav});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The cycle total is taken from the report itself, so the expected sample count follows the
  // run's real length.
  const long long cycles = number_after(r.out, " s (");
  ASSERT_GT(cycles, 0) << r.out;
  const size_t aica = r.out.find("AICA: arm7 held at pc 0x00000000, ");
  ASSERT_NE(aica, std::string::npos) << r.out;
  const long long chip_samples = number_after(r.out.substr(aica), "pc 0x00000000, ");
  // One sample takes 4535 guest cycles and an unfinished one is not counted: 9070 cycles give 2
  // samples, and so do 13604.
  EXPECT_EQ(chip_samples, cycles / 4535);
  // Both channels were keyed on, but the clip does not loop and has ended by now. Only the looping
  // tone is still active.
  EXPECT_NE(r.out.find("mixer: 2 key-ons, 1 channels active"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("wrote " + wav + ": " + std::to_string(chip_samples) + " frames"), std::string::npos) << r.out;

  std::string probe_out, probe_err;
  const int status = run_command({"ffprobe", "-v", "error", "-show_entries",
                                  "stream=sample_rate,channels,sample_fmt,duration_ts", "-of", "default=nw=1", wav},
                                 &probe_out, &probe_err, 30);
  ASSERT_EQ(status, 0) << probe_err;
  EXPECT_NE(probe_out.find("sample_fmt=s16\n"), std::string::npos) << probe_out;
  EXPECT_NE(probe_out.find("sample_rate=44100\n"), std::string::npos) << probe_out;
  EXPECT_NE(probe_out.find("channels=2\n"), std::string::npos) << probe_out;
  // The stream's time base is one sample period, so duration_ts is the number of stereo frames.
  EXPECT_NE(probe_out.find("duration_ts=" + std::to_string(chip_samples) + "\n"), std::string::npos) << probe_out;

  // After the ADPCM clip (left only) ended, only the tone: a quarter of its
  // amplitude on both sides.
  const std::vector<int16_t> s = read_samples(wav, 44);
  ASSERT_EQ(s.size(), static_cast<size_t>(chip_samples) * 2);
  int peak_left = 0, peak_right = 0;
  // Samples alternate left and right, so index 2 * 44100 is one second in. The clip's 2000 samples
  // last about 45 ms and are long over. A recording shorter than a second would leave both peaks
  // at 0 and fail below.
  for (size_t i = 2 * 44100; i + 1 < s.size(); i += 2) {
    peak_left = std::max(peak_left, std::abs(static_cast<int>(s[i])));
    peak_right = std::max(peak_right, std::abs(static_cast<int>(s[i + 1])));
  }
  // The tolerance is one percent: 5000 give or take 50.
  EXPECT_NEAR(peak_left, kTonePeak, kTonePeak / 100);
  EXPECT_NEAR(peak_right, kTonePeak, kTonePeak / 100);
}

TEST_F(SoundE2e, HostAudioAtHalfVolumeThroughTheDiskDriver) {
  const std::string raw = dir_.file("audio.raw");
  const Result r =
      quorrel({"--audio", "--volume", "50"}, {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + raw}, RLIM_INFINITY, 40);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("audio: playing through the default device\n"), std::string::npos) << r.out;
  const size_t aica = r.out.find("AICA: arm7 held at pc 0x00000000, ");
  ASSERT_NE(aica, std::string::npos) << r.out;
  const long long chip_samples = number_after(r.out.substr(aica), "pc 0x00000000, ");
  // The sink's sample count must equal the sound chip's, so no sample is lost between them.
  EXPECT_NE(r.out.find("audio: " + std::to_string(chip_samples) + " samples played in "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("playback ratio "), std::string::npos);
  const std::vector<int16_t> s = read_samples(raw, 0);
  ASSERT_GT(s.size(), 2u * 4410) << "the device played for at least 0.1 s";
  // The right side carries the tone alone, at half of the WAV's level.
  int peak = 0;
  // Odd indices are the right side. The clip plays on the left only, so the whole file can be
  // scanned without skipping its start.
  for (size_t i = 1; i < s.size(); i += 2) peak = std::max(peak, std::abs(static_cast<int>(s[i])));
  // Volume 50 halves the peak of 5000 to 2500, with a tolerance of 25.
  EXPECT_NEAR(peak, kTonePeak / 2, kTonePeak / 200);
}

TEST_F(SoundE2e, AnUnavailableAudioDriverIsReportedAndTheRunGoesOn) {
  const Result r = quorrel({"--audio"}, {"SDL_AUDIODRIVER=bogus"}, RLIM_INFINITY, 5);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("audio: SDL_InitSubSystem(audio): Audio target 'bogus' not available\n"), std::string::npos)
      << r.err;
  // Neither the line about the default device nor the closing playback line may appear when no
  // device was opened.
  EXPECT_EQ(r.out.find("audio: "), std::string::npos) << r.out;
  // --no-audio wins over --audio.
  const Result quiet = quorrel({"--audio", "--no-audio"}, {"SDL_AUDIODRIVER=bogus"}, RLIM_INFINITY, 5);
  // The driver is just as invalid here, so a silent stderr shows that audio was not started at
  // all.
  EXPECT_EQ(quiet.err.find("audio:"), std::string::npos) << quiet.err;
}

TEST_F(SoundE2e, AWavThatCannotBeWrittenLeavesThePriorFile) {
  const std::string wav = dir_.file("kept.wav");
  const std::string prior = "an older recording";
  std::string error;
  ASSERT_TRUE(write_file(wav, prior.data(), prior.size(), &error));
  // 16 KiB hold a 44-byte header and 4085 stereo frames of 4 bytes, less than a tenth of a second,
  // so the recording outgrows the limit within ten guest frames. The failed recording does not
  // change the exit code.
  const Result r = quorrel({"--wav", wav}, {}, 16 * 1024, 10);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("wav: cannot write " + wav + ": File too large"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("wrote " + wav), std::string::npos) << r.out;
  std::vector<uint8_t> now;
  ASSERT_TRUE(read_file(wav, &now, &error));
  // The old content must survive byte for byte, and the loop below checks that no temporary file
  // stays behind beside it.
  EXPECT_EQ(std::string(now.begin(), now.end()), prior);
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().filename().string().find("kept.wav.tmp"), std::string::npos) << entry.path();
}

TEST_F(SoundE2e, ProbeTracesTheChosenSamplesAndIsClosedAtExit) {
  const std::string trace = dir_.file("probe.txt");
  // The value holds the first sample, the number of samples and the output path. 100,2 traces
  // samples 100 and 101, so 99 and 102 must be absent.
  const Result r = quorrel({}, {"VELT_AICA_PROBE=100,2," + trace}, RLIM_INFINITY, 5);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(read_file(trace, &bytes, &error)) << error;
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.find("sample 99 "), std::string::npos);
  EXPECT_NE(text.find("sample 100 dry "), std::string::npos) << text;
  EXPECT_NE(text.find("sample 101 dry "), std::string::npos) << text;
  EXPECT_EQ(text.find("sample 102 "), std::string::npos);
  // The channel lines mirror the guest's control writes: channel 0 is looping PCM16 (format 0),
  // and channel 1 is ADPCM (format 2) without a loop.
  EXPECT_NE(text.find("  ch00 fmt0 lp1 CA "), std::string::npos) << text;
  EXPECT_NE(text.find("  ch01 fmt2 lp0 CA "), std::string::npos) << text;
  // A single number leaves the probe off.
  const Result off = quorrel({}, {"VELT_AICA_PROBE=5"}, RLIM_INFINITY, 5);
  EXPECT_EQ(off.exit_code, 0);
  // The directory is the program's working directory, so a trace written under this relative name
  // would show up here.
  EXPECT_FALSE(fs::exists(dir_ / "aica_probe.txt"));
}

}  // namespace
}  // namespace velt::test
