// Hand-translated functions with port hooks around their bodies (source in
// fixtures.s). Whoever links this unit provides the hooks it calls.
#include "runtime/core/translated.h"
#include "tests/core/translated/fixtures.h"

namespace velt::gen {

namespace {

// 0x0C037134: fmov fr1,fr0 (fmov xd0,dr0 when SZ = 1); rts; nop
void fn_0c037134__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  // PR as it stood on entry. The last line compares against it to tell whether control should go
  // back to the C++ caller.
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    // A pc of 0 means an ordinary call, so the entry address is filled in; deliver_irq needs
    // ctx.pc to name the guest instruction about to run.
    ctx.pc = pc ? pc : 0x0C037134u;
    sh4::deliver_irq(ctx, mem);
  }
  // The entry is the sole resume point here. Any other address goes to resume_miss before the body
  // has changed a register.
  if (pc != 0 && pc != 0x0C037134u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  // With SZ set the move takes a register pair, so both halves of xd0 are copied to fr0 and fr1.
  if (ctx.fpscr & sh4::kFpscrSz) {
    ctx.fr[0] = ctx.xf[0];
    ctx.fr[1] = ctx.xf[1];
  } else {
    ctx.fr[0] = ctx.fr[1];
  }
  ctx.cycles += 3;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C04C3C0: mov #1,r0; rts; nop
void fn_0c04c3c0__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C04C3C0u;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C04C3C0u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  ctx.r[0] = 1;
  ctx.cycles += 3;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C06777E: mov.l @r4,r0; rts; nop
void fn_0c06777e__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C06777Eu;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C06777Eu) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  ctx.r[0] = mem.fast_load<uint32_t>(ctx.r[4], &Memory::read32_slow);
  ctx.cycles += 3;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

}  // namespace

void fn_0c037134(Ctx& ctx, Memory& mem) {
  // A true result from the entry hook replaces the function: neither the body nor the exit hook
  // runs.
  if (velt_hook_entry_project_camera(ctx, mem)) return;
  // The mask covers FPSCR bits 19 (PR) and 20 (SZ). With either set, the general body decides;
  // with both clear, the branch below can hold the single fmov without testing SZ.
  if (ctx.fpscr & 0x180000u) {
    fn_0c037134__resume(ctx, mem, 0);
  } else {
    const uint32_t entry_pr = ctx.pr;
    if (ctx.cycles >= ctx.deadline) {
      ctx.pc = 0x0C037134u;
      sh4::deliver_irq(ctx, mem);
    }
    ctx.fr[0] = ctx.fr[1];
    ctx.cycles += 3;
    if (ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
  }
  // Both branches meet here, so the exit hook sees the result in fr0 whichever body ran.
  velt_hook_exit_project_camera(ctx, mem);
}

void fn_0c04c3c0(Ctx& ctx, Memory& mem) {
  if (velt_hook_entry_boot_reset(ctx, mem)) return;
  fn_0c04c3c0__resume(ctx, mem, 0);
}

void fn_0c06777e(Ctx& ctx, Memory& mem) {
  if (velt_hook_entry_read_option_field(ctx, mem)) return;
  fn_0c06777e__resume(ctx, mem, 0);
  velt_hook_exit_read_option_field(ctx, mem);
}

namespace {

// Each row pairs an entry address with its callable and resumable forms. The later address is the
// exclusive end: 0x0C037134 plus three 2-byte instructions gives 0x0C03713A.
const sh4::FunctionEntry kTable[] = {
    {0x0C037134u, fn_0c037134, nullptr, 0, 0x0C03713Au, fn_0c037134__resume},
    {0x0C04C3C0u, fn_0c04c3c0, nullptr, 0, 0x0C04C3C6u, fn_0c04c3c0__resume},
    {0x0C06777Eu, fn_0c06777e, nullptr, 0, 0x0C067784u, fn_0c06777e__resume},
};

// The comma expression yields true after register_functions has run, so initialising this constant
// performs the registration.
const bool kRegistered = (sh4::register_functions(kTable, sizeof kTable / sizeof kTable[0]), true);

}  // namespace

}  // namespace velt::gen
