// Hand-translated functions for the replay checker (source in
// system_fixtures.s). Each entry opens a ReplayScope. Some translations differ
// from their guest code on purpose, as noted at each function.
#include "runtime/core/translated.h"
#include "runtime/interp/replay.h"
#include "tests/core/translated_system/system_fixtures.h"

namespace velt::gen {

namespace {

// 0x0C020000: mov r4,r0; add r5,r0; mov.l r0,@r6; mov.l r4,@(4,r6); rts; nop
void fn_0c020000__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  // Sampled before an interrupt can be delivered, so a PR changed during delivery also shows up in
  // the check at the end.
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C020000u;
    sh4::deliver_irq(ctx, mem);
  }
  // Zero and the entry address both start at the top. There is no other label to jump to, so any
  // other address is a miss.
  if (pc != 0 && pc != 0x0C020000u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  ctx.r[0] = ctx.r[4];
  // The sum wraps at 32 bits, so 0xFFFFFFFF + 2 stores 1.
  ctx.r[0] += ctx.r[5];
  mem.fast_store<uint32_t>(ctx.r[6], ctx.r[0], &Memory::write32_slow);
  mem.fast_store<uint32_t>(ctx.r[6] + 4, ctx.r[4], &Memory::write32_slow);
  // Cycles are added once for the whole straight run: six instructions, including rts and its
  // delay slot, count 6.
  ctx.cycles += 6;
  // An ordinary call may return through C++ only if PR is unchanged. A resumed run skips the test,
  // since its entry_pr was sampled partway through the guest call.
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C020020: mov r4,r1; add r5,r1; rts; nop -- translated as a subtraction.
void fn_0c020020__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C020020u;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C020020u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  ctx.r[1] = ctx.r[4];
  // With r4 = 7 and r5 = 3 the guest code leaves 10 in r1 and this leaves 4, so the mismatch is in
  // a register and memory stays equal.
  ctx.r[1] -= ctx.r[5];
  ctx.cycles += 4;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C020040: mov.l r4,@r6; mov.l r4,@(4,r6); mov.l r4,@(8,r6); rts; nop --
// the third store translated to @(12,r6).
void fn_0c020040__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C020040u;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C020040u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  mem.fast_store<uint32_t>(ctx.r[6], ctx.r[4], &Memory::write32_slow);
  mem.fast_store<uint32_t>(ctx.r[6] + 4, ctx.r[4], &Memory::write32_slow);
  // The words at offsets 0, 4 and 12 are written and the one at 8 keeps its old value, so the two
  // runs differ at two addresses unless the old contents happen to match r4.
  mem.fast_store<uint32_t>(ctx.r[6] + 12, ctx.r[4], &Memory::write32_slow);
  ctx.cycles += 5;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C020060: mov.l r4,@r6; rts; nop -- translated with a second store to
// @(4,r6).
void fn_0c020060__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C020060u;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C020060u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  mem.fast_store<uint32_t>(ctx.r[6], ctx.r[4], &Memory::write32_slow);
  // The cycle count below stays at the guest's three instructions, so this extra store adds no
  // time.
  mem.fast_store<uint32_t>(ctx.r[6] + 4, ctx.r[4], &Memory::write32_slow);
  ctx.cycles += 3;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C020080: sts.l pr,@-r15; bsr fn_0c020000; nop / lds.l @r15+,pr; rts; nop
void fn_0c020080__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C020080u;
    sh4::deliver_irq(ctx, mem);
  }
  switch (pc) {
    case 0:
    case 0x0C020080u: goto L_0c020080;
    // This is the address after the bsr and its delay slot. Resuming here skips the push and the
    // call, and goes straight to restoring PR.
    case 0x0C020086u: goto L_0c020086;
    default: sh4::resume_miss(ctx, mem, pc); return;
  }
L_0c020080:
  // PR is saved on the guest stack before the call overwrites it. The slot is part of guest
  // memory, so the store has to happen even though C++ keeps its own return address.
  ctx.r[15] -= 4;
  mem.fast_store<uint32_t>(ctx.r[15], ctx.pr, &Memory::write32_slow);
  ctx.cycles += 3;
  // The bsr sits at 0x0C020082 and its delay slot at 0x0C020084, so the guest return address is
  // 0x0C020086. Both PR and pc are set before the callee can look at them.
  ctx.pr = 0x0C020086u;
  ctx.pc = 0x0C020082u;
  // The call uses the public entry, so the callee opens a ReplayScope of its own inside this one.
  fn_0c020000(ctx, mem);
L_0c020086:
  // PR comes back from guest memory and not from entry_pr, so a callee that changed the stack slot
  // or r15 is noticed by the check below.
  ctx.pr = mem.fast_load<uint32_t>(ctx.r[15], &Memory::read32_slow);
  ctx.r[15] += 4;
  ctx.cycles += 3;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C0200A0: .Lloop: dt r4; bf .Lloop / rts; nop -- a taken pass counted as
// 1 cycle instead of 3.
void fn_0c0200a0__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C0200A0u;
    sh4::deliver_irq(ctx, mem);
  }
  switch (pc) {
    case 0:
    case 0x0C0200A0u: goto L_0c0200a0;
    case 0x0C0200A4u: goto L_0c0200a4;
    default: sh4::resume_miss(ctx, mem, pc); return;
  }
