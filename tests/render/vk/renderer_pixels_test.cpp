// Fixed frames drawn at 640x480 on lavapipe and compared with the CPU reference.
#include "render/vk/render_support.h"
#include "runtime/render/display_list.h"
#include "support/display_list_builder.h"

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <map>

namespace {

using namespace velt::test;
using velt::render::Frame;
using velt::render::kListOpaque;
using velt::render::kListPunchThrough;
using velt::render::kListTranslucent;
using velt::render::vk::FrameGeometry;

constexpr uint32_t kPcwReceivesVolumes = 1u << 7;

struct PixelCase {
  const char* name;
  std::function<void(FrameMaker&, FrameGeometry&)> build;
  int tolerance;
  std::vector<std::pair<int, int>> probes;
};

// A hand-made fog table: entry i starts at 2i and moves towards 2i + 2.
velt::render::FogSettings test_fog() {
  velt::render::FogSettings fog;
  fog.density = 1.0f;
  fog.table_colour = 0xFF0080FFu;   // R ff, G 80, B 00
  fog.vertex_colour = 0xFFFF4020u;  // R 20, G 40, B ff
  for (int i = 0; i < 128; ++i) {
    fog.table[i] = static_cast<uint8_t>(2 * i);
    fog.table[128 + i] = static_cast<uint8_t>(2 * i + 2);
  }
  return fog;
}

std::vector<PixelCase> untextured_cases() {
  std::vector<PixelCase> cases;
  cases.push_back({"flat", [](FrameMaker& m, FrameGeometry&) {
                     m.quad(kListOpaque, 100, 100, 300, 200, 1.0f, 0xFF20A0E0u);
                     m.quad(kListOpaque, 400, 50, 600, 450, 0.01f, 0xFF102030u);
                   },
                   0, {{101, 101}, {298, 198}, {99, 150}, {500, 300}}});
  cases.push_back({"gouraud with unequal z", [](FrameMaker& m, FrameGeometry&) {
                     m.strip(kListOpaque,
                             {{40, 40, 1.0f, 0xFFFF0000u}, {600, 60, 0.25f, 0xFF00FF00u},
                              {60, 440, 0.5f, 0xFF0000FFu}, {620, 460, 2.0f, 0xFFFFFFFFu}},
                             0, isp_word(7), tsp_word());
                   },
                   2, {{320, 240}, {100, 100}, {550, 400}}});
  cases.push_back({"blend pairs", [](FrameMaker& m, FrameGeometry&) {
                     // Destination with alpha 0x60 so that the alpha factors differ.
                     m.quad(kListOpaque, 0, 0, 640, 480, 1.0f, 0x60406080u, isp_word(7),
                            tsp_word(1, 0, true));
                     for (uint32_t s = 0; s < 8; ++s) {
                       for (uint32_t d = 0; d < 8; ++d) {
                         const float x = 80.0f * s, y = 60.0f * d;
                         m.quad(kListTranslucent, x + 4, y + 4, x + 76, y + 56, 2.0f, 0xA0C08040u,
                                isp_word(7, true), tsp_word(s, d, true));
                       }
                     }
                   },
                   2, {{40, 30}, {600, 450}, {280, 200}}});
  cases.push_back({"punch-through 127 against 128", [](FrameMaker& m, FrameGeometry& g) {
                     g.alpha_ref = 128.0f / 255.0f;
                     m.quad(kListOpaque, 0, 0, 640, 480, 1.0f, 0xFF0000FFu, isp_word(7));
                     m.quad(kListPunchThrough, 50, 50, 250, 250, 2.0f, 0x7FFF0000u, 0,
                            tsp_word(1, 0, true));
                     m.quad(kListPunchThrough, 350, 50, 550, 250, 2.0f, 0x80FF0000u, 0,
                            tsp_word(1, 0, true));
                   },
                   0, {{150, 150}, {450, 150}}});
  cases.push_back({"depth compare modes and depth writes", [](FrameMaker& m, FrameGeometry&) {
                     for (uint32_t op = 0; op < 8; ++op) {
                       const float x = 80.0f * op;
                       // Row 0: nearer, row 1: equal, row 2: farther than what is there.
                       const float zs[3] = {2.0f, 1.0f, 0.5f};
                       for (int row = 0; row < 3; ++row) {
                         const float y = 120.0f * row;
                         m.quad(kListOpaque, x + 4, y + 4, x + 76, y + 116, 1.0f, 0xFF808080u,
                                isp_word(7));
                         m.quad(kListOpaque, x + 20, y + 20, x + 60, y + 100, zs[row],
                                0xFF00C000u + op * 0x10, isp_word(op));
                       }
                     }
                     // Without depth writes a nearer polygon leaves the farther one its way.
                     m.quad(kListOpaque, 40, 380, 300, 460, 4.0f, 0xFFFF0000u, isp_word(6, true));
                     m.quad(kListOpaque, 100, 400, 240, 440, 2.0f, 0xFF0000FFu, isp_word(6));
                     m.quad(kListOpaque, 340, 380, 600, 460, 4.0f, 0xFFFF0000u, isp_word(6));
                     m.quad(kListOpaque, 400, 400, 540, 440, 2.0f, 0xFF0000FFu, isp_word(6));
                   },
                   0, {{40, 60}, {120, 180}, {600, 300}, {170, 420}, {470, 420}}});
  for (bool autosort : {true, false}) {
    cases.push_back({autosort ? "translucent autosort" : "translucent own compare",
                     [autosort](FrameMaker& m, FrameGeometry& g) {
                       g.translucent_autosort = autosort;
                       m.quad(kListOpaque, 0, 0, 640, 480, 1.0f, 0xFF202020u, isp_word(7));
                       m.quad(kListOpaque, 500, 0, 640, 480, 3.0f, 0xFF00FF00u, isp_word(6));
                       // Listed near first; drawn far first.
                       m.quad(kListTranslucent, 100, 100, 400, 300, 2.0f, 0x80FF0000u,
                              isp_word(1, true), tsp_word(4, 5, true));
                       m.quad(kListTranslucent, 200, 150, 560, 400, 1.5f, 0x800000FFu,
                              isp_word(1, true), tsp_word(4, 5, true));
                     },
                     2, {{250, 200}, {150, 120}, {450, 350}, {520, 350}}});
  }
  cases.push_back({"tile clip at its edges", [](FrameMaker& m, FrameGeometry&) {
                     auto& inside = m.quad(kListOpaque, 0, 0, 640, 240, 1.0f, 0xFF00FF00u);
                     inside.clip_mode = 2;
                     inside.clip[0] = 64, inside.clip[1] = 64, inside.clip[2] = 128, inside.clip[3] = 160;
                     auto& outside = m.quad(kListOpaque, 0, 240, 640, 480, 1.0f, 0xFFFF00FFu);
                     outside.clip_mode = 3;
                     outside.clip[0] = 256, outside.clip[1] = 288, outside.clip[2] = 320, outside.clip[3] = 352;
                   },
                   0,
                   {{64, 64}, {63, 64}, {64, 63}, {127, 159}, {128, 100}, {100, 160},
                    {256, 288}, {255, 300}, {319, 351}, {320, 300}, {300, 352}}});
  cases.push_back({"culling", [](FrameMaker& m, FrameGeometry&) {
                     // The same strip order gives the same facing; cull 2 front, 3 back.
                     for (uint32_t cull = 0; cull < 4; ++cull) {
                       const float x = 160.0f * cull;
                       m.quad(kListOpaque, x + 10, 10, x + 150, 200, 1.0f, 0xFF00FFFFu, isp_word(6, false, cull));
                       m.strip(kListOpaque,
                               {{x + 10, 300, 1.0f, 0xFFFFFF00u}, {x + 10, 460, 1.0f, 0xFFFFFF00u},
                                {x + 150, 300, 1.0f, 0xFFFFFF00u}, {x + 150, 460, 1.0f, 0xFFFFFF00u}},
                               0, isp_word(6, false, cull), tsp_word());
                     }
                   },
                   0, {{80, 100}, {560, 100}, {400, 380}, {240, 380}}});
  cases.push_back({"fog table, vertex and mode 3", [](FrameMaker& m, FrameGeometry& g) {
                     g.fog = test_fog();
                     // Table fog over a range of 1/w (1 .. 8 covers entries 0 .. 48).
                     m.strip(kListOpaque,
                             {{20, 20, 1.0f, 0xFF204060u}, {300, 20, 8.0f, 0xFF204060u},
                              {20, 220, 1.5f, 0xFF204060u}, {300, 220, 5.0f, 0xFF204060u}},
                             0, isp_word(7), tsp_word(1, 0, false, 0));
                     // Vertex fog by the offset colour's alpha (offset needs PCW bits 2 and 3).
                     m.strip(kListOpaque,
                             {{340, 20, 1.0f, 0xFF808080u, 0x00102030u}, {620, 20, 1.0f, 0xFF808080u, 0xFF102030u},
                              {340, 220, 1.0f, 0xFF808080u, 0x40000000u}, {620, 220, 1.0f, 0xFF808080u, 0xC0000000u}},
                             0x0C, isp_word(7), tsp_word(1, 0, false, 1));
                     // Mode 3 on an untextured polygon: the table colour with the fog value as alpha.
                     m.strip(kListOpaque,
                             {{20, 260, 2.0f, 0xFF00FF00u}, {300, 260, 3.0f, 0xFF00FF00u},
                              {20, 460, 2.0f, 0xFF00FF00u}, {300, 460, 6.0f, 0xFF00FF00u}},
                             0, isp_word(7), tsp_word(1, 0, false, 3));
                     // Fog control 2: untouched.
                     m.quad(kListOpaque, 340, 260, 620, 460, 3.0f, 0xFF00FF00u, isp_word(7),
                            tsp_word(1, 0, false, 2));
                   },
                   2, {{160, 120}, {480, 120}, {160, 360}, {480, 360}}});
  return cases;
}

// The modifier-volume scene of the cases below: left half receives volumes, right half not.
void volume_scene(FrameMaker& m) {
  m.quad(kListOpaque, 0, 0, 320, 480, 1.0f, 0xFFC08040u, isp_word(6), tsp_word(), kPcwReceivesVolumes);
  m.quad(kListOpaque, 320, 0, 640, 480, 1.0f, 0xFF40A0E0u, isp_word(6));
  // Include volumes straddling the scene (front in front, back behind), one per half.
  m.volume(40, 20, 140, 100, 2.0f, 0.5f, 1);
  m.volume(400, 20, 500, 100, 2.0f, 0.5f, 1);
  // An include volume, then an exclusion volume cutting into it.
  m.volume(40, 140, 200, 220, 2.0f, 0.5f, 1);
  m.volume(120, 140, 280, 220, 2.0f, 0.5f, 2);
  // A volume wholly in front of the scene, parity by toggling (flag set): outside.
  m.volume(40, 260, 140, 340, 4.0f, 3.0f, 1, true);
  // The same with Mark (flag clear): any face in front marks it inside.
  m.volume(180, 260, 280, 340, 4.0f, 3.0f, 1, false);
  // Translucent polygons drawn after the pass are never darkened.
  m.quad(kListTranslucent, 60, 40, 120, 80, 3.0f, 0xFFFFFFFFu, isp_word(6, true), tsp_word(1, 0));
  // A volume that never closes only toggles.
  m.volume(40, 380, 140, 460, 2.0f, 0.5f, 0);
}

TEST(RendererPixels, ReferenceShadesTheSpecifiedPoints) {
  // Guards the reference itself on points worked by hand.
  FrameMaker m;
  m.quad(kListOpaque, 0, 0, 100, 100, 1.0f, 0xFF336699u);
  FrameGeometry g;
  RenderReference ref(m.frame, reference_geometry(g));
  EXPECT_EQ(ref.pixel(50, 50), 0xFF996633u);
  EXPECT_EQ(ref.pixel(150, 50), 0xFF000000u);
  EXPECT_FLOAT_EQ(reference_depth(1.0f), std::log2(100001.0f) / 34.0f);
  EXPECT_EQ(reference_depth(std::nanf("")), 0.0f);
  EXPECT_EQ(reference_depth(1e30f), 1.0f);
}

class RendererPixelTest : public RendererFixture {};

TEST_F(RendererPixelTest, UntexturedFramesMatchTheReference) {
  for (const PixelCase& c : untextured_cases()) {
    SCOPED_TRACE(c.name);
    FrameMaker m;
    FrameGeometry g;
    c.build(m, g);
    const uint32_t* px = draw(m.frame, g);
    ASSERT_NE(px, nullptr);
    RenderReference ref(m.frame, reference_geometry(g));
    EXPECT_EQ(compare_with_reference(px, ref, c.tolerance, c.probes), 0);
  }
}

TEST_F(RendererPixelTest, ModifierVolumesMatchTheReference) {
  ASSERT_TRUE(renderer.modvols_supported);
  for (float scale : {0.5f, 0.0f, 1.0f}) {
    SCOPED_TRACE(scale);
    FrameMaker m;
    volume_scene(m);
    FrameGeometry g;
    g.shadow_scale = scale;
    const uint32_t* px = draw(m.frame, g);
    ASSERT_NE(px, nullptr);
    RenderReference ref(m.frame, reference_geometry(g));
    EXPECT_EQ(compare_with_reference(px, ref, 1,
                                     {{90, 60}, {450, 60}, {80, 180}, {160, 180}, {240, 180},
                                      {90, 300}, {230, 300}, {90, 420}, {90, 50}}),
              0);
    if (scale == 0.5f) {
      // Worked by hand: inside an include volume on the receiving half, half brightness.
      EXPECT_EQ(px[60 * 640 + 20] & 0xFFFFFF, 0x4080C0u);  // outside: C0 80 40 as R G B
      EXPECT_EQ(px[90 * 640 + 130] & 0xFFFFFF, 0x204060u);
      EXPECT_EQ(px[60 * 640 + 450] & 0xFFFFFF, 0xE0A040u);  // not receiving
    }
  }
}

TEST_F(RendererPixelTest, WithoutStencilNothingIsDarkened) {
  renderer.modvols_supported = false;  // as with a depth format without stencil
  FrameMaker m;
  volume_scene(m);
  FrameGeometry g;
  g.shadow_scale = 0.5f;
  const uint32_t* px = draw(m.frame, g);
  ASSERT_NE(px, nullptr);
  ReferenceGeometry r = reference_geometry(g);
  r.modvols = false;
  RenderReference ref(m.frame, r);
  EXPECT_EQ(compare_with_reference(px, ref, 0, {{130, 90}, {80, 180}}), 0);
  EXPECT_EQ(px[90 * 640 + 130] & 0xFFFFFF, 0x4080C0u);
}

TEST_F(RendererPixelTest, SwitchesTurnFeaturesOff) {
  struct Switch {
    const char* name;
    std::function<void(Frame&, FrameGeometry&, ReferenceGeometry&)> expect;
  } switches[] = {
      {"VELT_NO_MODVOL", [](Frame&, FrameGeometry&, ReferenceGeometry& r) { r.modvols = false; }},
      {"VELT_NO_TILE_CLIP",
       [](Frame& f, FrameGeometry&, ReferenceGeometry&) {
         for (auto& l : f.lists)
           for (auto& p : l) p.clip_mode = 0;
       }},
      {"VELT_NO_FOG",
       [](Frame& f, FrameGeometry&, ReferenceGeometry&) {
         for (auto& l : f.lists)
           for (auto& p : l) p.tsp = (p.tsp & ~(3u << 22)) | 2u << 22;
       }},
  };
  for (const Switch& s : switches) {
    SCOPED_TRACE(s.name);
    FrameMaker m;
    volume_scene(m);
    auto& clipped = m.quad(kListOpaque, 400, 300, 600, 460, 2.0f, 0xFF00FF00u);
    clipped.clip_mode = 2;
    clipped.clip[0] = 450, clipped.clip[1] = 320, clipped.clip[2] = 500, clipped.clip[3] = 400;
    m.quad(kListOpaque, 400, 140, 600, 260, 2.0f, 0xFF204060u, isp_word(6), tsp_word(1, 0, false, 3));
    FrameGeometry g;
    g.shadow_scale = 0.5f;
    g.fog = test_fog();
    ::setenv(s.name, "", 1);
    const uint32_t* px = draw(m.frame, g);
    ::unsetenv(s.name);
    ASSERT_NE(px, nullptr);
    Frame expected = m.frame;
    ReferenceGeometry r = reference_geometry(g);
    s.expect(expected, g, r);
    RenderReference ref(expected, r);
    EXPECT_EQ(compare_with_reference(px, ref, 2, {{90, 60}, {420, 380}, {500, 200}}), 0);
  }
}

TEST_F(RendererPixelTest, HostileFramesDrawWhatIsValid) {
  FrameMaker m;
  m.quad(kListOpaque, 0, 0, 320, 480, 1.0f, 0xFF0000FFu);
  // Ranges leaving the vertex array (an extension edited the frame) are skipped.
  auto bad = m.frame.lists[kListOpaque][0];
  bad.first = 2;
  bad.count = 100;
  m.frame.lists[kListOpaque].push_back(bad);
  bad.first = 0xFFFFFFF0u;
  bad.count = 0x20;
  m.frame.lists[kListTranslucent].push_back(bad);
  // NaN and infinite depths: drawn or not, never a fault.
  m.strip(kListOpaque,
          {{340, 20, std::nanf(""), 0xFFFF0000u}, {620, 20, 1.0f, 0xFFFF0000u},
           {340, 200, 1.0f, 0xFFFF0000u}, {620, 200, INFINITY, 0xFFFF0000u}},
          0, isp_word(6), tsp_word());
  m.strip(kListTranslucent,
          {{340, 260, std::nanf(""), 0x80FFFFFFu}, {620, 260, std::nanf(""), 0x80FFFFFFu},
           {340, 460, std::nanf(""), 0x80FFFFFFu}},
          0, isp_word(6, true), tsp_word(4, 5, true));
  // A polygon with no vertices at all.
  m.frame.lists[kListTranslucent].push_back(velt::render::Polygon{});
  FrameGeometry g;
  const uint32_t* px = draw(m.frame, g);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(px[240 * 640 + 100], 0xFFFF0000u);  // the valid quad, blue (R in the low byte)
  // A frame with vertices and no polygons still clears and runs the volume pass.
  FrameMaker empty;
  empty.frame.vertices.resize(3);
  empty.volume(0, 0, 640, 480, 2.0f, 0.5f, 1);
  px = draw(empty.frame, g);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(px[240 * 640 + 320], 0xFF000000u);
}

}  // namespace

