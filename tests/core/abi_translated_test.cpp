// Hand-translated guest functions (tests/core/translated/) run on the bare
// harness and with a machine-like peer: cycle counts, check points,
// resumption, non-local returns, TRAPA, RTE, SR writes, PREF, the
// floating-point copies and the port hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "runtime/core/abi.h"
#include "runtime/core/fenv.h"
#include "tests/core/translated/fixtures.h"
#include "tests/core/translated/test_hooks.h"

// The hooks that hooked.cpp calls, steered by the test.
namespace hook_state {
bool skip = false;       // what the entry hooks return
std::string log;         // "E<name> " and "X<name> " in call order
std::function<void(velt::sh4::Ctx&)> on_entry;
}  // namespace hook_state

namespace velt::gen {
namespace {
bool entry(const char* name, sh4::Ctx& ctx) {
  hook_state::log += std::string("E") + name + " ";
  if (hook_state::on_entry) hook_state::on_entry(ctx);
  return hook_state::skip;
}
}  // namespace
bool velt_hook_entry_boot_reset(sh4::Ctx& ctx, Memory&) { return entry("boot_reset", ctx); }
bool velt_hook_entry_read_option_field(sh4::Ctx& ctx, Memory&) { return entry("read_option_field", ctx); }
void velt_hook_exit_read_option_field(sh4::Ctx&, Memory&) { hook_state::log += "Xread_option_field "; }
bool velt_hook_entry_project_camera(sh4::Ctx& ctx, Memory&) { return entry("project_camera", ctx); }
void velt_hook_exit_project_camera(sh4::Ctx&, Memory&) { hook_state::log += "Xproject_camera "; }
}  // namespace velt::gen

namespace {

using velt::BareMemory;
using velt::Memory;
using velt::sh4::Ctx;
using velt::sh4::NonLocalReturn;
namespace gen = velt::gen;

constexpr uint32_t kEntryPr = 0x0C0FFFF0u;
constexpr uint64_t kNever = ~uint64_t{0};

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

class Translated : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = Ctx{};
    ctx.pr = kEntryPr;
    ctx.r[15] = 0x8C00F000u;
    ctx.deadline = kNever;
    hook_state::skip = false;
    hook_state::log.clear();
    hook_state::on_entry = nullptr;
  }
  void TearDown() override {
    velt::sh4::set_hooks(nullptr);
    velt::fenv::reset_host();
  }
  Ctx ctx;
  BareMemory mem;
};

TEST_F(Translated, RegisteredTablesAreFound) {
  EXPECT_EQ(velt::sh4::find_function(0x8C0102B0u, nullptr), gen::fn_0c0102b0);
  EXPECT_EQ(velt::sh4::find_function(0x0C000600u, nullptr), gen::fn_0c000600);  // second unit
  EXPECT_EQ(velt::sh4::find_function(0x0C06777Eu, nullptr), gen::fn_0c06777e);  // third unit
}

TEST_F(Translated, TrapaThenRts) {
  // Bare harness: TRAPA ends the run with the TRAPA's address.
  EXPECT_EQ(error_text([&] { velt::sh4::run_guest(ctx, mem, 0x0C0102B0u); }),
            "TRAPA #2 at 0x0c0102b0 (no exception model in the bare harness)");
  EXPECT_EQ(ctx.pc, 0x0C0102B0u);

  // With a machine: the handler runs as a nested call inside trapa, then the
  // RTS compares pr as usual.
  velt::test::RecordingHooks hooks;
  hooks.trap = [&](Ctx& c, Memory& m, uint32_t) {
    const uint32_t saved = c.pr;
    c.pr = 0x0C000000u;
    gen::fn_0c08524e(c, m);  // the "handler"
    c.pr = saved;
  };
  ctx.cycles = 100;
  velt::sh4::run_guest(ctx, mem, gen::fn_0c0102b0);
  ASSERT_EQ(hooks.calls.size(), 1u);
  EXPECT_EQ(hooks.calls[0].arg, 2u);
  EXPECT_EQ(hooks.calls[0].pc, 0x0C0102B0u);
  EXPECT_EQ(ctx.r[1], 7u);
  EXPECT_EQ(ctx.cycles, 100u + 3 + 3);

  // A handler that leaves pr changed: the RTS becomes a non-local return.
  hooks.trap = [](Ctx& c, Memory&, uint32_t) { c.pr = 0x0C010230u; };
  try {
    gen::fn_0c0102b0(ctx, mem);
    FAIL();
  } catch (const NonLocalReturn& e) {
    EXPECT_EQ(e.pc, 0x0C010230u);
    EXPECT_EQ(ctx.pc, 0x0C010230u);
  }
}

