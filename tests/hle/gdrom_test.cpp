// The GD-ROM command model reached through the BIOS's GD-ROM vector: the
// command slot, the commands that answer at once, sector reads that arrive
// on guest time with Holly interrupt 14, and the disc's table of contents.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/abi.h"
#include "runtime/core/system.h"
#include "runtime/hle/bios.h"
#include "runtime/interp/replay.h"
#include "support/disc_builder.h"

namespace velt::hle {
namespace {

constexpr uint32_t kParams = 0x8C0F0000u;  // the four command parameters
constexpr uint32_t kResult = 0x8C0F0100u;  // function 1's four result words
constexpr uint32_t kDest = 0x8C010000u;
constexpr uint32_t kMinus1 = 0xFFFFFFFFu;

class GdromTest : public ::testing::Test {
 protected:
  GdromTest() {
    sys.install();
    bios.install();
  }

  // A call through the GD-ROM vector as translated code makes it: the
  // registers set, the vector loaded, then an indirect call.
  uint32_t gd(uint32_t fn, uint32_t r4 = 0, uint32_t r5 = 0, uint32_t vector = kVectorGd) {
    sh4::Ctx& c = sys.ctx;
    c.r[4] = r4;
    c.r[5] = r5;
    c.r[6] = 0;
    c.r[7] = fn;
    c.pr = 0x0C020004u;
    c.pc = 0x0C020000u;
    sh4::call_indirect(c, sys.memory, sys.memory.read32(vector));
    return c.r[0];
  }

  uint32_t queue(uint32_t cmd, uint32_t p0 = 0, uint32_t p1 = 0, uint32_t p2 = 0, uint32_t p3 = 0) {
    const uint32_t p[4] = {p0, p1, p2, p3};
    for (int i = 0; i < 4; ++i) sys.memory.write32(kParams + 4 * i, p[i]);
    return gd(0, cmd, kParams);
  }

  // Status as function 1 reports it, collecting a finished command.
  int32_t check(uint32_t id) { return static_cast<int32_t>(gd(1, id, kResult)); }
  uint32_t result(int word) { return sys.memory.read32(kResult + 4 * word); }

  // Guest time passes: the next call sees the scheduler caught up to here.
  void run_until(uint64_t cycles) {
    sys.ctx.cycles = cycles;
    sys.scheduler.advance_to(cycles);
  }

  // One call's command: queue, main loop, collect.
  int32_t run_command(uint32_t cmd, uint32_t p0 = 0, uint32_t p1 = 0, uint32_t p2 = 0, uint32_t p3 = 0) {
    const uint32_t id = queue(cmd, p0, p1, p2, p3);
    EXPECT_NE(id, 0u);
    gd(2);
    return check(id);
  }

  uint8_t byte(uint32_t a) { return sys.memory.read8(a); }

  // A GD-ROM: track 1 data at LBA 0, track 2 audio, track 3 data at 45000.
  void use_gdrom_disc() {
    disc.add_track(1, 0, 600, 2352, true);
    disc.add_track(2, 750, 1000, 2352, false);
    disc.add_track(3, 45000, 5000, 2352, true);
    disc.finish();
    for (uint32_t lba = 45000; lba < 45020; ++lba)
      disc.set_user(lba, test::pattern_bytes(2048, lba));
    bios.disc = &disc;
  }

  bool sector_at(uint32_t addr, uint32_t lba) {
    std::vector<uint8_t> got(2048);
    for (uint32_t i = 0; i < 2048; ++i) got[i] = byte(addr + i);
    return got == test::pattern_bytes(2048, lba);
  }

