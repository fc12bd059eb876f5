// A test build's entry function and three of the title's hooked functions,
// written by hand in the form of the translator's output, so that the real
// program runs the game port's hooks around them. The entry reads the boot
// program's mode word (0x8C010070) and plays one scenario, then loops:
//   16: calls the boot / reset routine (0x0C04C3C0)
//   17: reads the options menu's display-mode field (0x0C06777E) from the
//       one call site the port watches
//   18: sets the adjusted flag, waits two guest frames, then projects a
//       type-102 camera at 0x8C200000 with the angle 1.0 (0x0C037134); the
//       body copies the angle it sees to camera + 0x88
#include <bit>

#include "runtime/core/gen_hooks.h"
#include "runtime/core/translated.h"

namespace velt::gen {

namespace {

constexpr uint32_t kModeWord = 0x8C010070u;
constexpr uint32_t kLoop = 0x8C01001Eu;
constexpr uint32_t kCamera = 0x8C200000u;

void poll(Ctx& ctx, Memory& mem, uint32_t pc) {
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc;
    sh4::deliver_irq(ctx, mem);
  }
}

[[noreturn]] void spin(Ctx& ctx, Memory& mem) {
  for (;;) {
    ctx.cycles += 2;
    poll(ctx, mem, kLoop);
  }
}

// 0x0C04C3C0: mov #1,r0; rts; nop
void fn_0c04c3c0__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  poll(ctx, mem, pc ? pc : 0x0C04C3C0u);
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
  poll(ctx, mem, pc ? pc : 0x0C06777Eu);
  if (pc != 0 && pc != 0x0C06777Eu) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  ctx.r[0] = mem.read32(ctx.r[4]);
  ctx.cycles += 3;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

// 0x0C037134, standing in for the projection: the angle at r6 + 0x78 is
// copied to r6 + 0x88.
void fn_0c037134__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t entry_pr = ctx.pr;
  poll(ctx, mem, pc ? pc : 0x0C037134u);
  if (pc != 0 && pc != 0x0C037134u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  ctx.r[0] = mem.read32(ctx.r[6] + 0x78);
  mem.write32(ctx.r[6] + 0x88, ctx.r[0]);
  ctx.cycles += 5;
  if (pc == 0 && ctx.pr != entry_pr) sh4::nonlocal_return(ctx, mem, ctx.pr);
}

}  // namespace

void fn_0c04c3c0(Ctx& ctx, Memory& mem) {
  if (velt_hook_entry_boot_reset(ctx, mem)) return;
  fn_0c04c3c0__resume(ctx, mem, 0);
}

void fn_0c06777e(Ctx& ctx, Memory& mem) {
  if (velt_hook_entry_read_option_field(ctx, mem)) return;
  fn_0c06777e__resume(ctx, mem, 0);
  velt_hook_exit_read_option_field(ctx, mem);
}

void fn_0c037134(Ctx& ctx, Memory& mem) {
  if (velt_hook_entry_project_camera(ctx, mem)) return;
  fn_0c037134__resume(ctx, mem, 0);
  velt_hook_exit_project_camera(ctx, mem);
}

void fn_0c010000(Ctx& ctx, Memory& mem) {
  ctx.r[0] = mem.read32(kModeWord);
  ctx.cycles += 2;
  switch (ctx.r[0]) {
    case 16:
      ctx.pr = 0x0C010010u;
      fn_0c04c3c0(ctx, mem);
      break;
    case 17:
      ctx.r[4] = 0x8C2D0F4Cu;
      ctx.pr = 0x0C04C740u;
      fn_0c06777e(ctx, mem);
      break;
    case 18:
      mem.write8(0x8C0C52DCu, 1);
      mem.write32(kCamera + 8, 102);
      mem.write32(kCamera + 0x78, std::bit_cast<uint32_t>(1.0f));
      while (ctx.cycles < 2 * 3333333ull) {
        ctx.cycles += 2;
        poll(ctx, mem, kLoop);
      }
      ctx.r[6] = kCamera;
      ctx.pr = 0x0C010020u;
      fn_0c037134(ctx, mem);
      break;
    default:
      sh4::unimplemented(ctx, 0xFFFDu, 0x8C010014u);
  }
  spin(ctx, mem);
}

namespace {

const sh4::FunctionEntry kTable[] = {
    {0x0C010000u, fn_0c010000, nullptr, 0, 0x0C010034u, nullptr},
    {0x0C037134u, fn_0c037134, nullptr, 0, 0x0C03713Au, fn_0c037134__resume},
    {0x0C04C3C0u, fn_0c04c3c0, nullptr, 0, 0x0C04C3C6u, fn_0c04c3c0__resume},
    {0x0C06777Eu, fn_0c06777e, nullptr, 0, 0x0C067784u, fn_0c06777e__resume},
};

const bool kRegistered = (sh4::register_functions(kTable, sizeof kTable / sizeof kTable[0]), true);

}  // namespace

}  // namespace velt::gen
