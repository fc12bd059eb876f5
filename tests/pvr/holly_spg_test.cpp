/*
 * Checks the video timing generator by moving a scheduler to exact cycles and looking at the line
 * counter, the status register and the raised interrupts. One scheduler event stands for one scan
 * line: when it fires, the line advances, the line's interrupts and the vblank hook run, and the
 * event is armed again. Writes that change the line period restart the current line at the time of
 * the write, so the order of time steps and writes matters in each test.
 */
#include "runtime/pvr/spg.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace velt::pvr {
namespace {

// A line is 858 clocks; counted in 200 MHz cycles that is 858 * 200 / 13.5 = 12711.1, cut to a
// whole number. At 27 MHz it is 6355.6, cut to 6355.
constexpr uint64_t kLine = 12711;      // cycles a line at 13.5 MHz after reset
constexpr uint64_t kFastLine = 6355;   // at 27 MHz

// The members are built in order, each from those above it, so the generator has to come last.
struct SpgRig {
  sched::Scheduler scheduler;
  sh4::Intc sh4_intc;
  holly::Intc intc{sh4_intc};
  Spg spg{scheduler, intc};

  void at(uint64_t t) { scheduler.advance_to(t); }
  // Time moves before the write, so the write takes effect at exactly cycle t and events due by
  // then have already run.
  void wr(uint64_t t, uint32_t a, uint32_t v) {
    at(t);
    spg.write(a, v, 4);
  }
};

TEST(SpgTest, ResetState) {
  SpgRig r;
  EXPECT_EQ(r.spg.read(Spg::kHblankInt, 4), 0x031D0000u);
  EXPECT_EQ(r.spg.read(Spg::kVblankInt, 4), 0x00150104u);
  EXPECT_EQ(r.spg.read(Spg::kControl, 4), 0u);
  EXPECT_EQ(r.spg.read(Spg::kHblank, 4), 0x007E0345u);
  // The counts are stored minus one: 0x106 is 262, for 263 lines, and 0x359 is 857, for 858
  // clocks.
  EXPECT_EQ(r.spg.read(Spg::kLoad, 4), 0x01060359u);
  EXPECT_EQ(r.spg.read(Spg::kVblank, 4), 0x00150104u);
  EXPECT_EQ(r.spg.read(Spg::kWidth, 4), 0x07F1933Fu);
  EXPECT_EQ(r.spg.line_cycles, 12711);
  // The line event is armed from construction, without any register write.
  EXPECT_EQ(r.scheduler.next_deadline(), kLine);
  EXPECT_EQ(r.scheduler.events[r.spg.event].name, "spg-line");
}

struct PeriodCase {
  const char* what;
  bool full_clock;
  uint32_t control;
  uint32_t load;
  int64_t line_cycles;
};

TEST(SpgTest, LinePeriodFromClockLoadAndInterlace) {
  const PeriodCase cases[] = {
      {"13.5 MHz", false, 0, 0x01060359, 12711},
      {"27 MHz", true, 0, 0x01060359, 6355},
      {"13.5 MHz interlaced", false, 0x10, 0x01060359, 6355},
      {"27 MHz interlaced", true, 0x10, 0x01060359, 3177},
      {"525 lines interlaced", false, 0x10, 0x020C0359, 6355},
      {"hcount 0 at 27 MHz", true, 0, 0x01060000, 7},
      {"hcount 0 at 27 MHz interlaced", true, 0x10, 0x01060000, 3},
  };
  for (const PeriodCase& c : cases) {
    SCOPED_TRACE(c.what);
    SpgRig r;
    r.at(1000);
    r.spg.set_vclk_div(c.full_clock);
    r.wr(2000, Spg::kControl, c.control);
    r.wr(3000, Spg::kLoad, c.load);
    EXPECT_EQ(r.spg.line_cycles, c.line_cycles);
    // The current line restarts with the new period at the write.
    EXPECT_EQ(r.scheduler.next_deadline(), 3000u + c.line_cycles);
    r.at(3000 + c.line_cycles - 1);
    EXPECT_EQ(r.spg.line, 0u);
    r.at(3000 + c.line_cycles);
    EXPECT_EQ(r.spg.line, 1u);
    r.at(3000 + 2 * c.line_cycles);
    EXPECT_EQ(r.spg.line, 2u);
  }
}

struct MomentCase {
  const char* what;
  bool full_clock;
  uint32_t hblank_int;  // SPG_HBLANK_INT to program; 0 keeps the reset value
  holly::Irq irq;       // raised at exactly `cycle`, not one cycle before
  uint64_t cycle;
  uint32_t line;
  uint64_t again;       // cycles until it comes again once acknowledged
};

TEST(SpgTest, InterruptsComeAtTheirCycles) {
  const MomentCase cases[] = {
      {"vblank out, line 21", false, 0, holly::kIrqVblankOut, 21 * kLine, 21, 263 * kLine},
      {"vblank in, line 260", false, 0, holly::kIrqVblankIn, 260 * kLine, 260, 263 * kLine},
      {"vblank out at 27 MHz", true, 0, holly::kIrqVblankOut, 21 * kFastLine, 21, 263 * kFastLine},
      {"vblank in at 27 MHz", true, 0, holly::kIrqVblankIn, 260 * kFastLine, 260, 263 * kFastLine},
      {"hblank at line 10", false, 0x000A0000, holly::kIrqHblank, 10 * kLine, 10, 263 * kLine},
      {"hblank at line 200, 27 MHz", true, 0x00C80000, holly::kIrqHblank, 200 * kFastLine, 200,
       263 * kFastLine},
      {"hblank every line", false, 0x031D2000, holly::kIrqHblank, kLine, 1, kLine},
  };
  for (const MomentCase& c : cases) {
    SCOPED_TRACE(c.what);
    SpgRig r;
    r.spg.set_vclk_div(c.full_clock);
    if (c.hblank_int) r.spg.write(Spg::kHblankInt, c.hblank_int, 4);
    r.at(c.cycle - 1);
    EXPECT_FALSE(r.intc.raised(c.irq));
    r.at(c.cycle);
    EXPECT_TRUE(r.intc.raised(c.irq));
    EXPECT_EQ(r.spg.line, c.line);
    // Writing the bit back acknowledges the interrupt; without this the later checks would see the
    // first one still raised.
    r.intc.write(holly::Intc::kIstnrm, 1u << c.irq, 4);
    r.at(c.cycle + c.again - 1);
    EXPECT_FALSE(r.intc.raised(c.irq));
    r.at(c.cycle + c.again);
    EXPECT_TRUE(r.intc.raised(c.irq));
  }
}

TEST(SpgTest, FramesCountAtTheWrapToLineZero) {
  SpgRig r;
  r.at(263 * kLine - 1);
  EXPECT_EQ(r.spg.line, 262u);
  EXPECT_EQ(r.spg.frames, 0u);
  r.at(263 * kLine);
  EXPECT_EQ(r.spg.line, 0u);
  EXPECT_EQ(r.spg.frames, 1u);
  // Ten frames land on the exact multiple because a line is a whole number of cycles, so no
  // remainder builds up.
  r.at(10 * 263 * kLine);
  EXPECT_EQ(r.spg.frames, 10u);
  EXPECT_FALSE(r.spg.field);
}

TEST(SpgTest, VblankHookRunsAfterItsInterruptOncePerFrame) {
  SpgRig r;
  std::vector<uint64_t> calls;
  r.spg.vblank = [&] {
    EXPECT_TRUE(r.intc.raised(holly::kIrqVblankOut));
    EXPECT_EQ(r.spg.line, 21u);
    // During the hook the scheduler's time is that of the line event, not the target passed to
    // advance_to.
    calls.push_back(r.scheduler.now);
  };
  r.at(3 * 263 * kLine);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], 21 * kLine);
  EXPECT_EQ(calls[1], (263 + 21) * kLine);
  EXPECT_EQ(calls[2], (2 * 263 + 21) * kLine);
}

