// The interpreter's run loop and instruction semantics, including the cases
// that the qemu comparison leaves out (privileged forms, MAC saturation,
// FSCA, FSRRA, FIPR, FTRV, pair order of 64-bit FMOV, ...).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "runtime/core/abi.h"
#include "runtime/core/fenv.h"
#include "runtime/core/fsca.h"
#include "runtime/interp/interpreter.h"

namespace velt::devinterp {
namespace {

using sh4::Ctx;

constexpr uint32_t kCode = 0x0C010000;
constexpr uint32_t kReturn = 0x0C0F0000;  // pr on entry; the stop address
constexpr uint32_t kData = 0x0C100000;

uint32_t fbits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
float ffrom(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
uint64_t dbits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

// Guest RAM whose store-queue flushes are recorded.
class TestMemory : public BareMemory {
 public:
  void sq_flush(uint32_t addr) override { flushes.push_back(addr); }
  std::vector<uint32_t> flushes;
};

// Hooks that record what the interpreter asks of the machine.
class RecordingHooks : public sh4::Hooks {
 public:
  void on_poll(Ctx& ctx, Memory&) override {
    ++polls;
    poll_pcs.push_back(ctx.pc);
    ctx.deadline = next_deadline;
  }
  void on_trapa(Ctx& ctx, Memory&, uint32_t imm) override {
    trapa_imm = imm;
    trapa_pc = ctx.pc;
    ctx.r[0] = 0x5A5A;
  }
  void on_rte(Ctx& ctx, Memory&) override {
    rte_seen_sr = sh4::full_sr(ctx);
    rte_seen_r1 = ctx.r[1];
    sh4::write_sr(ctx, ctx.ssr);
    ctx.pc = ctx.spc;
  }
  void on_untranslated(Ctx&, Memory&, uint32_t) override { throw std::runtime_error("untranslated"); }
  bool in_exception_frame() const override { return frame; }

  int polls = 0;
  std::vector<uint32_t> poll_pcs;
  uint32_t trapa_imm = 0, trapa_pc = 0, rte_seen_sr = 0, rte_seen_r1 = 0;
  bool frame = true;
  uint64_t next_deadline = ~uint64_t(0);
};

class HooksScope {
 public:
  explicit HooksScope(sh4::Hooks* h) : saved_(sh4::hooks()) { sh4::set_hooks(h); }
  ~HooksScope() { sh4::set_hooks(saved_); }

 private:
  sh4::Hooks* saved_;
};

class Interp : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.pc = kCode;
    ctx.pr = kReturn;
    ctx.r[15] = 0x0C0E0000;
    ctx.deadline = ~uint64_t(0);
    sh4::write_fpscr(ctx, 0);
  }
  void TearDown() override { fenv::reset_host(); }

  void load(uint32_t at, std::initializer_list<uint16_t> words) {
    for (uint16_t w : words) {
      mem.write16(at, w);
      at += 2;
    }
  }
  // Runs with a step bound, so that a fault fails the test instead of
  // looping.
  int go(uint32_t stop, Options options = {}) {
    if (options.max_steps == 0) options.max_steps = stats.steps + 100000;
    return run(ctx, mem, stop, options, &stats);
  }
  // Places the words at kCode followed by lds r14,pr; rts; nop (r14 =
  // kReturn), and runs to kReturn.
  int run_code(std::initializer_list<uint16_t> words, const Options& options = {}) {
    load(kCode, words);
    load(kCode + 2 * static_cast<uint32_t>(words.size()), {0x4E2A, 0x000B, 0x0009});
    ctx.r[14] = kReturn;
    return go(kReturn, options);
  }
  void expect_refused(std::initializer_list<uint16_t> words, uint16_t word, uint32_t at) {
    char text[96];
    std::snprintf(text, sizeof text, "unimplemented instruction 0x%04x at 0x%08x", word, at);
    try {
      run_code(words);
      ADD_FAILURE() << "no exception for " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), text);
      EXPECT_EQ(ctx.pc, at);
    }
  }

  TestMemory mem;
  Ctx ctx{};
  Stats stats;
};

// ---- run loop ----

TEST_F(Interp, TakenConditionalBranchToStopCountsTwoCycles) {
  ctx.t = 1;
  load(kCode, {0x0009, 0x8900 | 0x00});  // nop; bt kCode + 6
  const uint64_t before = ctx.cycles;
  EXPECT_EQ(go(kCode + 6), kReachedStop);
  EXPECT_EQ(ctx.pc, kCode + 2);
  EXPECT_EQ(ctx.cycles - before, 3u);
  EXPECT_EQ(stats.steps, 2u);
  EXPECT_EQ(stats.runs, 1u);
}

TEST_F(Interp, CallToStopAddressDoesNotEndTheRun) {
  // bsr to kCode + 8 (the stop address; slot mov #5,r1); the callee (rts;
  // add #1,r1) returns to kCode + 4, whose bra to kCode + 8 ends the run.
  load(kCode, {0xB002, 0xE105, 0xA000, 0x0009, 0x000B, 0x7101});
  EXPECT_EQ(go(kCode + 8), kReachedStop);
  EXPECT_EQ(ctx.r[1], 6u);
  EXPECT_EQ(ctx.pc, kCode + 4);
}

TEST_F(Interp, RteEndsFrameAfterSlotWithOldState) {
  RecordingHooks hooks;
  HooksScope scope(&hooks);
  ctx.ssr = 0x000000F0;
  ctx.spc = kCode + 0x40;
  sh4::write_sr(ctx, 0x40000001);
  // rte; slot stc sr,r1 (reads SR before the rte's effect)
  EXPECT_EQ(run_code({0x002B, 0x0102}), kExceptionReturn);
  EXPECT_EQ(ctx.r[1], 0x40000001u);
  EXPECT_EQ(hooks.rte_seen_r1, 0x40000001u);
  EXPECT_EQ(ctx.pc, kCode + 0x40);
  EXPECT_EQ(stats.steps, 2u);
}

