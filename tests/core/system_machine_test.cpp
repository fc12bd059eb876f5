// The machine: reset state and device ranges, exception and interrupt entry
// as nested handler calls (translated and interpreted handlers), nesting,
// task switches, untranslated code in the interpreter and the catch-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/core/abi.h"
#include "runtime/core/fenv.h"
#include "runtime/core/system.h"
#include "tests/core/translated_system/system_fixtures.h"

namespace velt {
namespace {

using test::kScratch;

constexpr uint32_t kVbr = 0x8C000000u;
constexpr uint32_t kStack = 0x8C0E0000u;
constexpr uint32_t kReturn = 0x0C0FFF00u;  // pr of each run; never executed
constexpr uint32_t kUserSr = 0x40000000u;   // MD, RB 0, BL 0, IMASK 0

constexpr uint32_t kTcor0 = 0xFFD80008u;
constexpr uint32_t kTcnt0 = 0xFFD8000Cu;
constexpr uint32_t kTcr0 = 0xFFD80010u;
constexpr uint32_t kTstr = 0xFFD80004u;

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys = std::make_unique<System>();
    sys->install();
    sh4::Ctx& c = sys->ctx;
    sh4::write_sr(c, kUserSr);
    c.vbr = kVbr;
    c.r[15] = kStack;
    c.pr = kReturn;
    for (uint32_t i = 0; i < 8; ++i) c.r[i] = 0x1000 + i;
  }

  // Handlers in the interpreter, run from the assembled source in RAM.
  bool interpret_handlers() {
    std::string error;
    if (!test::load_fixture_code(sys->memory, &error)) {
      skip_reason = error;
      return false;
    }
    sys->interpret_exceptions = true;
    return true;
  }

  uint32_t scratch(uint32_t offset) { return sys->memory.read32(kScratch + offset); }
  void set_scratch(uint32_t offset, uint32_t v) { sys->memory.write32(kScratch + offset, v); }
  void run(uint32_t pc) { sh4::run_guest(sys->ctx, sys->memory, pc); }

  // TMU0 underflows after (count + 1) * 16 cycles, at priority 12.
  void start_timer(uint32_t count) {
    sys->intc.ipra = 0xC000;
    sys->tmu.write(kTcr0, 0x20, 2);
    sys->tmu.write(kTcor0, 0xFFFFFFFFu, 4);
    sys->tmu.write(kTcnt0, count, 4);
    sys->tmu.write(kTstr, 1, 1);
  }

  std::unique_ptr<System> sys;
  std::string skip_reason;
};

TEST(MachineReset, ResetStateAndDeviceRanges) {
  System sys;
  EXPECT_EQ(sh4::full_sr(sys.ctx), 0x700000F0u);
  EXPECT_EQ(sys.ctx.fpscr, 0x00040001u);
  EXPECT_EQ(sys.ctx.vbr, 0u);
  EXPECT_EQ(sys.ctx.deadline, 0u);
  EXPECT_EQ(sys.ctx.cycles, 0u);
  const fenv::Mode m = fenv::current();
  EXPECT_EQ(m.round_to_zero, 1);
  EXPECT_EQ(m.flush_denormals, 1);
  fenv::reset_host();

  ASSERT_EQ(sys.memory.p4_ranges.size(), 2u);
  EXPECT_EQ(sys.memory.p4_ranges[0].start, 0xFFD00000u);
  EXPECT_EQ(sys.memory.p4_ranges[0].end, 0xFFD00010u);
  EXPECT_EQ(sys.memory.p4_ranges[0].handler, &sys.intc);
  EXPECT_EQ(sys.memory.p4_ranges[1].start, 0xFFD80000u);
  EXPECT_EQ(sys.memory.p4_ranges[1].end, 0xFFD80030u);
  EXPECT_EQ(sys.memory.p4_ranges[1].handler, &sys.tmu);
  ASSERT_EQ(sys.memory.mmio_ranges.size(), 3u);
  const uint32_t expect[3][2] = {{0x5F6900, 0x5F6940}, {0x5F80C8, 0x5F80E4}, {0x5F810C, 0x5F8110}};
  const mem::MmioHandler* handlers[3] = {&sys.holly_intc, &sys.spg, &sys.spg};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sys.memory.mmio_ranges[i].start, expect[i][0]);
    EXPECT_EQ(sys.memory.mmio_ranges[i].end, expect[i][1]);
    EXPECT_EQ(sys.memory.mmio_ranges[i].handler, handlers[i]);
  }
  EXPECT_EQ(sh4::hooks(), nullptr);
}

