// The end-to-end tests' boot program (e2e_fixture_boot.cpp) translated by
// hand into the form of the translator's output, so that a test build of the
// program runs it as translated code.
#include "runtime/core/translated.h"

namespace velt::gen {

namespace {

constexpr uint32_t kModeWord = 0x8C010070u;
constexpr uint32_t kMessage = 0x8C010074u;
constexpr uint32_t kBadAddress = 0xB8000000u;
constexpr uint32_t kSerialFifo = 0xFFE8000Cu;
constexpr uint32_t kSpin = 0x8C01001Eu;

[[noreturn]] void spin(Ctx& ctx, Memory& mem) {
  for (;;) {
    // bra spin; nop
    ctx.cycles += 2;
    if (ctx.cycles >= ctx.deadline) {
      ctx.pc = kSpin;
      sh4::deliver_irq(ctx, mem);
    }
  }
}

}  // namespace

void fn_0c010000(Ctx& ctx, Memory& mem) {
  ctx.r[1] = kModeWord;
  ctx.r[0] = mem.read32(ctx.r[1]);
  ctx.cycles += 2;
  switch (ctx.r[0]) {
    case 0:
      break;
    case 1:
      ctx.cycles += 4;
      spin(ctx, mem);
    case 2:
      ctx.cycles += 6;
      ctx.r[2] = kBadAddress;
      ctx.pc = 0x8C01001Cu;
      ctx.r[3] = mem.read32(ctx.r[2]);
      ctx.cycles += 1;
      spin(ctx, mem);
    case 4:
      ctx.cycles += 8;
      ctx.r[4] = kMessage;
      ctx.r[5] = kSerialFifo;
      for (;;) {
        ctx.r[0] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(mem.read8(ctx.r[4]))));
        ctx.r[4] += 1;
        ctx.t = ctx.r[0] == 0;
        ctx.cycles += 3;
        if (ctx.t) break;
        mem.write8(ctx.r[5], static_cast<uint8_t>(ctx.r[0]));
        ctx.cycles += 2;
      }
      break;
    default:
      ctx.cycles += 8;
      sh4::unimplemented(ctx, 0xFFFDu, 0x8C010014u);
  }
  // rts; nop
  ctx.cycles += 2;
}

namespace {

const sh4::FunctionEntry kTable[] = {
    {0x0C010000u, fn_0c010000, nullptr, 0, 0x0C010034u, nullptr},
};

const bool kRegistered = (sh4::register_functions(kTable, sizeof kTable / sizeof kTable[0]), true);

}  // namespace

}  // namespace velt::gen
