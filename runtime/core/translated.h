// What a translated unit of guest code includes: the register file, the
// memory interface, the guest ABI runtime, floating-point support, the port
// hooks, and a few bit-image helpers for floating-point registers.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "runtime/core/abi.h"
#include "runtime/core/ctx.h"
#include "runtime/core/fenv.h"
#include "runtime/core/fsca.h"
#include "runtime/core/gen_hooks.h"
#include "runtime/core/memory.h"

namespace velt::gen {

using sh4::Ctx;

// A register's bit image as a single and back.
inline float as_float(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

inline uint32_t as_bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// The double of the pair bank[n] (high word), bank[n + 1] (low word).
inline double read_dr(const uint32_t* bank, int n) {
  const uint64_t bits = (uint64_t(bank[n]) << 32) | bank[n + 1];
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

inline void write_dr(uint32_t* bank, int n, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  bank[n] = uint32_t(bits >> 32);
  bank[n + 1] = uint32_t(bits);
}

}  // namespace velt::gen
