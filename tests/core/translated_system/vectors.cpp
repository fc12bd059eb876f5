// Hand-translated exception vectors and interrupted code (source in
// system_fixtures.s), in the translator's form.
#include "runtime/core/translated.h"
#include "tests/core/translated_system/system_fixtures.h"

namespace velt::gen {

namespace {

// 0x0C000100: records SSR, SPC, SR, EXPEVT and TRA, counts, rte
void fn_0c000100__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  // No copy of PR is taken, because this code leaves by rte through SPC and not by rts through PR.
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C000100u;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C000100u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  // Base of the scratch words. The offsets used below are those of the kTrap constants and must
  // change together with them.
  ctx.r[0] = 0x8C0F0000u;
  ctx.r[1] = mem.fast_load<uint32_t>(ctx.r[0] + 0x20, &Memory::read32_slow);
  ctx.r[1] += 1;
  mem.fast_store<uint32_t>(ctx.r[0] + 0x20, ctx.r[1], &Memory::write32_slow);
  // SSR and SPC are stored before rte uses them, so the words show the state the exception saved.
  ctx.r[1] = ctx.ssr;
  mem.fast_store<uint32_t>(ctx.r[0] + 0x24, ctx.r[1], &Memory::write32_slow);
  ctx.r[1] = ctx.spc;
  mem.fast_store<uint32_t>(ctx.r[0] + 0x28, ctx.r[1], &Memory::write32_slow);
  ctx.r[1] = sh4::full_sr(ctx);
  mem.fast_store<uint32_t>(ctx.r[0] + 0x2C, ctx.r[1], &Memory::write32_slow);
  // The two register addresses read here are EXPEVT at 0xFF000024 and TRA at 0xFF000020.
  ctx.r[2] = 0xFF000024u;
  ctx.r[1] = mem.fast_load<uint32_t>(ctx.r[2], &Memory::read32_slow);
  mem.fast_store<uint32_t>(ctx.r[0] + 0x30, ctx.r[1], &Memory::write32_slow);
  ctx.r[2] = 0xFF000020u;
  ctx.r[1] = mem.fast_load<uint32_t>(ctx.r[2], &Memory::read32_slow);
  mem.fast_store<uint32_t>(ctx.r[0] + 0x34, ctx.r[1], &Memory::write32_slow);
  ctx.cycles += 18;
  // This is the address of the rte itself: 16 two-byte instructions precede it, and the nop in its
  // delay slot brings the total to 18 cycles.
  ctx.pc = 0x0C000120u;
  // A true result lets the C++ call return normally. Otherwise control has to go on at ctx.pc,
  // which nonlocal_return handles.
  if (sh4::rte(ctx, mem)) return;
  sh4::nonlocal_return(ctx, mem, ctx.pc);
}

// 0x0C000400: counts its entries, rte
void fn_0c000400__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C000400u;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C000400u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  ctx.r[0] = 0x8C0F0000u;
  ctx.r[1] = mem.fast_load<uint32_t>(ctx.r[0] + 0x3C, &Memory::read32_slow);
  ctx.r[1] += 1;
  // Offset 0x3C is kVector400Count, kept apart from the interrupt and trap counters so entries to
  // this vector can be told from the others.
  mem.fast_store<uint32_t>(ctx.r[0] + 0x3C, ctx.r[1], &Memory::write32_slow);
  ctx.cycles += 6;
  ctx.pc = 0x0C000408u;
  if (sh4::rte(ctx, mem)) return;
  sh4::nonlocal_return(ctx, mem, ctx.pc);
}