L_0c0200a0:
  // The decrement comes before the test, so r4 = 0 wraps to 0xFFFFFFFF and the loop runs 2^32
  // passes.
  ctx.r[4] -= 1;
  ctx.t = ctx.r[4] == 0;
  if (!ctx.t) {
    // With r4 = 3 the two taken passes add 1 each, the last pass 2 and the return 2, for 6 cycles;
    // the guest count would be 3 + 3 + 2 + 2 = 10.
    ctx.cycles += 1;
    // The deadline is tested on each backward branch, otherwise a long spin would hold off
    // interrupts until it ended. The pc is the loop head, where execution continues.
    if (ctx.cycles >= ctx.deadline) {
      ctx.pc = 0x0C0200A0u;
      sh4::deliver_irq(ctx, mem);
    }
    goto L_0c0200a0;
  }
  ctx.cycles += 2;
L_0c0200a4:
  ctx.cycles += 2;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C0200C0: .word 0x0000; rts; mov #9,r0 -- translated without the 0x0000.
void fn_0c0200c0__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C0200C0u;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C0200C0u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  // The value is set in the delay slot of rts, so it is in place before the caller continues. The
  // count of 3 still includes the skipped word.
  ctx.r[0] = 9;
  ctx.cycles += 3;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C0200E0: mov.l #0xA05F6900,r1; mov.l @r1,r0; rts; nop
void fn_0c0200e0__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C0200E0u;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C0200E0u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  // r1 keeps the register address after the return, as the guest code leaves it there; a local
  // constant would make r1 differ.
  ctx.r[1] = 0xA05F6900u;
  ctx.r[0] = mem.fast_load<uint32_t>(ctx.r[1], &Memory::read32_slow);
  ctx.cycles += 4;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C020100: rts; nop
void fn_0c020100__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C020100u;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C020100u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  ctx.cycles += 2;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C020120: tst r4,r4; bt .Ldone / sts.l pr,@-r15; bsr fn_0c020120;
// add #-1,r4 / lds.l @r15+,pr / .Ldone: rts; nop
void fn_0c020120__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C020120u;
    sh4::deliver_irq(ctx, mem);
  }
  switch (pc) {
    case 0:
    case 0x0C020120u: goto L_0c020120;
    case 0x0C020124u: goto L_0c020124;
    case 0x0C02012Au: goto L_0c02012a;
    case 0x0C02012Cu: goto L_0c02012c;
    default: sh4::resume_miss(ctx, mem, pc); return;
  }
L_0c020120:
  ctx.t = ctx.r[4] == 0;
  // The zero case jumps past the stack code, since it has pushed nothing. A taken branch costs one
  // cycle more than falling through, hence 3 here and 2 below.
  if (ctx.t) {
    ctx.cycles += 3;
    goto L_0c02012c;
  }
  ctx.cycles += 2;
L_0c020124:
  ctx.r[15] -= 4;
  mem.fast_store<uint32_t>(ctx.r[15], ctx.pr, &Memory::write32_slow);
  // Adding 0xFFFFFFFF subtracts 1 modulo 2^32. It belongs to the bsr delay slot, so it must take
  // effect before the call.
  ctx.r[4] += 0xFFFFFFFFu;
  ctx.cycles += 3;
  ctx.pr = 0x0C02012Au;
  ctx.pc = 0x0C020126u;
  // Recursion goes through the public entry, giving each level its own scope. With r4 = 2 the
  // levels see 2, 1 and 0 and add 8 + 8 + 5 = 21 cycles.
  fn_0c020120(ctx, mem);
