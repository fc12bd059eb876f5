// Guest calls, resumption, non-local returns and the bare harness.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/core/abi.h"
#include "tests/core/translated/test_hooks.h"

namespace {

using velt::BareMemory;
using velt::Memory;
using velt::sh4::Ctx;
using velt::sh4::FunctionEntry;
using velt::sh4::NonLocalReturn;

// What the synthetic functions below did, in order.
std::vector<std::string> g_log;

void log_call(const char* name, uint32_t pc) {
  char text[48];
  std::snprintf(text, sizeof text, "%s %08x", name, pc);
  g_log.push_back(text);
}

// Functions of 0x0C900000-0x0C9000FF:
//   A [0x00, 0x40): entry logs; resume logs and returns.
//   B [0x40, 0x80): entry throws a non-local return to r1.
//   C [0x80, 0xC0): resume sets pr from r2 and returns normally
//                   (an RTS to a frame no longer on the host stack).
constexpr uint32_t kA = 0x0C900000u, kB = 0x0C900040u, kC = 0x0C900080u;

void a_entry(Ctx& ctx, Memory&) { log_call("a", ctx.pc); }
void a_resume(Ctx& ctx, Memory&, uint32_t pc) { log_call("a+", pc); }
void b_entry(Ctx& ctx, Memory& mem) {
  log_call("b", ctx.pc);
  velt::sh4::nonlocal_return(ctx, mem, ctx.r[1]);
}
void c_entry(Ctx& ctx, Memory&) { log_call("c", ctx.pc); }
void outside_ram(Ctx&, Memory& mem) { mem.read32(0x04000000u); }
void c_resume(Ctx& ctx, Memory&, uint32_t pc) {
  log_call("c+", pc);
  // Each resumed return goes one frame further out: pr = r2, r2 = r3, r3 = r4.
  ctx.pr = ctx.r[2];
  ctx.r[2] = ctx.r[3];
  ctx.r[3] = ctx.r[4];
}

const FunctionEntry kTable[] = {
    {kA, a_entry, nullptr, 0, kA + 0x40, a_resume},
    {kB, b_entry, nullptr, 0, kB + 0x40, nullptr},
    {kC, c_entry, nullptr, 0, kC + 0x40, c_resume},
};
const bool kRegistered = (velt::sh4::register_functions(kTable, std::size(kTable)), true);

class Calls : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    ctx = Ctx{};
    ctx.pr = 0x0C0FFFF0u;
  }
  void TearDown() override {
    velt::sh4::set_interpret_functions({});
    velt::sh4::set_hooks(nullptr);
  }
  Ctx ctx;
  BareMemory mem;
};

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_F(Calls, CallIndirectStartsOrResumes) {
  ctx.pc = 0x0C123456u;
  velt::sh4::call_indirect(ctx, mem, 0x8C900000u);  // the start: pc left alone
  EXPECT_EQ(ctx.pc, 0x0C123456u);
  velt::sh4::call_indirect(ctx, mem, 0x8C900010u);  // inside: pc = target, as passed
  EXPECT_EQ(ctx.pc, 0x8C900010u);
  velt::sh4::resume_at(ctx, mem, kA);  // exact start: the entry, not the resume form
  velt::sh4::resume_at(ctx, mem, kA + 2);
  EXPECT_EQ(g_log, (std::vector<std::string>{"a 0c123456", "a+ 8c900010", "a 0c900000", "a+ 0c900002"}));
}

TEST_F(Calls, InterpretFunctionsGoToTheMachine) {
  velt::test::RecordingHooks hooks;
  velt::sh4::set_interpret_functions({{kA, kA + 0x40}});
  ctx.pc = 0x0C000010u;
  velt::sh4::call_indirect(ctx, mem, kA + 0x10);
  velt::sh4::call_indirect(ctx, mem, kA);
  velt::sh4::resume_at(ctx, mem, kA + 0x20);  // on_resume's default: on_untranslated
  ASSERT_EQ(hooks.calls.size(), 3u);
  EXPECT_EQ(hooks.calls[0].what, 'u');
  EXPECT_EQ(hooks.calls[0].arg, kA + 0x10);
  EXPECT_EQ(hooks.calls[0].pc, 0x0C000010u);
  EXPECT_EQ(hooks.calls[1].arg, kA);
  EXPECT_EQ(hooks.calls[2].arg, kA + 0x20);
  EXPECT_EQ(hooks.calls[2].pc, kA + 0x20);
  EXPECT_TRUE(g_log.empty());
}