TEST_F(Translated, ResumptionAtLabelsAndMisses) {
  EXPECT_EQ(error_text([&] { velt::sh4::resume_at(ctx, mem, 0x0C0102B2u); }),
            "cannot resume translated code at 0x0c0102b2");
  // A label in P1 form matches no label.
  EXPECT_EQ(error_text([&] { velt::sh4::resume_at(ctx, mem, 0x8C010208u); }),
            "cannot resume translated code at 0x8c010208");
  // Between two labels of the loop.
  EXPECT_EQ(error_text([&] { velt::sh4::resume_at(ctx, mem, 0x0C010104u); }),
            "cannot resume translated code at 0x0c010104");

  // The loop's head label: two more iterations from r0 = 10.
  ctx.r[0] = 10;
  ctx.r[4] = 2;
  velt::sh4::resume_at(ctx, mem, 0x0C010102u);
  EXPECT_EQ(ctx.r[0], 12u);
  EXPECT_EQ(ctx.cycles, 4u + 3 + 2);

  // The start in P1 form runs the entry.
  ctx.r[4] = 1;
  velt::sh4::resume_at(ctx, mem, 0x8C010100u);
  EXPECT_EQ(ctx.r[0], 1u);

  // With a machine, a miss goes to on_resume, whose default is on_untranslated.
  velt::test::RecordingHooks hooks;
  velt::sh4::resume_at(ctx, mem, 0x0C010104u);
  ASSERT_EQ(hooks.calls.size(), 1u);
  EXPECT_EQ(hooks.calls[0].what, 'u');
  EXPECT_EQ(hooks.calls[0].arg, 0x0C010104u);
}

TEST_F(Translated, ResumedRtsLeavesThePrToTheCaller) {
  // Entered at its start, an RTS with a replaced pr is non-local.
  ctx.r[5] = 0x0C010230u;
  EXPECT_THROW(velt::sh4::call_indirect(ctx, mem, 0x0C010240u), NonLocalReturn);

  // Resumed at a label, the RTS returns plainly whatever pr it pops.
  ctx.r[0] = 0;
  mem.write32(ctx.r[15], 0x0C0AAAA0u);
  velt::sh4::resume_at(ctx, mem, 0x0C010208u);
  EXPECT_EQ(ctx.r[0], 11u);
  EXPECT_EQ(ctx.pr, 0x0C0AAAA0u);
}

TEST_F(Translated, LoopCyclesAndBackwardBranchCheckPoints) {
  for (uint32_t n : {1u, 2u, 5u}) {
    ctx.cycles = 0;
    ctx.r[4] = n;
    gen::fn_0c010100(ctx, mem);
    EXPECT_EQ(ctx.r[0], n);
    EXPECT_EQ(ctx.cycles, 1 + (3 * n + n - 1) + 2) << n;
  }

  // The deadline passes during the third iteration: one poll at the
  // backward branch, with pc at the branch target.
  velt::test::RecordingHooks hooks;
  ctx.cycles = 0;
  ctx.deadline = 10;
  ctx.r[4] = 5;
  gen::fn_0c010100(ctx, mem);
  ASSERT_EQ(hooks.calls.size(), 1u);
  EXPECT_EQ(hooks.calls[0].what, 'p');
  EXPECT_EQ(hooks.calls[0].pc, 0x0C010102u);
  EXPECT_EQ(ctx.cycles, 22u);

  // A deadline already passed: the function start polls with pc = its start.
  hooks.calls.clear();
  ctx.deadline = 0;
  ctx.r[4] = 1;
  gen::fn_0c010100(ctx, mem);
  ASSERT_EQ(hooks.calls.size(), 1u);
  EXPECT_EQ(hooks.calls[0].pc, 0x0C010100u);
}