TEST(SpgTest, HookExceptionLeavesTheLineEventDisarmed) {
  SpgRig r;
  r.spg.vblank = [] { throw std::runtime_error("stop"); };
  EXPECT_THROW(r.at(100 * kLine), std::runtime_error);
  EXPECT_EQ(r.spg.line, 21u);
  EXPECT_EQ(r.scheduler.next_deadline(), sched::kNever);
}

TEST(SpgTest, InterlacedFramesToggleTheField) {
  SpgRig r;
  r.wr(0, Spg::kControl, 0x10);
  r.wr(0, Spg::kLoad, 0x020C0359);  // 525 lines, 858 clocks
  // Interlace halves the line period, so 525 lines take 525 * 6355 cycles and the field flips at
  // the end of each such frame.
  const uint64_t frame = 525 * 6355;
  r.at(frame - 1);
  EXPECT_EQ(r.spg.frames, 0u);
  r.at(frame);
  EXPECT_EQ(r.spg.frames, 1u);
  EXPECT_TRUE(r.spg.field);
  r.at(2 * frame);
  EXPECT_FALSE(r.spg.field);
  r.at(3 * frame);
  EXPECT_TRUE(r.spg.field);
  EXPECT_EQ(r.spg.read(Spg::kStatus, 4) & 0x400, 0x400u);
  r.wr(3 * frame, Spg::kControl, 0);  // progressive again
  // SPG_LOAD still gives 525 lines, but each now lasts the full kLine.
  r.at(3 * frame + 525 * kLine);
  EXPECT_FALSE(r.spg.field);
}