// 0x0C000600: the interrupt handler: records its entry state, then by the
// flags word nests, acknowledges, switches tasks and calls 0x8C001000.
void fn_0c000600__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C000600u;
    sh4::deliver_irq(ctx, mem);
  }
  // Each case is the start of a block: a branch target, the line after a branch, or the return
  // point of a call. The blocks keep their working values in ctx and guest memory, not in C++
  // locals, so a jump into the middle finds what it needs.
  switch (pc) {
    case 0:
    case 0x0C000600u: goto L_0c000600;
    case 0x0C000622u: goto L_0c000622;
    case 0x0C00062Cu: goto L_0c00062c;
    case 0x0C00063Eu: goto L_0c00063e;
    case 0x0C000642u: goto L_0c000642;
    case 0x0C00064Eu: goto L_0c00064e;
    case 0x0C000654u: goto L_0c000654;
    case 0x0C000660u: goto L_0c000660;
    case 0x0C000666u: goto L_0c000666;
    case 0x0C00066Cu: goto L_0c00066c;
    case 0x0C000672u: goto L_0c000672;
    case 0x0C00067Au: goto L_0c00067a;
    case 0x0C00067Cu: goto L_0c00067c;
    default: sh4::resume_miss(ctx, mem, pc); return;
  }
L_0c000600:
  ctx.r[0] = 0x8C0F0000u;
  ctx.r[1] = mem.fast_load<uint32_t>(ctx.r[0], &Memory::read32_slow);
  ctx.r[1] += 1;
  mem.fast_store<uint32_t>(ctx.r[0], ctx.r[1], &Memory::write32_slow);
  ctx.r[1] = ctx.ssr;
  mem.fast_store<uint32_t>(ctx.r[0] + 0x04, ctx.r[1], &Memory::write32_slow);
  ctx.r[1] = ctx.spc;
  mem.fast_store<uint32_t>(ctx.r[0] + 0x08, ctx.r[1], &Memory::write32_slow);
  ctx.r[1] = sh4::full_sr(ctx);
  mem.fast_store<uint32_t>(ctx.r[0] + 0x0C, ctx.r[1], &Memory::write32_slow);
  ctx.r[2] = 0xFF000028u;
  // r3 holds INTEVT until the nesting test compares it.
  ctx.r[3] = mem.fast_load<uint32_t>(ctx.r[2], &Memory::read32_slow);
  mem.fast_store<uint32_t>(ctx.r[0] + 0x10, ctx.r[3], &Memory::write32_slow);
  // r4 holds the flags word for the rest of the handler. Each test copies it to r0, because the
  // guest's immediate tst works on r0 alone.
  ctx.r[4] = mem.fast_load<uint32_t>(ctx.r[0] + 0x14, &Memory::read32_slow);
  ctx.r[0] = ctx.r[4];
  // T is set when the bit is clear, so a true T skips the nesting block.
  ctx.t = (ctx.r[0] & 2u) == 0;
  if (ctx.t) {
    ctx.cycles += 18;
    goto L_0c00064e;
  }
  ctx.cycles += 17;
L_0c000622:
  // 0x3A shifted left twice by 2 is 0x3A0, the event code wanted. The value is too large for the
  // 8-bit immediate of a mov.
  ctx.r[1] = 0x3Au;
  ctx.r[1] <<= 2;
  ctx.r[1] <<= 2;
  ctx.t = ctx.r[3] == ctx.r[1];
  if (!ctx.t) {
    ctx.cycles += 6;
    goto L_0c00064e;
  }
  ctx.cycles += 5;
L_0c00062c:
  // SSR and SPC must be on the stack before BL is cleared below, because a nested interrupt
  // overwrites both.
  ctx.r[15] -= 4;
  mem.fast_store<uint32_t>(ctx.r[15], ctx.ssr, &Memory::write32_slow);
  ctx.r[15] -= 4;
  mem.fast_store<uint32_t>(ctx.r[15], ctx.spc, &Memory::write32_slow);
  ctx.r[1] = sh4::full_sr(ctx);
  // The mask clears BL (bit 28) and the interrupt mask (bits 4 to 7), then the OR sets the mask to
  // level 2. An SR of 0x700000F0 becomes 0x60000020.
  ctx.r[2] = 0xEFFFFF0Fu;
  ctx.r[1] &= ctx.r[2];
  ctx.r[2] = 0x20u;
  ctx.r[1] |= ctx.r[2];
  sh4::write_sr(ctx, ctx.r[1]);
  // Without a nested interrupt the spin takes 99 passes of 3 cycles and a last one of 2, or 299
  // cycles.
  ctx.r[5] = 100;
  ctx.cycles += 9;