TEST(MachineReset, InstallAndDestruction) {
  System a;
  a.install();
  EXPECT_EQ(sh4::hooks(), &a);
  EXPECT_TRUE(static_cast<bool>(a.memory.mmio_access));
  { System b; }
  EXPECT_EQ(sh4::hooks(), &a);
  {
    System c;
    c.install();
    EXPECT_EQ(sh4::hooks(), &c);
  }
  EXPECT_EQ(sh4::hooks(), nullptr);
}

// Translated handlers (false) or interpreted ones from the assembled source.
class MachineHandlers : public MachineTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    if (GetParam() && !interpret_handlers()) GTEST_SKIP() << skip_reason;
  }
  // The vector code stores pcs as its mode sees them: physical when
  // translated, as executed when interpreted.
  uint32_t vector_pc(uint32_t physical) const { return GetParam() ? physical | 0x80000000u : physical; }
};

TEST_P(MachineHandlers, TrapaEntersVector100AndReturnsThroughRte) {
  sys->memory.write32(kScratch + test::kIrqFlags, 0);
  run(0x8C010000u);  // trapa #0x21
  EXPECT_EQ(scratch(test::kTrapCount), 1u);
  EXPECT_EQ(scratch(test::kTrapSsr), kUserSr);
  EXPECT_EQ(scratch(test::kTrapSpc), 0x0C010000u);  // the TRAPA itself
  EXPECT_EQ(scratch(test::kTrapSr), 0x70000000u);   // MD, RB, BL; IMASK kept
  EXPECT_EQ(scratch(test::kTrapExpevt), 0x160u);
  EXPECT_EQ(scratch(test::kTrapTra), 0x84u);
  EXPECT_EQ(scratch(test::kVector400Count), 0u);
  EXPECT_EQ(sys->traps, 1u);
  EXPECT_EQ(sys->exception_depth, 0u);
  EXPECT_EQ(sys->max_exception_depth, 1u);
  EXPECT_EQ(sys->irqs_delivered, 0u);
  EXPECT_EQ(sh4::full_sr(sys->ctx), kUserSr);
  // The handler worked in the other bank; the interrupted bank is intact.
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(sys->ctx.r[i], 0x1000 + i) << i;
  EXPECT_EQ(sys->ctx.r_bank[0], kScratch);
  EXPECT_EQ(sys->ctx.r[15], kStack);
}

TEST_P(MachineHandlers, TimerInterruptEntersVector600) {
  set_scratch(test::kIrqFlags, test::kFlagAck);
  start_timer(3);
  sys->ctx.r[4] = 1000;
  run(0x8C010010u);  // spins, polling at its backward branch
  EXPECT_EQ(scratch(test::kIrqCount), 1u);
  EXPECT_EQ(scratch(test::kIrqIntevt), 0x400u);
  EXPECT_EQ(scratch(test::kIrqSsr), kUserSr);
  EXPECT_EQ(scratch(test::kIrqSpc), 0x0C010010u);  // the branch target
  EXPECT_EQ(scratch(test::kIrqSr), 0x70000000u);
  EXPECT_EQ(scratch(test::kVector400Count), 0u);
  EXPECT_EQ(sys->irqs_delivered, 1u);
  EXPECT_EQ(sys->exception_depth, 0u);
  EXPECT_EQ(sys->tmu.tcr[0] & sh4::Tmu::kTcrUnf, 0u);
  EXPECT_EQ(sys->ctx.r[4], 0u);
  EXPECT_EQ(sh4::full_sr(sys->ctx), kUserSr | 1);  // T from the loop's last dt
  EXPECT_EQ(sys->ctx.r[0], 0x1000u);
}

TEST_P(MachineHandlers, HollyInterruptEntersVector600) {
  set_scratch(test::kIrqFlags, test::kFlagAck);
  sys->holly_intc.iml6nrm = 1u << holly::kIrqVblankIn;
  sys->holly_intc.raise(holly::kIrqVblankIn);
  sys->ctx.r[4] = 4;
  run(0x8C010010u);  // the function start's check point takes it
  EXPECT_EQ(scratch(test::kIrqCount), 1u);
  EXPECT_EQ(scratch(test::kIrqIntevt), 0x320u);
  EXPECT_EQ(scratch(test::kIrqSpc), 0x0C010010u);
  EXPECT_EQ(scratch(test::kIrqSsr), kUserSr);
  EXPECT_EQ(sys->memory.intevt, 0x320u);
  EXPECT_EQ(sys->holly_intc.istnrm, 0u);
  EXPECT_EQ(sys->irqs_delivered, 1u);
  EXPECT_EQ(sys->ctx.r[4], 0u);
}

