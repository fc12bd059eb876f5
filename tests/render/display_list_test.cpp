/*
 * Feeds display-list words to the parser and compares the resulting Frame with the one
 * DisplayListBuilder made while it wrote the same words. Literal values are checked as well where
 * the two could share a mistake. Most tests go through parse(), which uses a fresh DisplayList;
 * those about state that outlives a stream, such as open strips and volume numbers, keep their
 * own. The last tests call the colour, tiling and size helpers directly.
 */
#include "runtime/render/display_list.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "tests/render/layout_cases.h"
#include "tests/support/display_list_builder.h"

namespace velt::render {
namespace {

using test::ColourType;
using test::DisplayListBuilder;
using test::float_word;
using test::PolygonSpec;
using test::VertexSpec;

// Does not call close_list, so a strip still open at the end of the words leaves its vertices in
// the frame but no polygon.
Frame parse(const std::vector<uint32_t>& words) {
  DisplayList list;
  list.feed_stream(words.data(), words.size());
  return list.frame;
}

// Sizes are asserted before elements are indexed. A failed ASSERT only leaves this helper, and the
// calling test carries on with its own checks.
void expect_frames_equal(const Frame& got, const Frame& want) {
  ASSERT_EQ(got.vertices.size(), want.vertices.size());
  for (size_t i = 0; i < got.vertices.size(); ++i) EXPECT_EQ(got.vertices[i], want.vertices[i]) << "vertex " << i;
  for (uint32_t l = 0; l < kListTypes; ++l) {
    ASSERT_EQ(got.lists[l].size(), want.lists[l].size()) << "list " << l;
    for (size_t i = 0; i < got.lists[l].size(); ++i) EXPECT_EQ(got.lists[l][i], want.lists[l][i]) << "polygon " << i;
  }
  EXPECT_EQ(got.modvol_triangles, want.modvol_triangles);
  EXPECT_EQ(got.z_min, want.z_min);
  EXPECT_EQ(got.z_max, want.z_max);
  EXPECT_EQ(got.strip_count, want.strip_count);
  EXPECT_EQ(got.sprite_count, want.sprite_count);
  EXPECT_EQ(got.stray_vertices, want.stray_vertices);
  EXPECT_EQ(got.bad_parameters, want.bad_parameters);
}

// Every parameter layout, parsed from the builder's words: the builder's
// frame, and the last vertex's colours and texture coordinates as written.
TEST(DisplayList, EveryParameterLayout) {
  for (const test::LayoutCase& c : test::layout_cases()) {
    SCOPED_TRACE(c.name);
    DisplayListBuilder b;
    c.build(b);
    const Frame got = parse(b.words());
    expect_frames_equal(got, b.frame());
    // Parser and builder could be wrong in the same way, so the last vertex is also held against
    // the values stated in the case.
    if (c.has_vertex) {
      ASSERT_FALSE(got.vertices.empty());
      const Vertex& v = got.vertices.back();
      EXPECT_EQ(v.base, c.base);
      EXPECT_EQ(v.offset, c.offset);
      EXPECT_EQ(v.u, c.u);
      EXPECT_EQ(v.v, c.v);
    }
  }
}

TEST(DisplayList, HeaderWordsReachThePolygon) {
  DisplayListBuilder b;
  b.user_clip(1, 2, 3, 4)
      .strip({.list = 2, .two_volumes = true, .isp = 0xA, .tsp = 0xB, .tcw = 0xC, .tsp1 = 0xD, .tcw1 = 0xE,
              .clip_mode = 3},
             {{.x = 0}, {.x = 1}, {.x = 2}})
      .strip({.list = 2, .isp = 1}, {{}, {}, {}})
      .end_list();
  const Frame f = parse(b.words());
  ASSERT_EQ(f.lists[2].size(), 2u);
  const Polygon& p = f.lists[2][0];
  EXPECT_EQ(p.isp, 0xAu);
  EXPECT_EQ(p.tsp, 0xBu);
  EXPECT_EQ(p.tcw, 0xCu);
  EXPECT_EQ(p.tsp1, 0xDu);
  EXPECT_EQ(p.tcw1, 0xEu);
  EXPECT_EQ(p.clip_mode, 3u);
  // Clip words count tiles of 32 pixels, and the upper bounds include their tile: 1 and 2 give 32
  // and 64, while 3 and 4 give (3 + 1) * 32 = 128 and (4 + 1) * 32 = 160.
  EXPECT_EQ(p.clip[0], 32);
  EXPECT_EQ(p.clip[1], 64);
  EXPECT_EQ(p.clip[2], 128);
  EXPECT_EQ(p.clip[3], 160);
  // A header without a second volume gets all ones here, not the 0xD and 0xE left over from the
  // header before it.
  EXPECT_EQ(f.lists[2][1].tsp1, 0xFFFFFFFFu);
  EXPECT_EQ(f.lists[2][1].tcw1, 0xFFFFFFFFu);
}

TEST(DisplayList, StripsFormAtEndOfStripAndAtTheNextHeader) {
  DisplayListBuilder b;
  b.polygon({.list = 0});
  b.vertex({.x = 0}).vertex({.x = 1}, true);            // 2 vertices: no polygon
  for (int i = 0; i < 5; ++i) b.vertex({.x = float(i)});  // 5, closed by the header
  b.polygon({.list = 0, .tsp = 9});
  b.vertex({}).vertex({}).vertex({}, true).vertex({}).vertex({}).vertex({}, true);  // two strips, one header
  b.end_list();
  const Frame f = parse(b.words());
  expect_frames_equal(f, b.frame());
  // The two vertices of the strip that was too short stay in the array: 2 + 5 + 3 + 3 is 13. The
  // polygons therefore start at 2, 7 and 10 and not at 0.
  ASSERT_EQ(f.vertices.size(), 13u);
  ASSERT_EQ(f.lists[0].size(), 3u);
  EXPECT_EQ(f.lists[0][0].first, 2u);
  EXPECT_EQ(f.lists[0][0].count, 5u);
  EXPECT_EQ(f.lists[0][1].first, 7u);
  EXPECT_EQ(f.lists[0][2].first, 10u);
  // The second strip after the header reuses that header's words, since an end of strip doesn't
  // close the header.
  EXPECT_EQ(f.lists[0][2].tsp, 9u);
  EXPECT_EQ(f.strip_count, 3u);
}

TEST(DisplayList, OpenStripAtTheEndNeedsCloseList) {
  DisplayListBuilder b;
  b.polygon({.list = 4}).vertex({}).vertex({}).vertex({}).vertex({});
  DisplayList list;
  list.feed_stream(b.words().data(), b.words().size());
  // The four vertices are stored as they arrive, but the polygon is only made once something ends
  // the strip.
  EXPECT_EQ(list.frame.polygon_count(), 0u);
  EXPECT_EQ(list.frame.vertices.size(), 4u);
  list.close_list();
  expect_frames_equal(list.frame, b.closed_frame());
  ASSERT_EQ(list.frame.lists[4].size(), 1u);
  EXPECT_EQ(list.frame.lists[4][0].count, 4u);
  // With no list open, the next header chooses the list type again.
  EXPECT_EQ(list.list_type, DisplayList::kListNone);
}

TEST(DisplayList, ListTypeComesFromTheFirstHeaderOnly) {
  DisplayListBuilder b;
  b.strip({.list = 2}, {{}, {}, {}});
  // The list field of a later header is ignored until the list ends, so both strips land in list
  // 2. After end_list the next header's 4 counts.
  b.strip({.list = 0}, {{}, {}, {}});  // same list: stays translucent
  b.end_list();
  b.strip({.list = 4}, {{}, {}, {}}).end_list();
  const Frame f = parse(b.words());
  EXPECT_EQ(f.lists[2].size(), 2u);
  EXPECT_EQ(f.lists[0].size(), 0u);
  EXPECT_EQ(f.lists[4].size(), 1u);
}

TEST(DisplayList, UnusableInputIsCountedAndSkipped) {
  DisplayListBuilder b;
  b.raw({test::pcw_of(test::kParaVertex, 0), 1, 2, 3, 4, 5, 6, 7});  // stray vertex
  b.raw({3u << 29, 0, 0, 0, 0, 0, 0, 0});                             // reserved
  b.raw({6u << 29, 0, 0, 0, 0, 0, 0, 0});                             // reserved
  b.raw({test::pcw_of(test::kParaPolygon, 6), 0, 0, 0, 0, 0, 0, 0});  // invalid list type
  b.raw({test::pcw_of(test::kParaEndOfList, 0), 0, 0, 0, 0, 0, 0, 0});
  b.raw({test::pcw_of(test::kParaObjectList, 0), 9, 9, 9, 9, 9, 9, 9});
  b.raw({1, 2, 3});  // trailing partial block
  const Frame f = parse(b.words());
  // The vertex is stray because no header is open. The two reserved types and the invalid list
  // type make the three bad parameters. The end of list, the object list and the three words at
  // the end add to neither count.
  EXPECT_EQ(f.stray_vertices, 1u);
  EXPECT_EQ(f.bad_parameters, 3u);
  EXPECT_TRUE(f.vertices.empty());
}

TEST(DisplayList, SpriteFourthCornerFromThePlane) {
  struct Case {
    const char* name;
    test::SpriteQuad quad;
    float dz, du, dv;
  };
  // A sprite gives only x and y for its corner D; depth and texture coordinates come from the
  // plane through A, B and C. In the first case D is A + C - B, so z is 1 + 2 - 1 = 2, u is 0 and
  // v is 1. In the second the three corners lie on one line and define no plane: z is then A's 3,
  // and u and v are 0 although A has 0.5.
  const Case cases[] = {
      {"Slanted", {.ax = 0, .ay = 0, .az = 1, .bx = 10, .by = 0, .bz = 1, .cx = 10, .cy = 10, .cz = 2, .dx = 0,
                   .dy = 10, .au = 0, .av = 0, .bu = 1, .bv = 0, .cu = 1, .cv = 1},
       2, 0, 1},
      {"Collinear", {.ax = 0, .ay = 0, .az = 3, .bx = 1, .by = 1, .bz = 1, .cx = 2, .cy = 2, .cz = 2, .dx = 5,
                     .dy = 0, .au = 0.5f, .av = 0.5f, .bu = 1, .bv = 1, .cu = 1, .cv = 1},
       3, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayListBuilder b;
    b.sprite_header({.list = 0, .textured = true}).sprite(c.quad).end_list();
    const Frame f = parse(b.words());
    expect_frames_equal(f, b.frame());
    ASSERT_EQ(f.vertices.size(), 4u);
    EXPECT_EQ(f.vertices[0].z, c.dz);
    EXPECT_EQ(f.vertices[0].u, c.du);
    EXPECT_EQ(f.vertices[0].v, c.dv);
    EXPECT_EQ(f.vertices[0].x, c.quad.dx);
    // As a strip, D, C, A, B makes the triangles DCA and CAB, which meet along the diagonal from A
    // to C and cover the quad.
    EXPECT_EQ(f.vertices[2].x, c.quad.ax);  // order D, C, A, B
    EXPECT_EQ(f.sprite_count, 1u);
    EXPECT_EQ(f.strip_count, 0u);
    ASSERT_EQ(f.lists[0].size(), 1u);
    EXPECT_EQ(f.lists[0][0].count, 4u);
  }
}

TEST(DisplayList, SpriteIspHasCullingBitInverted) {
  DisplayListBuilder b;
  // The strip starts D, C, A, which runs the opposite way round from A, B, C, D. The culling
  // direction in bit 27 has to flip with it, while the other bits stay as they are.
  b.sprite_header({.list = 0, .isp = 0x08000001u}).sprite({}).end_list();
  const Frame f = parse(b.words());
  ASSERT_EQ(f.lists[0].size(), 1u);
  EXPECT_EQ(f.lists[0][0].isp, 0x00000001u);
}

TEST(DisplayList, SixteenBitUvWord) {
  DisplayList list;
  // Sets the parser's state by hand instead of sending a header. Without header_open the vertex
  // would count as stray.
  list.current.pcw = (4u << 29) | (1u << 3) | 1u;  // textured, 16-bit UV, packed colour
  list.header_open = true;
  list.list_type = 0;
  // One 8-word vertex block. The high half of the UV word, 0x3F80, is the top of the float
  // 0x3F800000, so u is 1; the low half 0x3F00 gives v as 0.5.
  const uint32_t v[8] = {7u << 29, 0, 0, float_word(1), 0x3F803F00u, 0, 0, 0};
  list.feed(v);
  ASSERT_EQ(list.frame.vertices.size(), 1u);
  EXPECT_EQ(list.frame.vertices[0].u, 1.0f);
  EXPECT_EQ(list.frame.vertices[0].v, 0.5f);
}

TEST(DisplayList, ModifierVolumesNumberTheirHeadersAcrossResets) {
  DisplayList list;
  DisplayListBuilder first;
  first.modifier_volume(1, 0x20000000u).modifier_triangle({}).end_list();
  list.feed_stream(first.words().data(), first.words().size());
  expect_frames_equal(list.frame, first.frame());
  list.reset();
  // reset() empties the frame but the numbering of volume headers goes on. This builder is told
  // that one header came before, so its own header is number 2, and both triangles below it carry
  // that number.
  DisplayListBuilder second(1);
  second.modifier_volume(3, 0, true).modifier_triangle({}).modifier_triangle({}).end_list();
  list.feed_stream(second.words().data(), second.words().size());
  expect_frames_equal(list.frame, second.frame());
  ASSERT_EQ(list.frame.modvol_triangles.size(), 2u);
  EXPECT_EQ(list.frame.modvol_triangles[1].volume_id, 2u);
  EXPECT_EQ(list.frame.modvol_triangles[1].translucent, 1);
  EXPECT_EQ(list.frame.modvol_triangles[1].volume_flag, 1);
}

TEST(DisplayList, DepthRangeStartsAtTheFirstValue) {
  DisplayListBuilder b;
  b.strip({.list = 0}, {{.z = 5}, {.z = 7}, {.z = 6}}).end_list();
  Frame f = parse(b.words());
  // The range has to start from the first depth. If it started from 0, the minimum here would be 0
  // and not 5.
  EXPECT_EQ(f.z_min, 5);
  EXPECT_EQ(f.z_max, 7);
  DisplayListBuilder m;
  // The third group holds the three depths 4, 2 and 3, so modifier triangles widen the range just
  // as vertices do.
  m.modifier_volume(1, 0).modifier_triangle({{0, 0, 0}, {0, 0, 0}, {4, 2, 3}}).end_list();
  f = parse(m.words());
  EXPECT_EQ(f.z_min, 2);
  EXPECT_EQ(f.z_max, 4);
  f.clear();
  EXPECT_EQ(f.z_max, 0);
  EXPECT_EQ(f.polygon_count(), 0u);
}

// Guest floats outside 0..1 (NaN and infinities among them) clamp in float.
TEST(DisplayList, ColourPackingClampsGuestFloats) {
  // Converting a NaN or an out-of-range float to an integer is undefined in C++, so the clamp must
  // come before the conversion. 0.5 * 255 is 127.5 and rounds to 128.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float c;
    uint32_t channel;
  };
  const Case cases[] = {{nan, 0}, {-1.0f, 0}, {-inf, 0}, {0.0f, 0}, {0.5f, 128}, {1.0f, 255},
                        {2.0f, 255}, {inf, 255}, {1e30f, 255}, {-0.001f, 0}};
  for (const Case& c : cases) {
    const uint32_t argb[4] = {float_word(c.c), float_word(c.c), float_word(c.c), float_word(c.c)};
    // Multiplying by 0x01010101 copies the channel into all four bytes. The intensity form scales
    // only the three colour bytes and keeps the alpha of 0x12.
    EXPECT_EQ(DisplayList::pack_colour(argb), c.channel * 0x01010101u) << c.c;
    EXPECT_EQ(DisplayList::intensity_colour(0x12FFFFFFu, c.c), 0x12000000u | c.channel * 0x010101u) << c.c;
  }
  EXPECT_EQ(DisplayList::intensity_colour(0xFF804020u, 0.5f), 0xFF402010u);
}

TEST(DisplayList, PolygonTiles) {
  Frame f;
  // 1.015625 and -0.015625 lie exactly 1/64 outside 0..1. That margin still counts as inside,
  // while 1.02 is beyond it.
  for (float v : {0.0f, 1.015625f, -0.015625f, 1.02f}) f.vertices.push_back({.u = 0.5f, .v = v});
  Polygon inside{.first = 0, .count = 3};
  Polygon outside{.first = 1, .count = 3};
  // Ranges are cut at the end of the vertex array. This one is left with vertex 3 alone, whose
  // 1.02 tiles; the next starts past the end and has nothing to look at.
  Polygon cut{.first = 3, .count = 100};
  Polygon empty{.first = 9, .count = 3};
  EXPECT_FALSE(polygon_tiles(f, inside));
  EXPECT_TRUE(polygon_tiles(f, outside));
  EXPECT_TRUE(polygon_tiles(f, cut));
  EXPECT_FALSE(polygon_tiles(f, empty));
  // A NaN coordinate doesn't make the polygon tile.
  f.vertices[0].u = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(polygon_tiles(f, inside));
}

TEST(DisplayList, HeaderAndVertexSizes) {
  struct Case {
    PolygonSpec spec;
    bool header64, vertex64;
  };
  // Intensity colour lengthens the header only together with an offset colour or a second volume,
  // and floating colour lengthens the vertex only when it is textured. A wrong answer would make
  // the parser take the second 32 bytes for a new parameter, or skip a parameter.
  const Case cases[] = {
      {{}, false, false},
      {{.colour = ColourType::intensity}, false, false},
      {{.colour = ColourType::intensity, .textured = true, .offset = true}, true, false},
      {{.colour = ColourType::intensity, .two_volumes = true}, true, false},
      {{.colour = ColourType::floating, .textured = true}, false, true},
      {{.textured = true, .two_volumes = true}, false, true},
      {{.colour = ColourType::floating}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(header_is_64(c.spec.pcw()), c.header64) << std::hex << c.spec.pcw();
    EXPECT_EQ(vertex_is_64(c.spec.pcw()), c.vertex64) << std::hex << c.spec.pcw();
  }
}

}  // namespace
}  // namespace velt::render
