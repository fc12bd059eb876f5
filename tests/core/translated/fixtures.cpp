// Hand-translated guest functions (source in fixtures.s), in the form the
// translator emits: an entry, a resumable __resume companion, an optional
// __fpd companion, and a registration table.
#include "runtime/core/translated.h"
#include "tests/core/translated/fixtures.h"

namespace velt::gen {

namespace {

void fn_0c010100__resume(Ctx& ctx, Memory& mem, uint32_t pc);
void fn_0c010200__resume(Ctx& ctx, Memory& mem, uint32_t pc);
void fn_0c010230__resume(Ctx& ctx, Memory& mem, uint32_t pc);
void fn_0c010240__resume(Ctx& ctx, Memory& mem, uint32_t pc);
void fn_0c0102b0__resume(Ctx& ctx, Memory& mem, uint32_t pc);
void fn_0c010300__resume(Ctx& ctx, Memory& mem, uint32_t pc);
void fn_0c010320__resume(Ctx& ctx, Memory& mem, uint32_t pc);
void fn_0c010340__resume(Ctx& ctx, Memory& mem, uint32_t pc);
void fn_0c010380__resume(Ctx& ctx, Memory& mem, uint32_t pc);
void fn_0c010380__fpd(Ctx& ctx, Memory& mem, uint32_t pc);
void fn_0c0103c0__resume(Ctx& ctx, Memory& mem, uint32_t pc);
void fn_0c0139c0__resume(Ctx& ctx, Memory& mem, uint32_t pc);
void fn_0c0633a0__resume(Ctx& ctx, Memory& mem, uint32_t pc);
void fn_0c08524c__resume(Ctx& ctx, Memory& mem, uint32_t pc);
void fn_0c08524e__resume(Ctx& ctx, Memory& mem, uint32_t pc);

// 0x0C010100: mov #0,r0 / .Lloop: add #1,r0; dt r4; bf .Lloop / rts; nop
void fn_0c010100__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  // Taken before the interrupt check, so a pr changed by the delivery as well as by the body shows
  // up in the comparison at the exit.
  const uint32_t entry_pr = ctx.pr;
  // Interrupts are taken only at such check points. ctx.pc must first name the guest instruction
  // still to be run, because that is where the interrupted code continues; a pc of 0 stands for
  // the function's own start.
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C010100u;
    sh4::deliver_irq(ctx, mem);
  }
  // Guest execution can be picked up at the start, at the loop head or after the loop. Any other
  // address has no label here and goes to resume_miss.
  switch (pc) {
    case 0:
    case 0x0C010100u: goto L_0c010100;
    case 0x0C010102u: goto L_0c010102;
    case 0x0C010108u: goto L_0c010108;
    default: sh4::resume_miss(ctx, mem, pc); return;
  }
L_0c010100:
  ctx.r[0] = 0;
  ctx.cycles += 1;
L_0c010102:
  // The count is decremented before it is tested, so a zero in r4 at entry does not end the loop
  // at once. With r4 = 3 the body runs three times and r0 ends at 3.
  ctx.r[0] += 1;
  ctx.r[4] -= 1;
  ctx.t = ctx.r[4] == 0;
  if (!ctx.t) {
    // A pass that branches back costs 4 cycles and the last one 3, so r4 = 3 charges 1 + 4 + 4 + 3
    // + 2 = 14 in total.
    ctx.cycles += 4;
    // Without a check on the backward branch a long loop would hold off interrupts until it ended.
    // The registers and T are already stored in ctx, and the loop head is one of the resume labels
    // above.
    if (ctx.cycles >= ctx.deadline) {
      ctx.pc = 0x0C010102u;
      sh4::deliver_irq(ctx, mem);
    }
    goto L_0c010102;
  }
  ctx.cycles += 3;
L_0c010108:
  ctx.cycles += 2;
  // A C++ return only matches the guest's when pr still holds the caller's address; otherwise
  // nonlocal_return takes over. A resumed run skips the test because it may start in mid-body,
  // where pr at entry need not be the caller's address.
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C010200: sts.l pr,@-r15; mov.l #0x0C01020C,r5; bsr fn_0c010240; nop /
// bsr fn_0c010230; nop / add #10,r0; lds.l @r15+,pr; rts; nop
void fn_0c010200__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C010200u;
    sh4::deliver_irq(ctx, mem);
  }
  switch (pc) {
    case 0:
    case 0x0C010200u: goto L_0c010200;
    case 0x0C010208u: goto L_0c010208;
    case 0x0C01020Cu: goto L_0c01020c;
    default: sh4::resume_miss(ctx, mem, pc); return;
  }