  System sys;
  Bios bios{sys};
  test::MemoryDisc disc;
};

TEST_F(GdromTest, ReadArrivesOnGuestTimeWithInterrupt14) {
  use_gdrom_disc();
  const uint32_t id = queue(17, 45150, 7, kDest, 0);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(check(id), 1);  // busy until the main loop has run it
  gd(2);
  const uint64_t start = sys.scheduler.now;
  EXPECT_EQ(start, sys.ctx.cycles);

  run_until(start + 1000000 - 1);
  EXPECT_EQ(bios.sectors_read, 0u);
  EXPECT_EQ(byte(kDest), 0u);

  run_until(start + 1000000);
  EXPECT_EQ(bios.sectors_read, 5u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_TRUE(sector_at(kDest + 2048 * i, 45000 + i)) << i;
  EXPECT_EQ(byte(kDest + 5 * 2048), 0u);
  EXPECT_FALSE(sys.holly_intc.raised(holly::kIrqGdromDone));
  EXPECT_EQ(check(id), 1);
  EXPECT_EQ(result(2), 10240u);

  run_until(start + 1000000 + 2 * 4096 - 1);
  EXPECT_EQ(bios.sectors_read, 5u);
  run_until(start + 1000000 + 2 * 4096);
  EXPECT_EQ(bios.sectors_read, 7u);
  EXPECT_TRUE(sector_at(kDest + 5 * 2048, 45005));
  EXPECT_TRUE(sector_at(kDest + 6 * 2048, 45006));
  EXPECT_EQ(bios.gd_status, kGdDone);
  EXPECT_TRUE(sys.holly_intc.raised(holly::kIrqGdromDone));

  EXPECT_EQ(check(id), 2);
  EXPECT_EQ(result(2), 7u * 2048);
  EXPECT_EQ(check(id), 0);
  EXPECT_EQ(bios.counters["gdrom"], 6u);

  // Function 5 acknowledges the interrupt.
  EXPECT_EQ(gd(5, 0x1234, 0x5678), 0u);
  EXPECT_FALSE(sys.holly_intc.raised(holly::kIrqGdromDone));
  EXPECT_EQ(bios.callback_words[0], 0x1234u);
  EXPECT_EQ(bios.callback_words[1], 0x5678u);
}

TEST_F(GdromTest, ReadDurations) {
  use_gdrom_disc();
  struct Case {
    uint32_t count;
    uint64_t cycles;
  };
  for (const Case& c : {Case{16, 3 * 1000000 + 4096}, Case{3, 12288}, Case{5, 5 * 4096}, Case{6, 1000000 + 4096}}) {
    const uint32_t id = queue(16, 45150, c.count, kDest, 0);
    gd(2);
    const uint64_t start = sys.scheduler.now;
    run_until(start + c.cycles - 1);
    EXPECT_EQ(bios.gd_status, kGdBusy) << c.count;
    run_until(start + c.cycles);
    EXPECT_EQ(check(id), 2) << c.count;
  }
}

TEST_F(GdromTest, SlotRefusesASecondCommandUntilCollected) {
  use_gdrom_disc();
  const uint32_t id = queue(17, 45150, 7, kDest, 0);
  gd(2);
  EXPECT_EQ(queue(19, 0, 0x8C0E0000u), 0u);
  EXPECT_EQ(bios.gd_cmd, 17u);
  EXPECT_EQ(bios.request_id, id);
  EXPECT_EQ(bios.read_total, 7u);
  // Another id is not this command.
  EXPECT_EQ(gd(1, id + 1, kResult), 0u);
  run_until(sys.ctx.cycles + 2000000);
  EXPECT_EQ(check(id), 2);
  EXPECT_EQ(queue(19, 0, 0x8C0E0000u), id + 1);
}

TEST_F(GdromTest, AbortStopsTheRead) {
  use_gdrom_disc();
  const uint32_t id = queue(17, 45150, 12, kDest, 0);
  gd(2);
  run_until(sys.scheduler.now + 1000000);
  EXPECT_EQ(bios.sectors_read, 5u);
  EXPECT_EQ(gd(8, id + 7), kMinus1);
  EXPECT_EQ(gd(8, id), 0u);
  EXPECT_EQ(bios.gd_status, kGdFree);
  run_until(sys.ctx.cycles + 10000000);
  EXPECT_EQ(bios.sectors_read, 5u);
  EXPECT_EQ(byte(kDest + 5 * 2048), 0u);
  EXPECT_FALSE(sys.holly_intc.raised(holly::kIrqGdromDone));
  EXPECT_EQ(sys.scheduler.deadlines[bios.gd_event], sched::kNever);
}

TEST_F(GdromTest, UnreadableSectorsAreCountedAndTheReadCompletes) {
  use_gdrom_disc();
  disc.failing.insert(45001);
  std::memset(sys.memory.main_ram.get() + (kDest & 0xFFFFFF), 0xAB, 3 * 2048);
  const uint32_t id = queue(17, 45150, 3, kDest, 0);
  gd(2);
  run_until(sys.scheduler.now + 3 * 4096);
  EXPECT_EQ(check(id), 2);
  EXPECT_EQ(bios.counters["gdrom.read_miss"], 1u);
  EXPECT_EQ(bios.sectors_read, 3u);
  EXPECT_TRUE(sector_at(kDest, 45000));
  EXPECT_EQ(byte(kDest + 2048), 0xABu);
  EXPECT_EQ(byte(kDest + 2 * 2048 + 100), test::pattern_bytes(2048, 45002)[100]);
  EXPECT_TRUE(sys.holly_intc.raised(holly::kIrqGdromDone));

  // Without a disc every sector misses.
  bios.disc = nullptr;
  const uint32_t id2 = queue(16, 45150, 2, kDest, 0);
  gd(2);
  run_until(sys.scheduler.now + 2 * 4096);
  EXPECT_EQ(check(id2), 2);
  EXPECT_EQ(bios.counters["gdrom.read_miss"], 3u);
}

TEST_F(GdromTest, ReadOfNoSectorsCompletesAtOnce) {
  use_gdrom_disc();
  const uint32_t id = queue(17, 45150, 0, kDest, 0);
  gd(2);
  EXPECT_EQ(check(id), 2);
  EXPECT_EQ(result(2), 0u);
  EXPECT_EQ(bios.sectors_read, 0u);
  EXPECT_TRUE(sys.holly_intc.raised(holly::kIrqGdromDone));
}

TEST_F(GdromTest, TableOfContentsMatchesTheDisc) {
  constexpr uint32_t kToc = 0x8C0E0000u;
  // Without a disc: 408 bytes of 0xFF.
  EXPECT_EQ(run_command(19, 0, kToc), 2);
  EXPECT_EQ(result(2), 408u);
  for (uint32_t i = 0; i < 408; ++i) ASSERT_EQ(byte(kToc + i), 0xFFu) << i;
  EXPECT_EQ(byte(kToc + 408), 0u);

  use_gdrom_disc();
  for (uint32_t area : {0u, 1u}) {
    EXPECT_EQ(run_command(19, area, kToc), 2);
    uint32_t want[gdrom::kTocWords];
    disc.toc(area, want);
    for (uint32_t i = 0; i < gdrom::kTocWords; ++i)
      EXPECT_EQ(sys.memory.read32(kToc + 4 * i), want[i]) << "area " << area << " word " << i;
  }
  // The high-density area as the disc's tracks give it.
  EXPECT_EQ(sys.memory.read32(kToc + 8), 0x41000000u | (45000 + 150));
  EXPECT_EQ(sys.memory.read32(kToc + 99 * 4), 0x41030000u);
  EXPECT_EQ(sys.memory.read32(kToc + 101 * 4), 0x41000000u | (50000 + 150));
}

TEST_F(GdromTest, ImmediateCommands) {
  constexpr uint32_t kBuf = 0x8C0E0000u;
  // Version: 16 bytes, the last one 2.
  EXPECT_EQ(run_command(40, kBuf), 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sys.memory.main_ram.get() + 0xE0000), 15),
            "GDC Version 1.1");
  EXPECT_EQ(byte(kBuf + 15), 2u);