TEST_F(Interp, RteThatStaysInTheRunIgnoresStopAndContinues) {
  RecordingHooks hooks;
  hooks.frame = false;
  HooksScope scope(&hooks);
  ctx.ssr = 0;
  ctx.spc = kCode + 0x10;
  load(kCode, {0x002B, 0x0009});
  load(kCode + 0x10, {0xE207, 0xAFFD, 0x0009});  // mov #7,r2; bra kCode + 0x10; nop
  EXPECT_EQ(go(kCode + 0x10), kReachedStop) << "rte to the stop does not stop";
  EXPECT_EQ(ctx.r[2], 7u);
  EXPECT_EQ(ctx.pc, kCode + 0x12);
}

TEST_F(Interp, RtsSlotReloadingPrDoesNotChangeTheTarget) {
  load(kCode, {0x000B, 0x4F26});  // rts; lds.l @r15+,pr
  mem.write32(ctx.r[15], 0x12345678);
  EXPECT_EQ(go(kReturn), kReachedStop);
  EXPECT_EQ(ctx.pr, 0x12345678u);
  EXPECT_EQ(ctx.pc, kCode);
}

TEST_F(Interp, StepLimitLetsTheSlotRun) {
  load(kCode, {0xA001, 0xE101, 0x0009, 0xE202, 0x0009});  // bra +1; mov #1,r1; ...; mov #2,r2
  Options options;
  options.max_steps = 2;
  EXPECT_EQ(go(kReturn, options), kStepLimit);
  EXPECT_EQ(stats.steps, 2u);
  EXPECT_EQ(ctx.r[1], 1u);
  EXPECT_EQ(ctx.pc, kCode + 6);
  EXPECT_EQ(ctx.r[2], 0u);
  // The limit is compared with the record's total.
  EXPECT_EQ(go(kReturn, options), kStepLimit);
  EXPECT_EQ(stats.runs, 2u);
  EXPECT_EQ(stats.steps, 2u);
}

TEST_F(Interp, InterruptChecksOnlyAtBackwardBranchesReturnsAndStart) {
  RecordingHooks hooks;
  HooksScope scope(&hooks);
  ctx.deadline = ~uint64_t(0);
  ctx.t = 1;
  // 0: bt +0 (forward to 4)   2: nop   4: sett (no)   ...
  load(kCode, {0x8900, 0x0009, 0xE300, 0x7301, 0xE40A, 0x3430, 0x8BFB, 0x000B, 0x0009});
  // kCode+4: mov #0,r3; +6: add #1,r3; +8: mov #10,r4; +10: cmp/eq r3,r4; +12: bf kCode+6 (back)
  ctx.deadline = 0;  // already passed
  hooks.polls = 0;
  // The start of the run polls once; the hook sets the deadline to never.
  go(kReturn);
  EXPECT_EQ(hooks.polls, 1);
  // Now with the deadline passed again after the start: forward bt does not
  // poll, the first backward bf does.
  ctx.pc = kCode;
  ctx.t = 1;
  ctx.deadline = ~uint64_t(0);
  RecordingHooks late;
  HooksScope scope2(&late);
  ctx.deadline = ctx.cycles + 1;  // passes after the first instruction
  go(kReturn);
  ASSERT_EQ(late.polls, 1);
  EXPECT_EQ(late.poll_pcs[0], kCode + 6) << "first poll at the backward branch's target";
}

void translated_marks_r9(Ctx& ctx, Memory&) { ctx.r[9] = 0x99; }

// With the deadline always passed, the checks are exactly: the start, the
// target of each backward branch, each return that stays in the run and each
// return from a translated call; neither a forward branch nor the return to
// the stop address checks.
TEST_F(Interp, InterruptChecksAtReturnsAndAfterTranslatedCalls) {
  static const sh4::FunctionEntry entries[] = {{0x0C0B0000, translated_marks_r9, nullptr, 0, 0, nullptr}};
  sh4::register_functions(entries, 1);
  RecordingHooks hooks;
  HooksScope scope(&hooks);
  hooks.next_deadline = 0;
  ctx.deadline = 0;
  ctx.r[1] = 0x0C0B0000;
  ctx.r[14] = kReturn;
  ctx.t = 1;
  load(kCode, {0xB00E,    // +0: bsr +0x20
               0x0009,    // +2: nop
               0x410B,    // +4: jsr @r1 (translated)
               0x0009,    // +6: nop
               0x8900,    // +8: bt +12 (forward, taken)
               0x0009,    // +10: nop
               0xE302,    // +12: mov #2,r3
               0x43 << 8 | 0x10,  // +14: dt r3
               0x8BFD,    // +16: bf +14 (backward, taken once)
               0x4E2A,    // +18: lds r14,pr
               0x000B,    // +20: rts (to the stop)
               0x0009});  // +22: nop
  load(kCode + 0x20, {0x000B, 0x0009});  // rts; nop
  Options options;
  options.call_translated = true;
  EXPECT_EQ(go(kReturn, options), kReachedStop);
  EXPECT_EQ(ctx.r[9], 0x99u);
  EXPECT_EQ(hooks.poll_pcs, (std::vector<uint32_t>{kCode, kCode + 4, kCode + 8, kCode + 14}));
}

