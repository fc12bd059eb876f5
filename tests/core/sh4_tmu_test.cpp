#include "runtime/core/sh4/tmu.h"

#include <gtest/gtest.h>

namespace velt::sh4 {
namespace {

constexpr uint32_t tcor(unsigned ch) { return Tmu::kTcor0 + 12 * ch; }
constexpr uint32_t tcnt(unsigned ch) { return Tmu::kTcnt0 + 12 * ch; }
constexpr uint32_t tcr(unsigned ch) { return Tmu::kTcr0 + 12 * ch; }

// A timer unit driven by its own scheduler; every register access first
// brings guest time to the access's cycle, as the machine does.
struct TmuRig {
  sched::Scheduler scheduler;
  Intc intc;
  Tmu tmu{scheduler, intc};

  void at(uint64_t t) { scheduler.advance_to(t); }
  uint32_t rd(uint64_t t, uint32_t a) {
    at(t);
    return tmu.read(a, 4);
  }
  void wr(uint64_t t, uint32_t a, uint32_t v) {
    at(t);
    tmu.write(a, v, 4);
  }
  bool tuni(unsigned ch) const { return (intc.pending >> (kIrqTuni0 + ch)) & 1; }
  // Loads a channel and starts it at cycle t.
  void start(uint64_t t, unsigned ch, uint32_t tpsc, uint32_t period, uint32_t count) {
    wr(t, tcor(ch), period);
    wr(t, tcnt(ch), count);
    wr(t, tcr(ch), 0x20 | tpsc);
    wr(t, Tmu::kTstr, tmu.tstr | (1u << ch));
  }
};

TEST(Sh4TmuTest, ResetStateDoesNotCount) {
  TmuRig r;
  EXPECT_EQ(r.rd(0, tcnt(0)), 0xFFFFFFFFu);
  EXPECT_EQ(r.rd(0, tcor(0)), 0xFFFFFFFFu);
  EXPECT_EQ(r.rd(0, tcr(0)), 0u);
  EXPECT_EQ(r.rd(0, Tmu::kTstr), 0u);
  EXPECT_EQ(r.rd(5000000, tcnt(2)), 0xFFFFFFFFu);
  EXPECT_EQ(r.scheduler.next_deadline(), sched::kNever);
  EXPECT_EQ(r.scheduler.events[r.tmu.events[1]].name, "tmu1");
}

struct UnderflowCase {
  const char* what;
  unsigned ch;
  uint64_t start;
  uint32_t tpsc;
  uint32_t period;   // TCOR
  uint32_t count;    // TCNT at the start
  uint64_t first;    // cycle of the first underflow
  uint64_t every;    // cycles between later underflows
};

TEST(Sh4TmuTest, UnderflowsComeAtTheirCycles) {
  const UnderflowCase cases[] = {
      {"aligned start, TPSC 0", 0, 1600, 0, 99, 99, 3200, 1600},
      {"start at 16k+5", 0, 1605, 0, 99, 99, 3200, 1600},
      {"TPSC 1 counts every 64", 1, 0, 1, 9, 9, 640, 640},
      {"TPSC 2 counts every 256", 2, 100, 2, 3, 0, 256, 1024},
      {"TPSC 4 counts every 4096", 0, 0, 4, 1, 2, 12288, 8192},
      {"TPSC 5 counts like TPSC 0", 1, 0, 5, 9, 9, 160, 160},
      {"TPSC 7 counts like TPSC 0", 2, 0, 7, 0, 0, 16, 16},
  };
  for (const UnderflowCase& c : cases) {
    SCOPED_TRACE(c.what);
    TmuRig r;
    r.intc.ipra = 0x1110;
    r.start(c.start, c.ch, c.tpsc, c.period, c.count);
    r.at(c.first - 1);
    EXPECT_EQ(r.tmu.tcr[c.ch] & Tmu::kTcrUnf, 0u);
    EXPECT_FALSE(r.tuni(c.ch));
    EXPECT_FALSE(r.intc.select(0).valid);
    EXPECT_EQ(r.rd(c.first - 1, tcnt(c.ch)), 0u);

    r.at(c.first);
    EXPECT_EQ(r.rd(c.first, tcr(c.ch)), 0x120u | c.tpsc);
    EXPECT_TRUE(r.tuni(c.ch));
    EXPECT_EQ(r.intc.select(0).intevt, 0x400u + 0x20 * c.ch);
    EXPECT_EQ(r.rd(c.first, tcnt(c.ch)), c.period);

    // Acknowledge, then the next underflow comes one period later.
    r.wr(c.first, tcr(c.ch), 0x20 | c.tpsc);
    EXPECT_FALSE(r.tuni(c.ch));
    r.at(c.first + c.every - 1);
    EXPECT_FALSE(r.tuni(c.ch));
    r.at(c.first + c.every);
    EXPECT_TRUE(r.tuni(c.ch));
  }
}

TEST(Sh4TmuTest, UnderflowFlagAndInterruptLine) {
  TmuRig r;
  r.wr(0, tcr(0), 0x120);  // a written 1 cannot set UNF
  EXPECT_EQ(r.rd(0, tcr(0)), 0x20u);
  // Without UNIE the flag is set but the line stays low.
  r.wr(0, tcor(0), 9);
  r.wr(0, tcnt(0), 0);
  r.wr(0, tcr(0), 0x00);
  r.wr(0, Tmu::kTstr, 1);
  r.at(16);
  EXPECT_EQ(r.rd(16, tcr(0)), 0x100u);
  EXPECT_FALSE(r.tuni(0));
  // Enabling UNIE with UNF set raises the line at once; writing UNF as 1 keeps it.
  r.wr(20, tcr(0), 0x120);
  EXPECT_TRUE(r.tuni(0));
  EXPECT_EQ(r.rd(20, tcr(0)), 0x120u);
  r.wr(20, tcr(0), 0x20);
  EXPECT_EQ(r.rd(20, tcr(0)), 0x20u);
  EXPECT_FALSE(r.tuni(0));
}

TEST(Sh4TmuTest, ControlRegisterMasks) {
  TmuRig r;
  r.wr(0, tcr(2), 0x3FF);
  EXPECT_EQ(r.rd(0, tcr(2)), 0x2FFu);
  r.wr(0, tcr(0), 0x3FF);
  EXPECT_EQ(r.rd(0, tcr(0)), 0xFFu);
  r.wr(0, Tmu::kTocr, 0xFF);
  EXPECT_EQ(r.rd(0, Tmu::kTocr), 1u);
  r.wr(0, Tmu::kTcpr2, 1234);
  EXPECT_EQ(r.rd(0, Tmu::kTcpr2), 0u);
  EXPECT_EQ(r.rd(0, 0xFFD80002), 0u);
}

TEST(Sh4TmuTest, PrioritisedThroughTheInterruptController) {
  TmuRig r;
  r.intc.ipra = 0x3500;  // TUNI0 at 3, TUNI1 at 5
  r.start(0, 0, 0, 9, 9);
  r.start(0, 1, 0, 9, 9);
  r.at(160);
  EXPECT_TRUE(r.tuni(0));
  EXPECT_TRUE(r.tuni(1));
  EXPECT_EQ(r.intc.select(0).intevt, 0x420u);
  EXPECT_FALSE(r.intc.select(0x50).valid);  // IMASK 5 blocks both
  r.wr(160, tcr(1), 0x20);  // the handler acknowledges channel 1
  EXPECT_EQ(r.intc.select(0).intevt, 0x400u);
  EXPECT_EQ(r.intc.select(0x20).intevt, 0x400u);
  EXPECT_FALSE(r.intc.select(0x30).valid);
}

TEST(Sh4TmuTest, PrescalerChangeKeepsTheCount) {
  TmuRig r;
  r.start(0, 0, 0, 0xFFFFFFFF, 1000);
  EXPECT_EQ(r.rd(5000, tcnt(0)), 1000u - 312u);
  r.wr(5000, tcr(0), 0x22);  // every 256 cycles from now on
  EXPECT_EQ(r.rd(5000, tcnt(0)), 688u);
  EXPECT_EQ(r.rd(5000 + 2560, tcnt(0)), 678u);
  // The underflow follows the new rate: 689 more multiples of 256.
  r.at((5000 / 256 + 689) * 256 - 1);
  EXPECT_EQ(r.tmu.tcr[0] & Tmu::kTcrUnf, 0u);
  r.at((5000 / 256 + 689) * 256);
  EXPECT_NE(r.tmu.tcr[0] & Tmu::kTcrUnf, 0u);
}

TEST(Sh4TmuTest, StopFreezesAndStartContinues) {
  TmuRig r;
  r.start(0, 0, 0, 50, 1000);
  EXPECT_EQ(r.rd(1600, tcnt(0)), 900u);
  r.wr(1600, Tmu::kTstr, 0);
  EXPECT_EQ(r.scheduler.next_deadline(), sched::kNever);
  EXPECT_EQ(r.rd(100000, tcnt(0)), 900u);
  r.wr(100003, Tmu::kTstr, 1);
  r.at(114415);
  EXPECT_EQ(r.tmu.tcr[0] & Tmu::kTcrUnf, 0u);
  r.at(114416);
  EXPECT_NE(r.tmu.tcr[0] & Tmu::kTcrUnf, 0u);
  EXPECT_EQ(r.rd(114416, tcnt(0)), 50u);
}

TEST(Sh4TmuTest, LongCountsReArmAtTheCap) {
  TmuRig r;
  r.start(0, 0, 4, 0xFFFFFFFF, 0xFFFFFFFF);
  EXPECT_EQ(r.scheduler.next_deadline(), 200000000u);
  r.at(200000000);
  EXPECT_EQ(r.tmu.tcr[0] & Tmu::kTcrUnf, 0u);
  EXPECT_EQ(r.scheduler.next_deadline(), 400000000u);
  EXPECT_EQ(r.rd(400000000, tcnt(0)), 0xFFFFFFFFu - 400000000u / 4096);
}

struct LateCase {
  uint64_t late_counts;  // counts elapsed past the underflow moment
  uint32_t expect;       // TCNT after the read processed it
};

// A TCNT read that comes before the channel's event has run processes the
// underflow itself; counts elapsed since then still count, and more than a
// whole period late restarts from 0.
TEST(Sh4TmuTest, LateUnderflowReloadsOnce) {
  const LateCase cases[] = {{1, 3}, {3, 1}, {4, 0}, {10, 0}};
  for (const LateCase& c : cases) {
    SCOPED_TRACE(c.late_counts);
    TmuRig r;
    r.start(0, 0, 0, 3, 0);  // underflow due at cycle 16
    r.scheduler.now = 16 * c.late_counts;  // guest time moved on, event not yet run
    EXPECT_EQ(r.tmu.read(tcnt(0), 4), c.expect);
    EXPECT_EQ(r.tmu.tcr[0], 0x120u);
    EXPECT_TRUE(r.tuni(0));
  }
}

TEST(Sh4TmuTest, ResetClearsChannelsAndLines) {
  TmuRig r;
  r.start(0, 2, 0, 9, 0);
  r.at(16);
  EXPECT_TRUE(r.tuni(2));
  r.tmu.reset();
  EXPECT_FALSE(r.tuni(2));
  EXPECT_EQ(r.rd(16, tcnt(2)), 0xFFFFFFFFu);
  EXPECT_EQ(r.rd(16, tcr(2)), 0u);
  EXPECT_EQ(r.rd(16, Tmu::kTstr), 0u);
  EXPECT_EQ(r.scheduler.next_deadline(), sched::kNever);
}

}  // namespace
}  // namespace velt::sh4
