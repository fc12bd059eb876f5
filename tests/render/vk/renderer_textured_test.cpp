// Textured frames through the real texture cache, compared with the CPU reference:
// the four shading instructions, ignored texture alpha, offset colour, clamp, repeat and
// mirror with point and bilinear sampling, textures that cannot be made, bump maps; and a
// busy frame drawn with shared draws and per-mode pipelines against one draw per polygon.
#include "render/vk/render_support.h"
#include "render/vk/texel_source.h"
#include "runtime/render/texture.h"
#include "runtime/render/vk/texture_cache.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <random>

namespace {

using namespace velt::test;
using velt::render::Frame;
using velt::render::kListOpaque;
using velt::render::kListTranslucent;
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

// Several hundred overlapping polygons of every list, two textures and no texture, the
// shading choices, depth modes, both tile clips, strips of three to six vertices (and
// shorter ones), flat and sloped polygons, a NaN vertex and modifier volumes. Polygons
// of equal state share draws and may move ahead of others they do not touch; the
// picture must be the one that drawing each polygon alone in its order gives, bit for
// bit, and the per-mode pipelines (flat polygons with their depth from the vertices)
// must draw what the shared pipeline with a pushed mode draws.
TEST_F(RendererTexturedTest, SharedDrawsAndModePipelinesDrawWhatSinglePolygonsDraw) {
  FrameMaker m;
  std::mt19937 rng(5);
  auto uniform = [&rng](float lo, float hi) {
    return std::uniform_real_distribution<float>(lo, hi)(rng);
  };
  const uint32_t lists[3] = {kListOpaque, velt::render::kListPunchThrough,
                             kListTranslucent};
  // Twelve materials (list, texture, words), changing every few polygons.
  struct Material {
    uint32_t list, pcw, isp, tsp, tcw;
  };
  std::vector<Material> materials;
  for (int k = 0; k < 12; ++k) {
    const uint32_t list = lists[k % 3];
    const uint32_t texture = rng() % 3;
    const uint32_t fog = rng() % 4;
    materials.push_back(
        {list,
         (texture ? kPcwTextured : 0) | (rng() % 2 ? kPcwOffset : 0) | (rng() % 2 ? 1u << 7 : 0),
         isp_word(rng() % 8, rng() % 4 == 0, rng() % 4),
         tsp_word(list == kListTranslucent ? 4 : 1, list == kListTranslucent ? 5 : 0, rng() % 2,
                  fog == 0 ? 2 : fog, rng() % 4, rng() % 2) |
             (rng() % 2 ? kBilinear : 0),
         texture == 2 ? tcw_4444(0x2000) : tcw_4444(0x1000)});
  }
  uint32_t material = 0;
  for (int i = 0; i < 600; ++i) {
    if (rng() % 3 == 0) material = rng() % materials.size();
    const Material& mat = materials[material];
    const uint32_t count = i % 50 == 7 ? 2 : 3 + rng() % 4;
    // Half the polygons flat, some of those at depths that others share exactly.
    const bool flat = rng() % 2;
    const float x = uniform(-20, 620), y = uniform(-20, 460);
    const float z = flat && rng() % 2 ? static_cast<float>(1 + rng() % 3) : uniform(0.5f, 4.0f);
    std::vector<QuadVertex> vs;
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t alpha = mat.list == kListOpaque ? 0xFFu : rng() & 0xFFu;
      vs.push_back({x + uniform(0, 60), y + uniform(0, 40), flat ? z : z + uniform(0, 0.5f),
                    (rng() & 0x00FFFFFFu) | alpha << 24, rng() & 0xFF7F7F7Fu, uniform(-0.5f, 1.5f),
                    uniform(-0.5f, 1.5f)});
    }
    if (i == 300) vs[1].x = NAN;
    Polygon& p = m.strip(mat.list, vs, mat.pcw, mat.isp, mat.tsp, mat.tcw);
    if (rng() % 10 == 0) {
      p.clip_mode = 2 + rng() % 2;
      p.clip[0] = 32 + rng() % 200, p.clip[1] = 32 + rng() % 200;
      p.clip[2] = p.clip[0] + 16 + rng() % 300, p.clip[3] = p.clip[1] + 16 + rng() % 200;
    }
  }
  m.volume(100, 100, 300, 260, 3.0f, 1.0f, 0);
  m.volume(250, 200, 520, 400, 3.5f, 0.8f, 1);
  FrameGeometry g;
  g.alpha_ref = 0.5f;
  g.shadow_scale = 0.5f;
  g.translucent_autosort = true;
  for (int i = 0; i < 256; ++i) g.fog.table[i] = static_cast<uint8_t>(i);
  g.fog.table_colour = 0xFF2060A0u;
  g.fog.vertex_colour = 0xFFA06020u;

  // Ties: a flat receiving quad, a sloped strip, a flat quad drawn where the depth is
  // equal, and a volume whose front face lies exactly on the flat quad.
  FrameMaker ties;
  constexpr uint32_t kReceives = 1u << 7;
  ties.quad(kListOpaque, 0, 0, 640, 480, 2.0f, 0xFF80C040u, isp_word(7), tsp_word(), kReceives);
  ties.strip(kListOpaque,
             {{0, 0, 1.0f, 0xFF2040A0u}, {320, 0, 3.0f, 0xFF2040A0u}, {0, 480, 1.0f, 0xFF2040A0u},
              {320, 480, 3.0f, 0xFF2040A0u}},
             kReceives, isp_word(7), tsp_word());
  ties.quad(kListOpaque, 20, 20, 620, 460, 2.0f, 0xFFFFFFFFu, isp_word(2), tsp_word(), kReceives);
  ties.volume(50, 50, 590, 430, 2.0f, 0.5f, 1);
  ties.volume(100, 300, 540, 400, 3.0f, 2.0f, 1);

  struct Way {
    bool merge, specialize;
  };
  for (const Frame* frame : {&m.frame, &ties.frame}) {
    SCOPED_TRACE(frame == &m.frame ? "busy frame" : "depth ties");
    std::vector<std::vector<uint32_t>> pictures;
    std::vector<uint32_t> draws;
    for (Way way : {Way{false, false}, Way{true, false}, Way{true, true}, Way{false, true}}) {
      renderer.merge_draws = way.merge;
      renderer.specialize_modes = way.specialize;
      const uint32_t* px = draw_cached(*frame, g);
      ASSERT_NE(px, nullptr);
      pictures.emplace_back(px, px + 640 * 480);
      draws.push_back(renderer.draw_calls);
    }
    if (frame == &m.frame) EXPECT_LT(draws[1], draws[0] / 2);
    for (size_t i = 1; i < pictures.size(); ++i) {
      size_t differing = 0;
      for (size_t k = 0; k < pictures[0].size(); ++k) differing += pictures[i][k] != pictures[0][k];
      EXPECT_EQ(differing, 0u) << "way " << i;
    }
    // Not an empty picture: polygons of every kind (and the shadow) reached it.
    std::map<uint32_t, int> colours;
    for (uint32_t c : pictures[0]) ++colours[c];
    EXPECT_GT(colours.size(), frame == &m.frame ? 1000u : 3u);
  }
}

}  // namespace