TEST_F(Calls, RunGuestFollowsNonLocalAndOrphanedReturns) {
  // b throws to C+0x10; each resume of C returns normally with a pr further
  // out: C+0x20, C+0x30, then the run's own return address.
  const uint32_t entry_pr = ctx.pr;
  ctx.r[1] = kC + 0x10;
  ctx.r[2] = kC + 0x20;
  ctx.r[3] = kC + 0x30;
  ctx.r[4] = entry_pr;
  velt::sh4::run_guest(ctx, mem, kB);
  EXPECT_EQ(g_log, (std::vector<std::string>{"b 00000000", "c+ 0c900090", "c+ 0c9000a0", "c+ 0c9000b0"}));
  EXPECT_EQ(ctx.pr, entry_pr);
}

TEST_F(Calls, NonLocalReturnToTheEntryPrEndsTheRun) {
  ctx.r[1] = ctx.pr;
  velt::sh4::run_guest(ctx, mem, b_entry);
  EXPECT_EQ(g_log, (std::vector<std::string>{"b 00000000"}));
  EXPECT_EQ(ctx.pc, ctx.pr);
  // Outside run_guest the exception carries the pc.
  ctx.r[1] = kA + 4;
  try {
    b_entry(ctx, mem);
    FAIL();
  } catch (const NonLocalReturn& e) {
    EXPECT_EQ(e.pc, kA + 4);
  }
}

TEST_F(Calls, OtherExceptionsLeaveRunGuest) {
  EXPECT_THROW(velt::sh4::run_guest(ctx, mem, outside_ram), std::out_of_range);
}

TEST_F(Calls, BareHarnessErrors) {
  ctx.pc = 0x0C000100u;
  EXPECT_EQ(error_text([&] { velt::sh4::call_indirect(ctx, mem, 0x8C7F0000u); }),
            "untranslated call target 0x8c7f0000 from pc 0x0c000100");
  EXPECT_EQ(error_text([&] { velt::sh4::run_guest(ctx, mem, 0xA0000000u); }),
            "untranslated call target 0xa0000000 from pc 0x0c000100");
  EXPECT_EQ(error_text([&] { velt::sh4::resume_at(ctx, mem, 0x8C7F0002u); }),
            "cannot resume translated code at 0x8c7f0002");
  EXPECT_EQ(ctx.pc, 0x8C7F0002u);
  ctx.pc = 0x0C0102B0u;
  EXPECT_EQ(error_text([&] { velt::sh4::trapa(ctx, mem, 2); }),
            "TRAPA #2 at 0x0c0102b0 (no exception model in the bare harness)");
  EXPECT_EQ(error_text([&] { velt::sh4::trapa(ctx, mem, 255); }),
            "TRAPA #255 at 0x0c0102b0 (no exception model in the bare harness)");
  EXPECT_EQ(error_text([&] { velt::sh4::unimplemented(ctx, 0xFFFD, 0x0C0A0002u); }),
            "unimplemented instruction 0xfffd at 0x0c0a0002");
  EXPECT_EQ(ctx.pc, 0x0C0A0002u);
}

TEST_F(Calls, BareDeliverIrqAndRte) {
  ctx.deadline = 0;
  velt::sh4::deliver_irq(ctx, mem);
  EXPECT_EQ(ctx.deadline, ~uint64_t{0});

  for (int i = 0; i < 8; ++i) { ctx.r[i] = i; ctx.r_bank[i] = 0x100 + i; }
  ctx.sr = 0x700000F0u;            // MD, RB, BL, IMASK 15
  ctx.ssr = 0x40000001u | 0x30;    // MD, IMASK 3, T; RB clear
  ctx.spc = 0x8C010000u;
  ctx.deadline = 500;
  EXPECT_FALSE(velt::sh4::rte(ctx, mem));
  EXPECT_EQ(ctx.r[0], 0x100u);
  EXPECT_EQ(ctx.r_bank[7], 7u);
  EXPECT_EQ(ctx.sr, 0x40000031u & 0x700083F3u);
  EXPECT_EQ(ctx.t, 1u);
  EXPECT_EQ(ctx.pc, 0x8C010000u);
  EXPECT_EQ(ctx.deadline, 0u);
}

