// The YUV converter of the PowerVR core writes a macroblock into video memory; the
// texture decoder reads it back as a 16 x 16 YUV422 texture.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "runtime/core/system.h"
#include "runtime/pvr/core.h"
#include "runtime/render/texture.h"

namespace velt::render {
namespace {

TEST(TextureYuv, MacroblockDecodesThroughYuv422) {
  System system;
  pvr::Core core{system.scheduler, system.holly_intc, system.spg, system.memory};
  system.memory.map_mmio(pvr::Core::kRegBase, pvr::Core::kRegEnd, &core);
  system.memory.map_mmio(pvr::Core::kTaFifo, pvr::Core::kTaEnd, &core);
  system.memory.write32(0xA05F8148u, 0x00200000u);  // TA_YUV_TEX_BASE
  system.memory.write32(0xA05F814Cu, 0);            // one macroblock

  // U 128 (no blue shift), V 255 (red up, green down); luma by 8 x 8 quadrant.
  const uint8_t luma[4] = {50, 100, 150, 200};
  uint8_t mb[384];
  for (int i = 0; i < 64; ++i) mb[i] = 128;
  for (int i = 64; i < 128; ++i) mb[i] = 255;
  for (int b = 0; b < 4; ++b)
    for (int i = 0; i < 64; ++i) mb[128 + 64 * b + i] = luma[b];
  for (uint32_t i = 0; i < 96; ++i) {
    uint32_t word = 0;
    for (int k = 0; k < 4; ++k) word |= uint32_t{mb[4 * i + k]} << (8 * k);
    system.memory.write32(0x10800000u, word);
  }

  TextureInfo info;
  ASSERT_TRUE(describe_texture((3u << 27) | (1u << 26) | 0x200000 / 8, (1u << 3) | 1, 0, info));
  std::vector<uint32_t> pixels;
  ASSERT_TRUE(decode_texture(info, system.memory.vram.get(), mem::DcMemory::kVramSize, nullptr, pixels));
  // V - 128 = 127: red + 174 (11 x 127 / 8), green - 87 (22 x 127 / 32), blue + 0.
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      const int l = luma[(x > 7) + 2 * (y > 7)];
      const uint32_t r = uint32_t(std::min(l + 174, 255)), g = uint32_t(l - 87 < 0 ? 0 : l - 87), b = uint32_t(l);
      EXPECT_EQ(pixels[y * 16 + x], r | g << 8 | b << 16 | 0xFF000000u) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace velt::render