namespace {

TEST_F(RendererPixelTest, PipelinesThatCannotBeMadeAreTriedOncePerFrameAndReportedOnce) {
  std::map<uint32_t, int> tries;
  renderer.fail_pipeline = [&](uint32_t id) {
    ++tries[id];
    return id != 0x10000 + (4u << 2);  // only the shading pass's pipeline can be made
  };
  FrameMaker m;
  for (int i = 0; i < 5; ++i) m.quad(kListOpaque, 10.0f * i, 0, 10.0f * i + 100, 100, 1.0f, 0xFFFFFFFFu);
  m.volume(0, 0, 50, 50, 2.0f, 0.5f, 1);
  m.volume(60, 0, 90, 50, 2.0f, 0.5f, 1);
  FrameGeometry g;
  testing::internal::CaptureStderr();
  for (int frame = 0; frame < 3; ++frame) {
    const uint32_t* px = draw(m.frame, g);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(px[50 * 640 + 50], 0xFF000000u);  // nothing of the polygons drawn
  }
  const std::string said = testing::internal::GetCapturedStderr();
  const uint32_t key = velt::render::vk::polygon_key(kListOpaque, m.frame.lists[0][0], false, true).value;
  EXPECT_EQ(tries[key], 3);                    // once per frame, not per polygon
  EXPECT_EQ(tries[0x10000 + (1u << 2)], 3);    // Mark
  EXPECT_EQ(tries[0x10000 + (2u << 2)], 3);    // Include
  EXPECT_EQ(tries[0x10000 + (4u << 2)], 1);    // Shade: made the first time
  char line[96];
  std::snprintf(line, sizeof line, "renderer: vkCreateGraphicsPipelines failed (pipeline key 0x%04x)\n", key);
  size_t count = 0;
  for (size_t at = said.find(line); at != std::string::npos; at = said.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 1u) << said;
  EXPECT_EQ(renderer.error, "vkCreateGraphicsPipelines failed (modifier volume)");
  // Once creation works again, the next frame draws.
  renderer.fail_pipeline = nullptr;
  const uint32_t* px = draw(m.frame, g);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(px[75 * 640 + 50], 0xFFFFFFFFu);
}

}  // namespace