L_0c010200:
  // Both calls below overwrite ctx.pr, so the caller's address is kept on the guest stack until
  // the end.
  ctx.r[15] -= 4;
  mem.fast_store<uint32_t>(ctx.r[15], ctx.pr, &Memory::write32_slow);
  // The first callee copies r5 into pr and so returns to 0x0C01020C instead of 0x0C010208, which
  // passes over the second call. r0 then gains 10 on its old value; had the second call run, it
  // would be 1 + 10 = 11.
  ctx.r[5] = 0x0C01020Cu;
  // Charged before the call, so that the callee's entry check already counts the time spent here.
  ctx.cycles += 4;
  // The return address lies past the delay slot: the bsr at 0x0C010204 plus 4. It has to be set
  // before the call, since the callee records ctx.pr on entry to detect a return to somewhere
  // else.
  ctx.pr = 0x0C010208u;
  ctx.pc = 0x0C010204u;
  fn_0c010240(ctx, mem);
L_0c010208:
  ctx.cycles += 2;
  ctx.pr = 0x0C01020Cu;
  ctx.pc = 0x0C010208u;
  fn_0c010230(ctx, mem);
L_0c01020c:
  ctx.r[0] += 10;
  // With the saved pr back in place, the exit test compares the caller's address with itself
  // unless the stack slot was changed or an interrupt altered pr at entry.
  ctx.pr = mem.fast_load<uint32_t>(ctx.r[15], &Memory::read32_slow);
  ctx.r[15] += 4;
  ctx.cycles += 4;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C010230: mov #1,r0; rts; nop
void fn_0c010230__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C010230u;
    sh4::deliver_irq(ctx, mem);
  }
  // The start is the only address accepted for resuming, so a plain test replaces the switch.
  if (pc != 0 && pc != 0x0C010230u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  ctx.r[0] = 1;
  ctx.cycles += 3;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C010240: lds r5,pr; rts; nop
void fn_0c010240__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C010240u;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C010240u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  // Unless r5 equals the pr set by the caller, this makes the exit test below fire and report r5
  // as the place to continue.
  ctx.pr = ctx.r[5];
  ctx.cycles += 3;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C0102B0: trapa #2; rts; nop
void fn_0c0102b0__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C0102B0u;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C0102B0u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  // The trap number is an argument, but the address of the trapa instruction is passed only
  // through ctx.pc, so it must be set first.
  ctx.pc = 0x0C0102B0u;
  sh4::trapa(ctx, mem, 2);
  ctx.cycles += 3;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C010300: sts.l pr,@-r15; ldc r4,sr; bsr fn_0c010320; nop /
// lds.l @r15+,pr; rts; nop
void fn_0c010300__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C010300u;
    sh4::deliver_irq(ctx, mem);
  }
  switch (pc) {
    case 0:
    case 0x0C010300u: goto L_0c010300;
    case 0x0C010308u: goto L_0c010308;
    default: sh4::resume_miss(ctx, mem, pc); return;
  }
L_0c010300:
  ctx.r[15] -= 4;
  mem.fast_store<uint32_t>(ctx.r[15], ctx.pr, &Memory::write32_slow);
  // r4 is read before the new SR takes effect, as a change of register bank swaps r0 to r7. r15 is
  // not banked, so the pop after the call still finds the pr pushed above. The next interrupt
  // check in this path is the callee's, under the new SR.
  sh4::write_sr(ctx, ctx.r[4]);
  ctx.cycles += 4;
  ctx.pr = 0x0C010308u;
  ctx.pc = 0x0C010304u;
  fn_0c010320(ctx, mem);
L_0c010308:
  ctx.pr = mem.fast_load<uint32_t>(ctx.r[15], &Memory::read32_slow);
  ctx.r[15] += 4;
  ctx.cycles += 3;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C010320: rts; nop
void fn_0c010320__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C010320u;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C010320u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  // The body leaves pr alone, so only an interrupt delivered at the check above can make the exit
  // test fire.
  ctx.cycles += 2;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C010340: pref @r4; rts; nop
