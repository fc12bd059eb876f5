// The widescreen HUD correction on small parsed frames: the heuristics, the
// overrides, grouping into elements, anchors, the snapshot; and the
// extension's per-frame edit (sharp 2D, then the correction) with a test port
// whose HUD rule is enabled.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/core.h"
#include "port/hud.h"
#include "runtime/core/fenv.h"
#include "runtime/core/system.h"
#include "tests/port/frame_words.h"
#include "tests/port/port_test_env.h"

namespace {

using tandril::hud::Anchor;
using tandril::hud::Item;
using tandril::hud::Override;
using tandril::hud::Overrides;
using tandril::hud::Snapshot;
using tandril::hud::Stats;
using velt::render::Frame;
using velt::render::kListTranslucent;
using velt::test::DisplayListBuilder;
using velt::test::PolygonSpec;
using namespace tandril::test;

// The cases below sit on both sides of these limits: a primitive alone at its depth counts as HUD
// from 1000 up, two at exactly the same depth count below that too, and one wider than 600 is left
// alone unless a full override takes it. Changing a number here shifts the expected anchors.
constexpr tandril::PortInfo::HudRule kRule = {true, 2, 1000.0f, 600.0f, 0, 0.6f};

// Filled in by a lambda so that it is complete before g_register uses it: objects in one source
// file are initialised in the order they are written. Keep the two in this order.
tandril::PortInfo g_info = [] {
  tandril::PortInfo info;
  info.id = "hudport";
  info.title = "HUD Port";
  info.max_aspect = 32.0f / 9.0f;
  info.hud = kRule;
  return info;
}();
tandril::RegisterPort g_register(g_info);

constexpr float kWide = 16.0f / 9.0f;  // s = 0.75
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// An empty tcw list puts no limit on the texture word, and full lets the override take a primitive
// wider than the rule allows, as the 600.5 wide cases show.
Override make(float x0, float y0, float x1, float y1, Anchor anchor, std::vector<uint32_t> tcw = {},
              bool full = false) {
  Override o;
  o.x0 = x0, o.y0 = y0, o.x1 = x1, o.y1 = y1;
  o.anchor = anchor;
  o.tcw = std::move(tcw);
  o.full = full;
  return o;
}

// One primitive of a test frame.
struct Prim {
  // The cases fill these fields by position, so a new one belongs at the end.
  float x0, y0, x1, y1, z;
  bool polygon = false;  // a strip (type 4) rather than a sprite
  uint32_t tcw = 0;      // textured when not 0
  // NaN stands for unset, so make_frame has to ask std::isnan, as NaN compares unequal even to
  // itself. Sprites ignore this field.
  float z_last = kNaN;   // the last vertex's z when it differs
};

// Each primitive gets its own header in the translucent list, so polygon i of the parsed list
// belongs to prims[i]. The tests index by that.
Frame make_frame(const std::vector<Prim>& prims) {
  DisplayListBuilder b;
  for (const Prim& p : prims) {
    if (p.polygon) {
      std::vector<velt::test::VertexSpec> v = quad(p.x0, p.y0, p.x1, p.y1, p.z);
      // Only the fourth vertex changes, which gives one strip two depths.
      if (!std::isnan(p.z_last)) v[3].z = p.z_last;
      b.strip(PolygonSpec{.list = kListTranslucent, .textured = p.tcw != 0, .tcw = p.tcw}, v);
    } else {
      flat_sprite(b, p.x0, p.y0, p.x1, p.y1, p.z, p.tcw != 0, p.tcw);
    }
  }
  b.end_list();
  return parse(b.words());
}

// The x range of polygon i of the translucent list.
std::pair<float, float> x_range(const Frame& f, size_t i) {
  const velt::render::Polygon& p = f.lists[kListTranslucent][i];
  // Starting values far outside the screen, so the first vertex replaces both; a polygon with no
  // vertices would return them unchanged. The range is not checked against the vertex array, so
  // pass only polygons that stay inside it.
  float lo = 1e30f, hi = -1e30f;
  for (uint32_t k = 0; k < p.count; ++k) {
    lo = std::min(lo, f.vertices[p.first + k].x);
    hi = std::max(hi, f.vertices[p.first + k].x);
  }
  return {lo, hi};
}

// The expected move at kWide: the distance from the anchor shrinks by (4/3) / (16/9) = 0.75, so
// 580 pulled to 640 becomes 595. Results are compared exactly, so rewriting the expression could
// change the rounding and fail a test.
float pulled(float x, float a) { return (x - a) * 0.75f + a; }

struct Case {
  const char* name;
  std::vector<Prim> prims;
  // Needs one entry for each entry of prims, because the test indexes both with the same i.
  std::vector<float> anchors;  // per primitive: the anchor x it is pulled to, NaN when not moved
  Overrides overrides = {};
  bool include_polygons = false;
  bool edges = true;
};

// Without an override the centre of an element picks the anchor: 10..60 has centre 35 and goes to
// 0, 580..630 has 605 and goes to 640, and 20..620 has 320 and shrinks about the middle. The
// thirds of 640 lie at 213.33 and 426.67, and a centre exactly on either counts as middle. With
// edges off the anchor is 320 whatever the centre.
TEST(HudCorrect, HeuristicsOverridesAndAnchors) {
  const float N = kNaN;
  // In the grouping cases a gap of 3 joins two sprites whose rows overlap or touch. A gap of 3.5
  // joins them when their rows are equal, but not when they are just 2 high. Sprites under
  // different overrides stay separate even with equal rows 3 apart. Where the layer covers too
  // much, the two areas add up to 240000 of 640 x 480 = 307200 pixels, about 0.78, so even depth
  // 1000 does not make them HUD.
  const std::vector<Case> cases = {
      {"alone at near_z", {{10, 10, 60, 30, 1000}}, {0}},
      {"alone below near_z", {{10, 10, 60, 30, 999}}, {N}},
      {"two at exactly 999", {{10, 10, 60, 30, 999}, {580, 400, 630, 420, 999}}, {0, 640}},
      {"999 and 999.0001", {{10, 10, 60, 30, 999}, {580, 400, 630, 420, 999.0001f}}, {N, N}},
      {"600 wide", {{20, 10, 620, 30, 1000}}, {320}},
      {"600.5 wide", {{20, 10, 620.5f, 30, 1000}}, {N}},
      {"600.5 wide, override without full",
       {{20, 10, 620.5f, 30, 1000}},
       {N},
       {make(0, 0, 640, 480, Anchor::Left)}},
      {"600.5 wide, full override", {{20, 10, 620.5f, 30, 1000}}, {0}, {make(0, 0, 640, 480, Anchor::Left, {}, true)}},
      {"polygons ignored", {{10, 10, 60, 30, 1000, true}, {580, 400, 630, 420, 999}, {10, 400, 60, 420, 999, true}},
       {N, N, N}},
      {"polygons counted",
       {{10, 10, 60, 30, 1000, true}, {580, 400, 630, 420, 999}, {10, 400, 60, 420, 999, true}},
       {0, 640, 0},
       {},
       true},
      {"an override takes a polygon", {{10, 10, 60, 30, 999, true}}, {640}, {make(0, 0, 100, 100, Anchor::Right)}},
      {"mixed z, even under an override",
       {{10, 10, 60, 30, 1000, true, 0, 1001}, {10, 10, 60, 30, 1000, false}},
       {N, 0},
       {make(0, 0, 100, 100, Anchor::Left)},
       true},
      {"centre exactly 213.33333", {{203.33333f, 10, 223.33333f, 30, 1000}}, {320}},
      {"centre just below the third", {{203.3333f, 10, 223.3333f, 30, 1000}}, {0}},
      {"centre exactly 426.66666", {{416.66666f, 10, 436.66666f, 30, 1000}}, {320}},
      {"stretch", {{10, 10, 60, 30, 1000}, {580, 10, 630, 30, 1000}}, {N, 640}, {make(0, 0, 100, 100, Anchor::Stretch)}},
      {"later override wins",
       {{10, 10, 60, 30, 1000}},
       {640},
       {make(0, 0, 100, 100, Anchor::Center), make(0, 0, 100, 100, Anchor::Right)}},
      {"override limited to another texture word",
       {{10, 10, 60, 30, 1000, false, 0x66}, {10, 100, 60, 130, 1000, false, 0x55}},
       {0, 320},
       {make(0, 0, 100, 200, Anchor::Center, {0x55})}},
      {"override anchor auto decides by the centre", {{10, 10, 60, 30, 999}}, {0}, {make(0, 0, 100, 100, Anchor::Auto)}},
      {"layer covers too much", {{0, 0, 400, 300, 1000}, {100, 100, 500, 400, 1000}}, {N, N}},
      {"edges off", {{0, 10, 100, 30, 1000}, {540, 400, 640, 420, 1000}}, {320, 320}, {}, false, false},
      // Grouping: 150..200 alone anchors at 0, 203..260 alone at 320; joined,
      // the element 150..260 (centre 205) anchors both at 0.
      {"3 apart, overlapping", {{150, 100, 200, 120, 1000}, {203, 110, 260, 130, 1000}}, {0, 0}},
      {"3.5 apart, rows differ", {{150, 100, 200, 120, 1000}, {203.5f, 110, 260, 130, 1000}}, {0, 320}},
      {"3.5 apart, same rows", {{150, 100, 200, 120, 1000}, {203.5f, 100, 260, 120, 1000}}, {0, 0}},
      {"3.5 apart, same rows, 2 high", {{150, 100, 200, 102, 1000}, {203.5f, 100, 260, 102, 1000}}, {0, 320}},
      {"touching rows, 3 apart", {{150, 100, 200, 120, 1000}, {203, 120, 260, 140, 1000}}, {0, 0}},
      {"different overrides stay apart",
       {{150, 100, 200, 120, 1000}, {203, 100, 260, 120, 1000}},
       {0, 320},
       {make(140, 90, 180, 130, Anchor::Auto), make(220, 90, 250, 130, Anchor::Auto)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame = make_frame(c.prims);
    // A dropped or merged primitive would shift the indexes used below, so the whole test stops
    // here.
    ASSERT_EQ(frame.lists[kListTranslucent].size(), c.prims.size());
    // The correction edits the frame in place, and the expected positions are worked out from the
    // original ones.
    const Frame before = frame;
    tandril::PortInfo::HudRule rule = kRule;
    rule.include_polygons = c.include_polygons;
    Stats stats;
    // Starting at 10 shows that the correction adds to the counter instead of setting it.
    stats.corrected = 10;
    tandril::hud::correct(frame, rule, kWide, c.edges, true, c.overrides, nullptr, stats);
    uint64_t moved = 0;
    for (size_t i = 0; i < c.prims.size(); ++i) {
      SCOPED_TRACE(i);
      const auto [lo, hi] = x_range(frame, i);
      const auto [lo0, hi0] = x_range(before, i);
      if (std::isnan(c.anchors[i])) {
        EXPECT_EQ(lo, lo0);
        EXPECT_EQ(hi, hi0);
      } else {
        // Counts primitives, not elements: two sprites joined into one element add 2.
        ++moved;
        EXPECT_EQ(lo, pulled(lo0, c.anchors[i]));
        EXPECT_EQ(hi, pulled(hi0, c.anchors[i]));
      }
    }
    EXPECT_EQ(stats.corrected, 10 + moved);
    // Nothing but x ever changes.
    for (size_t k = 0; k < frame.vertices.size(); ++k) {
      velt::render::Vertex v = frame.vertices[k];
      // With x put back, one comparison of the whole vertex covers the other fields.
      v.x = before.vertices[k].x;
      EXPECT_EQ(v, before.vertices[k]);
    }
    EXPECT_EQ(frame.lists, before.lists);
  }
}

// The expected numbers are written out rather than taken from pulled, which checks the formula
// itself: 540 about 640 is -100 * 0.75 + 640 = 565, and 270 about 320 is -50 * 0.75 + 320 = 282.5.
TEST(HudCorrect, WorkedExample) {
  Frame frame = make_frame({{0, 10, 100, 30, 1000}, {540, 10, 640, 30, 1000}, {270, 400, 370, 420, 1000}});
  Stats stats;
  tandril::hud::correct(frame, kRule, 16.0f / 9.0f, true, true, {}, nullptr, stats);
  EXPECT_EQ(stats.corrected, 3u);
  EXPECT_EQ(x_range(frame, 0), std::make_pair(0.0f, 75.0f));
  EXPECT_EQ(x_range(frame, 1), std::make_pair(565.0f, 640.0f));
  EXPECT_EQ(x_range(frame, 2), std::make_pair(282.5f, 357.5f));
}

// The anchor codes in a snapshot are 1 left, 2 centre, 3 right and 4 not moved. Code 4 covers both
// a candidate that is not HUD and a stretched element; taken tells the two apart. The index is the
// position in the override list, or -1 for none.
Item item(float x0, float y0, float x1, float y1, float a0, float a1, uint8_t anchor, bool taken, int32_t index,
          std::vector<uint32_t> tcw) {
  Item i;
  i.before[0] = x0, i.before[1] = y0, i.before[2] = x1, i.before[3] = y1;
  // Both y values are carried over, since the correction changes x alone.
  i.after[0] = a0, i.after[1] = y0, i.after[2] = a1, i.after[3] = y1;
  i.anchor = anchor;
  i.taken = taken;
  i.override_index = index;
  i.tcw = std::move(tcw);
  return i;
}

void expect_items(const std::vector<Item>& got, const std::vector<Item>& want) {
  // Guards the indexing below. A failed ASSERT returns from this helper only, so the calling test
  // goes on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(got[i].before[k], want[i].before[k]);
      EXPECT_EQ(got[i].after[k], want[i].after[k]);
    }
    EXPECT_EQ(got[i].anchor, want[i].anchor);
    EXPECT_EQ(got[i].taken, want[i].taken);
    EXPECT_EQ(got[i].override_index, want[i].override_index);
    EXPECT_EQ(got[i].tcw, want[i].tcw);
  }
}

// The frame of the snapshot tests: a candidate that is not HUD, two sprites
// that form one element on the left, one on the right, and three under a
// stretch override.
Frame snapshot_frame() {
  // The tests refer to these by position. Primitives 1 and 2 have equal rows and a gap of 2, so
  // they join; 4 to 6 lie inside the rectangle of kStretch; the last is 640 wide, over the limit
  // of 600.
  return make_frame({
      {300, 200, 340, 240, 999, false, 0x77},  // alone below near_z: a candidate item
      {10, 10, 60, 30, 1000, false, 0x10},
      {62, 10, 90, 30, 1000, false, 0x11},
      {580, 400, 630, 420, 1000},
      {300, 400, 310, 410, 1000, false, 0x10},
      {315, 400, 320, 410, 1000, false, 0x10},
      {300, 412, 305, 415, 1000, false, 0x20},
      {0, 0, 640, 1, 998},  // too wide: no candidate item
  });
}
// Its single entry has index 0, which the expected stretched element carries as its override
// index.
const Overrides kStretch = {make(290, 390, 330, 420, Anchor::Stretch)};

TEST(HudCorrect, SnapshotWithoutApplyingListsEverythingUnmoved) {
  Frame frame = snapshot_frame();
  const Frame before = frame;
  Snapshot snapshot;
  Stats stats;
  stats.corrected = 5;
  // With applying off, anchors are still chosen and recorded, but every after range equals its
  // before range.
  tandril::hud::correct(frame, kRule, 4.0f / 3.0f, true, false, kStretch, &snapshot, stats);
  EXPECT_EQ(stats.corrected, 5u);
  EXPECT_TRUE(same_frame(frame, before));
  // Elements come in the order of their first primitive. A texture word is listed once per
  // element: the three stretched sprites carry 0x10, 0x10 and 0x20 and give two entries. An
  // untextured sprite contributes 0.
  expect_items(snapshot.elements, {
                                      item(300, 200, 340, 240, 300, 340, 4, false, -1, {0x77}),
                                      item(10, 10, 90, 30, 10, 90, 1, true, -1, {0x10, 0x11}),
                                      item(580, 400, 630, 420, 580, 630, 3, true, -1, {0}),
                                      item(300, 400, 320, 415, 300, 320, 4, true, 0, {0x10, 0x20}),
                                  });
  // Pieces are the single primitives behind the elements with a moving anchor. The joined left
  // element gives two, while the candidate that is not HUD and the stretched sprites give none.
  expect_items(snapshot.pieces, {
                                    item(10, 10, 60, 30, 10, 60, 1, true, -1, {0x10}),
                                    item(62, 10, 90, 30, 62, 90, 1, true, -1, {0x11}),
                                    item(580, 400, 630, 420, 580, 630, 3, true, -1, {0}),
                                });
  EXPECT_EQ(snapshot.aspect, 4.0f / 3.0f);
  EXPECT_TRUE(snapshot.edges);
}

TEST(HudCorrect, SnapshotWhileApplyingAppendsAndRecordsTheMove) {
  Frame frame = snapshot_frame();
  Snapshot snapshot;
  snapshot.pieces.emplace_back();  // appended to, never cleared
  snapshot.serial = 42;
  snapshot.note = "kept";
  Stats stats;
  tandril::hud::correct(frame, kRule, kWide, true, true, kStretch, &snapshot, stats);
  // Two sprites on the left and one on the right. The stretched ones are taken by the override but
  // not counted.
  EXPECT_EQ(stats.corrected, 3u);
  ASSERT_EQ(snapshot.elements.size(), 4u);
  expect_items({snapshot.elements[1], snapshot.elements[2]},
               {item(10, 10, 90, 30, pulled(10, 0), pulled(90, 0), 1, true, -1, {0x10, 0x11}),
                item(580, 400, 630, 420, pulled(580, 640), pulled(630, 640), 3, true, -1, {0})});
  // The piece put in beforehand plus three new ones, so index 2 is the second left sprite. It is
  // pulled to the anchor of its element: 62 becomes 46.5 while the right edge of its neighbour
  // goes from 60 to 45, so the gap shrinks from 2 to 1.5 with the rest.
  ASSERT_EQ(snapshot.pieces.size(), 4u);
  expect_items({snapshot.pieces[2]}, {item(62, 10, 90, 30, pulled(62, 0), pulled(90, 0), 1, true, -1, {0x11})});
  EXPECT_EQ(snapshot.serial, 42u);
  EXPECT_EQ(snapshot.note, "kept");
  EXPECT_EQ(snapshot.aspect, kWide);
  // The stretched primitives stay where they were.
  EXPECT_EQ(x_range(frame, 4), std::make_pair(300.0f, 310.0f));
}

TEST(HudCorrect, CentredLayoutAnchorsEveryElementAtTheMiddle) {
  Frame frame = snapshot_frame();
  Snapshot snapshot;
  Stats stats;
  // No overrides are passed, so the three sprites around 300..320 now count as HUD through their
  // depth of 1000.
  tandril::hud::correct(frame, kRule, kWide, false, true, {}, &snapshot, stats);
  // Without grouping each HUD primitive is its own element.
  std::vector<Item> elements(snapshot.elements.begin() + 1, snapshot.elements.end());
  // Element 0, the candidate below depth 1000, was left out of the copy. The six are the two left
  // sprites, now separate, the right one and the three that were stretched before.
  ASSERT_EQ(elements.size(), 6u);
  for (const Item& e : elements) EXPECT_EQ(e.anchor, 2);
  EXPECT_FALSE(snapshot.edges);
}

TEST(HudCorrect, EmptyFrameOnlySetsAspectAndEdges) {
  Frame frame;
  Snapshot snapshot;
  Stats stats;
  // An override is passed to show that it adds no element by itself.
  tandril::hud::correct(frame, kRule, 2.0f, false, true, kStretch, &snapshot, stats);
  EXPECT_TRUE(snapshot.elements.empty());
  EXPECT_TRUE(snapshot.pieces.empty());
  EXPECT_EQ(snapshot.aspect, 2.0f);
  EXPECT_FALSE(snapshot.edges);
  EXPECT_EQ(stats.corrected, 0u);
}

// A polygon whose range leaves the vertex array is skipped (the frame comes
// from guest data); the others are still corrected.
TEST(HudCorrect, RangesOutsideTheVerticesAreSkipped) {
  Frame frame = make_frame({{10, 10, 60, 30, 1000}, {580, 400, 630, 420, 1000}});
  // A copy rather than a reference, because the push_back below may move the storage of the list.
  velt::render::Polygon bad = frame.lists[kListTranslucent][0];
  // The first range starts inside the array and ends two past it. The next two wrap in 32 bits:
  // 0xFFFFFFFF + 2 is 1 and 0xFFFFFFFC + 4 is 0, so a check on a 32-bit sum would let them
  // through. The last starts at 0 with far too large a count.
  for (auto [first, count] : {std::pair<uint32_t, uint32_t>{uint32_t(frame.vertices.size() - 2), 4},
                              {0xFFFFFFFFu, 2}, {0xFFFFFFFCu, 4}, {0, 0xFFFFFFFFu}}) {
    bad.first = first;
    bad.count = count;
    frame.lists[kListTranslucent].push_back(bad);
  }
  Snapshot snapshot;
  Stats stats;
  tandril::hud::correct(frame, kRule, kWide, true, true, {}, &snapshot, stats);
  // The four bad polygons show up neither in the counter nor in the pieces.
  EXPECT_EQ(stats.corrected, 2u);
  EXPECT_EQ(snapshot.pieces.size(), 2u);
  // An aspect that is no number moves nothing.
  Frame again = make_frame({{10, 10, 60, 30, 1000}});
  const Frame before = again;
  tandril::hud::correct(again, kRule, kNaN, true, true, {}, nullptr, stats);
  EXPECT_TRUE(same_frame(again, before));
}

// The extension's per-frame edit with the HUD rule enabled.
class FrameEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    // The aspect is shared by the whole process, so TearDown puts 4:3 back for later tests. gtest
    // builds a new fixture for each test, before SetUp runs, so core_ and its counters do not
    // carry over.
    tandril::g_aspect_now = kWide;
    unsetenv("TANDRIL_NO_SHARP_2D");
    unsetenv("TANDRIL_NO_HUD_FIX");
  }
  void TearDown() override { tandril::g_aspect_now = tandril::kAspect4x3; }
  tandril::Core core_;
};

