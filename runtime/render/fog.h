// PowerVR table and vertex fog: the fog registers read into FogSettings, and
// the look-up of the 128-entry fog table for one depth value (1/w) scaled by
// the density, indexed by a pseudo-logarithm (each doubling of z x density
// advances 16 entries).
#pragma once

#include <cstdint>

namespace velt::render {

struct FogSettings {
  float density = 1.0f;
  uint32_t table_colour = 0;   // FOG_COL_RAM as 0xFFBBGGRR
  uint32_t vertex_colour = 0;  // FOG_COL_VERT as 0xFFBBGGRR
  // Bytes 0-127: the high byte of each FOG_TABLE entry (the value at the
  // start of its step); bytes 128-255: the low byte (the value it moves to).
  uint8_t table[256] = {};
  bool clamp = false;  // the clamp registers are not at their no-op values
  uint32_t clamp_min = 0;
  uint32_t clamp_max = 0xFFFFFFFFu;
};

// Register indexes ((address - 0x5F8000) / 4) in the PowerVR register words.
inline constexpr uint32_t kRegFogColRam = 0xB0 / 4;
inline constexpr uint32_t kRegFogColVert = 0xB4 / 4;
inline constexpr uint32_t kRegFogDensity = 0xB8 / 4;
inline constexpr uint32_t kRegFogClampMax = 0xBC / 4;
inline constexpr uint32_t kRegFogClampMin = 0xC0 / 4;
inline constexpr uint32_t kRegFogTable = 0x200 / 4;

// Fills `out` from the register words (2048 words from 0x5F8000); a null
// `registers` gives the defaults (density 1, no colours, a table of zeros).
void describe_fog(const uint32_t* registers, FogSettings& out);

// The fog amount 0..1 for a vertex with z = 1/w.
float fog_table_value(const FogSettings& settings, float z);

// The unclamped table position (p x 16 + floor(m)) of the same look-up.
float fog_table_index(float z, float density);

}  // namespace velt::render
