/*
 * Checks the text printed at the end of a run, along with the files, hook removal and exit code of
 * the closing sequence. The fixture builds a machine with its devices; the tests then set
 * counters, registers and RAM by hand, without executing guest code, and compare the result with
 * literal strings, which pins the wording, order and number formats. One image vector serves both
 * as the bytes copied into RAM and as the reference the report compares RAM with. A test that
 * wants specific differences therefore loads the image first and alters RAM afterwards.
 */
#include "host/report.h"

#include <gtest/gtest.h>

#include <cstring>

#include "report_support.h"
#include "host/captures.h"
#include "host/options.h"
#include "runtime/core/holly/g2dma.h"
#include "runtime/core/holly/sysblock.h"
#include "runtime/core/sh4/dmac.h"
#include "runtime/core/system.h"
#include "runtime/hle/bios.h"
#include "runtime/interp/replay.h"
#include "runtime/pvr/core.h"
#include "runtime/maple/maple.h"

namespace {

using velt::test::drain;
using velt::test::read_file;
using velt::test::TempDir;

// RAM is indexed by the low 24 bits of an address, so this address is main_ram[0x10000], the
// offset the tests below write to directly.
constexpr uint32_t kLink = 0x0C010000u;

// The machine and the devices the report reads, as the entry builds them.
class ReportTest : public ::testing::Test {
 protected:
  ReportTest()
      : bios(system),
        dmac(system.memory),
        sysblock(dmac, system.holly_intc, system.memory, core),
        g2dma(system.scheduler, system.holly_intc, system.memory) {
    // This counter is a global that outlives the fixture; a value left by an earlier test would
    // add a "game thread" line to a report that expects none.
    velt::host::g_game_thread_cycles = 0;
  }

  // The boot file in RAM at its link address.
  void load_image() { std::memcpy(system.memory.main_ram.get() + (kLink & 0xFFFFFFu), image.data(), image.size()); }

  // Builds the report with every device present. Memory card lines depend on what the test put
  // into cards, which is empty by default.
  std::string report(const char* reason = "frame limit", double host = 0.5) {
    velt::host::ReportDevices devices;
    devices.bios = &bios;
    devices.core = &core;
    devices.bus = &bus;
    devices.pad_a = &pad;
    devices.cards.assign(cards.begin(), cards.end());
    devices.g2dma = &g2dma;
    devices.sysblock = &sysblock;
    devices.dmac = &dmac;
    return velt::host::report_text(system, devices, reason, host, image, kLink);
  }