L_0c02012a:
  ctx.pr = mem.fast_load<uint32_t>(ctx.r[15], &Memory::read32_slow);
  ctx.r[15] += 4;
  ctx.cycles += 1;
// Both paths end here: PR is either untouched or already reloaded, so the return check holds for
// both.
L_0c02012c:
  ctx.cycles += 2;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

}  // namespace

void fn_0c020000(Ctx& ctx, Memory& mem) {
  // The scope object is built before the body and lives until this function exits, so its span
  // covers interrupts and nested calls made by the body.
  sh4::ReplayScope replay_scope(0x0C020000u, 0);
  fn_0c020000__resume(ctx, mem, 0);
}
void fn_0c020020(Ctx& ctx, Memory& mem) {
  sh4::ReplayScope replay_scope(0x0C020020u, 0);
  fn_0c020020__resume(ctx, mem, 0);
}
void fn_0c020040(Ctx& ctx, Memory& mem) {
  sh4::ReplayScope replay_scope(0x0C020040u, 0);
  fn_0c020040__resume(ctx, mem, 0);
}
void fn_0c020060(Ctx& ctx, Memory& mem) {
  sh4::ReplayScope replay_scope(0x0C020060u, 0);
  fn_0c020060__resume(ctx, mem, 0);
}
void fn_0c020080(Ctx& ctx, Memory& mem) {
  sh4::ReplayScope replay_scope(0x0C020080u, 0);
  fn_0c020080__resume(ctx, mem, 0);
}
void fn_0c0200a0(Ctx& ctx, Memory& mem) {
  sh4::ReplayScope replay_scope(0x0C0200A0u, 0);
  fn_0c0200a0__resume(ctx, mem, 0);
}
void fn_0c0200c0(Ctx& ctx, Memory& mem) {
  sh4::ReplayScope replay_scope(0x0C0200C0u, 0);
  fn_0c0200c0__resume(ctx, mem, 0);
}
void fn_0c0200e0(Ctx& ctx, Memory& mem) {
  sh4::ReplayScope replay_scope(0x0C0200E0u, 0);
  fn_0c0200e0__resume(ctx, mem, 0);
}
// Translated for FPSCR.PR = 0 (mode bit 0 set, bit 1 clear).
void fn_0c020100(Ctx& ctx, Memory& mem) {
  sh4::ReplayScope replay_scope(0x0C020100u, 1);
  fn_0c020100__resume(ctx, mem, 0);
}

void fn_0c020120(Ctx& ctx, Memory& mem) {
  sh4::ReplayScope replay_scope(0x0C020120u, 0);
  fn_0c020120__resume(ctx, mem, 0);
}

namespace {

// The resume functions in the last column are called directly when used through this table, so
// that route does not construct a ReplayScope.
const sh4::FunctionEntry kTable[] = {
    {0x0C020000u, fn_0c020000, nullptr, 0, 0x0C02000Cu, fn_0c020000__resume},
    {0x0C020020u, fn_0c020020, nullptr, 0, 0x0C020028u, fn_0c020020__resume},
    {0x0C020040u, fn_0c020040, nullptr, 0, 0x0C02004Au, fn_0c020040__resume},
    {0x0C020060u, fn_0c020060, nullptr, 0, 0x0C020066u, fn_0c020060__resume},
    {0x0C020080u, fn_0c020080, nullptr, 0, 0x0C02008Cu, fn_0c020080__resume},
    {0x0C0200A0u, fn_0c0200a0, nullptr, 0, 0x0C0200A8u, fn_0c0200a0__resume},
    {0x0C0200C0u, fn_0c0200c0, nullptr, 0, 0x0C0200C6u, fn_0c0200c0__resume},
    {0x0C0200E0u, fn_0c0200e0, nullptr, 0, 0x0C0200E8u, fn_0c0200e0__resume},
    {0x0C020100u, fn_0c020100, nullptr, 0, 0x0C020104u, fn_0c020100__resume},
    {0x0C020120u, fn_0c020120, nullptr, 0, 0x0C020130u, fn_0c020120__resume},
};

// Registration happens during static initialisation of this unit, with the row count taken from
// the array size so added rows are included.
const bool kRegistered = (sh4::register_functions(kTable, sizeof kTable / sizeof kTable[0]), true);

}  // namespace

}  // namespace velt::gen
