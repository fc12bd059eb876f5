// Sharp 2D on frames parsed from tile-accelerator words: exactly the textured,
// screen-aligned, one-texel-per-pixel quads become point sampled.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "port/sharp2d.h"
#include "runtime/render/display_list.h"
#include "tests/port/frame_words.h"

namespace {

using velt::render::Frame;
using velt::test::DisplayListBuilder;
using velt::test::PolygonSpec;
using velt::test::SpriteSpec;
using velt::test::VertexSpec;
using namespace tandril::test;

// The two-bit filter field of the tsp word, bits 13 and 14. Zero is point sampling and 1 is
// bilinear, so sharpening a polygon means clearing both bits.
constexpr uint32_t kFilterBits = 3u << 13;

// build adds exactly one polygon to the list, and sharpened says whether that polygon must be
// changed.
struct Case {
  const char* name;
  std::function<void(DisplayListBuilder&)> build;
  bool sharpened;
};

// A bilinear 64x32 texture.
const uint32_t k64x32 = tsp_filter(1) | tex_size(64, 32);

TEST(Sharp2d, QualifyingQuadsArePointSampled) {
  const float half_texel = 0.5f / 64.0f;
  const float a = 3.0f * 3.14159265f / 180.0f;  // a few degrees
  // Turns a point about (132, 66), the centre of the quad from (100, 50) to (164, 82). The size
  // stays one texel per pixel, so only the slanted edges can disqualify it.
  auto rotated = [a](float x, float y) {
    const float cx = 132, cy = 66, dx = x - cx, dy = y - cy;
    return std::pair<float, float>{cx + dx * std::cos(a) - dy * std::sin(a), cy + dx * std::sin(a) + dy * std::cos(a)};
  };
  const std::vector<Case> cases = {
      {"64x32 sprite at whole pixels", [](auto& b) { textured_sprite(b, 100, 50, 164, 82, k64x32); }, true},
      {"the same at x 100.5", [](auto& b) { textured_sprite(b, 100.5f, 50, 164.5f, 82, k64x32); }, false},
      {"128-wide texture, u 0..0.5",
       [](auto& b) { textured_sprite(b, 100, 50, 164, 82, tsp_filter(1) | tex_size(128, 32), 0, 0, 0.5f, 1); },
       true},
      {"128-wide texture, u 0..1",
       [](auto& b) { textured_sprite(b, 100, 50, 164, 82, tsp_filter(1) | tex_size(128, 32)); }, false},
      {"mipmapped", [](auto& b) { textured_sprite(b, 100, 50, 164, 82, k64x32, 0, 0, 1, 1, 1u << 31); }, false},
      {"stride select", [](auto& b) { textured_sprite(b, 100, 50, 164, 82, k64x32, 0, 0, 1, 1, 1u << 25); }, false},
      {"already point sampled", [](auto& b) { textured_sprite(b, 100, 50, 164, 82, tex_size(64, 32)); }, false},
      {"trilinear", [](auto& b) { textured_sprite(b, 100, 50, 164, 82, tsp_filter(2) | tex_size(64, 32)); }, false},
      {"untextured",
       [](auto& b) {
         // The tsp word still names a bilinear 64x32 texture, but the header does not set
         // textured, and that must decide.
         b.sprite_header(SpriteSpec{.list = 2, .tsp = k64x32});
         b.sprite({.ax = 100, .ay = 50, .bx = 164, .by = 50, .cx = 164, .cy = 82, .dx = 100, .dy = 82});
       },
       false},
      {"mirrored u 1..0", [](auto& b) { textured_sprite(b, 100, 50, 164, 82, k64x32, 1, 0, 0, 1); }, true},
      {"stretched twice", [](auto& b) { textured_sprite(b, 100, 50, 228, 114, k64x32); }, false},
      {"one-volume strip", [](auto& b) { textured_strip(b, quad(100, 50, 164, 82), k64x32); }, true},
      {"two volumes",
       [](auto& b) {
         PolygonSpec spec{.list = 2, .textured = true, .two_volumes = true, .tsp = k64x32, .tsp1 = k64x32};
         b.strip(spec, quad(100, 50, 164, 82));
       },
       false},
      {"strip of five vertices",
       [](auto& b) {
         std::vector<VertexSpec> v = quad(100, 50, 164, 82);
         // Repeating the last vertex adds no area, so the picture is that of the plain quad. Only
         // the vertex count rules it out.
         v.push_back(v.back());
         textured_strip(b, v, k64x32);
       },
       false},
      {"four z differ",
       [](auto& b) {
         std::vector<VertexSpec> v = quad(100, 50, 164, 82);
         v[3].z = 2;
         textured_strip(b, v, k64x32);
       },
       false},
      {"z not a number",
       [](auto& b) {
         // A NaN makes every ordered comparison false, so a check that rejects on "difference too
         // large" would let this quad through.
         std::vector<VertexSpec> v = quad(100, 50, 164, 82, std::numeric_limits<float>::quiet_NaN());
         textured_strip(b, v, k64x32);
       },
       false},
      {"rotated",
       [&](auto& b) {
         std::vector<VertexSpec> v = quad(100, 50, 164, 82);
         // The returned pair is complete before tie assigns it, so the new y is computed from the
         // old x.
         for (VertexSpec& s : v) std::tie(s.x, s.y) = rotated(s.x, s.y);
         textured_strip(b, v, k64x32);
       },
       false},
      {"half a texel in",
       [&](auto& b) { textured_strip(b, quad(100, 50, 164, 82, 1, half_texel, 0, 1 + half_texel, 1), k64x32); },
       false},
      {"corners within 1/64",
       [](auto& b) {
         std::vector<VertexSpec> v = quad(100, 50, 164, 82);
         // Positions are off by 1/128 of a pixel, and u by 1/128 of a texel on the 64-wide
         // texture. Both are half the tolerance, so the quad still qualifies.
         v[0].x += 1.0f / 128, v[3].y -= 1.0f / 128, v[1].u += 1.0f / (64 * 128);
         textured_strip(b, v, k64x32);
       },
       true},
      {"less than a pixel high",
       [](auto& b) { textured_strip(b, quad(100, 50, 164, 50.5f, 1, 0, 0, 1, 0.5f / 32), k64x32); }, false},
      {"texture 8 texels further on", [](auto& b) { textured_sprite(b, 0, 0, 32, 32, tsp_filter(1) | tex_size(64, 64), 0.125f, 0.5f, 0.625f, 1); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayListBuilder b;
    c.build(b);
    b.end_list();
    Frame frame = parse(b.words());
    ASSERT_EQ(frame.polygon_count(), 1u);
    // The expected frame is a copy with at most the filter bits of its one polygon cleared.
    // Comparing whole frames then catches any other change that sharpen_2d makes.
    Frame expected = frame;
    if (c.sharpened) expected.lists[2][0].tsp &= ~kFilterBits;
    EXPECT_EQ(tandril::sharpen_2d(frame), c.sharpened ? 1u : 0u);
    EXPECT_TRUE(same_frame(frame, expected));
  }
}

TEST(Sharp2d, EveryListAndOnlyTheQualifyingPolygons) {
  DisplayListBuilder b;
  textured_sprite(b, 0, 0, 64, 32, k64x32, 0, 0, 1, 1, 0, 0);  // opaque
  // 33 pixels for 32 texels, so the scale is no longer one to one although the width still fits.
  textured_sprite(b, 0, 0, 64, 33, k64x32, 0, 0, 1, 1, 0, 0);  // one pixel too tall
  b.end_list();
  textured_sprite(b, 10, 10, 74, 42, k64x32, 0, 0, 1, 1, 0, 4);  // punch-through
  b.end_list();
  Frame frame = parse(b.words());
  ASSERT_EQ(frame.lists[0].size(), 2u);
  ASSERT_EQ(frame.lists[4].size(), 1u);
  EXPECT_EQ(tandril::sharpen_2d(frame), 2u);
  EXPECT_EQ(frame.lists[0][0].tsp & kFilterBits, 0u);
  // The neighbour in the same list keeps its bilinear setting, so each polygon is judged by
  // itself.
  EXPECT_EQ(frame.lists[0][1].tsp & kFilterBits, 1u << 13);
  EXPECT_EQ(frame.lists[4][0].tsp & kFilterBits, 0u);
  // The count covers polygons changed by this call, not those already sharp, so a second pass over
  // the same frame gives 0.
  EXPECT_EQ(tandril::sharpen_2d(frame), 0u);  // now point sampled
  Frame empty;
  EXPECT_EQ(tandril::sharpen_2d(empty), 0u);
}

// A polygon whose range leaves the vertex array is never read, also when
// first + 4 wraps in 32 bits.
TEST(Sharp2d, RangesOutsideTheVerticesAreSkipped) {
  DisplayListBuilder b;
  textured_sprite(b, 100, 50, 164, 82, k64x32);
  b.end_list();
  // Added to 4 in 32 bits, the first three wrap to 3, 2 and 0, which would pass a plain test of
  // first + 4 against the vertex count. The last gives 5, one past the sprite's four vertices.
  for (uint32_t first : {0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFCu, 1u}) {
    Frame frame = parse(b.words());
    frame.lists[2][0].first = first;
    const Frame before = frame;
    EXPECT_EQ(tandril::sharpen_2d(frame), 0u) << first;
    // The sprite would qualify with its proper range, so an unchanged frame shows that the range
    // alone made it skip.
    EXPECT_EQ(frame, before);
  }
}

}  // namespace
