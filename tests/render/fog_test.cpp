/*
 * Fills a register block, has describe_fog turn it into FogSettings and checks both the decoded
 * settings and the values looked up from them. A lookup scales depth by density, picks one of 128
 * table entries and blends between that entry's start and end values.
 */
#include "runtime/render/fog.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace velt::render {
namespace {

std::vector<uint32_t> registers() { return std::vector<uint32_t>(2048, 0); }

TEST(Fog, NoRegistersGiveDefaults) {
  FogSettings s;
  // Values are put in beforehand so that the defaults must really be written over them, even
  // without registers.
  s.density = 7;
  s.table[3] = 9;
  describe_fog(nullptr, s);
  EXPECT_EQ(s.density, 1.0f);
  EXPECT_EQ(s.table_colour, 0u);
  EXPECT_EQ(s.vertex_colour, 0u);
  EXPECT_FALSE(s.clamp);
  EXPECT_EQ(s.clamp_max, 0xFFFFFFFFu);
  for (float z : {0.0f, 1.0f, 3.0f, 300.0f}) EXPECT_EQ(fog_table_value(s, z), 0.0f);
}

TEST(Fog, DensityMantissaAndExponent) {
  struct Case {
    uint32_t reg;
    float density;
  };
  // The high byte divided by 128 is the mantissa and the low byte is a signed power of two. 0x80FF
  // is 1 * 2^-1 = 0.5, and 0x4080 is 0.5 * 2^-128, a subnormal float that must not be flushed to
  // 0.
  for (const Case& c : {Case{0x8000, 1.0f}, Case{0x80FF, 0.5f}, Case{0x0000, 0.0f}, Case{0xFF01, 255.0f / 128 * 2},
                        Case{0x4080, 0.5f * 0x1p-128f}}) {
    auto regs = registers();
    regs[kRegFogDensity] = c.reg;
    FogSettings s;
    describe_fog(regs.data(), s);
    EXPECT_EQ(s.density, c.density) << std::hex << c.reg;
  }
}

TEST(Fog, ColoursClampAndTable) {
  auto regs = registers();
  regs[kRegFogColRam] = 0xAA112233u;
  regs[kRegFogColVert] = 0x00445566u;
  regs[kRegFogClampMax] = 0xFFFFFFFFu;
  regs[kRegFogTable + 5] = 0xFFFF1234u;  // bits above 15 are ignored
  FogSettings s;
  describe_fog(regs.data(), s);
  // Red and blue change places and alpha becomes 0xFF, whatever the register's top byte holds.
  EXPECT_EQ(s.table_colour, 0xFF332211u);
  EXPECT_EQ(s.vertex_colour, 0xFF665544u);
  // Limits of 0 and all ones can't change a colour, so clamping is reported as off until one of
  // them differs.
  EXPECT_FALSE(s.clamp);
  EXPECT_EQ(s.table[5], 0x12);
  EXPECT_EQ(s.table[128 + 5], 0x34);
  regs[kRegFogClampMin] = 1;
  describe_fog(regs.data(), s);
  EXPECT_TRUE(s.clamp);
  EXPECT_EQ(s.clamp_min, 1u);
}

// Table entry i holds i as its start and 2i as its end value.
TEST(Fog, TableLookUp) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  FogSettings s;
  for (int i = 0; i < 128; ++i) {
    s.table[i] = static_cast<uint8_t>(i);
    s.table[128 + i] = static_cast<uint8_t>(2 * i);
  }
  struct Case {
    float z, density;
    float index;  // unclamped
    float value;
  };
  // Each doubling of the scaled depth takes 16 entries, beginning at 1. 1.53125 lies 8.5 steps in:
  // entry 8, halfway from 8 to 16, gives 12 / 255. Depths below 1 use entry 0 and large ones stop
  // at 255.9999, just short of the end of entry 127. Infinity times 0 is NaN and also lands on
  // entry 0.
  const Case cases[] = {
      {2.0f, 1.0f, 16, 16.0f / 255},
      {1.5f, 1.0f, 8, 8.0f / 255},
      {1.53125f, 1.0f, 8, (8 + 0.5f * 8) / 255},
      {0.5f, 1.0f, 0, 0},
      {1.0f, 0.0f, 0, 0},
      {300.0f, 1.0f, 127, (127 + (255.9999f * 16 / 128 - 16 - 15) * 127) / 255},
      {nan, 1.0f, 0, 0},
      {inf, 0.0f, 0, 0},
      {inf, 1.0f, 127, (127 + (255.9999f * 16 / 128 - 16 - 15) * 127) / 255},
      {-inf, 1.0f, 0, 0},
      {4.0f, 0.5f, 16, 16.0f / 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.z << " x " << c.density);
    s.density = c.density;
    EXPECT_EQ(fog_table_index(c.z, c.density), c.index);
    EXPECT_FLOAT_EQ(fog_table_value(s, c.z), c.value);
  }
}

}  // namespace
}  // namespace velt::render