L_0c00063e:
  ctx.r[5] -= 1;
  ctx.t = ctx.r[5] == 0;
  if (!ctx.t) {
    ctx.cycles += 3;
    // This test inside the spin is where a nested interrupt can be delivered while BL is open.
    if (ctx.cycles >= ctx.deadline) {
      ctx.pc = 0x0C00063Eu;
      sh4::deliver_irq(ctx, mem);
    }
    goto L_0c00063e;
  }
  ctx.cycles += 2;
L_0c000642:
  // BL is set again before SPC and SSR are reloaded; an interrupt between the two loads would
  // destroy the values just restored.
  ctx.r[1] = sh4::full_sr(ctx);
  ctx.r[2] = 0x10000000u;
  ctx.r[1] |= ctx.r[2];
  sh4::write_sr(ctx, ctx.r[1]);
  // Popped in the reverse order of the pushes, SPC first, which also returns r15 to its value
  // before the nesting block.
  ctx.spc = mem.fast_load<uint32_t>(ctx.r[15], &Memory::read32_slow);
  ctx.r[15] += 4;
  ctx.ssr = mem.fast_load<uint32_t>(ctx.r[15], &Memory::read32_slow);
  ctx.r[15] += 4;
  ctx.cycles += 6;
L_0c00064e:
  ctx.r[0] = ctx.r[4];
  ctx.t = (ctx.r[0] & 1u) == 0;
  if (ctx.t) {
    ctx.cycles += 4;
    goto L_0c000660;
  }
  ctx.cycles += 3;
L_0c000654:
  // 0xFFD80010 is the TMU0 control register. Writing 0x20 leaves the underflow flag (bit 8) at 0
  // and keeps its interrupt enable (bit 5) set.
  ctx.r[2] = 0xFFD80010u;
  ctx.r[1] = 0x20u;
  mem.fast_store<uint16_t>(ctx.r[2], static_cast<uint16_t>(ctx.r[1]), &Memory::write16_slow);
  ctx.r[2] = 0xA05F6900u;
  // ISTNRM bits are cleared by writing ones, so all ones acknowledges every pending bit in it.
  ctx.r[1] = 0xFFFFFFFFu;
  mem.fast_store<uint32_t>(ctx.r[2], ctx.r[1], &Memory::write32_slow);
  ctx.cycles += 6;
L_0c000660:
  ctx.r[0] = ctx.r[4];
  ctx.t = (ctx.r[0] & 4u) == 0;
  if (ctx.t) {
    ctx.cycles += 4;
    goto L_0c00066c;
  }
  ctx.cycles += 3;
L_0c000666:
  // r0 was reused for the flag tests, so the scratch base is loaded again.
  ctx.r[0] = 0x8C0F0000u;
  ctx.r[1] = mem.fast_load<uint32_t>(ctx.r[0] + 0x18, &Memory::read32_slow);
  // Replacing SPC changes where rte continues. SSR is left alone, so the new task resumes with the
  // interrupted task's status.
  ctx.spc = ctx.r[1];
  ctx.cycles += 3;
L_0c00066c:
  ctx.r[0] = ctx.r[4];
  ctx.t = (ctx.r[0] & 8u) == 0;
  if (ctx.t) {
    ctx.cycles += 4;
    goto L_0c00067c;
  }
  ctx.cycles += 3;
L_0c000672:
  // PR still belongs to the interrupted code and rte does not restore it, so it must survive the
  // call below.
  ctx.r[15] -= 4;
  mem.fast_store<uint32_t>(ctx.r[15], ctx.pr, &Memory::write32_slow);
  ctx.r[1] = 0x8C001000u;
  ctx.cycles += 4;
  // The jsr is at 0x0C000676 and its delay slot at 0x0C000678, so the callee returns to
  // 0x0C00067A, which is also a resume case.
  ctx.pr = 0x0C00067Au;
  ctx.pc = 0x0C000676u;
  sh4::call_indirect(ctx, mem, ctx.r[1]);
