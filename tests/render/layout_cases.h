// One display list per parameter layout of the TA grammar, each with the
// colours and texture coordinates its last vertex must come out with. Shared
// by the parser's tests and the tests that send the lists through the core.
#pragma once

#include <functional>
#include <vector>

#include "tests/support/display_list_builder.h"

namespace velt::test {

// A case pairs a function that writes one display list into a builder with the values expected on
// the frame's last vertex. Trailing fields may be left out, so a case without u and v expects 0
// for both.
struct LayoutCase {
  const char* name;
  std::function<void(DisplayListBuilder&)> build;
  // When false, the list yields no vertex to check and the four fields after it carry no
  // expectation.
  bool has_vertex = true;  // last vertex of the frame to check
  uint32_t base = 0;
  uint32_t offset = 0;
  float u = 0, v = 0;
};

// The build functions are called after this function has returned, so they capture by copy.
// Capturing by reference would leave them with dangling locals.
inline std::vector<LayoutCase> layout_cases() {
  const Argb white{1, 1, 1, 1};
  const std::vector<VertexSpec> tri = {{.x = 0, .y = 0, .z = 1}, {.x = 10, .y = 0, .z = 2}, {.x = 0, .y = 10, .z = 0.5f}};
  // Gives all three vertices the same extra fields, so the result does not depend on which of them
  // ends up last. It holds its own copy of `tri` because it is copied into each build function.
  auto with = [tri](VertexSpec extra) {
    std::vector<VertexSpec> out = tri;
    for (VertexSpec& v : out) {
      // The assignment below overwrites the whole vertex, so its position is saved first and put
      // back afterwards.
      const float x = v.x, y = v.y, z = v.z;
      v = extra;
      v.x = x, v.y = y, v.z = z;
    }
    return out;
  };
  std::vector<LayoutCase> cases;
  cases.push_back({"PackedUntextured",
                   [=](DisplayListBuilder& b) {
                     // The vertices carry an offset colour, but the strip does not set `offset`,
                     // so 0 is expected in place of 0x00445566.
                     b.strip({.list = 0}, with({.base = 0xFF112233u, .offset = 0x00445566u})).end_list();
                   },
                   true, 0xFF112233u, 0});
  cases.push_back({"UserTileClip",
                   [=](DisplayListBuilder& b) {
                     // The clip rectangle is sent ahead of the strip that uses it through
                     // clip_mode. The base alpha of 0x80 must come through unchanged.
                     b.user_clip(1, 2, 3, 4).strip({.list = 2, .clip_mode = 2}, with({.base = 0x80FFFFFFu})).end_list();
                   },
                   true, 0x80FFFFFFu, 0});
  cases.push_back({"FloatingUntextured32",
                   [=](DisplayListBuilder& b) {
                     // Floats are scaled by 255 and rounded: 0.5 gives 127.5, which becomes 0x80,
                     // so {1, 0.5, 0, 1} turns into 0xFF8000FF.
                     b.strip({.list = 0, .colour = ColourType::floating}, with({.base_argb = {1, 0.5f, 0, 1}}))
                         .end_list();
                   },
                   true, 0xFF8000FFu, 0});
  cases.push_back({"IntensityFaceInHeader32",
                   [=](DisplayListBuilder& b) {
                     // The intensity scales the face's red, green and blue but not its alpha: half
                     // of white is 0x808080, with alpha still 0xFF.
                     b.strip({.list = 0, .colour = ColourType::intensity, .face = white},
                             with({.base_intensity = 0.5f}))
                         .end_list();
                   },
                   true, 0xFF808080u, 0});
  cases.push_back({"IntensityKeepsFaceColour",
                   [=](DisplayListBuilder& b) {
                     // The first strip sets a red face colour and the second names none, so it
                     // must reuse that red: 0.5 times {1, 1, 0, 0} gives 0xFF800000. The order
                     // matters, since the second strip supplies the last vertex.
                     b.strip({.list = 4, .colour = ColourType::intensity, .face = {1, 1, 0, 0}}, with({}))
                         .strip({.list = 4, .colour = ColourType::intensity_keep}, with({.base_intensity = 0.5f}))
                         .end_list();
                   },
                   true, 0xFF800000u, 0});
  cases.push_back({"IntensityTexturedOffsetHeader64",
                   [=](DisplayListBuilder& b) {
                     // Base and offset are each scaled by their own intensity: white by 0.5 gives
                     // 0xFF808080, and {0, 1, 0, 0} by 1.0 gives 0x00FF0000, whose alpha stays 0.
                     b.strip({.list = 2,
                              .colour = ColourType::intensity,
                              .textured = true,
                              .offset = true,
                              .face = white,
                              .face_offset = {0, 1, 0, 0}},
                             with({.u = 0.5f, .v = 0.25f, .base_intensity = 0.5f, .offset_intensity = 1.0f}))
                         .end_list();
                   },
                   true, 0xFF808080u, 0x00FF0000u, 0.5f, 0.25f});
  cases.push_back({"TwoVolumesPackedUntextured",
                   [=](DisplayListBuilder& b) {
                     b.strip({.list = 0, .two_volumes = true, .tsp1 = 0x1111, .tcw1 = 0x2222},
                             with({.base = 0xFF445566u}))
                         .end_list();
                   },
                   true, 0xFF445566u, 0});
  cases.push_back({"TwoVolumesIntensityHeader64",
                   [=](DisplayListBuilder& b) {
                     // The second volume must not disturb the first one's colour, so the result
                     // equals that of IntensityFaceInHeader32.
                     b.strip({.list = 0, .colour = ColourType::intensity, .two_volumes = true, .tsp1 = 3, .tcw1 = 4,
                              .face = white},
                             with({.base_intensity = 0.5f}))
                         .end_list();
                   },
                   true, 0xFF808080u, 0});
  cases.push_back({"TexturedPackedFloatUv",
                   [=](DisplayListBuilder& b) {
                     // Unlike PackedUntextured, this strip sets `offset`, so the vertex's offset
                     // colour is expected in the frame.
                     b.strip({.list = 0, .textured = true, .offset = true, .tsp = 0x2000, .tcw = 0x80000000u},
                             with({.u = 0.25f, .v = 0.75f, .base = 0xFF010203u, .offset = 0x00040506u}))
                         .end_list();
                   },
                   true, 0xFF010203u, 0x00040506u, 0.25f, 0.75f});
  cases.push_back({"TexturedPacked16BitUv",
                   [=](DisplayListBuilder& b) {
                     // The floats 1.0 and 0.5 have the bit patterns 0x3F800000 and 0x3F000000.
                     // Their low halves are zero, so keeping just the upper 16 bits loses nothing
                     // and an exact match can be expected. Base 7 has alpha 0, which must not be
                     // raised to opaque.
                     b.strip({.list = 4, .textured = true, .uv16 = true}, with({.u = 1.0f, .v = 0.5f, .base = 7}))
                         .end_list();
                   },
                   true, 7, 0, 1.0f, 0.5f});
  cases.push_back({"TexturedIntensity32",
                   [=](DisplayListBuilder& b) {
                     // Texture coordinates above 1 must come through without being clamped or
                     // wrapped.
                     b.strip({.list = 2, .colour = ColourType::intensity, .textured = true, .face = white},
                             with({.u = 2, .v = 3, .base_intensity = 1.0f}))
                         .end_list();
                   },
                   true, 0xFFFFFFFFu, 0, 2, 3});
  cases.push_back({"TexturedFloating64",
                   [=](DisplayListBuilder& b) {
                     // Both colours are floats in alpha, red, green, blue order, so {1, 0, 1, 0}
                     // is 0xFF00FF00 and {0, 0, 0, 1} is 0x000000FF.
                     b.strip({.list = 0, .colour = ColourType::floating, .textured = true, .offset = true},
                             with({.u = 0.5f, .v = 0.5f, .base_argb = {1, 0, 1, 0}, .offset_argb = {0, 0, 0, 1}}))
                         .end_list();
                   },
                   true, 0xFF00FF00u, 0x000000FFu, 0.5f, 0.5f});
  cases.push_back({"TexturedTwoVolumes64",
                   [=](DisplayListBuilder& b) {
                     b.strip({.list = 0, .textured = true, .offset = true, .two_volumes = true, .tsp1 = 5, .tcw1 = 6},
                             with({.u = 0.125f, .v = 1, .base = 0xFF0A0B0Cu, .offset = 0x00010101u}))
                         .end_list();
                   },
                   true, 0xFF0A0B0Cu, 0x00010101u, 0.125f, 1});
  cases.push_back({"TexturedSprite",
                   [=](DisplayListBuilder& b) {
                     // The colours come from the header, since the sprite itself has none. No
                     // texture coordinates are given for corner D. The expected (1, 0) is what
                     // corner B was given, so the corners do not reach the frame in the order A,
                     // B, C, D.
                     b.sprite_header({.list = 4, .textured = true, .isp = 0x08000000u, .base = 0xFF223344u,
                                      .offset = 0x00112233u})
                         .sprite({.ax = 0, .ay = 0, .az = 1, .bx = 10, .by = 0, .bz = 1, .cx = 10, .cy = 10, .cz = 2,
                                  .dx = 0, .dy = 10, .au = 0, .av = 0, .bu = 1, .bv = 0, .cu = 1, .cv = 1})
                         .end_list();
                   },
                   true, 0xFF223344u, 0x00112233u, 1, 0});
  cases.push_back({"UntexturedSprite",
                   [=](DisplayListBuilder& b) {
                     // One header serves both sprites, and the last vertex belongs to the second,
                     // so the header's colour must outlast the first. Without a texture the offset
                     // colour is dropped, while TexturedSprite keeps its own.
                     b.sprite_header({.list = 2, .base = 0xFF556677u, .offset = 0x00FFFFFFu})
                         .sprite({.ax = 0, .ay = 0, .bx = 4, .by = 0, .cx = 4, .cy = 4, .dx = 0, .dy = 4})
                         .sprite({.ax = 8, .ay = 0, .bx = 12, .by = 0, .cx = 12, .cy = 4, .dx = 8, .dy = 4})
                         .end_list();
                   },
                   true, 0xFF556677u, 0});
  cases.push_back({"ModifierVolumes",
                   [=](DisplayListBuilder& b) {
                     // Modifier triangles add no ordinary vertices, hence the `false` at the end.
                     // Lists 1 and 3 are each closed by their own end_list, and the first volume
                     // spans two triangles.
                     b.modifier_volume(1, 0x20000000u, true)
                         .modifier_triangle({{0, 1, 0}, {0, 0, 1}, {1, 2, 3}})
                         .modifier_triangle({{5, 6, 7}, {8, 9, 10}, {0.5f, 0.25f, 4}})
                         .end_list()
                         .modifier_volume(3, 0x40000000u)
                         .modifier_triangle({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}})
                         .end_list();
                   },
                   false});
  return cases;
}

}  // namespace velt::test
