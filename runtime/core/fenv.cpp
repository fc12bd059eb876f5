/*
 * Carries the guest's rounding and denormal settings into the calling thread's floating-point
 * state, and moves 64-bit values as two 32-bit guest words, high half first.
 */
#include "runtime/core/fenv.h"

#include <cfenv>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#define VELT_HAVE_MXCSR 1
#endif

namespace velt::fenv {

namespace {
// MXCSR flush-to-zero (bit 15) and denormals-are-zero (bit 6).
constexpr unsigned kFtz = 1u << 15;
constexpr unsigned kDaz = 1u << 6;
}  // namespace

void apply(Mode m) {
  std::fesetround(m.round_to_zero ? FE_TOWARDZERO : FE_TONEAREST);
#ifdef VELT_HAVE_MXCSR
  unsigned csr = _mm_getcsr();
  // Both bits change together, which lets current() test flush-to-zero alone. Without MXCSR,
  // flush_denormals has no effect and reads back as 0.
  csr = m.flush_denormals ? (csr | kFtz | kDaz) : (csr & ~(kFtz | kDaz));
  _mm_setcsr(csr);
#endif
}

Mode current() {
  Mode m{};
  m.round_to_zero = std::fegetround() == FE_TOWARDZERO;
#ifdef VELT_HAVE_MXCSR
  m.flush_denormals = (_mm_getcsr() & kFtz) != 0;
#endif
  return m;
}

void reset_host() {
  std::fesetround(FE_TONEAREST);
#ifdef VELT_HAVE_MXCSR
  _mm_setcsr(_mm_getcsr() & ~(kFtz | kDaz));
#endif
}

}  // namespace velt::fenv

namespace velt::sh4 {

void write_fpscr(Ctx& ctx, uint32_t v) {
  // The XOR keeps bit 21 only if FR changes, so rewriting the same FR swaps nothing. This must run
  // before ctx.fpscr is overwritten.
  if ((v ^ ctx.fpscr) & kFpscrFr) {
    for (int i = 0; i < 16; ++i) {
      const uint32_t tmp = ctx.fr[i];
      ctx.fr[i] = ctx.xf[i];
      ctx.xf[i] = tmp;
    }
  }
  ctx.fpscr = v & kFpscrMask;
  fenv::apply(fenv::mode_of(v));
}

uint64_t read_pair(Memory& mem, uint32_t a) {
  // Words 0x3FF00000 at a and 0 at a + 4 give 0x3FF0000000000000.
  const uint64_t hi = mem.fast_load<uint32_t>(a, &Memory::read32_slow);
  const uint64_t lo = mem.fast_load<uint32_t>(a + 4, &Memory::read32_slow);
  return (hi << 32) | lo;
}

void write_pair(Memory& mem, uint32_t a, uint64_t v) {
  mem.fast_store<uint32_t>(a, uint32_t(v >> 32), &Memory::write32_slow);
  mem.fast_store<uint32_t>(a + 4, uint32_t(v), &Memory::write32_slow);
}

}  // namespace velt::sh4