TEST(SpgTest, StatusShowsLineBlankAndVsync) {
  SpgRig r;
  r.at(5 * kLine);
  EXPECT_EQ(r.spg.read(Spg::kStatus, 4), 5u);
  r.at(260 * kLine);
  EXPECT_TRUE(r.spg.in_vblank);
  EXPECT_EQ(r.spg.read(Spg::kStatus, 4), 260u | 0x2800u);
  r.spg.field = true;
  EXPECT_EQ(r.spg.read(Spg::kStatus, 4), 260u | 0x2C00u);
  r.spg.field = false;
  r.at((263 + 21) * kLine);  // vblank ends at line 21
  EXPECT_FALSE(r.spg.in_vblank);
  EXPECT_EQ(r.spg.read(Spg::kStatus, 4), 21u);
  // Past the vblank start line but not in vblank: blank only.
  r.wr((263 + 21) * kLine, Spg::kVblank, 0x00150010);
  EXPECT_EQ(r.spg.read(Spg::kStatus, 4), 21u | 0x800u);
  r.spg.write(Spg::kStatus, 0xFFFF, 4);  // read-only
  EXPECT_EQ(r.spg.line, 21u);
}

TEST(SpgTest, HblankModesOneAndThreeNeverRaise) {
  for (uint32_t value : {0x031D1000u, 0x031D3000u, 0x031D0000u}) {
    // modes 1 and 3 never; mode 0 with the reset compare line (797 > vcount) never
    SpgRig r;
    r.wr(0, Spg::kHblankInt, value);
    r.at(2 * 263 * kLine);
    EXPECT_FALSE(r.intc.raised(holly::kIrqHblank)) << std::hex << value;
  }
}

TEST(SpgTest, VblankInLineBeyondTheFrameNeverComes) {
  SpgRig r;
  r.wr(0, Spg::kVblankInt, 0x00150200);  // line 512 of a 263-line frame
  r.at(2 * 263 * kLine);
  // The line counter wraps after 262 and never reaches 512, while the vblank-out line, 0x15 = 21,
  // is still met.
  EXPECT_FALSE(r.intc.raised(holly::kIrqVblankIn));
  EXPECT_TRUE(r.intc.raised(holly::kIrqVblankOut));
}

TEST(SpgTest, ClockChangeTakesEffectFromTheCall) {
  SpgRig r;
  r.at(1000);
  r.spg.set_vclk_div(true);
  // A whole new line is counted from the call; the 1000 cycles already spent are not credited.
  EXPECT_EQ(r.scheduler.next_deadline(), 1000 + kFastLine);
  r.at(1000 + 2 * kFastLine);
  EXPECT_EQ(r.spg.line, 2u);
}

TEST(SpgTest, RegistersAndReset) {
  SpgRig r;
  r.wr(0, Spg::kWidth, 0xDEADBEEF);
  EXPECT_EQ(r.spg.read(Spg::kWidth, 4), 0xDEADBEEFu);
  // An address off the word boundary matches no register: the write is ignored, the read gives 0
  // and the register keeps its value.
  r.wr(0, Spg::kHblankInt + 1, 0xFFFFFFFF);
  EXPECT_EQ(r.spg.read(Spg::kHblankInt + 1, 4), 0u);
  EXPECT_EQ(r.spg.read(Spg::kHblankInt, 4), 0x031D0000u);
  EXPECT_EQ(r.spg.read(0x5F8108, 4), 0u);

  int hooked = 0;
  r.spg.vblank = [&] { ++hooked; };
  r.spg.set_vclk_div(true);
  r.at(100 * kFastLine);
  r.spg.reset();
  EXPECT_EQ(r.spg.line, 0u);
  EXPECT_EQ(r.spg.frames, 0u);
  EXPECT_EQ(r.spg.line_cycles, 6355);  // the pixel clock survives a reset
  EXPECT_EQ(r.spg.read(Spg::kWidth, 4), 0x07F1933Fu);
  EXPECT_EQ(r.scheduler.next_deadline(), 100 * kFastLine + kFastLine);
  r.at(100 * kFastLine + 21 * kFastLine);
  EXPECT_EQ(hooked, 2);  // the hook stays
}

}  // namespace
}  // namespace velt::pvr