TEST_P(MachineHandlers, HigherInterruptNestsInsideAnOpenHandler) {
  // IRL2 is taken first; its handler clears BL with IMASK 2 and spins, and
  // the timer (level 12) underflows meanwhile.
  set_scratch(test::kIrqFlags, test::kFlagAck | test::kFlagNest);
  sys->holly_intc.iml2nrm = 1u << holly::kIrqVblankIn;
  sys->holly_intc.raise(holly::kIrqVblankIn);
  start_timer(5);
  sys->ctx.r[4] = 3;
  run(0x8C010010u);
  EXPECT_EQ(sys->irqs_delivered, 2u);
  EXPECT_EQ(sys->max_exception_depth, 2u);
  EXPECT_EQ(sys->exception_depth, 0u);
  EXPECT_EQ(sys->task_switches, 0u);
  EXPECT_EQ(scratch(test::kIrqCount), 2u);
  // The last entry recorded is the nested one.
  EXPECT_EQ(scratch(test::kIrqIntevt), 0x400u);
  EXPECT_EQ(scratch(test::kIrqSpc), vector_pc(0x0C00063Eu));
  EXPECT_EQ(scratch(test::kIrqSsr), 0x60000020u);
  EXPECT_EQ(scratch(test::kIrqSr), 0x70000020u);
  EXPECT_EQ(sh4::full_sr(sys->ctx), kUserSr | 1);
  EXPECT_LT(sys->ctx.cycles, 1000u);
  EXPECT_EQ(sys->ctx.r[15], kStack);
  EXPECT_EQ(sys->ctx.r[4], 0u);
}

TEST_P(MachineHandlers, RteToAnotherContextIsATaskSwitch) {
  set_scratch(test::kIrqFlags, test::kFlagAck | test::kFlagSwitch);
  set_scratch(test::kIrqSwitchTo, 0x0C010030u);  // r0 += 1, rts
  sys->holly_intc.iml6nrm = 1u << holly::kIrqVblankIn;
  for (int i = 0; i < 9; ++i) {
    sys->holly_intc.raise(holly::kIrqVblankIn);
    sys->ctx.deadline = 0;  // as the catch-up that raised it would arm
    sys->ctx.r[4] = 5;
    run(0x8C010010u);
    EXPECT_EQ(sys->exception_depth, 0u);
    EXPECT_EQ(sys->ctx.r[4], 5u) << "the interrupted loop was abandoned";
  }
  EXPECT_EQ(sys->ctx.r[0], 0x1000u + 9);
  EXPECT_EQ(sys->task_switches, 9u);
  ASSERT_EQ(sys->task_switch_log.size(), 8u);
  const System::TaskSwitch& t = sys->task_switch_log[0];
  EXPECT_EQ(t.from_pc, 0x0C010010u);
  EXPECT_EQ(t.from_sp, kStack);
  EXPECT_EQ(t.to_pc, 0x0C010030u);
  EXPECT_EQ(t.to_sp, kStack);
  EXPECT_EQ(sh4::full_sr(sys->ctx), kUserSr);
}

TEST_P(MachineHandlers, HandlerReachesTheBiosEntryPointTranslated) {
  set_scratch(test::kIrqFlags, test::kFlagAck | test::kFlagBios);
  // Without translation 0x0000 at the entry point would stop the run.
  sys->memory.write32(0x8C001000u, 0);
  sys->holly_intc.iml6nrm = 1u << holly::kIrqVblankIn;
  sys->holly_intc.raise(holly::kIrqVblankIn);
  sys->ctx.r[4] = 1;
  run(0x8C010010u);
  EXPECT_EQ(sys->irqs_delivered, 1u);
  EXPECT_EQ(sys->ctx.r_bank[6], 77u);  // set in the handler's bank
  EXPECT_EQ(sys->ctx.r[6], 0x1006u);
  EXPECT_EQ(sys->untranslated.total, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, MachineHandlers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "interpreted" : "translated"; });