void translated_sets_r5(Ctx& ctx, Memory&) {
  ctx.r[5] = ctx.pr;
  ctx.r[6] = ctx.pc;
  ctx.pc = 0xDEAD;
}

void translated_throws(Ctx& ctx, Memory&) { throw sh4::NonLocalReturn{kCode + 0x20}; }

void translated_bios(Ctx& ctx, Memory&) { ctx.r[7] = 0xB105; }

TEST_F(Interp, CallsIntoTranslatedFunctions) {
  static const sh4::FunctionEntry entries[] = {
      {0x0C0A0000, translated_sets_r5, nullptr, 0, 0, nullptr},
      {0x0C0A0100, translated_throws, nullptr, 0, 0, nullptr},
      {0x8C001000, translated_bios, nullptr, 0, 0, nullptr},
      {0x0C0A0200, translated_bios, nullptr, 0, 0, nullptr},
  };
  sh4::register_functions(entries, 4);
  Options options;
  options.call_translated = true;
  // jsr @r1 with r1 = 0x0C0A0000
  ctx.r[1] = 0x0C0A0000;
  EXPECT_EQ(run_code({0x410B, 0x0009}, options), kReachedStop);
  EXPECT_EQ(ctx.r[5], kCode + 4);
  EXPECT_EQ(ctx.r[6], kCode);
  EXPECT_EQ(stats.translated_calls, 1u);

  // A non-local return out of the called function: caught or passed on.
  ctx.pc = kCode;
  ctx.pr = kReturn;
  ctx.r[1] = 0x0C0A0100;
  ctx.r[10] = kReturn;
  load(kCode + 0x20, {0xE909, 0x4A2A, 0x000B, 0x0009});  // mov #9,r9; lds r10,pr; rts; nop
  options.catch_nonlocal = true;
  load(kCode, {0x410B, 0x0009});
  EXPECT_EQ(go(kReturn, options), kReachedStop);
  EXPECT_EQ(ctx.r[9], 9u);
  ctx.pc = kCode;
  options.catch_nonlocal = false;
  EXPECT_THROW(go(kReturn, options), sh4::NonLocalReturn);

  // With call_translated false only the window reaches translated code.
  Options window;
  window.lo = 0x8C001000;
  window.hi = 0x8C00100C;
  ctx.pc = kCode;
  ctx.pr = kReturn;
  ctx.r[1] = 0x8C001000;
  ctx.r[7] = 0;
  EXPECT_EQ(run_code({0x410B, 0x0009}, window), kReachedStop);
  EXPECT_EQ(ctx.r[7], 0xB105u);
  ctx.pc = kCode;
  ctx.pr = kReturn;
  ctx.r[1] = 0x0C0A0200;  // translated but outside the window: interpreted
  ctx.r[7] = 0;
  load(0x0C0A0200, {0xE777, 0x000B, 0x0009});  // mov #119,r7
  EXPECT_EQ(run_code({0x410B, 0x0009}, window), kReachedStop);
  EXPECT_EQ(ctx.r[7], 119u);

  // A tail jump whose function returns to the stop address ends the run.
  ctx.pc = kCode;
  ctx.pr = kReturn;
  ctx.r[1] = 0x0C0A0200;
  load(kCode, {0x412B, 0x0009});  // jmp @r1
  EXPECT_EQ(go(kReturn, options), kReachedStop);
  EXPECT_EQ(ctx.r[7], 0xB105u);
}

TEST_F(Interp, RefusalsNameTheInstruction) {
  expect_refused({0xFFFF}, 0xFFFF, kCode);
  expect_refused({0x0009, 0x403A}, 0x403A, kCode + 2);  // ldc r0,sgr
  ctx.pc = kCode;
  expect_refused({0x0038}, 0x0038, kCode);  // ldtlb
  ctx.pc = kCode;
  expect_refused({0xA000, 0x000B}, 0x000B, kCode + 2);  // rts in a delay slot
  ctx.pc = kCode;
  ctx.deadline = ~uint64_t(0);
  expect_refused({0x001B}, 0x001B, kCode);  // sleep with nothing armed
}

// ---- instruction semantics ----

TEST_F(Interp, SrWritesSwapBanksAndMaskAndSetDeadline) {
  for (int i = 0; i < 8; ++i) {
    ctx.r[i] = i;
    ctx.r_bank[i] = 100 + i;
  }
  ctx.r[8] = 0x7FFFFFFF;  // RB = 1 plus every bit
  ctx.deadline = 1000;
  run_code({0x480E, 0x0902});  // ldc r8,sr; stc sr,r9
  EXPECT_EQ(ctx.r[0], 100u);
  EXPECT_EQ(ctx.r_bank[0], 0u);
  EXPECT_EQ(ctx.r[9], 0x700083F3u);
  EXPECT_EQ(ctx.deadline, 0u);
  // Only M, Q, S, T change: the deadline stays.
  ctx.pc = kCode;
  ctx.pr = kReturn;
  ctx.deadline = ~uint64_t(0);
  ctx.r[8] = 0x70000303 | 0xF0;
  RecordingHooks hooks;
  HooksScope scope(&hooks);
  sh4::write_sr(ctx, 0x700000F0);
  ctx.deadline = 500;
  run_code({0x480E});
  EXPECT_EQ(ctx.deadline, 500u);
  EXPECT_EQ(ctx.t, 1u);
}

TEST_F(Interp, LdcLSrIncrementsTheNewBank) {
  mem.write32(kData, 0x20000000);  // RB = 1
  ctx.r[3] = kData;
  ctx.r_bank[3] = 0x100;
  run_code({0x4307});  // ldc.l @r3+,sr
  EXPECT_EQ(ctx.r[3], 0x104u);
  EXPECT_EQ(ctx.r_bank[3], kData);
}