TEST_F(FrameEdit, SharpensThenCorrectsTheHud) {
  DisplayListBuilder b;
  // Three HUD sprites of the worked example, the first one a 1:1 textured image.
  textured_sprite(b, 0, 10, 100, 42, tsp_filter(1) | tex_size(128, 32), 0, 0, 100.0f / 128.0f, 1, 0x123, kListTranslucent,
                  1000);
  flat_sprite(b, 540, 10, 640, 30, 1000);
  flat_sprite(b, 270, 400, 370, 420, 1000);
  // 64 texels over 64 pixels, at a depth the HUD rule does not take: sharpening does not depend on
  // a sprite being HUD.
  textured_sprite(b, 100, 100, 164, 132, tsp_filter(1) | tex_size(64, 32), 0, 0, 1, 1, 0x124, kListTranslucent, 1.5f);
  b.end_list();
  Frame frame = parse(b.words());
  // The order of the two edits shows in the first sprite. It draws 100 texels over 100 pixels, one
  // texel per pixel, but once corrected the same 100 texels cover 75 pixels. Were the HUD moved
  // first, the sprite would no longer be a 1:1 image.
  core_.on_frame(frame);
  EXPECT_EQ(core_.sharp_quads, 2u);
  EXPECT_EQ(core_.hud_corrected, 3u);
  // A cleared filter field means point sampling; the sprite was built with mode 1.
  EXPECT_EQ(frame.lists[kListTranslucent][0].tsp & (3u << 13), 0u);
  EXPECT_EQ(frame.lists[kListTranslucent][3].tsp & (3u << 13), 0u);
  EXPECT_EQ(x_range(frame, 0), std::make_pair(0.0f, 75.0f));
  EXPECT_EQ(x_range(frame, 1), std::make_pair(565.0f, 640.0f));
  EXPECT_EQ(x_range(frame, 2), std::make_pair(282.5f, 357.5f));
  EXPECT_EQ(x_range(frame, 3), std::make_pair(100.0f, 164.0f));  // depth 1.5 alone: not HUD
}