TEST_F(Translated, BarePollSwitchesItselfOff) {
  ctx.deadline = 0;
  ctx.r[4] = 3;
  gen::fn_0c010100(ctx, mem);
  EXPECT_EQ(ctx.deadline, kNever);
  EXPECT_EQ(ctx.r[0], 3u);
}

TEST_F(Translated, NonLocalReturnThroughAReplacedPr) {
  const uint32_t sp = ctx.r[15];
  ctx.r[0] = 0;
  velt::sh4::run_guest(ctx, mem, 0x0C010200u);
  EXPECT_EQ(ctx.r[0], 10u);  // setr0 never ran; the code after it did
  EXPECT_EQ(ctx.pr, kEntryPr);
  EXPECT_EQ(ctx.r[15], sp);
  EXPECT_EQ(mem.read32(sp - 4), kEntryPr);
  EXPECT_EQ(ctx.cycles, 4u + 3 + 4);

  // Without the resume loop, the exception leaves the caller.
  try {
    gen::fn_0c010200(ctx, mem);
    FAIL();
  } catch (const NonLocalReturn& e) {
    EXPECT_EQ(e.pc, 0x0C01020Cu);
  }
}

TEST_F(Translated, JumpThroughCallIndirect) {
  ctx.pc = 0x0C000000u;
  velt::sh4::run_guest(ctx, mem, 0x0C0139C0u);
  EXPECT_EQ(ctx.r[3], 0x8C0633A0u);
  EXPECT_EQ(ctx.r[0], 42u);
  EXPECT_EQ(ctx.pc, 0x0C0139C2u);  // the jump; the direct entry leaves it
  EXPECT_EQ(ctx.cycles, 6u);
}

TEST_F(Translated, RteInTheBareHarness) {
  for (int i = 0; i < 8; ++i) { ctx.r[i] = 0x10 + i; ctx.r_bank[i] = 0x20 + i; }
  ctx.sr = 0x700000F0u;
  ctx.ssr = 0x40000000u;  // RB and BL clear, IMASK 0
  ctx.spc = 0x0C08524Eu;
  ctx.deadline = 1000;
  velt::sh4::run_guest(ctx, mem, 0x0C000600u);
  // r0 = 5 was written in the old bank, which is now r_bank.
  EXPECT_EQ(ctx.r_bank[0], 5u);
  EXPECT_EQ(ctx.r[0], 0x20u);
  EXPECT_EQ(ctx.r[1], 7u);  // continued at SPC
  EXPECT_EQ(ctx.sr, 0x40000000u);
  EXPECT_EQ(ctx.deadline, kNever);  // 0 after the SR write; the bare poll switched it off
  EXPECT_EQ(ctx.cycles, 3u + 3);
}

TEST_F(Translated, RteWithAMachine) {
  velt::test::FrameHooks hooks;
  gen::fn_0c000600(ctx, mem);  // inside a nested exception frame: plain return
  hooks.frame = false;
  hooks.on_rte_fn = [](Ctx& c, Memory&) { c.pc = 0x0C010320u; };
  try {
    gen::fn_0c000600(ctx, mem);
    FAIL();
  } catch (const NonLocalReturn& e) {
    EXPECT_EQ(e.pc, 0x0C010320u);
  }
  ASSERT_GE(hooks.calls.size(), 2u);
  EXPECT_EQ(hooks.calls[1].what, 'r');
  EXPECT_EQ(hooks.calls[1].pc, 0x0C000602u);
}