TEST_F(Interp, FpscrWrites) {
  ctx.fr[0] = 1;
  ctx.xf[0] = 2;
  ctx.r[1] = 0x00240001;  // FR, DN, RM
  run_code({0x416A, 0x0009});
  EXPECT_EQ(ctx.fr[0], 2u);
  EXPECT_EQ(ctx.fpscr, 0x00240001u);
  EXPECT_EQ(fenv::current().round_to_zero, 1);
  EXPECT_EQ(fenv::current().flush_denormals, 1);
  ctx.pc = kCode;
  ctx.pr = kReturn;
  run_code({0x416A});
  EXPECT_EQ(ctx.fr[0], 2u) << "same FR: no swap";
  ctx.pc = kCode;
  ctx.pr = kReturn;
  ctx.r[1] = 0xFFFFFFFF;
  run_code({0x416A, 0x026A});  // lds r1,fpscr; sts fpscr,r2
  EXPECT_EQ(ctx.r[2], 0x003FFFFFu);
  // frchg toggles FR and swaps; fschg toggles SZ; neither changes the host mode.
  ctx.pc = kCode;
  ctx.pr = kReturn;
  sh4::write_fpscr(ctx, 0);
  ctx.fr[3] = 33;
  run_code({0xFBFD, 0xF3FD});
  EXPECT_EQ(ctx.xf[3], 33u);
  EXPECT_EQ(ctx.fpscr, 0x00300000u);
  EXPECT_EQ(fenv::current().round_to_zero, 0);
}

TEST_F(Interp, SleepSkipsToTheDeadlineAndDelivers) {
  RecordingHooks hooks;
  HooksScope scope(&hooks);
  ctx.cycles = 100;
  ctx.deadline = 5000;
  run_code({0x001B});
  EXPECT_EQ(ctx.cycles, 5000u + 3);  // the deadline, then lds, rts and its slot
  EXPECT_EQ(hooks.polls, 1);
  // The deadline passes during the run: sleep leaves the counter alone.
  ctx.pc = kCode;
  ctx.pr = kReturn;
  ctx.cycles = 9000;
  ctx.deadline = 9001;
  hooks.polls = 0;
  run_code({0x0009, 0x001B});
  EXPECT_EQ(ctx.cycles, 9000u + 5);
  EXPECT_EQ(hooks.polls, 1);
}

TEST_F(Interp, TrapaReachesTheMachineWithItsAddress) {
  RecordingHooks hooks;
  HooksScope scope(&hooks);
  run_code({0x0009, 0xC3FF, 0xE1FF});
  EXPECT_EQ(hooks.trapa_imm, 255u);
  EXPECT_EQ(hooks.trapa_pc, kCode + 2);
  EXPECT_EQ(ctx.r[0], 0x5A5Au);
  EXPECT_EQ(ctx.r[1], 0xFFFFFFFFu);
}

TEST_F(Interp, MacSaturation) {
  struct Case {
    uint32_t macl, mach;
    int16_t a, b;
    uint32_t want_macl, want_mach;
  };
  const Case cases[] = {
      {0x7FFFFFEF, 0, 4, 8, 0x7FFFFFFF, 1},         // 16 below the top plus 32
      {0x7FFFFFEF, 0, -4, 8, 0x7FFFFFCF, 0},        // minus 32
      {0x80000010, 0, -4, 8, 0x80000000, 1},        // below the bottom
      {0x00000010, 0x1234, 3, 5, 0x1F, 0x1234},     // in range: mach untouched
  };
  for (const Case& c : cases) {
    ctx.pc = kCode;
    ctx.pr = kReturn;
    ctx.sr = 2;  // S
    ctx.macl = c.macl;
    ctx.mach = c.mach;
    mem.write16(kData, static_cast<uint16_t>(c.a));
    mem.write16(kData + 2, static_cast<uint16_t>(c.b));
    ctx.r[1] = kData;
    ctx.r[2] = kData + 2;
    run_code({0x412F});  // mac.w @r2+,@r1+
    EXPECT_EQ(ctx.macl, c.want_macl);
    EXPECT_EQ(ctx.mach, c.want_mach);
    EXPECT_EQ(ctx.r[1], kData + 2);
    EXPECT_EQ(ctx.r[2], kData + 4);
  }
  // mac.l with S = 1 clamps to 48 bits; with m = n the second read is at +4.
  ctx.pc = kCode;
  ctx.pr = kReturn;
  ctx.mach = 0x00007FFF;
  ctx.macl = 0xFFFFFF00;
  mem.write32(kData, 0x10000);
  mem.write32(kData + 4, 0x10000);
  ctx.r[3] = kData;
  run_code({0x033F});  // mac.l @r3+,@r3+
  EXPECT_EQ(ctx.mach, 0x00007FFFu);
  EXPECT_EQ(ctx.macl, 0xFFFFFFFFu);
  EXPECT_EQ(ctx.r[3], kData + 8);
  ctx.pc = kCode;
  ctx.pr = kReturn;
  ctx.sr = 0;
  ctx.mach = 0;
  ctx.macl = 0;
  mem.write32(kData, 0xFFFFFFFF);  // -1 x 3
  mem.write32(kData + 4, 3);
  ctx.r[3] = kData;
  run_code({0x033F});
  EXPECT_EQ(ctx.mach, 0xFFFFFFFFu);
  EXPECT_EQ(ctx.macl, 0xFFFFFFFDu);
}

