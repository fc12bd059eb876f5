// The FSCA table. The console's own sine values for the first half period
// are not available here; the correctly rounded single-precision sine stands
// in for them (it agrees with the hardware to within about 1.1e-7), except
// for rows whose hardware values are known, which are kept exactly.
#include "runtime/core/fsca.h"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace velt::sh4::detail {

namespace {

constexpr uint32_t kHalf = 0x8000;

// Rows of the first half period whose hardware values are known.
struct KnownRow {
  uint32_t index;
  uint32_t bits;
};
constexpr KnownRow kKnownRows[] = {
    {0x0001, 0x38C91000u},
};

float g_table[65536][2];

float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// Sine for i * 2 pi / 65536, i in 0 to 0x7FFF.
void fill_coefs(float* coefs) {
  // Guest code may have left the thread rounding toward zero.
  std::fenv_t saved;
  std::feholdexcept(&saved);
  std::fesetround(FE_TONEAREST);
  const long double pi = 3.14159265358979323846264338327950288L;
  for (uint32_t i = 0; i < kHalf; ++i) coefs[i] = float(std::sin((long double)i * pi / 32768.0L));
  std::fesetenv(&saved);
  coefs[0] = 0.0f;
  coefs[0x4000] = 1.0f;
  for (const KnownRow& row : kKnownRows) coefs[row.index] = from_bits(row.bits);
}

const float* build() {
  static float coefs[kHalf];
  fill_coefs(coefs);
  for (uint32_t i = 0; i < kHalf; ++i) {
    g_table[i][0] = coefs[i];
    g_table[i + kHalf][0] = -coefs[i];  // sign bit flipped: entry 0x8000 is -0.0
  }
  for (uint32_t i = 0; i < 65536; ++i) g_table[i][1] = g_table[(i + 0x4000) & 0xFFFF][0];
  return &g_table[0][0];
}

}  // namespace

const float* fsca_table() {
  static const float* const table = build();
  return table;
}

}  // namespace velt::sh4::detail