TEST_F(Translated, SrWriteThatLowersImaskPollsAtTheNextFunctionStart) {
  velt::test::RecordingHooks hooks;
  ctx.sr = 0x400000F0u;
  ctx.r[4] = 0x400000F1u;  // T only
  gen::fn_0c010300(ctx, mem);
  EXPECT_TRUE(hooks.calls.empty());
  EXPECT_EQ(ctx.t, 1u);
  ctx.r[4] = 0x40000000u;  // IMASK 15 -> 0
  gen::fn_0c010300(ctx, mem);
  ASSERT_EQ(hooks.calls.size(), 1u);
  EXPECT_EQ(hooks.calls[0].what, 'p');
  EXPECT_EQ(hooks.calls[0].pc, 0x0C010320u);
  EXPECT_EQ(ctx.pr, kEntryPr);
}

struct FlushCounter : BareMemory {
  std::vector<uint32_t> flushed;
  void sq_flush(uint32_t a) override { flushed.push_back(a); }
};

TEST_F(Translated, PrefFlushesOnlyStoreQueueAddresses) {
  FlushCounter m;
  for (uint32_t a : {0xE0000020u, 0x8C001000u, 0xE3FFFFE0u, 0xE4000000u, 0xDFFFFFE0u}) {
    ctx.r[4] = a;
    gen::fn_0c010340(ctx, m);
  }
  EXPECT_EQ(m.flushed, (std::vector<uint32_t>{0xE0000020u, 0xE3FFFFE0u}));
}

TEST_F(Translated, SpecialisedInlineCopy) {
  ctx.fr[9] = bits(2.5f);
  ctx.xf[8] = 0x11111111u;
  ctx.xf[9] = 0x22222222u;
  gen::fn_0c08524c(ctx, mem);  // PR = SZ = 0: the inline copy
  EXPECT_EQ(ctx.fr[2], bits(2.5f));
  EXPECT_EQ(ctx.r[1], 7u);
  EXPECT_EQ(ctx.cycles, 4u);

  ctx.fr[2] = ctx.fr[3] = 0;
  ctx.fpscr = velt::sh4::kFpscrSz;  // 64-bit move: XD8 to DR2
  gen::fn_0c08524c(ctx, mem);
  EXPECT_EQ(ctx.fr[2], 0x11111111u);
  EXPECT_EQ(ctx.fr[3], 0x22222222u);

  ctx.fr[2] = ctx.fr[3] = 0;
  ctx.fpscr = velt::sh4::kFpscrPr;  // the companion, testing SZ at run time
  gen::fn_0c08524c(ctx, mem);
  EXPECT_EQ(ctx.fr[2], bits(2.5f));
  EXPECT_EQ(ctx.fr[3], 0u);

  velt::test::RecordingHooks hooks;  // both paths pass the start check point
  ctx.deadline = 0;
  ctx.fpscr = 0;
  gen::fn_0c08524c(ctx, mem);
  ctx.deadline = 0;
  ctx.fpscr = velt::sh4::kFpscrSz;
  gen::fn_0c08524c(ctx, mem);
  ASSERT_EQ(hooks.calls.size(), 2u);
  EXPECT_EQ(hooks.calls[0].pc, 0x0C08524Cu);
  EXPECT_EQ(hooks.calls[1].pc, 0x0C08524Cu);
}