TEST_F(Interp, AddressRegisterOrderRules) {
  // mov.l @r3+,r3 keeps the loaded word; mov.l r4,@-r4 stores the old r4.
  mem.write32(kData, 0xCAFEF00D);
  ctx.r[3] = kData;
  ctx.r[4] = kData + 0x20;
  ctx.r[5] = kData + 0x40;
  run_code({0x6336, 0x2446, 0x2554, 0x2555});  // mov.l @r3+,r3; mov.l r4,@-r4; mov.b r5,@-r5; mov.w r5,@-r5
  EXPECT_EQ(ctx.r[3], 0xCAFEF00Du);
  EXPECT_EQ(ctx.r[4], kData + 0x1C);
  EXPECT_EQ(mem.read32(kData + 0x1C), kData + 0x20);
  EXPECT_EQ(mem.read8(kData + 0x3F), static_cast<uint8_t>(kData + 0x40));
  EXPECT_EQ(mem.read16(kData + 0x3D), static_cast<uint16_t>(kData + 0x3F));
}

TEST_F(Interp, FlagArithmeticThatQemuGetsWrong) {
  struct Case {
    uint16_t word;
    uint32_t rn, rm, t_in, want_rn, want_t;
  };
  const Case cases[] = {
      {0x312F, 0x7FFFFFFF, 1, 0, 0x80000000, 1},  // addv r2,r1 overflow
      {0x312F, 5, 0xFFFFFFFF, 0, 4, 0},           // addv no overflow
      {0x312B, 0x80000000, 1, 0, 0x7FFFFFFF, 1},  // subv r2,r1 overflow
      {0x312B, 3, 5, 1, 0xFFFFFFFE, 0},           // subv
      {0x4104, 0x80000001, 0, 0, 0x00000003, 1},  // rotl r1
      {0x4105, 0x80000001, 0, 0, 0xC0000000, 1},  // rotr r1
      {0x4124, 0x80000000, 0, 1, 0x00000001, 1},  // rotcl r1
      {0x4125, 0x00000002, 0, 1, 0x80000001, 0},  // rotcr r1
  };
  for (const Case& c : cases) {
    ctx.pc = kCode;
    ctx.pr = kReturn;
    ctx.r[1] = c.rn;
    ctx.r[2] = c.rm;
    ctx.t = c.t_in;
    run_code({c.word});
    EXPECT_EQ(ctx.r[1], c.want_rn) << std::hex << c.word;
    EXPECT_EQ(ctx.t, c.want_t) << std::hex << c.word;
  }
}

TEST_F(Interp, Div1StepsDivide) {
  // 64/32 unsigned division by 32 div1 steps (div0u; 32 x (rotcl r1; div1 r2,r0); rotcl r1),
  // also with a divisor whose steps subtract zero remainders.
  struct Case {
    uint32_t hi, lo, d;
  };
  const Case cases[] = {{0, 100, 7}, {3, 0x12345678, 0x10000}, {0, 0xFFFFFFFF, 1}, {5, 0, 6}, {0, 0, 9}};
  std::vector<uint16_t> code = {0x0019};
  for (int i = 0; i < 32; ++i) {
    code.push_back(0x4124);
    code.push_back(0x3024);
  }
  code.push_back(0x4124);
  code.push_back(0x000B);
  code.push_back(0x0009);
  for (const Case& c : cases) {
    for (size_t i = 0; i < code.size(); ++i) mem.write16(kCode + 2 * i, code[i]);
    ctx.pc = kCode;
    ctx.pr = kReturn;
    ctx.r[0] = c.hi;
    ctx.r[1] = c.lo;
    ctx.r[2] = c.d;
    go(kReturn);
    const uint64_t n = (uint64_t(c.hi) << 32) | c.lo;
    EXPECT_EQ(ctx.r[1], uint32_t(n / c.d)) << c.hi << ":" << c.lo << "/" << c.d;
  }
}

// Where qemu-sh4 differs from the SH-4, the expected values below are worked
// out by hand from the instruction definitions.

// DIV1 reads Rm before Rn is shifted (so div1 Rn,Rn divides by the old Rn),
// and a zero divisor still runs the Q and T logic.
TEST_F(Interp, Div1WithAZeroDivisorAndWithRnAsItsOwnDivisor) {
  struct Case {
    uint16_t word;
    uint32_t rn, rm, q, m, t;
    uint32_t want_rn, want_q, want_t;
  };
  const Case cases[] = {
      // div1 r2,r1 with r2 = 0: old Q = M, nothing subtracted.
      {0x3124, 0x80000001, 0, 0, 0, 1, 0x00000003, 1, 0},
      {0x3124, 0x40000000, 0, 1, 1, 0, 0x80000000, 1, 1},
      // old Q != M: nothing added.
      {0x3124, 0xFFFFFFFF, 0, 1, 0, 1, 0xFFFFFFFF, 1, 0},
      // div1 r1,r1: the divisor is Rn before the shift.
      {0x3114, 0x00000005, 0, 0, 0, 1, 0x00000006, 0, 1},  // (5 << 1 | 1) - 5
      {0x3114, 0x80000000, 0, 0, 1, 0, 0x80000000, 0, 0},  // 0 + 0x80000000
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word << " rn " << c.rn);
    ctx.pc = kCode;
    ctx.pr = kReturn;
    ctx.r[1] = c.rn;
    ctx.r[2] = c.rm;
    ctx.sr = (c.q ? 0x100u : 0u) | (c.m ? 0x200u : 0u);
    ctx.t = c.t;
    run_code({c.word});
    EXPECT_EQ(ctx.r[1], c.want_rn);
    EXPECT_EQ((ctx.sr >> 8) & 1, c.want_q);
    EXPECT_EQ((ctx.sr >> 9) & 1, c.m);
    EXPECT_EQ(ctx.t, c.want_t);
  }
}