TEST_F(MachineTest, PendingInterruptIsDeliveredAtMost65TimesPerPoll) {
  set_scratch(test::kIrqFlags, 0);  // the handler never acknowledges
  sys->holly_intc.iml4nrm = 1u << holly::kIrqVblankOut;
  sys->holly_intc.raise(holly::kIrqVblankOut);
  sys->ctx.cycles = 1000;
  sys->ctx.pc = 0x0C010010u;
  sys->on_poll(sys->ctx, sys->memory);
  EXPECT_EQ(sys->irqs_delivered, 65u);
  EXPECT_EQ(scratch(test::kIrqCount), 65u);
  EXPECT_EQ(scratch(test::kIrqIntevt), 0x360u);
  EXPECT_EQ(sys->ctx.deadline, sys->ctx.cycles);
  EXPECT_EQ(sys->exception_depth, 0u);

  sys->holly_intc.clear(holly::kIrqVblankOut);
  sys->arm_next_poll(sys->ctx);
  EXPECT_EQ(sys->ctx.deadline, sys->scheduler.next_deadline());
}

TEST_F(MachineTest, UntranslatedCodeRunsInTheInterpreterAndCallsBack) {
  if (!interpret_handlers()) GTEST_SKIP() << skip_reason;
  sys->interpret_exceptions = false;
  // The interpreted code calls 0x8C010030; 0x0000 there proves the call
  // went to the translated function.
  sys->memory.write32(0x8C010030u, 0);
  for (int i = 0; i < 40; ++i) {
    sys->ctx.r[0] = 10;
    run(0x8C010040u);  // translated: jsr 0x8C011000 (untranslated), r0 += 4
    ASSERT_EQ(sys->ctx.r[0], 17u);
    ASSERT_EQ(sys->ctx.r[15], kStack);
  }
  EXPECT_EQ(sys->untranslated.total, 40u);
  const auto records = sys->untranslated.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].addr, 0x8C011000u);
  EXPECT_EQ(records[0].size, 4u);
  EXPECT_FALSE(records[0].is_write);
  EXPECT_EQ(records[0].count, 40u);
  ASSERT_EQ(sys->untranslated_calls.size(), 32u);
  EXPECT_EQ(sys->untranslated_calls[0].first, 0x8C011000u);
  EXPECT_EQ(sys->untranslated_calls[0].second, 0x0C010044u);
}

// A task switch whose new context is code without a translation: the resume
// finds no function and hands the rest of the run to the interpreter with no
// stop address. The switched-to code runs (its call reaches the translated
// fn_inc), returns to the run's return address and goes on there, where the
// zero word ends the run.
TEST_F(MachineTest, ATaskSwitchToUntranslatedCodeResumesInTheInterpreter) {
  std::string error;
  if (!test::load_fixture_code(sys->memory, &error)) GTEST_SKIP() << error;
  // The handlers stay translated; only the switched-to code is interpreted.
  sys->memory.write32(0x8C010030u, 0);  // its call must reach the translated fn_inc
  set_scratch(test::kIrqFlags, test::kFlagAck | test::kFlagSwitch);
  set_scratch(test::kIrqSwitchTo, 0x8C011000u);  // bsr fn_inc; r0 += 2; rts
  sys->holly_intc.iml6nrm = 1u << holly::kIrqVblankIn;
  sys->holly_intc.raise(holly::kIrqVblankIn);
  sys->ctx.deadline = 0;
  sys->ctx.r[4] = 5;
  try {
    run(0x8C010010u);
    ADD_FAILURE() << "the interpreter stopped at the return address";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unimplemented instruction 0x0000 at 0x0c0fff00");
  }
  EXPECT_EQ(sys->ctx.r[0], 0x1000u + 3);
  EXPECT_EQ(sys->ctx.r[4], 5u) << "the interrupted loop was abandoned";
  EXPECT_EQ(sys->ctx.r[15], kStack);
  EXPECT_EQ(sys->task_switches, 1u);
  EXPECT_EQ(sys->exception_depth, 0u);
  const auto records = sys->untranslated.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].addr, 0x8C011000u);
  EXPECT_EQ(records[0].count, 1u);
  ASSERT_EQ(sys->untranslated_calls.size(), 1u);
  EXPECT_EQ(sys->untranslated_calls[0].first, 0x8C011000u);
}

