// Hand-translated guest code for the machine and replay tests (SH-4 source in
// system_fixtures.s, linked at 0x8C000000), and the loader that assembles
// that source into guest RAM for the interpreter.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/core/ctx.h"
#include "runtime/core/dc_memory.h"
#include "runtime/core/memory.h"

namespace velt::gen {

// Exception vectors (VBR 0x8C000000).
void fn_0c000100(sh4::Ctx& ctx, Memory& mem);  // TRAPA: records its entry state
void fn_0c000400(sh4::Ctx& ctx, Memory& mem);  // counts entries
void fn_0c000600(sh4::Ctx& ctx, Memory& mem);  // interrupts: records, nests, acks, task switch
void fn_0c001000(sh4::Ctx& ctx, Memory& mem);  // stands in for a BIOS entry: r6 = 77

// Interrupted code.
void fn_0c010000(sh4::Ctx& ctx, Memory& mem);  // trapa #0x21
void fn_0c010010(sh4::Ctx& ctx, Memory& mem);  // spins r4 times
void fn_0c010030(sh4::Ctx& ctx, Memory& mem);  // r0 += 1
void fn_0c010040(sh4::Ctx& ctx, Memory& mem);  // calls untranslated 0x8C011000, r0 += 4
void fn_0c010080(sh4::Ctx& ctx, Memory& mem);  // calls 0x8C001000

// Replay fixtures, each under a ReplayScope.
void fn_0c020000(sh4::Ctx& ctx, Memory& mem);  // r0 = r4 + r5, two stores
void fn_0c020020(sh4::Ctx& ctx, Memory& mem);  // r1 = r4 + r5, translated wrong
void fn_0c020040(sh4::Ctx& ctx, Memory& mem);  // three stores, the third misplaced
void fn_0c020060(sh4::Ctx& ctx, Memory& mem);  // one store, translated with two
void fn_0c020080(sh4::Ctx& ctx, Memory& mem);  // calls fn_0c020000
void fn_0c0200a0(sh4::Ctx& ctx, Memory& mem);  // spins r4 times, 1 cycle a pass
void fn_0c0200c0(sh4::Ctx& ctx, Memory& mem);  // guest 0x0000 the translation skips
void fn_0c0200e0(sh4::Ctx& ctx, Memory& mem);  // reads ISTNRM
void fn_0c020100(sh4::Ctx& ctx, Memory& mem);  // translated for FPSCR.PR = 0
void fn_0c020120(sh4::Ctx& ctx, Memory& mem);  // calls itself r4 times

}  // namespace velt::gen

namespace velt::test {

// Words the vector code reads and writes, at 0x8C0F0000.
inline constexpr uint32_t kScratch = 0x8C0F0000u;
inline constexpr uint32_t kIrqCount = 0x00;
inline constexpr uint32_t kIrqSsr = 0x04;
inline constexpr uint32_t kIrqSpc = 0x08;
inline constexpr uint32_t kIrqSr = 0x0C;
inline constexpr uint32_t kIrqIntevt = 0x10;
inline constexpr uint32_t kIrqFlags = 0x14;   // kFlag* below
inline constexpr uint32_t kIrqSwitchTo = 0x18;
inline constexpr uint32_t kTrapCount = 0x20;
inline constexpr uint32_t kTrapSsr = 0x24;
inline constexpr uint32_t kTrapSpc = 0x28;
inline constexpr uint32_t kTrapSr = 0x2C;
inline constexpr uint32_t kTrapExpevt = 0x30;
inline constexpr uint32_t kTrapTra = 0x34;
inline constexpr uint32_t kVector400Count = 0x3C;

inline constexpr uint32_t kFlagAck = 1;     // clear TMU0 UNF and all of ISTNRM
inline constexpr uint32_t kFlagNest = 2;    // an IRL2 interrupt opens BL and spins
inline constexpr uint32_t kFlagSwitch = 4;  // RTE to the word at kIrqSwitchTo
inline constexpr uint32_t kFlagBios = 8;    // call 0x8C001000

// Assembles system_fixtures.s and copies it into guest RAM at 0x8C000000.
// False with a reason when the SH-4 tools are missing or fail.
bool load_fixture_code(mem::DcMemory& memory, std::string* error);

}  // namespace velt::test