// MAC.W with S = 0 adds into the whole 64-bit MACH:MACL and wraps; MAC.L
// with S = 1 clamps a negative sum at -2^47 (MACH 0xFFFF8000, MACL 0).
TEST_F(Interp, MacWithoutSaturationAndTheNegativeClampOfMacL) {
  struct Case {
    uint16_t word;  // mac.w @r2+,@r1+ (0x412F) or mac.l @r2+,@r1+ (0x012F)
    uint32_t s;
    uint32_t mach, macl;
    uint32_t a, b;  // the operands (16-bit ones in the low half)
    uint32_t want_mach, want_macl;
  };
  const Case cases[] = {
      {0x412F, 0, 0x00000000, 0xFFFFFFFF, 2, 3, 0x00000001, 0x00000005},            // carries into MACH
      {0x412F, 0, 0x00000000, 0x00000000, 0xFFFE, 3, 0xFFFFFFFF, 0xFFFFFFFA},       // -6, sign into MACH
      {0x412F, 0, 0x7FFFFFFF, 0xFFFFFFFF, 1, 1, 0x80000000, 0x00000000},            // wraps, no clamp
      {0x412F, 0, 0x12345678, 0x7FFFFFFF, 0x7FFF, 0x7FFF, 0x12345678, 0xBFFF0000},  // no 32-bit clamp
      {0x012F, 1, 0xFFFF8000, 0x00000000, 0xFFFFFFFF, 1, 0xFFFF8000, 0x00000000},   // -2^47 - 1
      {0x012F, 1, 0x00000000, 0x00000000, 0x80000000, 0x7FFFFFFF, 0xFFFF8000, 0x00000000},  // ~ -2^62
      {0x012F, 1, 0xFFFF8000, 0x00000005, 0xFFFFFFFF, 5, 0xFFFF8000, 0x00000000},   // just reaches it
      {0x012F, 1, 0xFFFF8000, 0x00000006, 0xFFFFFFFF, 5, 0xFFFF8000, 0x00000001},   // stays above it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word << " " << c.mach << ":" << c.macl);
    ctx.pc = kCode;
    ctx.pr = kReturn;
    ctx.sr = c.s ? 2u : 0u;
    ctx.mach = c.mach;
    ctx.macl = c.macl;
    const uint32_t step = c.word == 0x412F ? 2 : 4;
    if (step == 2) {
      mem.write16(kData, static_cast<uint16_t>(c.a));
      mem.write16(kData + 0x10, static_cast<uint16_t>(c.b));
    } else {
      mem.write32(kData, c.a);
      mem.write32(kData + 0x10, c.b);
    }
    ctx.r[1] = kData;
    ctx.r[2] = kData + 0x10;
    run_code({c.word});
    EXPECT_EQ(ctx.mach, c.want_mach);
    EXPECT_EQ(ctx.macl, c.want_macl);
    EXPECT_EQ(ctx.r[1], kData + step);
    EXPECT_EQ(ctx.r[2], kData + 0x10 + step);
  }
}

// FPSCR.DN = 1: denormal inputs count as zeros of their sign and denormal
// results are flushed to zero, in single and double precision.
TEST_F(Interp, DenormalsAreZeroWhenDnIsSet) {
  struct Case {
    const char* name;
    uint16_t word;     // op FR4,FR2 (DR4,DR2 in double precision)
    bool dbl;
    uint64_t a, b;     // FR2/DR2 and FR4/DR4
    uint64_t want;     // FR2/DR2 afterwards (compares: the T bit)
    uint64_t want_dn0; // the same with DN = 0
  };
  const Case cases[] = {
      {"fadd denormals", 0xF240, false, 0x00000001, 0x00000001, 0x00000000, 0x00000002},
      {"fadd negative denormals", 0xF240, false, 0x80000001, 0x80000001, 0x80000000, 0x80000002},
      {"fsub denormals", 0xF241, false, 0x00000003, 0x00000001, 0x00000000, 0x00000002},
      {"fmul to a denormal", 0xF242, false, 0x00800000, 0x3F000000, 0x00000000, 0x00400000},
      {"fmul negative to a denormal", 0xF242, false, 0x80800000, 0x3F000000, 0x80000000, 0x80400000},
      {"fmul denormal by two", 0xF242, false, 0x00400000, 0x40000000, 0x00000000, 0x00800000},
      {"fdiv to a denormal", 0xF243, false, 0x00800000, 0x40000000, 0x00000000, 0x00400000},
      {"fdiv of a denormal", 0xF243, false, 0x00400000, 0x3F000000, 0x00000000, 0x00800000},
      {"fcmp/eq denormal and zero", 0xF244, false, 0x00000001, 0x00000000, 1, 0},
      {"fcmp/gt denormal over zero", 0xF245, false, 0x00000001, 0x00000000, 0, 1},
      {"fcmp/gt denormal over negative denormal", 0xF245, false, 0x00000001, 0x80000001, 0, 1},
      {"double fadd denormals", 0xF240, true, 1, 1, 0, 2},
      {"double fmul to a denormal", 0xF242, true, 0x0010000000000000ull, 0x3FE0000000000000ull, 0,
       0x0008000000000000ull},
      {"double fdiv to a denormal", 0xF243, true, 0x0010000000000000ull, 0x4000000000000000ull, 0,
       0x0008000000000000ull},
      {"double fcmp/eq denormal and zero", 0xF244, true, 1, 0, 1, 0},
      {"double fcmp/gt denormal over zero", 0xF245, true, 1, 0, 0, 1},
  };
  for (const Case& c : cases) {
    for (const bool dn : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (dn ? " DN=1" : " DN=0"));
      ctx.pc = kCode;
      ctx.pr = kReturn;
      sh4::write_fpscr(ctx, (dn ? 0x40000u : 0u) | (c.dbl ? 0x80000u : 0u));
      if (c.dbl) {
        ctx.fr[2] = static_cast<uint32_t>(c.a >> 32);
        ctx.fr[3] = static_cast<uint32_t>(c.a);
        ctx.fr[4] = static_cast<uint32_t>(c.b >> 32);
        ctx.fr[5] = static_cast<uint32_t>(c.b);
      } else {
        ctx.fr[2] = static_cast<uint32_t>(c.a);
        ctx.fr[4] = static_cast<uint32_t>(c.b);
      }
      ctx.t = 0;
      run_code({c.word});
      const uint64_t want = dn ? c.want : c.want_dn0;
      const bool compare = (c.word & 0xF) >= 4;
      if (compare)
        EXPECT_EQ(ctx.t, want);
      else if (c.dbl)
        EXPECT_EQ((uint64_t(ctx.fr[2]) << 32) | ctx.fr[3], want);
      else
        EXPECT_EQ(ctx.fr[2], want);
      fenv::reset_host();
    }
  }
}

