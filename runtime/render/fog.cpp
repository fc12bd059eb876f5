/*
 * Decodes the raw fog registers and maps a depth to a fog amount. describe_fog has to fill the
 * settings before fog_table_value reads them, which then blends the two bytes of one table entry.
 * fog_table_index takes its position from the same table_position, so both start from the same
 * step for a given depth and density.
 */
#include "runtime/render/fog.h"

#include <cmath>
#include <cstring>

namespace velt::render {

namespace {

// The look-up's position: p (the power of two) and m (0 <= m < 16 within
// it), for x = z x density held to [1, 255.9999]. NaN (a NaN z, or density 0
// times an infinite z) takes the start of the table.
struct TablePosition {
  float p;
  float m;
};

TablePosition table_position(float z, float density) {
  float x = z * density;
  if (!(x >= 1.0f)) x = 1.0f;
  if (x > 255.9999f) x = 255.9999f;
  const float p = std::floor(std::log2f(x));
  // Scales x within its power of two: x = 3 gives p = 1 and m = 3 x 16 / 2 - 16 = 8, hence entry
  // 24.
  const float m = x * 16.0f / powf(2.0f, p) - 16.0f;
  return {p, m};
}

uint32_t repack_colour(uint32_t c) { return ((c >> 16) & 0xFFu) | ((c & 0xFFu) << 16) | (c & 0xFF00u) | 0xFF000000u; }

}  // namespace

void describe_fog(const uint32_t* registers, FogSettings& out) {
  out = FogSettings{};
  std::memset(out.table, 0, sizeof out.table);
  if (!registers) return;
  const uint32_t density = registers[kRegFogDensity];
  // The high byte is a fraction with 0x80 as 1.0, the low byte a signed power of two: 0x80FF is
  // 0.5.
  const float mantissa = static_cast<float>((density >> 8) & 0xFFu) * 0.0078125f;
  const int exponent = static_cast<int8_t>(density & 0xFFu);
  out.density = mantissa * powf(2.0f, static_cast<float>(exponent));
  out.table_colour = repack_colour(registers[kRegFogColRam]);
  out.vertex_colour = repack_colour(registers[kRegFogColVert]);
  out.clamp_min = registers[kRegFogClampMin];
  out.clamp_max = registers[kRegFogClampMax];
  out.clamp = out.clamp_min != 0 || out.clamp_max != 0xFFFFFFFFu;
  for (uint32_t i = 0; i < 128; ++i) {
    const uint32_t entry = registers[kRegFogTable + i];
    out.table[i] = static_cast<uint8_t>((entry >> 8) & 0xFFu);
    out.table[128 + i] = static_cast<uint8_t>(entry & 0xFFu);
  }
}

float fog_table_index(float z, float density) {
  const TablePosition pos = table_position(z, density);
  return pos.p * 16.0f + std::floor(pos.m);
}

float fog_table_value(const FogSettings& settings, float z) {
  const TablePosition pos = table_position(z, settings.density);
  const float f = std::floor(pos.m);
  float index = pos.p * 16.0f + f;
  if (!(index >= 0.0f)) index = 0.0f;
  if (index > 127.0f) index = 127.0f;
  const uint32_t i = static_cast<uint32_t>(index);
  const float h = settings.table[i];
  const float l = settings.table[128 + i];
  // With h = 100, l = 200 and m = 8.25 the result is 125 / 255, about 0.49.
  return (h + (pos.m - f) * (l - h)) / 255.0f;
}

}  // namespace velt::render
