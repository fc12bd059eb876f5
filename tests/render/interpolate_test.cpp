// Blended in-between frames on frames made by the display-list builder.
#include "runtime/render/interpolate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/display_list_builder.h"

namespace velt::render {
namespace {

using test::DisplayListBuilder;
using test::PolygonSpec;
using test::VertexSpec;

// The builder puts strips with this state in the opaque list. Because the tests share one state,
// only the texture coordinates chosen by `look` decide which strips may pair.
const PolygonSpec kTextured{.textured = true, .tsp = 0x12, .tcw = 0x100};

// A textured triangle at (x, y) with texture coordinates picked by `look`.
std::vector<VertexSpec> triangle(float x, float y, float look = 0, float z = 1, uint32_t colour = 0xFFFFFFFF) {
  // The u coordinates are look, look + 1 and look, so two triangles with the same `look` and
  // polygon state count as the same strip wherever they stand.
  return {{.x = x, .y = y, .z = z, .u = look, .v = 0, .base = colour},
          {.x = x + 10, .y = y, .z = z, .u = look + 1, .v = 0, .base = colour},
          {.x = x, .y = y + 10, .z = z, .u = look, .v = 1, .base = colour}};
}

// Runs one blend in its constructor and keeps every output, so each test starts with empty pairs
// and fresh stats and can look at all of them afterwards.
struct Blend {
  std::vector<StripPair> pairs;
  Frame out;
  BlendStats stats;
  bool result = false;
  // Blend stores no reference to either frame, so a temporary such as Frame{} may be passed.
  Blend(const Frame& prev, const Frame& curr, BlendOptions options = {}) {
    result = blend_frames(prev, curr, options, pairs, out, stats);
  }
};

TEST(Interpolate, IdenticalFramesGiveTheCurrentFrame) {
  DisplayListBuilder b;
  b.strip(kTextured, triangle(100, 100)).strip(kTextured, triangle(200, 50, 5));
  // This strip sits in another list, so the totals below must add up over lists: 3 strips of 3
  // vertices make 9.
  b.strip({.list = kListTranslucent, .textured = true}, triangle(300, 300, 2)).end_list();
  Blend blend(b.frame(), b.frame());
  EXPECT_TRUE(blend.result);
  EXPECT_EQ(blend.stats.pairs, 3u);
  EXPECT_EQ(blend.stats.prev_strips, 3u);
  EXPECT_EQ(blend.stats.curr_strips, 3u);
  EXPECT_EQ(blend.stats.curr_vertices, 9u);
  EXPECT_EQ(blend.stats.paired_vertices, 9u);
  EXPECT_EQ(blend.stats.blended_strips, 3u);
  EXPECT_EQ(blend.stats.median_shift, 0.0f);
  EXPECT_FALSE(blend.stats.camera_cut);
  EXPECT_EQ(blend.out, b.frame());
}

TEST(Interpolate, CameraCutsAndJumps) {
  struct Case {
    const char* what;
    float dx, dy;
    float cut_median;
    bool result;
    uint32_t blended, jumped;
  };
  // The limits apply in order: a median shift above cut_median drops the whole blend before any
  // strip is counted, hence 0 and 0. Otherwise a strip that moved 64.0 is still blended and one
  // that moved 64.5 counts as a jump. The jump cases raise the cut to 100 so that it cannot hide
  // them. The 30 and 40 case is a cut because the distance is 50, although neither axis passes 40.
  const Case cases[] = {
      {"moved 50, cut at 40", 50, 0, 40, false, 0, 0},
      {"moved 50, cut at 60", 50, 0, 60, true, 3, 0},
      {"moved 30 and 40 (50 away)", 30, 40, 40, false, 0, 0},
      {"x moved 64.0", 64, 0, 100, true, 3, 0},
      {"x moved 64.5", 64.5f, 0, 100, true, 0, 3},
      {"y moved -64.5", 0, -64.5f, 100, true, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DisplayListBuilder prev, curr;
    for (int i = 0; i < 3; ++i) {
      // Each strip has its own `look`, so it has one possible partner, and all three move alike,
      // which makes the median equal to that one shift.
      prev.strip(kTextured, triangle(100 + 100 * i, 200, static_cast<float>(i)));
      curr.strip(kTextured, triangle(100 + 100 * i + c.dx, 200 + c.dy, static_cast<float>(i)));
    }
    BlendOptions options;
    options.cut_median = c.cut_median;
    Blend blend(prev.frame(), curr.frame(), options);
    EXPECT_EQ(blend.result, c.result);
    EXPECT_EQ(blend.stats.camera_cut, !c.result);
    // The median is reported for a cut as well, so it can be checked in every case.
    EXPECT_FLOAT_EQ(blend.stats.median_shift, std::hypot(c.dx, c.dy));
    EXPECT_EQ(blend.stats.blended_strips, c.blended);
    EXPECT_EQ(blend.stats.jump_strips, c.jumped);
    if (!c.result) {
      EXPECT_EQ(blend.out, curr.frame());  // the plain copy
    }
  }
}

TEST(Interpolate, OnlyPositionsMove) {
  DisplayListBuilder prev, curr;
  // Colour and depth differ between the two frames and the strips must still pair, so neither may
  // be part of the strip key.
  prev.strip(kTextured, triangle(100, 100, 0, 0.5f, 0xFF102030)).end_list();
  curr.strip(kTextured, triangle(110, 90, 0, 1.0f, 0x80405060)).end_list();
  Blend blend(prev.frame(), curr.frame());
  ASSERT_TRUE(blend.result);
  ASSERT_EQ(blend.stats.blended_strips, 1u);
  for (size_t i = 0; i < 3; ++i) {
    const Vertex& o = blend.out.vertices[i];
    const Vertex& c = curr.frame().vertices[i];
    const Vertex& p = prev.frame().vertices[i];
    EXPECT_FLOAT_EQ(o.x, (p.x + c.x) / 2);
    EXPECT_FLOAT_EQ(o.y, (p.y + c.y) / 2);
    EXPECT_FLOAT_EQ(o.z, 0.75f);
    // Texture coordinates and colours are compared exactly, because they come unchanged from the
    // current frame and are not averaged.
    EXPECT_EQ(o.u, c.u);
    EXPECT_EQ(o.v, c.v);
    EXPECT_EQ(o.base, c.base);
    EXPECT_EQ(o.offset, c.offset);
  }
  EXPECT_FLOAT_EQ(blend.out.vertices[0].x, 105.0f);  // 100 -> 110 drawn at 105
  // The depth range covers both frames, since a blended z such as 0.75 lies between the old 0.5
  // and the new 1.0.
  EXPECT_EQ(blend.out.z_min, std::min(prev.frame().z_min, curr.frame().z_min));
  EXPECT_EQ(blend.out.z_max, std::max(prev.frame().z_max, curr.frame().z_max));
  EXPECT_EQ(blend.out.lists, curr.frame().lists);
}

TEST(Interpolate, NewStripVertexOnAMovedVertexIsWelded) {
  DisplayListBuilder prev, curr;
  prev.strip(kTextured, triangle(100, 100)).end_list();
  curr.strip(kTextured, triangle(110, 100));
  // Only in the current frame (other texture coordinates); its first vertex sits on
  // the moved strip's second vertex (120, 100).
  curr.strip(kTextured, triangle(120, 100, 7)).end_list();
  // The moved strip's second vertex goes from 110 to 120 and is drawn at 115. Vertex 3, the new
  // strip's first, must follow it there or a gap would open between the two. Vertex 5 shares x 120
  // but has y 110, so it matches no moved vertex.
  Blend blend(prev.frame(), curr.frame());
  ASSERT_TRUE(blend.result);
  EXPECT_EQ(blend.stats.pairs, 1u);
  EXPECT_EQ(blend.stats.welded_vertices, 1u);
  EXPECT_FLOAT_EQ(blend.out.vertices[3].x, 115.0f);
  EXPECT_FLOAT_EQ(blend.out.vertices[4].x, 130.0f);  // the others stay
  EXPECT_FLOAT_EQ(blend.out.vertices[5].x, 120.0f);
}

TEST(Interpolate, IdenticalStripsPairWithTheirOwnPositions) {
  for (int copies : {2, 257}) {  // 257 x 257 candidates take the greedy path
    SCOPED_TRACE(copies);
    DisplayListBuilder prev, curr;
    // Strips stand in five columns 100 apart with rows 2 apart, so strip 7 is at (200, 2). A wrong
    // partner can be only 2 pixels away.
    for (int i = 0; i < copies; ++i) prev.strip(kTextured, triangle(static_cast<float>(100 * (i % 5)), 2.0f * (i / 5)));
    // The current frame is built in reverse, so pairing by index would be wrong: with 2 copies,
    // current strip 0 belongs to previous strip 1.
    for (int i = copies; i-- > 0;) curr.strip(kTextured, triangle(static_cast<float>(100 * (i % 5)), 2.0f * (i / 5)));
    Blend blend(prev.frame(), curr.frame());
    ASSERT_EQ(blend.pairs.size(), size_t(copies));
    for (const StripPair& pair : blend.pairs) EXPECT_EQ(pair.prev, copies - 1 - pair.curr);
    EXPECT_EQ(blend.stats.median_shift, 0.0f);
  }
}

TEST(Interpolate, EmptyPreviousFrame) {
  DisplayListBuilder curr;
  curr.strip(kTextured, triangle(10, 10)).end_list();
  // With nothing to pair there is no median to take. It must come out as 0, and the blend must
  // succeed and not count as a cut.
  Blend blend(Frame{}, curr.frame());
  EXPECT_TRUE(blend.result);
  EXPECT_EQ(blend.stats.pairs, 0u);
  EXPECT_EQ(blend.stats.median_shift, 0.0f);
  EXPECT_EQ(blend.out.vertices, curr.frame().vertices);
}

TEST(Interpolate, NotANumberFromTheGuest) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int copies : {40, 257}) {  // both pairing paths
    SCOPED_TRACE(copies);
    DisplayListBuilder prev, curr;
    for (int i = 0; i < copies; ++i) {
      // Indices 0, 3, 6 and so on are broken: 14 of 40 and 86 of 257, so copies / 3 (13 and 85) is
      // a safe lower bound for the jumps.
      const bool broken = i % 3 == 0;
      prev.strip(kTextured, triangle(broken ? nan : 10.0f + (i % 40), broken ? nan : 20.0f));
      curr.strip(kTextured, triangle(12.0f + (i % 40), 20.0f));
    }
    Blend blend(prev.frame(), curr.frame());
    EXPECT_TRUE(blend.result);
    EXPECT_EQ(blend.stats.pairs, uint32_t(copies));
    // Each pair ends up either blended or as a jump. Comparisons with NaN are false, so a NaN
    // distance must not slip past both counts.
    EXPECT_EQ(blend.stats.jump_strips + blend.stats.blended_strips, uint32_t(copies));
    EXPECT_GE(blend.stats.jump_strips, uint32_t(copies / 3));
    EXPECT_FALSE(std::isnan(blend.stats.median_shift));
    // The current positions are all finite, so a NaN here could only have come from mixing in the
    // previous frame.
    for (const Vertex& v : blend.out.vertices) EXPECT_FALSE(std::isnan(v.x));
  }
  // Cost ranking: a finite candidate wins over a NaN one.
  DisplayListBuilder prev, curr;
  // The NaN strip comes first, so picking the first candidate would give 0. The finite one, 1
  // pixel away, has index 1.
  prev.strip(kTextured, triangle(nan, 0)).strip(kTextured, triangle(100, 100));
  curr.strip(kTextured, triangle(101, 100));
  Blend blend(prev.frame(), curr.frame());
  ASSERT_EQ(blend.pairs.size(), 1u);
  EXPECT_EQ(blend.pairs[0].prev, 1u);
}

TEST(Interpolate, KeysAndSameness) {
  DisplayListBuilder a, b;
  a.strip(kTextured, triangle(0, 0, 1)).strip(kTextured, triangle(50, 50, 1)).strip(kTextured, triangle(0, 0, 2));
  // Only the texture word differs from strip 0, which is enough to give another key.
  PolygonSpec other = kTextured;
  other.tcw = 0x200;
  a.strip(other, triangle(0, 0, 1)).end_list();
  const Frame& f = a.frame();
  const auto& l = f.lists[kListOpaque];
  EXPECT_EQ(strip_key(f, l[0]), strip_key(f, l[1]));  // position does not count
  EXPECT_TRUE(same(f, l[0], f, l[1]));
  EXPECT_NE(strip_key(f, l[0]), strip_key(f, l[2]));
  EXPECT_FALSE(same(f, l[0], f, l[2]));
  EXPECT_NE(strip_key(f, l[0]), strip_key(f, l[3]));
  EXPECT_FALSE(same(f, l[0], f, l[3]));
  b.strip(kTextured, triangle(0, 0, std::numeric_limits<float>::quiet_NaN())).end_list();
  const Frame& g = b.frame();
  // NaN is not equal to itself, so this strip does not even match itself. A comparison of raw
  // bytes would call the two equal.
  EXPECT_FALSE(same(g, g.lists[0][0], g, g.lists[0][0]));
}

}  // namespace
}  // namespace velt::render