L_0c00067a:
  ctx.pr = mem.fast_load<uint32_t>(ctx.r[15], &Memory::read32_slow);
  ctx.r[15] += 4;
  ctx.cycles += 1;
L_0c00067c:
  ctx.cycles += 2;
  // With or without the call, pc is set to the rte address here, since call_indirect and the
  // earlier blocks may have left another value.
  ctx.pc = 0x0C00067Cu;
  if (sh4::rte(ctx, mem)) return;
  sh4::nonlocal_return(ctx, mem, ctx.pc);
}

// 0x0C001000: rts; mov #77,r6
void fn_0c001000__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C001000u;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C001000u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  // The load sits in the delay slot of rts, so r6 already holds 77 when the caller continues.
  ctx.r[6] = 77;
  ctx.cycles += 2;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C010000: trapa #0x21; rts; nop
void fn_0c010000__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C010000u;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C010000u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  // pc names the trapa instruction itself, and has to be set before the trap is raised.
  ctx.pc = 0x0C010000u;
  sh4::trapa(ctx, mem, 0x21);
  // The cycles for trapa, rts and nop are added after the trap has been handled, so the handler
  // sees the count from before it.
  ctx.cycles += 3;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C010010: .Lloop: dt r4; bf .Lloop / rts; nop
void fn_0c010010__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C010010u;
    sh4::deliver_irq(ctx, mem);
  }
  switch (pc) {
    case 0:
    case 0x0C010010u: goto L_0c010010;
    case 0x0C010014u: goto L_0c010014;
    default: sh4::resume_miss(ctx, mem, pc); return;
  }
L_0c010010:
  // With r4 = 3 the cycles are 3 + 3 + 2 + 2 = 10. A start value of 0 wraps and spins 2^32 times.
  ctx.r[4] -= 1;
  ctx.t = ctx.r[4] == 0;
  if (!ctx.t) {
    ctx.cycles += 3;
    // Interrupts can enter between passes here. r4 is already decremented, so continuing at the
    // loop head neither repeats nor loses a pass.
    if (ctx.cycles >= ctx.deadline) {
      ctx.pc = 0x0C010010u;
      sh4::deliver_irq(ctx, mem);
    }
    goto L_0c010010;
  }
  ctx.cycles += 2;
L_0c010014:
  ctx.cycles += 2;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C010030: rts; add #1,r0
void fn_0c010030__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C010030u;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C010030u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  // The increment wraps at 32 bits. It is the delay slot of rts, which is why two instructions
  // complete the function.
  ctx.r[0] += 1;
  ctx.cycles += 2;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C010040: sts.l pr,@-r15; mov.l #0x8C011000,r1; jsr @r1; nop /
// add #4,r0; lds.l @r15+,pr; rts; nop
void fn_0c010040__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C010040u;
    sh4::deliver_irq(ctx, mem);
  }
  switch (pc) {
    case 0:
    case 0x0C010040u: goto L_0c010040;
    case 0x0C010048u: goto L_0c010048;
    default: sh4::resume_miss(ctx, mem, pc); return;
  }
L_0c010040:
  ctx.r[15] -= 4;
  // PR is pushed because the jsr below replaces it, and the reload after the call depends on this
  // slot.
  mem.fast_store<uint32_t>(ctx.r[15], ctx.pr, &Memory::write32_slow);
  ctx.r[1] = 0x8C011000u;
  ctx.cycles += 4;
  ctx.pr = 0x0C010048u;
  ctx.pc = 0x0C010044u;
  // The target has no direct C++ call here, so the runtime is given the guest address held in r1.
  // PR and pc are already set for it.
  sh4::call_indirect(ctx, mem, ctx.r[1]);
L_0c010048:
  // Reached either when the call returns or by a resume at 0x0C010048. In both cases r15 must
  // point at the saved PR.
  ctx.r[0] += 4;
  ctx.pr = mem.fast_load<uint32_t>(ctx.r[15], &Memory::read32_slow);
  ctx.r[15] += 4;
  ctx.cycles += 4;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C010080: sts.l pr,@-r15; mov.l #0x8C001000,r1; jsr @r1; nop /