  // Subcode.
  std::memset(sys.memory.main_ram.get() + 0xE0000, 0xCC, 256);
  EXPECT_EQ(run_command(34, 0, 1, kBuf), 2);
  EXPECT_EQ(result(2), 1u);
  EXPECT_EQ(byte(kBuf), 0u);
  EXPECT_EQ(byte(kBuf + 1), 0xCCu);
  std::memset(sys.memory.main_ram.get() + 0xE0000, 0xCC, 256);
  EXPECT_EQ(run_command(34, 0, 200, kBuf), 2);
  EXPECT_EQ(result(2), 100u);
  EXPECT_EQ(byte(kBuf), 0u);
  EXPECT_EQ(byte(kBuf + 1), 1u);
  EXPECT_EQ(byte(kBuf + 99), 0u);
  EXPECT_EQ(byte(kBuf + 100), 0xCCu);
  std::memset(sys.memory.main_ram.get() + 0xE0000, 0xCC, 256);
  EXPECT_EQ(run_command(34, 0, 0, kBuf), 2);
  EXPECT_EQ(result(2), 0u);
  EXPECT_EQ(byte(kBuf), 0xCCu);

  // Drive mode: initial words, then set and read back.
  EXPECT_EQ(run_command(30, kBuf), 2);
  EXPECT_EQ(result(2), 10u);
  const uint32_t initial[4] = {0, 0xE10, 0x19, 8};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sys.memory.read32(kBuf + 4 * i), initial[i]);
  EXPECT_EQ(run_command(31, 1, 2, 3, 4), 2);
  EXPECT_EQ(run_command(30, kBuf), 2);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(sys.memory.read32(kBuf + 4 * i), i + 1);