TEST_F(Translated, FpdCompanion) {
  ctx.fr[0] = bits(1.5f);
  ctx.fr[2] = bits(2.25f);
  gen::fn_0c010380(ctx, mem);
  EXPECT_EQ(ctx.fr[0], bits(3.75f));

  // PR = 1: FADD DR2,DR0 in double precision.
  double d0 = 1.0 / 3.0, d2 = 2.0;
  uint64_t b0, b2;
  std::memcpy(&b0, &d0, 8);
  std::memcpy(&b2, &d2, 8);
  ctx.fr[0] = uint32_t(b0 >> 32); ctx.fr[1] = uint32_t(b0);
  ctx.fr[2] = uint32_t(b2 >> 32); ctx.fr[3] = uint32_t(b2);
  ctx.fpscr = velt::sh4::kFpscrPr;
  gen::fn_0c010380(ctx, mem);
  const double sum = d0 + d2;
  uint64_t bs;
  std::memcpy(&bs, &sum, 8);
  EXPECT_EQ(ctx.fr[0], uint32_t(bs >> 32));
  EXPECT_EQ(ctx.fr[1], uint32_t(bs));
}

TEST_F(Translated, UnimplementedInstruction) {
  velt::test::RecordingHooks hooks;  // not consulted
  EXPECT_EQ(error_text([&] { velt::sh4::run_guest(ctx, mem, 0x8C0103C0u); }),
            "unimplemented instruction 0x0000 at 0x0c0103c0");
  EXPECT_EQ(ctx.pc, 0x0C0103C0u);
  EXPECT_TRUE(hooks.calls.empty());
}

TEST_F(Translated, HookedEntries) {
  mem.write32(0x8C200000u, 0xCAFEF00Du);
  ctx.r[4] = 0x8C200000u;
  gen::fn_0c06777e(ctx, mem);
  EXPECT_EQ(ctx.r[0], 0xCAFEF00Du);
  gen::fn_0c04c3c0(ctx, mem);
  EXPECT_EQ(ctx.r[0], 1u);
  EXPECT_EQ(hook_state::log, "Eread_option_field Xread_option_field Eboot_reset ");

  // An entry hook that returns true: nothing else runs, ctx as it left it.
  hook_state::log.clear();
  hook_state::skip = true;
  hook_state::on_entry = [](Ctx& c) { c.r[0] = 0x5555u; };
  const uint64_t cycles = ctx.cycles;
  gen::fn_0c06777e(ctx, mem);
  EXPECT_EQ(ctx.r[0], 0x5555u);
  EXPECT_EQ(ctx.cycles, cycles);
  EXPECT_EQ(hook_state::log, "Eread_option_field ");
}

TEST_F(Translated, HookedSpecialisedEntry) {
  ctx.fr[1] = bits(4.0f);
  ctx.xf[0] = 0xAAAAAAAAu;
  ctx.xf[1] = 0xBBBBBBBBu;
  gen::fn_0c037134(ctx, mem);
  EXPECT_EQ(ctx.fr[0], bits(4.0f));
  EXPECT_EQ(hook_state::log, "Eproject_camera Xproject_camera ");

  // The hook runs before the FPSCR test: switching SZ on there selects the
  // companion, which moves XD0 to DR0.
  hook_state::on_entry = [](Ctx& c) { c.fpscr = velt::sh4::kFpscrSz; };
  gen::fn_0c037134(ctx, mem);
  EXPECT_EQ(ctx.fr[0], 0xAAAAAAAAu);
  EXPECT_EQ(ctx.fr[1], 0xBBBBBBBBu);

  // A non-local return out of the body skips the exit hook.
  hook_state::log.clear();
  hook_state::on_entry = [](Ctx& c) { c.fpscr = 0; c.deadline = 0; };
  velt::test::RecordingHooks hooks;
  hooks.poll = [](Ctx& c, Memory&) { c.deadline = ~uint64_t{0}; c.pr = 0x0C010320u; };
  EXPECT_THROW(gen::fn_0c037134(ctx, mem), NonLocalReturn);
  EXPECT_EQ(hook_state::log, "Eproject_camera ");
}

}  // namespace