TEST_F(MachineTest, DeviceAccessCatchesTheSchedulerUpOnce) {
  std::vector<std::string> order;
  const int32_t quiet = sys->scheduler.add("quiet", [&](uint64_t, uint64_t) { order.push_back("quiet"); });
  const int32_t touch = sys->scheduler.add("touch", [&](uint64_t now, uint64_t) {
    order.push_back("touch at " + std::to_string(now));
    sys->memory.read32(0xFFD80004u);  // a device register inside the callback
    order.push_back("touch done at " + std::to_string(sys->scheduler.now));
  });
  const int32_t later = sys->scheduler.add("later", [&](uint64_t now, uint64_t) {
    order.push_back("later at " + std::to_string(now));
  });

  // Nothing to catch up: an event due now stays unfired.
  sys->scheduler.request(quiet, 0);
  sys->memory.read32(0xFFD80004u);
  EXPECT_TRUE(order.empty());
  sys->scheduler.request(quiet, sched::kNever);

  sys->scheduler.request(touch, 50);
  sys->scheduler.request(later, 60);
  sys->ctx.cycles = 100;
  sys->memory.write32(0xA05F6900u, 0);
  EXPECT_EQ(sys->scheduler.now, 100u);
  const std::vector<std::string> expect = {"touch at 50", "touch done at 50", "later at 60"};
  EXPECT_EQ(order, expect);
  EXPECT_FALSE(sys->syncing);
}

// A guest polling a status register: every read brings the scheduler to the
// cycle counter, and each event fires at its own deadline (the read that
// reaches it), also one armed between two reads ahead of the next tick.
TEST_F(MachineTest, PolledRegisterReadsFireEachEventAtItsCycle) {
  using Fired = std::pair<std::string, uint64_t>;
  std::vector<Fired> fired;
  int32_t tick = -1;
  tick = sys->scheduler.add("tick", [&](uint64_t now, uint64_t late) {
    fired.emplace_back("tick", now - late);
    sys->scheduler.request(tick, 100);
  });
  const int32_t once = sys->scheduler.add("once", [&](uint64_t now, uint64_t late) {
    fired.emplace_back("once", now - late);
  });
  const uint64_t base = sys->scheduler.now;
  sys->scheduler.request(tick, 100);
  for (uint64_t step = 1; step <= 150; ++step) {
    // Between the reads at base + 273 and base + 280: due at base + 276.
    if (step == 40) sys->scheduler.request(once, 3);
    sys->ctx.cycles = base + 7 * step;
    sys->memory.read32(0xA05F6900u);
    ASSERT_EQ(sys->scheduler.now, sys->ctx.cycles) << "step " << step;
  }
  std::vector<Fired> expect;
  for (uint64_t t = base + 100; t <= base + 1000; t += 100) expect.emplace_back("tick", t);
  expect.insert(expect.begin() + 2, Fired{"once", base + 276});
  EXPECT_EQ(fired, expect);
}

TEST_F(MachineTest, ResetRestoresTheRegisterFileAndCounters) {
  sys->ctx.r[3] = 5;
  sys->ctx.cycles = 99;
  sys->traps = 3;
  sys->irqs_delivered = 4;
  sys->max_exception_depth = 2;
  sys->task_switches = 7;
  sys->reset();
  EXPECT_EQ(sys->ctx.r[3], 0u);
  EXPECT_EQ(sys->ctx.cycles, 0u);
  EXPECT_EQ(sh4::full_sr(sys->ctx), 0x700000F0u);
  EXPECT_EQ(sys->traps, 0u);
  EXPECT_EQ(sys->irqs_delivered, 0u);
  EXPECT_EQ(sys->max_exception_depth, 0u);
  EXPECT_EQ(sys->task_switches, 7u);  // not a reset counter
  fenv::reset_host();
}

// The trace switch is read once per process, so the check runs in a fresh
// child process.
TEST(MachineTrace, ExceptionEntryAndExitLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("VELT_TRACE_NONLOCAL", "1", 1);
        System sys;
        sys.install();
        sh4::write_sr(sys.ctx, kUserSr);
        sys.ctx.vbr = kVbr;
        sys.ctx.r[15] = kStack;
        sys.ctx.pr = kReturn;
        sh4::run_guest(sys.ctx, sys.memory, 0x8C010000u);
        std::exit(sys.traps == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "irq: vector 0x100 at pc 0x0c010000 pr 0x0c0fff00 r15 0x8c0e0000 nesting 1\n"
      "irq done: pr 0x0c0fff00 -> 0x0c0fff00, r15 0x8c0e0000 -> 0x8c0e0000\n");
}

}  // namespace
}  // namespace velt