  // CD audio and the drive initialisation complete without doing anything.
  EXPECT_EQ(run_command(20), 2);
  EXPECT_EQ(run_command(33), 2);
  EXPECT_EQ(bios.counters["gdrom.cdda"], 2u);
  EXPECT_EQ(run_command(24), 2);

  // A command outside the table fails with error 5.
  const uint32_t id = queue(18);
  gd(2);
  EXPECT_EQ(gd(1, id, kResult), kMinus1);
  EXPECT_EQ(result(0), 5u);
  EXPECT_EQ(bios.counters["gdrom.unknown_cmd"], 1u);
  EXPECT_EQ(bios.gd_status, kGdFree);
}

TEST_F(GdromTest, SessionInformation) {
  constexpr uint32_t kBuf = 0x8C0E0000u;
  auto reply = [&] {
    std::vector<uint32_t> r;
    for (uint32_t i = 0; i < 6; ++i) r.push_back(byte(kBuf + i));
    return r;
  };
  EXPECT_EQ(run_command(35, 0, kBuf), 2);
  EXPECT_EQ(result(2), 6u);
  EXPECT_EQ(reply(), (std::vector<uint32_t>{1, 0, 1, 0, 0, 150}));
  use_gdrom_disc();
  EXPECT_EQ(run_command(35, 0, kBuf), 2);
  const uint32_t lead = 50000 + 150;
  EXPECT_EQ(reply(), (std::vector<uint32_t>{1, 0, 3, lead >> 16, (lead >> 8) & 0xFF, lead & 0xFF}));
  EXPECT_EQ(run_command(35, 2, kBuf), 2);
  EXPECT_EQ(reply(), (std::vector<uint32_t>{1, 0, 3, 45150 >> 16, (45150 >> 8) & 0xFF, 45150 & 0xFF}));
  EXPECT_EQ(run_command(35, 1, kBuf), 2);
  EXPECT_EQ(reply(), (std::vector<uint32_t>{1, 0, 1, 0, 0, 150}));
}

TEST_F(GdromTest, SeekWithoutAndWithDelay) {
  unsetenv("VELT_GD_SEEK_MS");
  EXPECT_EQ(run_command(27), 2);
  EXPECT_EQ(bios.counters["gdrom.cdda"], 1u);

  setenv("VELT_GD_SEEK_MS", "5", 1);
  const uint32_t id = queue(27);
  gd(2);
  const uint64_t start = sys.scheduler.now;
  // Main-loop polls while the seek waits do not move its end.
  for (uint64_t t = start + 100000; t < start + 1000000; t += 100000) {
    sys.ctx.cycles = t - kGdCallCycles;
    gd(2);
    ASSERT_EQ(bios.gd_status, kGdBusy) << t - start;
  }
  run_until(start + 1000000 - 1);
  EXPECT_EQ(bios.gd_status, kGdBusy);
  run_until(start + 1000000);
  EXPECT_EQ(check(id), 2);
  EXPECT_FALSE(sys.holly_intc.raised(holly::kIrqGdromDone));
  unsetenv("VELT_GD_SEEK_MS");
}

