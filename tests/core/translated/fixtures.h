// Entry functions of the hand-translated fixtures (fixtures.s holds their
// SH-4 source). Each unit registers its table from a static initialiser.
#pragma once

#include "runtime/core/ctx.h"
#include "runtime/core/memory.h"

namespace velt::gen {

// fixtures.cpp
void fn_0c010100(sh4::Ctx& ctx, Memory& mem);  // counted loop over r4
void fn_0c010200(sh4::Ctx& ctx, Memory& mem);  // call whose callee replaces pr
void fn_0c010230(sh4::Ctx& ctx, Memory& mem);  // r0 = 1
void fn_0c010240(sh4::Ctx& ctx, Memory& mem);  // pr = r5, rts
void fn_0c0102b0(sh4::Ctx& ctx, Memory& mem);  // trapa #2; rts
void fn_0c010300(sh4::Ctx& ctx, Memory& mem);  // sr = r4, call a leaf
void fn_0c010320(sh4::Ctx& ctx, Memory& mem);  // leaf
void fn_0c010340(sh4::Ctx& ctx, Memory& mem);  // pref @r4
void fn_0c010380(sh4::Ctx& ctx, Memory& mem);  // fadd fr2,fr0 with an __fpd copy
void fn_0c0103c0(sh4::Ctx& ctx, Memory& mem);  // an undecodable halfword
void fn_0c0139c0(sh4::Ctx& ctx, Memory& mem);  // jmp to 0x8C0633A0
void fn_0c0633a0(sh4::Ctx& ctx, Memory& mem);  // r0 = 42
void fn_0c08524c(sh4::Ctx& ctx, Memory& mem);  // one FMOV, specialised inline
void fn_0c08524e(sh4::Ctx& ctx, Memory& mem);  // r1 = 7

// vectors.cpp
void fn_0c000600(sh4::Ctx& ctx, Memory& mem);  // r0 = 5, rte

// hooked.cpp (needs the port hooks it calls)
void fn_0c037134(sh4::Ctx& ctx, Memory& mem);  // project_camera: fmov fr1,fr0
void fn_0c04c3c0(sh4::Ctx& ctx, Memory& mem);  // boot_reset: r0 = 1
void fn_0c06777e(sh4::Ctx& ctx, Memory& mem);  // read_option_field: r0 = @r4

}  // namespace velt::gen
