// The replay checker against hand-translated functions whose guest code is
// assembled into RAM: agreement, planted differences, self-check, skips,
// failed re-runs, and the state left behind.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/abi.h"
#include "runtime/core/fenv.h"
#include "runtime/core/system.h"
#include "runtime/interp/replay.h"
#include "tests/core/translated_system/system_fixtures.h"

namespace velt {
namespace {

constexpr uint32_t kStack = 0x8C0E0000u;
constexpr uint32_t kBuffer = 0x8C0D0000u;
constexpr uint32_t kReturn = 0x0C0FFF00u;
constexpr uint32_t kUserSr = 0x40000000u;

constexpr uint32_t kSum = 0x8C020000u;
constexpr uint32_t kBadRegister = 0x8C020020u;
constexpr uint32_t kBadStore = 0x8C020040u;
constexpr uint32_t kExtraStore = 0x8C020060u;
constexpr uint32_t kNested = 0x8C020080u;
constexpr uint32_t kSlowClock = 0x8C0200A0u;
constexpr uint32_t kRefused = 0x8C0200C0u;
constexpr uint32_t kDevice = 0x8C0200E0u;
constexpr uint32_t kPr0 = 0x8C020100u;
constexpr uint32_t kRecurse = 0x8C020120u;

class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys = std::make_unique<System>();
    sys->install();
    std::string error;
    if (!test::load_fixture_code(sys->memory, &error)) GTEST_SKIP() << error;
    checker = std::make_unique<devinterp::Replay>(sys->memory);
    checker->ctx = &sys->ctx;
    checker->irq_count = &sys->irqs_delivered;
    sys->ctx.vbr = 0x8C000000u;
    prepare(5, 7);
  }
  void TearDown() override { devinterp::set_replay(nullptr); }

  void prepare(uint32_t r4, uint32_t r5) {
    sh4::Ctx& c = sys->ctx;
    sh4::write_sr(c, kUserSr);
    c.r[4] = r4;
    c.r[5] = r5;
    c.r[6] = kBuffer;
    c.r[15] = kStack;
    c.pr = kReturn;
    c.deadline = sys->scheduler.next_deadline();
  }

  void run(uint32_t fn) { sh4::run_guest(sys->ctx, sys->memory, fn); }

  // Runs fn from the current state once without and once with the checker,
  // and expects both to leave the same registers and buffer.
  void run_both(uint32_t fn) {
    const sh4::Ctx start = sys->ctx;
    std::vector<uint8_t> buffer_start(sys->memory.main_ram.get() + 0xD0000,
                                      sys->memory.main_ram.get() + 0xD0040);
    run(fn);
    const sh4::Ctx plain = sys->ctx;
    std::vector<uint8_t> plain_buffer(sys->memory.main_ram.get() + 0xD0000,
                                      sys->memory.main_ram.get() + 0xD0040);
    sys->ctx = start;
    std::memcpy(sys->memory.main_ram.get() + 0xD0000, buffer_start.data(), buffer_start.size());
    devinterp::set_replay(checker.get());
    run(fn);
    devinterp::set_replay(nullptr);
    EXPECT_EQ(std::memcmp(&sys->ctx, &plain, sizeof plain), 0) << "registers differ from the translated run";
    EXPECT_EQ(std::memcmp(sys->memory.main_ram.get() + 0xD0000, plain_buffer.data(), plain_buffer.size()), 0)
        << "memory differs from the translated run";
    EXPECT_FALSE(checker->replaying);
    EXPECT_FALSE(sys->memory.journal_on);
    EXPECT_TRUE(sys->memory.journal.empty());
    EXPECT_EQ(checker->current, 0u);
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& d : checker->disagreements) out.push_back(d.text);
    return out;
  }

  std::unique_ptr<System> sys;
  std::unique_ptr<devinterp::Replay> checker;
};

TEST_F(ReplayTest, AgreeingFunctionsCompareWithoutDisagreement) {
  run_both(kSum);
  EXPECT_EQ(sys->ctx.r[0], 12u);
  EXPECT_EQ(sys->memory.read32(kBuffer), 12u);
  EXPECT_EQ(sys->memory.read32(kBuffer + 4), 5u);
  prepare(1, 2);
  run_both(kNested);  // its call of kSum is part of the one recording
  EXPECT_EQ(sys->ctx.r[0], 3u);
  EXPECT_EQ(checker->compared, 2u);
  EXPECT_TRUE(checker->disagreements.empty());
  EXPECT_EQ(checker->nonlocal + checker->device_writes + checker->interrupts + checker->too_long, 0u);
}