namespace {

// Words as the tile accelerator receives them, parsed into a frame, drawn.
TEST_F(RendererPixelTest, ParsedDisplayListsMatchTheReference) {
  DisplayListBuilder b;
  b.strip({.list = kListOpaque, .isp = isp_word(7), .tsp = tsp_word()},
          {{.x = 20, .y = 20, .z = 1.0f, .base = 0xFFFF0000u},
           {.x = 300, .y = 30, .z = 0.5f, .base = 0xFF00FF00u},
           {.x = 30, .y = 300, .z = 2.0f, .base = 0xFF0000FFu},
           {.x = 310, .y = 310, .z = 1.0f, .base = 0xFFFFFFFFu}});
  b.strip({.list = kListOpaque, .colour = ColourType::intensity, .isp = isp_word(6), .tsp = tsp_word(),
           .face = {1.0f, 0.8f, 0.4f, 0.2f}},
          {{.x = 340, .y = 20, .z = 1.0f, .base_intensity = 1.0f},
           {.x = 620, .y = 20, .z = 1.0f, .base_intensity = 0.5f},
           {.x = 340, .y = 200, .z = 1.0f, .base_intensity = 0.25f}});
  b.end_list();
  b.sprite_header({.list = kListTranslucent, .isp = isp_word(6, true), .tsp = tsp_word(4, 5, true),
                   .base = 0x8000FFFFu});
  b.sprite({.ax = 100, .ay = 100, .az = 3.0f, .bx = 400, .by = 100, .bz = 3.0f, .cx = 400, .cy = 400,
            .cz = 3.0f, .dx = 100, .dy = 400});
  b.end_list();
  velt::render::DisplayList list;
  list.reset();
  list.feed_stream(b.words().data(), b.words().size());
  ASSERT_EQ(list.frame.polygon_count(), 3u);
  FrameGeometry g;
  const uint32_t* px = draw(list.frame, g);
  ASSERT_NE(px, nullptr);
  RenderReference ref(list.frame, reference_geometry(g));
  EXPECT_EQ(compare_with_reference(px, ref, 2, {{150, 150}, {380, 60}, {250, 350}, {500, 300}}), 0);
}

}  // namespace
