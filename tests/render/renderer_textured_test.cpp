// Textured frames through the real texture cache, compared with the CPU reference:
// the four shading instructions, ignored texture alpha, offset colour, clamp, repeat and
// mirror with point and bilinear sampling, textures that cannot be made, bump maps.
#include "render/render_support.h"
#include "render/texel_source.h"
#include "runtime/render/texture.h"
#include "runtime/render/texture_cache.h"

#include <cmath>
#include <cstdlib>
#include <map>

namespace {

using namespace velt::test;
using velt::render::Frame;
using velt::render::kListOpaque;
using velt::render::Polygon;
using velt::render::vk::FrameGeometry;

constexpr uint32_t kPcwTextured = 1u << 3;
constexpr uint32_t kPcwOffset = 1u << 2;

// An 8x8 ARGB4444 texture read in scan order, at `address` of the linear view.
uint32_t tcw_4444(uint32_t address) { return address / 8 | 2u << 27 | 1u << 26; }

void write_texture(std::vector<uint8_t>& vram, uint32_t address, uint32_t seed) {
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      const uint32_t a = 15 - x, r = (2 * x + seed) & 15, g = (2 * y) & 15, b = (x + y + seed) & 15;
      const uint16_t texel = static_cast<uint16_t>(a << 12 | r << 8 | g << 4 | b);
      vram[address + 2 * (y * 8 + x)] = static_cast<uint8_t>(texel);
      vram[address + 2 * (y * 8 + x) + 1] = static_cast<uint8_t>(texel >> 8);
    }
  }
}

class RendererTexturedTest : public RendererFixture {
 protected:
  void SetUp() override {
    RendererFixture::SetUp();
    if (HasFatalFailure()) return;
    vram.assign(8u << 20, 0);
    write_texture(vram, 0x1000, 0);
    write_texture(vram, 0x2000, 5);
    renderer.set_memory(vram.data(), vram.size(), palette.data(), velt::render::PaletteFormat::ARGB1555);
  }
  const uint32_t* draw_cached(const Frame& f, const FrameGeometry& g) {
    renderer.texture_cache.begin_frame();
    return draw(f, g);
  }
  // A textured quad in a cell of the 5 x 3 grid, texture coordinates u0..u1 on both axes.
  Polygon& cell(FrameMaker& m, int col, int row, uint32_t tsp, float t0, float t1, uint32_t base = 0xFFFFFFFFu,
                uint32_t offset = 0, uint32_t pcw = kPcwTextured, uint32_t tcw = tcw_4444(0x1000)) {
    const float x = 128.0f * col + 4, y = 160.0f * row + 4, s = 120;
    return m.strip(kListOpaque,
                   {{x, y, 1.0f, base, offset, t0, t0},
                    {x + s, y, 1.0f, base, offset, t1, t0},
                    {x, y + s, 1.0f, base, offset, t0, t1},
                    {x + s, y + s, 1.0f, base, offset, t1, t1}},
                   pcw, isp_word(7), tsp, tcw);
  }
  std::vector<uint8_t> vram;
  std::vector<uint32_t> palette = std::vector<uint32_t>(1024, 0);
};

constexpr uint32_t kBilinear = 1u << 13;
constexpr uint32_t kClampU = 1u << 16, kClampV = 1u << 15, kFlipU = 1u << 18, kFlipV = 1u << 17;