TEST_F(ReplayTest, PlantedDifferencesAreReported) {
  struct Case {
    uint32_t fn;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {kBadRegister, {"r1: translated 00000000fffffffe, interpreted 000000000000000c"}},
      {kBadStore,
       {"store 2: translated 4 bytes of 0000000000000005 to 8c0d000c, interpreted 4 bytes of "
        "0000000000000005 to 8c0d0008"}},
      {kExtraStore, {"store count: translated 2, interpreted 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fn);
    checker->disagreements.clear();
    prepare(5, 7);
    run_both(c.fn);  // the translated results stand
    EXPECT_EQ(texts(), c.lines);
    for (const auto& d : checker->disagreements) EXPECT_EQ(d.fn, c.fn & 0x1FFFFFFFu);
  }
  EXPECT_EQ(checker->compared, 3u);
}

TEST_F(ReplayTest, VerboseReportAndSummaryLines) {
  checker->verbose = true;
  testing::internal::CaptureStderr();
  devinterp::set_replay(checker.get());
  run(kBadRegister);
  devinterp::set_replay(nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "replay: fn_0c020020 disagrees with the interpreter (entry fpscr 00040001, pr=0 sz=0)\n"
            "  r1: translated 00000000fffffffe, interpreted 000000000000000c\n");
  EXPECT_EQ(devinterp::banner_text(*checker), "replay: comparing every function against the interpreter\n");
  checker->only = {0x0C020000u};
  checker->self_check = true;
  EXPECT_EQ(devinterp::banner_text(*checker),
            "replay: comparing the named functions against the translated code again (self-check)\n");
  checker->device_writes = 1;
  checker->too_long = 2;
  checker->fpmode_calls = 3;
  checker->fpmode_fns = {0x0C020100u};
  EXPECT_EQ(devinterp::summary_text(*checker),
            "replay: 1 calls compared, 3 skipped (device writes 1, interrupts 0, non-local returns 0, too long "
            "2), 1 disagreements\n"
            "replay: 3 calls entered in a floating-point mode the emitter did not compile for, in 1 functions\n"
            "  fn_0c020100\n"
            "  fn_0c020020: r1: translated 00000000fffffffe, interpreted 000000000000000c\n");
}

TEST_F(ReplayTest, SelfCheckFindsNoDifference) {
  checker->self_check = true;
  for (uint32_t fn : {kSum, kBadRegister, kBadStore, kExtraStore, kNested}) {
    SCOPED_TRACE(fn);
    prepare(5, 7);
    run_both(fn);
  }
  EXPECT_EQ(checker->compared, 5u);
  EXPECT_TRUE(checker->disagreements.empty());
}

TEST_F(ReplayTest, CallsThatCannotBeComparedAreSkipped) {
  // A device register read while recorded.
  run_both(kDevice);
  EXPECT_EQ(checker->device_writes, 1u);

  // An interrupt delivered at the function's check point; its handler also
  // touches device registers, but the interrupt counts first.
  sys->memory.write32(test::kScratch + test::kIrqFlags, test::kFlagAck);
  sys->holly_intc.iml6nrm = 1u << holly::kIrqVblankIn;
  sys->holly_intc.raise(holly::kIrqVblankIn);
  prepare(5, 7);
  sys->ctx.deadline = 0;
  devinterp::set_replay(checker.get());
  run(kSum);
  devinterp::set_replay(nullptr);
  EXPECT_EQ(sys->irqs_delivered, 1u);
  EXPECT_EQ(checker->interrupts, 1u);
  EXPECT_EQ(checker->device_writes, 1u);

  // The interpreter refuses the guest's 0x0000: a failed re-run, not a crash.
  prepare(5, 7);
  run_both(kRefused);
  EXPECT_EQ(sys->ctx.r[0], 9u);
  EXPECT_EQ(checker->nonlocal, 1u);
  EXPECT_EQ(checker->compared, 0u);
}

TEST_F(ReplayTest, RecursiveCallEndsTheRecordingAtItsInnerExit) {
  prepare(1, 0);
  run_both(kRecurse);  // the inner exit finds the caller's pr changed
  EXPECT_EQ(checker->nonlocal, 1u);
  EXPECT_EQ(checker->compared, 0u);
  EXPECT_EQ(sys->ctx.r[4], 0u);
}

TEST_F(ReplayTest, ReRunOverTheStepLimitFails) {
  prepare(1100000, 0);  // 2,200,000 interpreter steps
  run_both(kSlowClock);
  EXPECT_EQ(checker->nonlocal, 1u);
  EXPECT_EQ(checker->compared, 0u);
  EXPECT_EQ(sys->ctx.r[4], 0u);
}

TEST_F(ReplayTest, ReRunDeliversNoInterruptAndMovesNoGuestTime) {
  // The translation counts 1 cycle a pass, the interpreter 3: only the
  // re-run reaches the event that raises the interrupt.
  bool fired = false;
  const int32_t ev = sys->scheduler.add("raise", [&](uint64_t, uint64_t) {
    fired = true;
    sys->holly_intc.raise(holly::kIrqVblankIn);
  });
  sys->memory.write32(test::kScratch + test::kIrqFlags, test::kFlagAck);
  sys->holly_intc.iml6nrm = 1u << holly::kIrqVblankIn;
  sys->scheduler.request(ev, 200);
  prepare(100, 0);
  ASSERT_EQ(sys->ctx.deadline, 200u);
  run_both(kSlowClock);
  EXPECT_EQ(checker->compared, 1u);
  EXPECT_TRUE(checker->disagreements.empty());
  EXPECT_FALSE(fired);
  EXPECT_EQ(sys->irqs_delivered, 0u);
  EXPECT_EQ(sys->scheduler.now, 0u);
  EXPECT_EQ(sys->ctx.cycles, 100u + 2 + 2 - 1);
}

TEST_F(ReplayTest, FloatingPointModeAndOnlyList) {
  checker->only = {0x0C020000u};
  devinterp::set_replay(checker.get());
  testing::internal::CaptureStderr();
  sh4::Ctx& c = sys->ctx;
  c.fpscr |= sh4::kFpscrPr;
  run(kPr0);
  run(kPr0);
  c.fpscr &= ~sh4::kFpscrPr;
  run(kPr0);
  run(kSum);
  const std::string err = testing::internal::GetCapturedStderr();
  devinterp::set_replay(nullptr);
  EXPECT_EQ(err, "replay: fn_0c020100 compiled for pr=0 sz=0, entered with pr=1 sz=0\n");
  EXPECT_EQ(checker->fpmode_calls, 2u);
  EXPECT_EQ(checker->fpmode_fns, std::vector<uint32_t>{0x0C020100u});
  EXPECT_EQ(checker->compared, 1u);  // kSum only
}

TEST_F(ReplayTest, NestedCallOverTheJournalLimitAbandonsTheOuterRecording) {
  checker->enter(0x0C020080u, 0);
  ASSERT_EQ(checker->current, 0x0C020080u);
  sys->memory.journal.resize(devinterp::Replay::kMaxJournal);
  checker->enter(0x0C020000u, 0);  // at the limit: part of the outer recording
  EXPECT_EQ(checker->current, 0x0C020080u);
  sys->memory.journal.resize(devinterp::Replay::kMaxJournal + 1);
  checker->enter(0x0C020000u, 0);
  EXPECT_EQ(checker->too_long, 1u);
  EXPECT_EQ(checker->skip.count(0x0C020080u), 1u);
  EXPECT_EQ(checker->current, 0x0C020000u);
  EXPECT_TRUE(sys->memory.journal.empty());
  checker->exit(0x0C020000u);
  // Never recorded again.
  checker->enter(0x0C020080u, 0);
  EXPECT_EQ(checker->current, 0u);
}

TEST_F(ReplayTest, ScopeLeftByAnExceptionReportsNoExit) {
  devinterp::set_replay(checker.get());
  try {
    sh4::ReplayScope scope(0x0C020000u, 0);
    throw sh4::NonLocalReturn{0x0C000000u};
  } catch (const sh4::NonLocalReturn&) {
  }
  EXPECT_EQ(checker->current, 0x0C020000u);
  {
    sh4::ReplayScope scope(0x0C020000u, 0);  // nested in the open recording
  }
  EXPECT_EQ(checker->current, 0u);  // ends it against the earlier snapshot
  devinterp::set_replay(nullptr);
  sys->memory.journal_on = false;
}

}  // namespace
}  // namespace velt
