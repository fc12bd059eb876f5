// Guest floating-point support: the host floating-point mode that mirrors
// FPSCR.RM and FPSCR.DN, the FPSCR write, and 64-bit FMOV pair transfers.
#pragma once

#include <cstdint>

#include "runtime/core/ctx.h"
#include "runtime/core/memory.h"

namespace velt::fenv {

// The host floating-point mode for guest code.
struct Mode {
  uint8_t round_to_zero;    // 1: round toward zero; 0: to nearest
  uint8_t flush_denormals;  // 1: flush denormal results and inputs to zero
};

// The mode that an FPSCR value asks for: RM != 0 rounds toward zero, DN flushes.
inline Mode mode_of(uint32_t fpscr) {
  return Mode{uint8_t((fpscr & 3u) != 0), uint8_t((fpscr >> 18) & 1u)};
}

// Sets the calling thread's host mode.
void apply(Mode m);
// Reads the calling thread's host mode back.
Mode current();
// Round to nearest, no flushing.
void reset_host();

}  // namespace velt::fenv

namespace velt::sh4 {

inline constexpr uint32_t kFpscrFr = 1u << 21;
inline constexpr uint32_t kFpscrSz = 1u << 20;
inline constexpr uint32_t kFpscrPr = 1u << 19;
inline constexpr uint32_t kFpscrDn = 1u << 18;

// The guest writes FPSCR: bank swap on an FR change, keep bits 0-21, apply
// the host mode.
void write_fpscr(Ctx& ctx, uint32_t v);
// 64-bit FMOV load: the word at a is the high half, the word at a + 4 the low.
uint64_t read_pair(Memory& mem, uint32_t a);
// 64-bit FMOV store: v >> 32 to a, then the low half to a + 4.
void write_pair(Memory& mem, uint32_t a, uint64_t v);

}  // namespace velt::sh4
