// Hand-translated exception-vector code (source in fixtures.s): a second
// unit with its own registration table.
#include "runtime/core/translated.h"
#include "tests/core/translated/fixtures.h"

namespace velt::gen {

namespace {

// 0x0C000600: mov #5,r0; rte; nop
void fn_0c000600__resume(Ctx& ctx, Memory& mem, uint32_t pc) {
  if (ctx.cycles >= ctx.deadline) {
    ctx.pc = pc ? pc : 0x0C000600u;
    sh4::deliver_irq(ctx, mem);
  }
  if (pc != 0 && pc != 0x0C000600u) {
    sh4::resume_miss(ctx, mem, pc);
    return;
  }
  ctx.r[0] = 5;
  ctx.cycles += 3;
  ctx.pc = 0x0C000602u;
  if (sh4::rte(ctx, mem)) return;
  sh4::nonlocal_return(ctx, mem, ctx.pc);
}

}  // namespace

void fn_0c000600(Ctx& ctx, Memory& mem) { fn_0c000600__resume(ctx, mem, 0); }

namespace {

const sh4::FunctionEntry kTable[] = {
    {0x0C000600u, fn_0c000600, nullptr, 0, 0x0C000606u, fn_0c000600__resume},
};

const bool kRegistered = (sh4::register_functions(kTable, sizeof kTable / sizeof kTable[0]), true);

}  // namespace

}  // namespace velt::gen