TEST_F(FrameEdit, CorrectionOnlyWhenWideAndOn) {
  const Frame original = make_frame({{0, 10, 100, 30, 1000}});
  struct Setting {
    const char* name;
    float aspect;
    bool hud_fix;
    bool moved;
  };
  // The threshold itself does not count as wide, and the next float above it does. There the
  // factor is about 0.9926, so the right edge goes from 100 to about 99.26, enough for same_frame
  // to see.
  for (const Setting& s : {Setting{"4:3", tandril::kAspect4x3, true, false},
                           Setting{"exactly the threshold", 1.3433334f, true, false},
                           Setting{"just above", std::nextafter(tandril::kWideThreshold, 2.0f), true, true},
                           Setting{"HUD fix off", kWide, false, false}}) {
    SCOPED_TRACE(s.name);
    tandril::g_aspect_now = s.aspect;
    core_.hud_fix = s.hud_fix;
    Frame frame = original;
    // The same core_ serves the whole loop and its counter keeps growing, so each setting is
    // judged by the difference.
    const uint64_t before = core_.hud_corrected;
    core_.on_frame(frame);
    EXPECT_EQ(core_.hud_corrected - before, s.moved ? 1u : 0u);
    EXPECT_EQ(same_frame(frame, original), !s.moved);
  }
}