// VELT_GD_SEEK_MS: what each value does to a seek, and what ends one early.
TEST_F(GdromTest, TimedSeekValuesAndWhatEndsASeek) {
  use_gdrom_disc();
  struct Case {
    const char* value;
    const char* then;     // "abort", "reset" or "" (left to run)
    bool waits;           // the seek waits for guest time
    uint64_t cdda_calls;  // the no-delay path's counter afterwards
  };
  const Case cases[] = {
      {"abc", "", false, 1},
      {"", "", false, 1},
      {"99999999999999999999999", "", true, 0},  // huge: waits, no wrap to an early end
      {"5", "abort", true, 0},
      {"5", "reset", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " " + c.then);
    bios.counters.clear();
    gd(3);
    setenv("VELT_GD_SEEK_MS", c.value, 1);
    const uint32_t id = queue(27);
    gd(2);
    unsetenv("VELT_GD_SEEK_MS");
    const uint64_t start = sys.scheduler.now;
    EXPECT_EQ(bios.counters["gdrom.cdda"], c.cdda_calls);
    if (!c.waits) {
      EXPECT_EQ(check(id), 2);
      continue;
    }
    EXPECT_EQ(bios.gd_status, kGdBusy);
    if (std::string(c.value) == "5") {
      if (std::string(c.then) == "abort") EXPECT_EQ(gd(8, id), 0u);
      if (std::string(c.then) == "reset") EXPECT_EQ(gd(9), 0u);
      EXPECT_FALSE(bios.seek_pending);
      EXPECT_EQ(sys.scheduler.deadlines[static_cast<size_t>(bios.gd_event)], sched::kNever);
      // A read after it runs in full: sectors, status 2 and the interrupt.
      run_until(start + 5000000);
      const uint32_t read = queue(17, 45150, 2, kDest, 0);
      gd(2);
      run_until(sys.scheduler.now + 2 * 4096);
      EXPECT_EQ(check(read), 2);
      EXPECT_EQ(result(2), 2u * 2048);
      EXPECT_TRUE(sector_at(kDest, 45000));
      EXPECT_TRUE(sys.holly_intc.raised(holly::kIrqGdromDone));
      gd(5);
    } else {
      const uint64_t due = sys.scheduler.deadlines[static_cast<size_t>(bios.gd_event)];
      EXPECT_GT(due, start + uint64_t{1} << 62);
      EXPECT_LT(due, sched::kNever);
      run_until(start + uint64_t{20000000000});  // 100 s of guest time
      EXPECT_EQ(bios.gd_status, kGdBusy);
      gd(9);
    }
  }
}

// A replay re-run repeats guest work: a GD-ROM call in it must not move
// guest time on nor fire the read that is due.
TEST_F(GdromTest, AReplayReRunDoesNotAdvanceTheScheduler) {
  use_gdrom_disc();
  const uint32_t id = queue(17, 45150, 2, kDest, 0);
  gd(2);
  const uint64_t start = sys.scheduler.now;
  devinterp::Replay replay(sys.memory);
  replay.replaying = true;
  devinterp::set_replay(&replay);
  sys.ctx.cycles = start + 10000000;
  const int32_t during = check(id);
  gd(2);
  gd(4, 0x8C0E0000u);
  devinterp::set_replay(nullptr);
  EXPECT_EQ(during, 1);
  EXPECT_EQ(sys.scheduler.now, start);
  EXPECT_EQ(bios.sectors_read, 0u);
  EXPECT_FALSE(sys.holly_intc.raised(holly::kIrqGdromDone));
  // Outside the re-run the same call catches up.
  EXPECT_EQ(check(id), 2);
  EXPECT_EQ(bios.sectors_read, 2u);
}

