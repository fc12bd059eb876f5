// What the mixer's parts share: the ADPCM decoder and the wrapping
// arithmetic of 32-bit values.
#pragma once

#include <algorithm>
#include <cstdint>

namespace velt::aica {

inline constexpr int32_t kAdpcmScale[8] = {1, 3, 5, 7, 9, 11, 13, 15};
inline constexpr int32_t kAdpcmQs[8] = {230, 230, 230, 230, 307, 409, 512, 614};

// One ADPCM nibble from (step, previous); updates step.
inline int32_t decode_nibble(uint32_t n, int32_t& step, int32_t previous) {
  const int32_t magnitude = std::min((kAdpcmScale[n & 7] * step) >> 3, 0x7FFF);
  const int32_t sample = std::clamp((n & 8) ? previous - magnitude : previous + magnitude, -32768, 32767);
  step = std::clamp((step * kAdpcmQs[n & 7]) >> 8, 127, 0x6000);
  return sample;
}

// Arithmetic shifts and wrapping sums in 32 bits, kept free of undefined
// behaviour by going through unsigned values.
inline int32_t wrap32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
inline int32_t shl32(int32_t v, unsigned n) { return static_cast<int32_t>(static_cast<uint32_t>(v) << n); }

}  // namespace velt::aica