TEST_F(RendererTexturedTest, InstructionsAlphaAndOffsetMatchTheReference) {
  FrameMaker m;
  const uint32_t base = 0x80FF8040u;
  for (uint32_t instr = 0; instr < 4; ++instr) {
    cell(m, instr, 0, tsp_word(1, 0, true, 2, instr), 0, 1, base);
  }
  cell(m, 4, 0, tsp_word(1, 0, true, 2, 3, true), 0, 1, base);                         // ignore alpha
  cell(m, 0, 1, tsp_word(1, 0, true, 2, 1), 0, 1, base, 0x00402010u, kPcwTextured | kPcwOffset);
  cell(m, 1, 1, tsp_word(1, 0, false, 2, 1), 0, 1, base);                              // base alpha 1
  // Fog per vertex needs the offset colour: its alpha is the fog amount.
  cell(m, 2, 1, tsp_word(1, 0, true, 1, 1), 0, 1, base, 0x80000000u, kPcwTextured | kPcwOffset);
  // A texture that cannot be made (reserved format): mode 0 plus the offset bit.
  cell(m, 3, 1, tsp_word(1, 0, true, 2, 1), 0, 1, base, 0x00404040u, kPcwTextured | kPcwOffset,
       0x1000 / 8 | 7u << 27);
  // The second texture, modulate alpha, another cell.
  cell(m, 4, 1, tsp_word(1, 0, true, 2, 3), 0, 1, base, 0, kPcwTextured, tcw_4444(0x2000));
  // Fog mode 3 on a textured polygon: the shading instruction's colour stands.
  cell(m, 0, 2, tsp_word(1, 0, true, 3, 0), 0, 1, base);
  // Offset colour pushes channels above 1; table fog (half way) mixes before the clamp.
  cell(m, 1, 2, tsp_word(1, 0, true, 0, 1), 0, 1, 0xFFFFFFFFu, 0x00FFFFFFu, kPcwTextured | kPcwOffset);
  FrameGeometry g;
  g.fog.vertex_colour = 0xFF00FF00u;
  g.fog.table_colour = 0xFF000000u;
  for (int i = 0; i < 256; ++i) g.fog.table[i] = 128;
  const uint32_t* px = draw_cached(m.frame, g);
  ASSERT_NE(px, nullptr);
  EXPECT_GE(renderer.texture_cache.created, 2u);
  TexelSource texels(vram, m.frame);
  RenderReference ref(m.frame, reference_geometry(g), std::ref(texels));
  // Texel centres of the first cell: 120 px over 8 texels.
  std::vector<std::pair<int, int>> probes;
  for (int i = 0; i < 8; ++i) probes.push_back({4 + int(7.5 + 15 * i), 4 + int(7.5 + 15 * (7 - i))});
  EXPECT_EQ(compare_with_reference(px, ref, 1, probes, 4), 0);
}

TEST_F(RendererTexturedTest, AddressingAndFilteringMatchTheReference) {
  FrameMaker m;
  const uint32_t modes[3] = {kClampU | kClampV, 0, kFlipU | kFlipV};
  for (int k = 0; k < 3; ++k) {
    cell(m, k, 0, tsp_word(1, 0, true, 2, 0) | modes[k], -1.0f, 2.0f);             // point
    cell(m, k, 1, tsp_word(1, 0, true, 2, 0) | modes[k] | kBilinear, -1.0f, 2.0f);  // bilinear
  }
  // Clamp on one axis, mirror on the other.
  cell(m, 3, 0, tsp_word(1, 0, true, 2, 0) | kClampU | kFlipV, -1.0f, 2.0f);
  // Inside one repeat the texture is clamped whatever the bits say.
  cell(m, 4, 0, tsp_word(1, 0, true, 2, 0) | kFlipU, 0.0f, 1.0f);
  cell(m, 3, 1, tsp_word(1, 0, true, 2, 0) | kBilinear, 0.0f, 1.0f);
  FrameGeometry g;
  const uint32_t* px = draw_cached(m.frame, g);
  ASSERT_NE(px, nullptr);
  TexelSource texels(vram, m.frame);
  RenderReference ref(m.frame, reference_geometry(g), std::ref(texels));
  // Point sampling at texel centres (±1), bilinear everywhere inside (±2).
  std::vector<std::pair<int, int>> point_probes;
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 24; i += 3) point_probes.push_back({128 * k + 4 + int(2.5 + 5 * i), 4 + int(2.5 + 5 * i)});
  EXPECT_EQ(compare_with_reference(px, ref, 1, point_probes, 1000), 0);
  std::vector<std::pair<int, int>> bilinear_probes;
  for (int k = 0; k < 4; ++k)
    for (int y = 170; y < 280; y += 9)
      for (int x = 128 * k + 10; x < 128 * k + 120; x += 9) bilinear_probes.push_back({x, y});
  EXPECT_EQ(compare_with_reference(px, ref, 2, bilinear_probes, 1000), 0);
}

TEST_F(RendererTexturedTest, BumpMapsOnlyWithTheirSwitch) {
  FrameMaker m;
  cell(m, 0, 0, tsp_word(1, 0, true, 2, 1), 0, 1, 0xFFFFFFFFu, 0x80FF0000u, kPcwTextured | kPcwOffset,
       0x1000 / 8 | 4u << 27 | 1u << 26);
  FrameGeometry g;
  const uint32_t* px = draw_cached(m.frame, g);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(px[64 * 640 + 64], 0xFF000000u);  // not drawn
  ::setenv("VELT_BUMP", "1", 1);
  px = draw_cached(m.frame, g);
  ::unsetenv("VELT_BUMP");
  ASSERT_NE(px, nullptr);
  EXPECT_NE(px[64 * 640 + 64], 0xFF000000u);  // drawn
}

}  // namespace