// lds.l @r15+,pr; rts; nop
void fn_0c010080__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C010080u;
    sh4::deliver_irq(ctx, mem);
  }
  switch (pc) {
    case 0:
    case 0x0C010080u: goto L_0c010080;
    case 0x0C010088u: goto L_0c010088;
    default: sh4::resume_miss(ctx, mem, pc); return;
  }
L_0c010080:
  ctx.r[15] -= 4;
  mem.fast_store<uint32_t>(ctx.r[15], ctx.pr, &Memory::write32_slow);
  ctx.r[1] = 0x8C001000u;
  ctx.cycles += 4;
  ctx.pr = 0x0C010088u;
  ctx.pc = 0x0C010084u;
  sh4::call_indirect(ctx, mem, ctx.r[1]);
L_0c010088:
  // Restoring PR from the guest stack makes the check below pass when the callee left the slot and
  // r15 as they were.
  ctx.pr = mem.fast_load<uint32_t>(ctx.r[15], &Memory::read32_slow);
  ctx.r[15] += 4;
  ctx.cycles += 3;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

}  // namespace

// The public forms pass 0 as the resume address, which selects the entry block and turns on the PR
// check in the functions that have one.
void fn_0c000100(Ctx& ctx, Memory& mem) { fn_0c000100__resume(ctx, mem, 0); }
void fn_0c000400(Ctx& ctx, Memory& mem) { fn_0c000400__resume(ctx, mem, 0); }
void fn_0c000600(Ctx& ctx, Memory& mem) { fn_0c000600__resume(ctx, mem, 0); }
void fn_0c001000(Ctx& ctx, Memory& mem) { fn_0c001000__resume(ctx, mem, 0); }
void fn_0c010000(Ctx& ctx, Memory& mem) { fn_0c010000__resume(ctx, mem, 0); }
void fn_0c010010(Ctx& ctx, Memory& mem) { fn_0c010010__resume(ctx, mem, 0); }
void fn_0c010030(Ctx& ctx, Memory& mem) { fn_0c010030__resume(ctx, mem, 0); }
void fn_0c010040(Ctx& ctx, Memory& mem) { fn_0c010040__resume(ctx, mem, 0); }
void fn_0c010080(Ctx& ctx, Memory& mem) { fn_0c010080__resume(ctx, mem, 0); }

namespace {

// The second address in a row is one past the last instruction: the interrupt handler fills
// 0x0C000600 up to 0x0C000680, which is 64 instructions.
const sh4::FunctionEntry kTable[] = {
    {0x0C000100u, fn_0c000100, nullptr, 0, 0x0C000124u, fn_0c000100__resume},
    {0x0C000400u, fn_0c000400, nullptr, 0, 0x0C00040Cu, fn_0c000400__resume},
    {0x0C000600u, fn_0c000600, nullptr, 0, 0x0C000680u, fn_0c000600__resume},
    {0x0C001000u, fn_0c001000, nullptr, 0, 0x0C001004u, fn_0c001000__resume},
    {0x0C010000u, fn_0c010000, nullptr, 0, 0x0C010006u, fn_0c010000__resume},
    {0x0C010010u, fn_0c010010, nullptr, 0, 0x0C010018u, fn_0c010010__resume},
    {0x0C010030u, fn_0c010030, nullptr, 0, 0x0C010034u, fn_0c010030__resume},
    {0x0C010040u, fn_0c010040, nullptr, 0, 0x0C010050u, fn_0c010040__resume},
    {0x0C010080u, fn_0c010080, nullptr, 0, 0x0C010090u, fn_0c010080__resume},
};

// Constructing this constant registers the table, so these functions need no explicit set-up call
// from a test.
const bool kRegistered = (sh4::register_functions(kTable, sizeof kTable / sizeof kTable[0]), true);

}  // namespace

}  // namespace velt::gen