void fn_0c010340__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C010340u;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C010340u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  // Adding 0x20000000 wraps 0xE0000000 to 0, so one unsigned comparison covers the store queue
  // area 0xE0000000 to 0xE3FFFFFF. For example 0xE0000020 becomes 0x20 and flushes, while
  // 0x8C000000 becomes 0xAC000000 and the prefetch only costs cycles.
  if (uint32_t(ctx.r[4] + 0x20000000u) < 0x04000000u) mem.sq_flush(ctx.r[4]);
  ctx.cycles += 3;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C010380: fadd fr2,fr0; rts; nop (FADD DR2,DR0 when PR = 1)
void fn_0c010380__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C010380u;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C010380u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  // This body serves either precision, so it looks at PR when it runs. The resume pointer in the
  // table leads here, since the mode at a resume is not known in advance.
  if (ctx.fpscr & sh4::kFpscrPr) {
    write_dr(ctx.fr, 0, read_dr(ctx.fr, 0) + read_dr(ctx.fr, 2));
  } else {
    ctx.fr[0] = as_bits(as_float(ctx.fr[0]) + as_float(ctx.fr[2]));
  }
  ctx.cycles += 3;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// The same, compiled for PR = 0 and SZ = 0.
void fn_0c010380__fpd(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C010380u;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C010380u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  // Valid only because the entry function has found PR clear before choosing this copy; with PR
  // set it would add single registers instead of pairs.
  ctx.fr[0] = as_bits(as_float(ctx.fr[0]) + as_float(ctx.fr[2]));
  ctx.cycles += 3;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C0103C0: .word 0x0000
void fn_0c0103c0__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C0103C0u;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C0103C0u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  // There is no instruction to carry out and no guest return, so neither cycles nor an exit test
  // follow.
  sh4::unimplemented(ctx, 0x0000, 0x0C0103C0u);
}

// 0x0C0139C0: mov.l #0x8C0633A0,r3; jmp @r3; nop
void fn_0c0139c0__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C0139C0u;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C0139C0u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  // The target is passed as a constant below, but r3 is still written because later guest code can
  // read it.
  ctx.r[3] = 0x8C0633A0u;
  ctx.cycles += 3;
  ctx.pc = 0x0C0139C2u;
  // A jmp leaves pr alone, so the target returns straight to this function's caller and makes the
  // exit test itself. The table lists that function as 0x0C0633A0, the same address without the
  // region bits.
  sh4::call_indirect(ctx, mem, 0x8C0633A0u);
}

// 0x0C0633A0: mov #42,r0; rts; nop
void fn_0c0633a0__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C0633A0u;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C0633A0u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  ctx.r[0] = 42;
  ctx.cycles += 3;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C08524C: fmov fr9,fr2 (fmov xd8,dr2 when SZ = 1), then runs into
// fn_0c08524e.
void fn_0c08524c__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C08524Cu;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C08524Cu) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  // With SZ set, FMOV moves a register pair, and an odd source number selects the other bank: fr9
  // means xf8 and xf9, copied to fr2 and fr3.
  if (ctx.fpscr & sh4::kFpscrSz) {
    ctx.fr[2] = ctx.xf[8];
    ctx.fr[3] = ctx.xf[9];
  } else {
    ctx.fr[2] = ctx.fr[9];
  }
  ctx.cycles += 1;
  // Running on into the next function is written as a call to its entry. pr is unchanged, so its
  // rts returns for both and its exit test covers both.
  fn_0c08524e(ctx, mem);
}

// 0x0C08524E: mov #7,r1; rts; nop
void fn_0c08524e__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C08524Eu;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C08524Eu) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  ctx.r[1] = 7;
  ctx.cycles += 3;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

}  // namespace

// The plain entries pass 0 as pc, which means start at the top and make the exit test; a real
// guest address would mark a resumed run.
void fn_0c010100(Ctx& ctx, Memory& mem) { fn_0c010100__resume(ctx, mem, 0); }
void fn_0c010200(Ctx& ctx, Memory& mem) { fn_0c010200__resume(ctx, mem, 0); }
void fn_0c010230(Ctx& ctx, Memory& mem) { fn_0c010230__resume(ctx, mem, 0); }
void fn_0c010240(Ctx& ctx, Memory& mem) { fn_0c010240__resume(ctx, mem, 0); }
void fn_0c0102b0(Ctx& ctx, Memory& mem) { fn_0c0102b0__resume(ctx, mem, 0); }
void fn_0c010300(Ctx& ctx, Memory& mem) { fn_0c010300__resume(ctx, mem, 0); }
void fn_0c010320(Ctx& ctx, Memory& mem) { fn_0c010320__resume(ctx, mem, 0); }
void fn_0c010340(Ctx& ctx, Memory& mem) { fn_0c010340__resume(ctx, mem, 0); }