// A BIOS that goes away while its event is armed leaves nothing that could
// call back into it.
TEST(GdromLifetime, DestroyingTheBiosDisarmsItsEvent) {
  System sys;
  sys.install();
  int32_t event = -1;
  {
    Bios bios(sys);
    bios.install();
    event = bios.gd_event;
    test::MemoryDisc disc;
    disc.add_track(1, 0, 600, 2352, true);
    disc.finish();
    bios.disc = &disc;
    for (int i = 0; i < 4; ++i) sys.memory.write32(kParams + 4 * i, i == 0 ? 0 : i == 1 ? 4 : i == 2 ? kDest : 0);
    sys.ctx.r[4] = 17;
    sys.ctx.r[5] = kParams;
    sys.ctx.r[6] = 0;
    sys.ctx.r[7] = 0;
    sh4::call_indirect(sys.ctx, sys.memory, sys.memory.read32(kVectorGd));
    sys.ctx.r[7] = 2;
    sh4::call_indirect(sys.ctx, sys.memory, sys.memory.read32(kVectorGd));
    ASSERT_LT(sys.scheduler.deadlines[static_cast<size_t>(event)], sched::kNever);
  }
  EXPECT_EQ(sys.scheduler.deadlines[static_cast<size_t>(event)], sched::kNever);
  sys.scheduler.advance_to(sys.scheduler.now + 100000000);  // would call into the freed BIOS
}

TEST_F(GdromTest, DriveStatusAndSlotResets) {
  constexpr uint32_t kBuf = 0x8C0E0000u;
  EXPECT_EQ(gd(4, kBuf), 0u);
  EXPECT_EQ(sys.memory.read32(kBuf), 7u);
  EXPECT_EQ(sys.memory.read32(kBuf + 4), 0u);
  use_gdrom_disc();
  EXPECT_EQ(gd(4, kBuf), 0u);
  EXPECT_EQ(sys.memory.read32(kBuf), 1u);
  EXPECT_EQ(sys.memory.read32(kBuf + 4), 0x80u);

  // Function 9 frees the slot and forgets the id; function 3 starts ids over.
  EXPECT_EQ(queue(17, 45150, 7, kDest), 1u);
  EXPECT_EQ(gd(9), 0u);
  EXPECT_EQ(bios.request_id, kMinus1);
  EXPECT_EQ(queue(31, 1, 2, 3, 4), 2u);
  EXPECT_EQ(gd(3), 0u);
  EXPECT_EQ(bios.drive_mode[1], 0xE10u);
  EXPECT_EQ(queue(19, 0, kBuf), 1u);

  // Function 10 keeps four words.
  for (uint32_t i = 0; i < 4; ++i) sys.memory.write32(kBuf + 4 * i, 10 + i);
  EXPECT_EQ(gd(10, kBuf), 0u);
  EXPECT_EQ(bios.data_mode[3], 13u);
}

TEST_F(GdromTest, VectorBranchesAndCharges) {
  struct Case {
    uint32_t r6, r7;
    uint32_t r0;
    const char* key;
  };
  const Case cases[] = {
      {kMinus1, 1, 0, "misc"},       {kMinus1, 2, kMinus1, "misc"},
      {0, 6, kMinus1, "gdrom.streaming_unsupported"}, {0, 13, kMinus1, "gdrom.streaming_unsupported"},
      {0, 14, kMinus1, "gdrom.unknown_fn"},           {0, 99, kMinus1, "gdrom.unknown_fn"},
  };
  for (const Case& c : cases) {
    for (uint32_t vector : {kVectorGd, kVectorGd2}) {
      bios.counters.clear();
      sys.ctx.r[6] = c.r6;
      sys.ctx.r[7] = c.r7;
      const uint64_t before = sys.ctx.cycles;
      sh4::call_indirect(sys.ctx, sys.memory, sys.memory.read32(vector));
      EXPECT_EQ(sys.ctx.r[0], c.r0) << c.r7;
      EXPECT_EQ(sys.ctx.cycles - before, kGdCallCycles);
      EXPECT_EQ(bios.counters[c.key], 1u) << c.key;
      EXPECT_EQ(bios.counters.count(c.r6 == kMinus1 ? "gdrom" : "misc"), 0u);
    }
  }
}