// FRCHG swaps the banks and toggles FR whatever PR holds; the double-precision
// registers then read from the other bank.
TEST_F(Interp, FrchgWithPrSetSwapsTheBanks) {
  sh4::write_fpscr(ctx, 0x80000u);  // PR
  for (uint32_t i = 0; i < 16; ++i) {
    ctx.fr[i] = 0x100 + i;
    ctx.xf[i] = 0x200 + i;
  }
  ctx.xf[2] = 0x3FF00000;  // XD2 = 1.0
  ctx.xf[3] = 0;
  ctx.xf[4] = 0x40000000;  // XD4 = 2.0
  ctx.xf[5] = 0;
  run_code({0xFBFD, 0xF240});  // frchg; fadd DR4,DR2
  EXPECT_EQ(ctx.fpscr, 0x280000u);
  EXPECT_EQ(ctx.fr[2], 0x40080000u);  // 3.0 in the bank that was XF
  EXPECT_EQ(ctx.fr[3], 0u);
  EXPECT_EQ(ctx.fr[0], 0x200u);
  EXPECT_EQ(ctx.xf[0], 0x100u);
  EXPECT_EQ(ctx.xf[2], 0x102u);
  ctx.pc = kCode;
  ctx.pr = kReturn;
  run_code({0xFBFD});
  EXPECT_EQ(ctx.fpscr, 0x80000u);
  EXPECT_EQ(ctx.fr[0], 0x100u);
  EXPECT_EQ(ctx.xf[2], 0x40080000u);
}

TEST_F(Interp, PrefFlushesOnlyStoreQueueAddresses) {
  ctx.r[1] = 0xE0000020;
  ctx.r[2] = 0xE4000000;
  ctx.r[3] = 0x0C000000;
  ctx.r[4] = 0xE3FFFFE0;
  run_code({0x0183, 0x0283, 0x0383, 0x0483});
  ASSERT_EQ(mem.flushes.size(), 2u);
  EXPECT_EQ(mem.flushes[0], 0xE0000020u);
  EXPECT_EQ(mem.flushes[1], 0xE3FFFFE0u);
}

TEST_F(Interp, FtrcSaturates) {
  struct Case {
    float v;
    uint32_t want;
  };
  const Case cases[] = {{3.0e9f, 0x7FFFFFFF}, {-3.0e9f, 0x80000000}, {NAN, 0x80000000},
                        {-1.5f, 0xFFFFFFFF}, {2147483520.0f, 2147483520u}, {0.99f, 0}};
  for (const Case& c : cases) {
    ctx.pc = kCode;
    ctx.pr = kReturn;
    ctx.fr[4] = fbits(c.v);
    run_code({0xF43D});
    EXPECT_EQ(ctx.fpul, c.want) << c.v;
  }
  // PR = 1: the double DR4.
  sh4::write_fpscr(ctx, 0x00080000);
  const double big = 4294967296.0;
  ctx.fr[4] = uint32_t(dbits(big) >> 32);
  ctx.fr[5] = uint32_t(dbits(big));
  ctx.pc = kCode;
  ctx.pr = kReturn;
  run_code({0xF43D});
  EXPECT_EQ(ctx.fpul, 0x7FFFFFFFu);
}

TEST_F(Interp, SinglePrecisionUnitsQemuLacks) {
  // fsrra: 1/sqrt in single precision; negative gives NaN.
  ctx.fr[1] = fbits(4.0f);
  ctx.fr[2] = fbits(-4.0f);
  run_code({0xF17D, 0xF27D});
  EXPECT_EQ(ffrom(ctx.fr[1]), 0.5f);
  EXPECT_TRUE(std::isnan(ffrom(ctx.fr[2])));
  // fsca: the table pairs.
  const float* table = sh4::detail::fsca_table();
  for (uint32_t angle : {0u, 0x4000u, 0x8000u, 0xC000u, 0x12345u}) {
    ctx.pc = kCode;
    ctx.pr = kReturn;
    ctx.fpul = angle;
    run_code({0xF4FD});  // fsca fpul,dr4
    EXPECT_EQ(ctx.fr[4], fbits(table[2 * (angle & 0xFFFF)]));
    EXPECT_EQ(ctx.fr[5], fbits(table[2 * (angle & 0xFFFF) + 1]));
  }
  EXPECT_EQ(ffrom(ctx.fr[4]), table[2 * 0x2345]);
  // fmac is fused: one rounding.
  ctx.pc = kCode;
  ctx.pr = kReturn;
  ctx.fr[0] = fbits(1.0f + 1.0f / 4096);
  ctx.fr[1] = fbits(1.0f - 1.0f / 4096);
  ctx.fr[2] = fbits(-1.0f);
  run_code({0xF21E});  // fmac fr0,fr1,fr2
  EXPECT_EQ(ffrom(ctx.fr[2]), -1.0f / (4096.0f * 4096.0f));
}