TEST_F(Calls, HookedRteTrapaAndPoll) {
  velt::test::FrameHooks hooks;
  ctx.pc = 0x0C000602u;
  EXPECT_TRUE(velt::sh4::rte(ctx, mem));
  hooks.frame = false;
  EXPECT_FALSE(velt::sh4::rte(ctx, mem));
  velt::sh4::trapa(ctx, mem, 7);
  ctx.deadline = 0;
  velt::sh4::deliver_irq(ctx, mem);
  EXPECT_EQ(ctx.deadline, ~uint64_t{0});
  std::string order;
  for (const auto& c : hooks.calls) order += c.what;
  EXPECT_EQ(order, "erertp");  // in_exception_frame is asked before on_rte
  EXPECT_EQ(hooks.calls[4].arg, 7u);
  EXPECT_EQ(hooks.calls[4].what, 't');
}

TEST_F(Calls, DefaultInExceptionFrameIsTrue) {
  velt::test::RecordingHooks hooks;
  EXPECT_TRUE(velt::sh4::rte(ctx, mem));
  ASSERT_EQ(hooks.calls.size(), 1u);
  EXPECT_EQ(hooks.calls[0].what, 'r');
}

// The trace switches are read once per process, so these run in a fresh
// child process.
class Trace : public Calls {
 protected:
  void SetUp() override {
    Calls::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(Trace, NonLocalTraceLines) {
  EXPECT_EXIT(
      {
        setenv("VELT_TRACE_NONLOCAL", "", 1);
        ctx.r[1] = kC + 0x10;
        ctx.r[2] = kC + 0x20;
        ctx.r[3] = ctx.pr;
        ctx.r[15] = 0x8C00FF00u;
        velt::sh4::run_guest(ctx, mem, kB);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "nonlocal: rts from pc 0x00000000 to 0x0c900090 \\(r15 0x8c00ff00\\)\n"
      "resume: 0x0c900090 -> inside 0x0c900080 \\(pr 0x0c0ffff0 r15 0x8c00ff00\\)\n"
      "run_guest: resumed code returned \\(pc 0x0c900090\\), continuing at pr 0x0c9000a0\n"
      "resume: 0x0c9000a0 -> inside 0x0c900080");
}

TEST_F(Trace, ReturnTraceFile) {
  const std::string path = std::string(VELT_BINARY_DIR) + "/abi_trace_returns.txt";
  std::remove(path.c_str());
  EXPECT_EXIT(
      {
        setenv("VELT_TRACE_RETURNS", path.c_str(), 1);
        for (int i = 0; i < 16; ++i) ctx.r[i] = 0x11111111u * (i & 0xF);
        ctx.pr = 0x0C010208u;
        ctx.sr = 0x40000000u;
        ctx.t = 1;
        velt::sh4::trace_return(ctx, mem, 0x0C010200u);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "0c010200 00000000 11111111 22222222 33333333 44444444 55555555 66666666 77777777 88888888 "
            "99999999 aaaaaaaa bbbbbbbb cccccccc dddddddd eeeeeeee ffffffff 0c010208 40000001\n");
  std::remove(path.c_str());
}

TEST_F(Trace, ReturnTraceFileThatCannotBeCreated) {
  // A path below a regular file cannot be created, even as root.
  const std::string path = std::string(VELT_BINARY_DIR) + "/CMakeCache.txt/returns.txt";
  EXPECT_EXIT(
      {
        setenv("VELT_TRACE_RETURNS", path.c_str(), 1);
        velt::sh4::trace_return(ctx, mem, 0x0C010200u);
        velt::sh4::trace_return(ctx, mem, 0x0C010200u);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