  // Members are constructed in the order declared here, whatever the initializer list says. The
  // devices take references to system, and sysblock also takes dmac and core, so those must stay
  // above their users.
  velt::System system;
  velt::hle::Bios bios;
  velt::pvr::Core core{system.scheduler, system.holly_intc, system.spg, system.memory};
  velt::sh4::Dmac dmac;
  velt::holly::SysBlock sysblock;
  velt::holly::G2Dma g2dma;
  velt::maple::Bus bus{system.scheduler, system.holly_intc, system.memory};
  velt::maple::Controller pad;
  velt::maple::MemoryCard card1, card2;
  std::vector<velt::maple::MemoryCard*> cards;
  // At 64 bytes the image covers 0x0C010000 up to, but not including, 0x0C010040, small enough to
  // work out the expected ranges by hand.
  std::vector<char> image = velt::test::make_image(64, 0xC0FFEEu);
};

// Gives nearly every counter its own small value, so that a number printed in the wrong place
// shows up in the comparison.
TEST_F(ReportTest, EveryLineGroupInOrder) {
  load_image();
  // The changed bytes at offsets 2 and 0xA are reported as 0x0c010002..0x0c01000b: the end is
  // exclusive, and the 9 bytes include the unchanged ones in between.
  system.memory.main_ram[0x10002] ^= 0xFF;  // two changes 8 bytes apart: one range
  system.memory.main_ram[0x1000A] ^= 0xFF;
  // The copy starts at image offset 0x10 and runs to the image's end, 0x10 + 48 = 64. The report
  // must find it when it looks at the call target 0x8C000100 and name 0x0c010010 as its source.
  std::memcpy(system.memory.main_ram.get() + 0x100, image.data() + 0x10, 48);  // a copy run elsewhere
  // At 200 million cycles a second this is 1.500 s of guest time, and over the default 0.5 s of
  // host time it gives the expected 3.0x.
  system.ctx.cycles = 300000000;
  system.ctx.pc = 0x8C0100A0u;
  system.spg.frames = 90;
  velt::host::g_game_thread_cycles = 2500000000ull;
  system.irqs_delivered = 12;
  system.max_exception_depth = 2;
  system.traps = 3;
  system.task_switches = 1;
  system.task_switch_log.push_back({0x8C001000u, 0x8CFF0000u, 0x8C002000u, 0x8CFE0000u});
  // Set with sys_info first but expected with gd_init first.
  bios.counters = {{"sys_info", 2}, {"gd_init", 1}};
  bios.sectors_read = 32;
  core.ta.chunks = 40;
  core.list_inits = 2;
  core.renders = 3;
  core.renders_done = 2;
  core.frame_swaps = 5;
  core.texture_words = 6;
  core.yuv_words = 7;
  // The fifth value, 10, does not appear in the expected line, which ends with the 8 vertices and
  // 1 end.
  core.ta.stats[0] = {2, 0, 0, 8, 10, 1};
  core.ta.stats[3] = {0, 0, 1, 0, 0, 0};  // neither params nor ends: not listed
  core.ta.stats[4] = {0, 1, 0, 4, 0, 1};
  sysblock.transfers = 2;
  sysblock.ta_bytes = 64;
  sysblock.refused = 1;
  // The first and last records differ in every field, so swapping them or printing one twice would
  // be noticed.
  sysblock.first_refused = {1, 0x0C100000u, 0x10000000u, 0x20};
  sysblock.last_refused = {0x8201, 0x0C200000u, 0x10800000u, 0x40};
  dmac.transfers = 4;
  g2dma.transfers = 1;
  g2dma.bytes = 32;
  g2dma.sound_ram_bytes = 32;
  // The mask has the same bit that the raised interrupt sets, so 00004000 is expected both in
  // ISTNRM and in IML2NRM.
  system.holly_intc.iml2nrm = 0x4000;
  system.holly_intc.raise(velt::holly::kIrqGdromDone);
  // The three targets take different paths in the report: the first gets no hint, the second lies
  // inside the image with 0x40 - 0x20 = 32 bytes left, and the third matches the copy made above.
  // The third is recorded twice, so the heading counts 4 calls, not 3 targets.
  system.untranslated.record(0x00001000u, 4, false);
  system.untranslated.record(0x0C010020u, 4, false);
  system.untranslated.record(0x8C000100u, 4, false);
  system.untranslated.record(0x8C000100u, 4, false);
  system.untranslated_calls = {{0x8C000100u, 0x8C010010u}};
  // The last argument marks a write, printed as w4, where the call targets recorded with false
  // print r4.
  system.memory.faults.record(0x04000000u, 4, true);
  card1.block_reads = 2;
  card1.block_writes = 4;
  card2.media_info_reads = 1;
  card2.screen_writes = 3;
  cards = {&card1, &card2};
  bus.transfers = 5;
  bus.frames = 7;
  bus.frames_to_empty_ports = 1;
  // Both tables are indexed by the byte value and print only entries that are not zero, in
  // hexadecimal. Each adds up to the 7 frames: 2 + 5 and 4 + 3.
  bus.frames_by_recipient[0x01] = 2;
  bus.frames_by_recipient[0x20] = 5;
  bus.frames_by_command[0x09] = 4;
  bus.frames_by_command[0xFF] = 3;
  pad.polls = 4;

  EXPECT_EQ(report(),
            "stop: frame limit\n"
            "guest: 1.500 s (300000000 cycles), 90 frames, pc 0x8c0100a0\n"
            "host: 0.50 s (3.0x real time)\n"
            "game thread: 2.500 G CPU cycles\n"
            "interrupts delivered: 12 (max nesting 2), traps: 3\n"
            "task-switching RTEs: 1\n"
            "  rte from pc 0x8c001000 sp 0x8cff0000 -> pc 0x8c002000 sp 0x8cfe0000\n"
            "syscalls: gd_init=1 sys_info=2\n"
            "GD-ROM sectors read: 32\n"
            "PVR: 40 TA chunks, 2 list inits, 3 renders (2 done), 5 frame swaps, 6 texture words, 7 yuv words\n"
            "  opaque: 2 polygons, 0 sprites, 0 modvols, 8 vertices, 1 ends\n"
            "  punch-through: 0 polygons, 1 sprites, 0 modvols, 4 vertices, 1 ends\n"
            "memory card 1: 2 block reads, 4 block writes, 0 media-info reads, 0 screen writes\n"
            "memory card 2: 0 block reads, 0 block writes, 1 media-info reads, 3 screen writes\n"
            "maple frames by recipient: 01:2 20:5\n"
            "maple frames by command: 09:4 ff:3\n"
            "maple: 5 transfers, 7 frames, 1 to empty ports, 4 pad polls\n"
            "ch2 DMA: 2 transfers (64 TA bytes, 0 texture bytes, 1 refused), 0 sort-DMA starts, 4 manual DMAC transfers\n"
            "  first refused: DMAOR 0x00000001 SAR2 0x0c100000 C2DSTAT 0x10000000 C2DLEN 0x20\n"
            "  last refused: DMAOR 0x00008201 SAR2 0x0c200000 C2DSTAT 0x10800000 C2DLEN 0x40\n"
            "image bytes changed in RAM: 1 range(s)\n"
            "  0x0c010002..0x0c01000b (9 bytes)\n"
            "G2 DMA: 1 transfers (32 bytes, 32 to sound RAM), 0 refused\n"
            "holly: ISTNRM 00004000 ISTEXT 00000000 IML2NRM 00004000 IML4NRM 00000000 IML6NRM 00000000 IML2EXT 00000000 "
            "IML4EXT 00000000 IML6EXT 00000000; GD-ROM DMA irq raised\n"
            "untranslated call targets: 4\n"
            "0x00001000 r4 x1\n"
            "0x0c010020 r4 x1\n"
            "0x8c000100 r4 x2\n"
            "  0x8c000100 called from 0x8c010010\n"
            "  0x0c010020: in the image, 32 bytes of it, but discovery never reached it (add to [functions] extra)\n"
            "  0x8c000100: bytes match the image at 0x0c010010 for 48 bytes (relocation source = 0x0c010010, dest = "
            "0x8c000100)\n"
            "unmapped memory accesses: 1\n"
            "0x04000000 w4 x1\n");
}

TEST_F(ReportTest, QuietRunHasNoOptionalLines) {
  load_image();
  bios.counters.clear();
  // With no host time there is nothing to divide by, and the speed is expected as 0.0x.
  const std::string text = report("returned from the entry function", 0.0);
  // Comparing everything before the syscalls line exactly also proves that no game-thread or
  // task-switch detail line was slipped in.
  EXPECT_EQ(text.substr(0, text.find("syscalls:")),
            "stop: returned from the entry function\n"
            "guest: 0.000 s (0 cycles), 0 frames, pc 0x00000000\n"
            "host: 0.00 s (0.0x real time)\n"
            "interrupts delivered: 0 (max nesting 0), traps: 0\n"
            "task-switching RTEs: 0\n");
  EXPECT_NE(text.find("syscalls:\nGD-ROM sectors read: 0\n"
                      "PVR: 0 TA chunks, 0 list inits, 0 renders (0 done), 0 frame swaps, 0 texture words, 0 yuv words\n"
                      "maple frames by recipient:\nmaple frames by command:\n"
                      "maple: 0 transfers, 0 frames, 0 to empty ports, 0 pad polls\nch2 DMA"),
            std::string::npos);
  EXPECT_NE(text.find("image bytes changed in RAM: 0 range(s)\nG2 DMA:"), std::string::npos);
  // The text is compared from here to its very end, so no hint may follow the two zero counts.
  EXPECT_EQ(text.substr(text.find("untranslated")),
            "untranslated call targets: 0\nunmapped memory accesses: 0\n");
}

TEST_F(ReportTest, DevicesNotBuiltLeaveTheirLinesOut) {
  // The empty device set leaves every pointer null. The image is not loaded either, so RAM differs
  // from it and one changed range is expected.
  const std::string text = velt::host::report_text(system, {}, "fault", 1.0, image, kLink);
  EXPECT_EQ(text.find("maple"), std::string::npos);
  EXPECT_EQ(text.find("memory card"), std::string::npos);
  EXPECT_EQ(text.find("syscalls"), std::string::npos);
  EXPECT_EQ(text.find("ch2 DMA"), std::string::npos);
  EXPECT_EQ(text.find("PVR:"), std::string::npos);
  EXPECT_EQ(text.find("G2 DMA"), std::string::npos);
  // The two lines must be adjacent, which shows that nothing was printed for the devices that
  // belong between them.
  EXPECT_NE(text.find("task-switching RTEs: 0\nimage bytes changed in RAM: 1 range(s)\n"), std::string::npos);
  EXPECT_NE(text.find("\nholly: ISTNRM"), std::string::npos);
}

TEST_F(ReportTest, ImageChangeRanges) {
  load_image();
  system.memory.main_ram[0x10000] ^= 1;
  system.memory.main_ram[0x10009] ^= 1;  // 9 apart: a second range
  // Offset 0x3F is the image's last byte, so this checks that the comparison goes right up to the
  // end.
  system.memory.main_ram[0x1003F] ^= 1;
  EXPECT_EQ(velt::host::image_changes_text(system.memory, image, kLink),
            "image bytes changed in RAM: 3 range(s)\n"
            "  0x0c010000..0x0c010001 (1 bytes)\n"
            "  0x0c010009..0x0c01000a (1 bytes)\n"
            "  0x0c01003f..0x0c010040 (1 bytes)\n");
  // Image bytes past the end of RAM are not compared.
  std::vector<char> tail(32, 0);
  // Only 16 of the 32 bytes fit below the end of RAM; the first of them is changed, and the range
  // must cover that one alone.
  system.memory.main_ram[0xFFFFF0] = 1;
  EXPECT_EQ(velt::host::image_changes_text(system.memory, tail, 0x0CFFFFF0u),
            "image bytes changed in RAM: 1 range(s)\n  0x0cfffff0..0x0cfffff1 (1 bytes)\n");
}

// The dump writes to a FILE*, so a temporary file collects its output and is read back before it
// is closed.
std::string memory_dump_text(velt::mem::DcMemory& memory, const std::string& argument) {
  FILE* out = std::tmpfile();
  velt::host::print_memory_dump(memory, argument, out);
  std::string text = drain(out);
  std::fclose(out);
  return text;
}

TEST_F(ReportTest, MemoryDumpReadsWithoutRunningTheMachine) {
  for (uint32_t i = 0; i < 8; ++i) {
    uint32_t v = 0x11111111u * i;
    std::memcpy(system.memory.main_ram.get() + 0x10000 + 4 * i, &v, 4);
  }
  // The length is a decimal number of bytes: 20 bytes are five words, four on the first line and
  // one on the second. Read as hexadecimal it would have given all eight.
  EXPECT_EQ(memory_dump_text(system.memory, "0x8C010000:20"),
            "8c010000: 00000000 11111111 22222222 33333333\n8c010010: 44444444\n");
  EXPECT_EQ(memory_dump_text(system.memory, "0x8C010000:0"), "");
  EXPECT_EQ(memory_dump_text(system.memory, "8"), "00000008: 00000000 00000000\n");  // ADDR serves as LEN

  // Device registers: the catch-up would fire this event and the fault hook
  // would throw; neither may run after the run has ended.
  system.install();
  bool fired = false;
  const int32_t id = system.scheduler.add("late", [&](uint64_t, uint64_t) { fired = true; });
  system.scheduler.request(id, 10);
  // Moving the clock to 1000 makes the event requested for 10 overdue, so a catch-up during a
  // register read would be certain to fire it.
  system.ctx.cycles = 1000;
  system.memory.on_fault = [](uint32_t, uint32_t, bool) { throw std::runtime_error("hook called"); };
  system.holly_intc.iml4ext = 0x8;
  const uint64_t faults = system.memory.faults.total;
  // The second word is the mask set above, so the dump must read live register values, not just
  // avoid the hooks.
  EXPECT_EQ(memory_dump_text(system.memory, "0xA05F6920:8"), "a05f6920: 00000000 00000008\n");
  EXPECT_EQ(memory_dump_text(system.memory, "0x14000000:4"), "14000000: 00000000\n");
  EXPECT_FALSE(fired);
  // The unmapped read at 0x14000000 is still counted once, although the fault hook was not called
  // for it.
  EXPECT_EQ(system.memory.faults.total, faults + 1);
  EXPECT_TRUE(system.memory.mmio_access);  // put back
  EXPECT_TRUE(system.memory.on_fault);
}

TEST_F(ReportTest, HostProfileTable) {
  velt::sched::Scheduler& s = system.scheduler;
  // The table is empty unless profiling is on and the host time is above zero, since the
  // percentages are shares of that time.
  EXPECT_EQ(velt::host::host_profile_table(s, 2.0), "");  // profiling off
  s.profile = true;
  EXPECT_EQ(velt::host::host_profile_table(s, 0.0), "");
  const int32_t a = s.add("alpha", [](uint64_t, uint64_t) {});
  const int32_t b = s.add("beta", [](uint64_t, uint64_t) {});
  s.add("idle", [](uint64_t, uint64_t) {});
  // Of 2.0 s, 0.1 s is 5% and 0.5 s is 25%, leaving 1.4 s or 70% for the last row. Beta was added
  // later but took longer, so it comes first, and the event with no calls gets no row.
  s.events[static_cast<size_t>(a)].total_ns = 100000000;
  s.events[static_cast<size_t>(a)].calls = 7;
  s.events[static_cast<size_t>(b)].total_ns = 500000000;
  s.events[static_cast<size_t>(b)].calls = 3;
  const std::string text = velt::host::host_profile_table(s, 2.0);
  EXPECT_EQ(text.substr(0, text.find("guest code")),
            "host profile (2.00 s):\n"
            "    25.0%     0.500 s           3 calls  beta\n"
            "     5.0%     0.100 s           7 calls  alpha\n"
            "    70.0%     1.400 s" + std::string(20, ' '));
  EXPECT_EQ(text.substr(text.find("guest code")), "guest code, interrupts, HLE (the rest)\n");
  // The live window's renders join as a row of their own, in the order of their seconds.
  const std::string windowed = velt::host::host_profile_table(s, 2.0, 120, 300000000);
  EXPECT_NE(windowed.find("    25.0%     0.500 s           3 calls  beta\n"
                          "    15.0%     0.300 s         120 calls  pvr render (TA list -> GPU)\n"
                          "     5.0%     0.100 s           7 calls  alpha\n"),
            std::string::npos)
      << windowed;
}

// Runs the whole closing sequence three times on one set of objects, changing only what decides
// the exit code and where the suggestions go.
TEST_F(ReportTest, FinishRunSequenceFilesAndExitCode) {
  load_image();
  TempDir dir;
  velt::host::Options options;
  options.report = dir.file("report.txt");
  options.suggest_config = dir.file("suggest.toml");
  options.dump = "0x8C010000:4";
  options.stop_on_ta = true;
  velt::translator::GameConfig config;
  // The two addresses name the same RAM in different address ranges, so the call target recorded
  // below as 0x8C010010 has to come out as 0x0C010010, the form based on the link address.
  config.link_address = kLink;
  config.load_address = 0x8C010000u;
  std::vector<uint8_t> snapshot(0x8000, 0);
  velt::host::SerialCapture serial;
  serial.text = "hi";
  velt::host::CpuSamples samples;
  // With a single sample, both the "first 40" and the "last 1" lists are expected to show it. The
  // sixth value, 6, is the one printed as pr.
  samples.add({5, 1, 2, 3, 4, 6});
  velt::host::SoundCapture sound;
  velt::host::WriteHash hash;
  std::string error;
  ASSERT_TRUE(hash.open(dir.file("hash"), system.memory, false, error));
  velt::devinterp::Replay replay(system.memory);
  // The replay is registered through a global pointer but lives on this test's stack, so it has to
  // be unregistered before the test returns; the check after the run relies on finish_run for
  // that.
  velt::devinterp::set_replay(&replay);
  system.install();
  system.untranslated.record(0x8C010010u, 4, false);

  FILE* out = std::tmpfile();
  velt::host::EndOfRun run;
  run.system = &system;
  run.bios = &bios;
  run.g2dma = &g2dma;
  run.sysblock = &sysblock;
  run.dmac = &dmac;
  run.options = &options;
  run.config = &config;
  run.program = "quorrel2";
  run.reason = "returned from the entry function";
  run.image = &image;
  run.snapshot = &snapshot;
  run.write_hash = &hash;
  run.sound = &sound;
  run.serial = &serial;
  run.samples = &samples;
  run.out = out;
  EXPECT_EQ(velt::host::finish_run(run), 1);  // --stop-on-ta and no display-list data
  const std::string text = drain(out);
  std::fclose(out);

  EXPECT_EQ(velt::devinterp::replay(), nullptr);
  // Installing the system set this hook; once the run is finished it must be gone.
  EXPECT_FALSE(system.memory.mmio_access);
  const std::string report = read_file(options.report);
  ASSERT_EQ(report.substr(0, 39), "stop: returned from the entry function\n");
  // The report file must appear unchanged inside the console output. Its position splits the
  // output in two, so what comes before and after it can be compared exactly.
  const size_t at = text.find(report);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.substr(0, at),
            "replay: 0 calls compared, 0 skipped (device writes 0, interrupts 0, non-local returns 0, too long 0), 0 "
            "disagreements\n"
            "replay: 0 calls entered in a floating-point mode the emitter did not compile for, in 0 functions\n"
            "wrote " + dir.file("hash") + ": 0 writes hashed\n"
            "ARM7 pc histogram (per sample tick):\n");
  uint32_t word;
  // The expected word is taken from the image bytes themselves, so the test does not depend on the
  // values the generator produces.
  std::memcpy(&word, image.data(), 4);
  char dump[32];
  std::snprintf(dump, sizeof dump, "8c010000: %08x\n", word);
  EXPECT_EQ(text.substr(at + report.size()),
            "wrote " + options.suggest_config + ": config to paste into the game's TOML, then rebuild\n" + dump +
                "serial output (2 bytes):\nhi\n"
                "samples (first 40):\n"
                "             5 pc 00000001 r15 00000002 r10 00000003 sr 00000004 pr 00000006\n"
                "samples (last 1):\n"
                "             5 pc 00000001 r15 00000002 r10 00000003 sr 00000004 pr 00000006\n");
  EXPECT_NE(read_file(options.suggest_config).find("extra = [0x0C010010]  # called 1 time\n"), std::string::npos);
  // With no writes hashed the file still has its heading and one row for frame 0.
  EXPECT_EQ(read_file(dir.file("hash")), "# frame cycles hash writes\n0 0 0000000000000000 0\n");

  // Display-list data now counts as seen, so the same stop condition yields 0. The earlier output
  // file is closed, so each further run needs a new one.
  run.ta_seen = true;
  run.out = std::tmpfile();
  EXPECT_EQ(velt::host::finish_run(run), 0);
  std::fclose(run.out);
  // Display-list data is still marked as seen, so the 1 returned below can only come from this
  // preset code.
  run.exit_code = 1;  // a fault keeps its code
  // Without a file name the suggestions go to the console under a line that mentions the option.
  options.suggest_config.clear();
  run.out = std::tmpfile();
  EXPECT_EQ(velt::host::finish_run(run), 1);
  const std::string second = drain(run.out);
  std::fclose(run.out);
  EXPECT_NE(second.find("call targets discovery never reached (--suggest-config FILE writes this as TOML):\n# Call"),
            std::string::npos);
}

}  // namespace