TEST_F(Interp, FiprAndFtrvSumInDouble) {
  // fipr fv0,fv4 at PR = 0: 1e8 + 1 - 1e8 + 0.5 is 1.5 in double, 0.5 in single.
  const float a[4] = {1e8f, 1.0f, -1e8f, 0.5f};
  for (int i = 0; i < 4; ++i) {
    ctx.fr[i] = fbits(a[i]);
    ctx.fr[4 + i] = fbits(1.0f);
  }
  run_code({0xF4ED});  // fipr fv0,fv4 -> fr7
  EXPECT_EQ(ffrom(ctx.fr[7]), 1.5f);
  // ftrv xmtrx,fv8: row i of the result sums xf[i], xf[4+i], xf[8+i], xf[12+i]
  // times the vector; reads all inputs first.
  for (int i = 0; i < 16; ++i) ctx.xf[i] = fbits(0.0f);
  ctx.xf[0] = fbits(1e8f);
  ctx.xf[4] = fbits(1.0f);
  ctx.xf[8] = fbits(-1e8f);
  ctx.xf[1] = fbits(2.0f);  // output 1 = 2 * e0
  ctx.xf[13] = fbits(1.0f);  // + e3
  for (int i = 0; i < 4; ++i) ctx.fr[8 + i] = fbits(1.0f);
  ctx.fr[11] = fbits(3.0f);
  ctx.pc = kCode;
  ctx.pr = kReturn;
  run_code({0xF9FD});  // ftrv xmtrx,fv8
  EXPECT_EQ(ffrom(ctx.fr[8]), 1.0f);
  EXPECT_EQ(ffrom(ctx.fr[9]), 5.0f);
  EXPECT_EQ(ffrom(ctx.fr[10]), 0.0f);
  EXPECT_EQ(ffrom(ctx.fr[11]), 0.0f);
}

TEST_F(Interp, PairMovesKeepTheEvenRegisterAtTheLowerAddress) {
  sh4::write_fpscr(ctx, 0x00100000);  // SZ
  ctx.xf[0] = 0x11111111;
  ctx.xf[1] = 0x22222222;
  ctx.r[15] = kData + 0x10;
  // fmov xd0,@-r15 (register field 1 = XD0), then fmov @r1,dr2 and fmov @r1,xd2 (odd field)
  ctx.r[1] = kData + 0x20;
  mem.write32(kData + 0x20, 0xAAAAAAAA);
  mem.write32(kData + 0x24, 0xBBBBBBBB);
  run_code({0xFF1B, 0xF218, 0xF318, 0xF42C});  // last: fmov dr2,dr4
  EXPECT_EQ(ctx.r[15], kData + 8);
  EXPECT_EQ(mem.read32(kData + 8), 0x11111111u);
  EXPECT_EQ(mem.read32(kData + 12), 0x22222222u);
  EXPECT_EQ(ctx.fr[2], 0xAAAAAAAAu);
  EXPECT_EQ(ctx.fr[3], 0xBBBBBBBBu);
  EXPECT_EQ(ctx.xf[2], 0xAAAAAAAAu);
  EXPECT_EQ(ctx.xf[3], 0xBBBBBBBBu);
  EXPECT_EQ(ctx.fr[4], 0xAAAAAAAAu);
  EXPECT_EQ(ctx.fr[5], 0xBBBBBBBBu);
}

TEST_F(Interp, PrivilegedAndCacheFormsRun) {
  ctx.r[1] = 0x8C000000;
  ctx.r[2] = kData;
  ctx.sgr = 0x5656;
  ctx.r_bank[5] = 0x77;
  // ldc r1,vbr; stc vbr,r3; stc sgr,r4; stc r5_bank,r6; movca.l r0,@r2; ocbi @r2; ldc r1,r2_bank
  ctx.r[0] = 0xABCD;
  run_code({0x412E, 0x0322, 0x043A, 0x06D2, 0x02C3, 0x0293, 0x41AE});
  EXPECT_EQ(ctx.vbr, 0x8C000000u);
  EXPECT_EQ(ctx.r[3], 0x8C000000u);
  EXPECT_EQ(ctx.r[4], 0x5656u);
  EXPECT_EQ(ctx.r[6], 0x77u);
  EXPECT_EQ(mem.read32(kData), 0xABCDu);
  EXPECT_EQ(ctx.r_bank[2], 0x8C000000u);
}

TEST_F(Interp, MisalignedAccessesAreNotTrapped) {
  mem.write32(kData, 0x44332211);
  mem.write32(kData + 4, 0x88776655);
  ctx.r[1] = kData + 1;
  run_code({0x6212});  // mov.l @r1,r2
  EXPECT_EQ(ctx.r[2], 0x55443322u);
}

TEST_F(Interp, CauseBitsAreNeverWritten) {
  ctx.fr[1] = fbits(1.0f);
  ctx.fr[2] = fbits(0.0f);
  run_code({0xF123});  // fdiv fr2,fr1
  EXPECT_TRUE(std::isinf(ffrom(ctx.fr[1])));
  EXPECT_EQ(ctx.fpscr, 0u);
}

}  // namespace
}  // namespace velt::devinterp