TEST_F(FrameEdit, LayoutAndOverridesFromTheExtension) {
  const Frame original = make_frame({{0, 10, 100, 30, 1000}, {540, 10, 640, 30, 1000}});
  // The fields are set directly, and the next on_frame uses them without a call to apply_live.
  core_.hud_edges = false;
  Frame frame = original;
  core_.on_frame(frame);
  // In the centred layout 0 becomes 80 and 100 becomes 155.
  EXPECT_EQ(x_range(frame, 0), std::make_pair(pulled(0, 320), pulled(100, 320)));
  core_.hud_edges = true;
  core_.overrides = {make(500, 0, 640, 100, Anchor::Stretch)};
  // Starts again from the uncorrected frame, or the second edit would be applied on top of the
  // first.
  frame = original;
  core_.on_frame(frame);
  EXPECT_EQ(x_range(frame, 0), std::make_pair(0.0f, 75.0f));
  EXPECT_EQ(x_range(frame, 1), std::make_pair(540.0f, 640.0f));
}

// The switches the extension reads at start: TANDRIL_NO_SHARP_2D and the
// sharp_2d setting, TANDRIL_NO_HUD_FIX, hud_layout; and the end-of-run lines.
TEST_F(FrameEdit, SwitchesAndCounterLines) {
  DisplayListBuilder b;
  // One sprite that is both a 1:1 image and HUD, so each switch has something to stop.
  textured_sprite(b, 0, 10, 64, 42, tsp_filter(1) | tex_size(64, 32), 0, 0, 1, 1, 0x123, kListTranslucent, 1000);
  b.end_list();
  const Frame original = parse(b.words());

  setenv("TANDRIL_NO_SHARP_2D", "", 1);
  setenv("TANDRIL_NO_HUD_FIX", "", 1);
  // Swallows whatever apply_live prints, without checking it. gtest allows one stdout capture at a
  // time, so each CaptureStdout needs its GetCapturedStdout before the next.
  testing::internal::CaptureStdout();
  core_.apply_live();
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(core_.sharp_2d);
  EXPECT_FALSE(core_.hud_fix);
  Frame frame = original;
  core_.on_frame(frame);
  EXPECT_TRUE(same_frame(frame, original));

  unsetenv("TANDRIL_NO_SHARP_2D");
  unsetenv("TANDRIL_NO_HUD_FIX");
  testing::internal::CaptureStdout();
  // The environment is read again here, so clearing the variables turns both edits back on in the
  // same core_.
  core_.apply_live();
  testing::internal::GetCapturedStdout();
  frame = original;
  core_.on_frame(frame);
  EXPECT_EQ(core_.sharp_quads, 1u);
  EXPECT_EQ(core_.hud_corrected, 1u);

  // Built once and never deleted, so it outlives both on_stop calls.
  static velt::System* machine = [] {
    auto* m = new velt::System;
    velt::fenv::reset_host();
    return m;
  }();
  testing::internal::CaptureStdout();
  core_.on_stop(*machine, "done");
  // Each count is 1 although two frames went through, because both edits were off for the first.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "tandril: widescreen HUD: 1 primitives corrected\n"
            "tandril: sharp 2D: 1 one-texel-per-pixel quads point sampled\n");
  // A core that has edited no frame prints neither line.
  tandril::Core quiet;
  testing::internal::CaptureStdout();
  quiet.on_stop(*machine, "done");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