TEST_F(GdromTest, SectorsIntoRamStayInsideIt) {
  std::vector<uint8_t> sector = test::pattern_bytes(2048, 7);
  uint8_t* ram = sys.memory.main_ram.get();

  // Straight copy, no trace records.
  sys.memory.trace_writes = false;
  bios.write_sector(sys.memory, 0x8C100000u, sector.data());
  EXPECT_EQ(std::memcmp(ram + 0x100000, sector.data(), 2048), 0);

  // A sector that would run past the end of RAM goes word by word through
  // the memory map, whose RAM repeats: the rest lands at the start of RAM.
  bios.write_sector(sys.memory, 0x8CFFFC00u, sector.data());
  EXPECT_EQ(std::memcmp(ram + 0xFFFC00, sector.data(), 1024), 0);
  EXPECT_EQ(std::memcmp(ram, sector.data() + 1024, 1024), 0);

  // With the write trace on, every word is seen.
  sys.memory.trace_writes = true;
  sys.memory.refresh_fast_path();
  const uint64_t before = sys.memory.write_index;
  bios.write_sector(sys.memory, 0x8C200000u, sector.data());
  EXPECT_EQ(sys.memory.write_index - before, 512u);
  EXPECT_EQ(std::memcmp(ram + 0x200000, sector.data(), 2048), 0);
}

TEST_F(GdromTest, TraceSwitches) {
  use_gdrom_disc();
  setenv("VELT_GD_CALLER", "", 1);
  setenv("VELT_GD_LOG", "1", 1);
  setenv("VELT_GD_READ_TRACE", "1", 1);
  setenv("VELT_GD_STACK", "1", 1);
  sys.ctx.r[15] = 0x8C00F000u;
  sys.spg.frames = 42;
  ::testing::internal::CaptureStderr();
  const uint32_t id = queue(17, 45150, 1, kDest, 0);
  gd(2);
  const uint64_t at = sys.ctx.cycles;
  const std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("VELT_GD_CALLER");
  unsetenv("VELT_GD_LOG");
  unsetenv("VELT_GD_READ_TRACE");
  unsetenv("VELT_GD_STACK");
  EXPECT_EQ(id, 1u);
  EXPECT_NE(err.find("gd caller 0c020004 cmd 11 cycles 300 p0 0000b05e p1 00000001\n"), std::string::npos) << err;
  EXPECT_NE(err.find("gd stack pr 0c020004 r15 8c00f000 fad 45150 count 1 w 00000000"), std::string::npos) << err;
  EXPECT_NE(err.find("gd cmd 11 p0 0000b05e p1 00000001\n"), std::string::npos) << err;
  EXPECT_NE(err.find("gd read frame 42 cycles " + std::to_string(at) + " fad 45150 count 1\n"), std::string::npos)
      << err;
}

// VELT_TRACE_GDROM is read once per process, so its line is checked in a
// fresh process.
TEST(GdromTrace, CallLineWhenTraced) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("VELT_TRACE_GDROM", "1", 1);
  EXPECT_EXIT(
      {
        System sys;
        Bios bios(sys);
        bios.install();
        sys.ctx.r[4] = 0x8C0E0000u;
        sys.ctx.r[5] = 0;
        sys.ctx.r[6] = 0;
        sys.ctx.r[7] = 4;
        hook_gd(sys.ctx, sys.memory);
        sys.ctx.r[6] = kMinus1;  // the miscellaneous branch prints nothing
        hook_gd(sys.ctx, sys.memory);
        std::fflush(stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^gdrom fn  4 r4 8c0e0000 r5 00000000 -> r0 00000000  \\[status 0 cmd 0 remaining 0 total 0 req 0\\] "
      "drv 7 type 0\n$");
  unsetenv("VELT_TRACE_GDROM");
}

}  // namespace
}  // namespace velt::hle