void fn_0c010380(Ctx& ctx, Memory& mem) {
  // The mask joins PR (0x80000) and SZ (0x100000). If either is set the general body runs; the
  // specialised copy needs both clear.
  if (ctx.fpscr & 0x180000u) {
    fn_0c010380__resume(ctx, mem, 0);
  } else {
    fn_0c010380__fpd(ctx, mem, 0);
  }
}

void fn_0c0103c0(Ctx& ctx, Memory& mem) { fn_0c0103c0__resume(ctx, mem, 0); }
void fn_0c0139c0(Ctx& ctx, Memory& mem) { fn_0c0139c0__resume(ctx, mem, 0); }
void fn_0c0633a0(Ctx& ctx, Memory& mem) { fn_0c0633a0__resume(ctx, mem, 0); }

void fn_0c08524c(Ctx& ctx, Memory& mem) {
  if (ctx.fpscr & 0x180000u) {
    fn_0c08524c__resume(ctx, mem, 0);
    return;
  }
  // The specialised path is written out here instead of in an __fpd function, so it needs its own
  // interrupt check. The general path above leaves that to its __resume body, which keeps it to
  // one check either way.
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = 0x0C08524Cu;
    sh4::deliver_irq(ctx, mem);
  }
  ctx.fr[2] = ctx.fr[9];
  ctx.cycles += 1;
  fn_0c08524e(ctx, mem);
}

void fn_0c08524e(Ctx& ctx, Memory& mem) { fn_0c08524e__resume(ctx, mem, 0); }

namespace {

// Each row pairs the plain entry with its __resume body. The fifth field is the exclusive end of
// the code: six halfwords from 0x0C010100 end at 0x0C01010C. The range of 0x0C08524C stops where
// the function it runs into begins.
const sh4::FunctionEntry kTable[] = {
    {0x0C010100u, fn_0c010100, nullptr, 0, 0x0C01010Cu, fn_0c010100__resume},
    {0x0C010200u, fn_0c010200, nullptr, 0, 0x0C010214u, fn_0c010200__resume},
    {0x0C010230u, fn_0c010230, nullptr, 0, 0x0C010236u, fn_0c010230__resume},
    {0x0C010240u, fn_0c010240, nullptr, 0, 0x0C010246u, fn_0c010240__resume},
    {0x0C0102B0u, fn_0c0102b0, nullptr, 0, 0x0C0102B6u, fn_0c0102b0__resume},
    {0x0C010300u, fn_0c010300, nullptr, 0, 0x0C01030Eu, fn_0c010300__resume},
    {0x0C010320u, fn_0c010320, nullptr, 0, 0x0C010324u, fn_0c010320__resume},
    {0x0C010340u, fn_0c010340, nullptr, 0, 0x0C010346u, fn_0c010340__resume},
    {0x0C010380u, fn_0c010380, nullptr, 0, 0x0C010386u, fn_0c010380__resume},
    {0x0C0103C0u, fn_0c0103c0, nullptr, 0, 0x0C0103C2u, fn_0c0103c0__resume},
    {0x0C0139C0u, fn_0c0139c0, nullptr, 0, 0x0C0139C6u, fn_0c0139c0__resume},
    {0x0C0633A0u, fn_0c0633a0, nullptr, 0, 0x0C0633A6u, fn_0c0633a0__resume},
    {0x0C08524Cu, fn_0c08524c, nullptr, 0, 0x0C08524Eu, fn_0c08524c__resume},
    {0x0C08524Eu, fn_0c08524e, nullptr, 0, 0x0C085254u, fn_0c08524e__resume},
};

// The comma expression runs the registration during static initialisation and yields true for the
// variable. The table stands above it in the same unit, so it is initialised first.
const bool kRegistered = (sh4::register_functions(kTable, sizeof kTable / sizeof kTable[0]), true);

}  // namespace

}  // namespace velt::gen
