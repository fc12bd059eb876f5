// The renderer's choices as pure functions: pipeline keys, texture keys, tile-clip
// scissors and the drawing order.
#include "runtime/render/vk/renderer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using velt::render::Frame;
using velt::render::kListOpaque;
using velt::render::kListPunchThrough;
using velt::render::kListTranslucent;
using velt::render::Polygon;
using velt::render::vk::draw_order;
using velt::render::vk::FrameGeometry;
using velt::render::vk::polygon_key;
using velt::render::vk::Renderer;
using velt::render::vk::texture_key;
using velt::render::vk::tile_clip;

// Fixes the layout: compare in bits 0-2, depth write 3, cull 4-5, source blend 6-8, destination
// blend 9-11, blend 12, modvol 13. The arguments here give 0x35BD.
TEST(RendererChoices, PipelineKeyBits) {
  auto k = Renderer::PipelineKey::make(5, true, 3, 6, 2, true, true);
  EXPECT_EQ(k.value, 5 | 1 << 3 | 3 << 4 | 6 << 6 | 2 << 9 | 1 << 12 | 1 << 13);
  EXPECT_EQ(k.depth_compare(), 5u);
  EXPECT_TRUE(k.depth_write());
  EXPECT_EQ(k.cull(), 3u);
  EXPECT_EQ(k.src_blend(), 6u);
  EXPECT_EQ(k.dst_blend(), 2u);
  EXPECT_TRUE(k.blend());
  EXPECT_TRUE(k.modvol());
  // Bits above the 14 used ones are dropped, so stray high bits cannot make two equal pipelines
  // look different.
  EXPECT_EQ(Renderer::PipelineKey::from_word(0xFFFFFFFFu).value, 0x3FFF);
  EXPECT_EQ(Renderer::KeyHash{}(k), k.value);
}

// Opaque polygons take compare and depth write from their isp word. Punch-through overrides both
// with compare 6 and writes on, although this isp asks for compare 1 and no writes. Translucent
// ones blend, do not write depth here and use compare 6 under autosort. Cull and blend factors
// pass through for every list.
TEST(RendererChoices, PolygonKeysByList) {
  // isp: compare 1 (less), no depth write (bit 26), cull 2; tsp: src 4, dst 5; PCW bit 7.
  Polygon p;
  p.isp = 1u << 29 | 1u << 26 | 2u << 27;
  p.tsp = 4u << 29 | 5u << 26;
  p.pcw = 1u << 7;
  struct Case {
    uint32_t list;
    bool autosort, modvols;
    uint32_t compare;
    bool write;
    // PCW bit 7 is set in every row, so modvol varies only with the list and the modvols argument;
    // the translucent rows stay false even with modvols on.
    bool blend, modvol;
  } cases[] = {
      {kListOpaque, false, true, 1, false, false, true},
      {kListOpaque, false, false, 1, false, false, false},
      {kListPunchThrough, false, true, 6, true, false, true},
      {kListPunchThrough, true, false, 6, true, false, false},
      {kListTranslucent, false, true, 1, false, true, false},
      {kListTranslucent, true, true, 6, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "list " << c.list << " autosort " << c.autosort);
    auto k = polygon_key(c.list, p, c.autosort, c.modvols);
    EXPECT_EQ(k.depth_compare(), c.compare);
    EXPECT_EQ(k.depth_write(), c.write);
    EXPECT_EQ(k.cull(), 2u);
    EXPECT_EQ(k.src_blend(), 4u);
    EXPECT_EQ(k.dst_blend(), 5u);
    EXPECT_EQ(k.blend(), c.blend);
    EXPECT_EQ(k.modvol(), c.modvol);
  }
  p.isp = 7u << 29;  // depth writes on when bit 26 is clear
  EXPECT_TRUE(polygon_key(kListOpaque, p, false, true).depth_write());
}

TEST(RendererChoices, TextureKeyKeepsOnlySamplingBits) {
  // The first word fills the upper half of the key, so it cannot collide with the sampling bits
  // below.
  EXPECT_EQ(texture_key(0x12345678u, 0), 0x12345678ull << 32);
  EXPECT_EQ(texture_key(0, 0x3F), 0x3Fu);
  EXPECT_EQ(texture_key(0, 0xC0), 0u);               // bits 6-7: shading instruction
  // Bits 8 and 18, the two ends of the kept upper range, each move down one place: 0x100 becomes
  // 0x80.
  EXPECT_EQ(texture_key(0, 1u << 8), 1u << 7);
  EXPECT_EQ(texture_key(0, 1u << 18), 1u << 17);
  EXPECT_EQ(texture_key(0, 0xFFF80000u), 0u);        // bits 19-31
}

// Mode 2 keeps the inside of the rectangle by narrowing the scissor; mode 3 leaves the scissor
// full and returns the rectangle to kill. Modes 0 and 1, or the off switch, clip nothing. The clip
// array is left, top, right, bottom with the last two exclusive, so 64, 64, 128, 160 becomes 64 x
// 96 at (64, 64). A 1280x960 target doubles all four numbers, and a right edge of 1280 on a 640
// target is cut to leave width 40.
TEST(RendererChoices, TileClipScissorsAndKillRectangles) {
  FrameGeometry g;  // 640 x 480 guest area
  struct Case {
    uint32_t mode;
    uint16_t clip[4];
    VkExtent2D extent;
    bool off;
    VkRect2D scissor;
    bool kill;
    float rect[4];
  } cases[] = {
      {0, {64, 64, 128, 160}, {640, 480}, false, {{0, 0}, {640, 480}}, false, {}},
      {1, {64, 64, 128, 160}, {640, 480}, false, {{0, 0}, {640, 480}}, false, {}},
      {2, {64, 64, 128, 160}, {640, 480}, false, {{64, 64}, {64, 96}}, false, {}},
      {2, {64, 64, 128, 160}, {640, 480}, true, {{0, 0}, {640, 480}}, false, {}},
      {2, {64, 64, 128, 160}, {1280, 960}, false, {{128, 128}, {128, 192}}, false, {}},
      {3, {64, 64, 128, 160}, {640, 480}, false, {{0, 0}, {640, 480}}, true, {64, 64, 128, 160}},
      {2, {600, 400, 1280, 480}, {640, 480}, false, {{600, 400}, {40, 80}}, false, {}},
      // Wholly left of the shown area (a guest x offset): zero width, nothing drawn/killed.
      {2, {0, 0, 10, 480}, {640, 480}, false, {{0, 0}, {0, 480}}, false, {}},
      {3, {0, 0, 10, 480}, {640, 480}, false, {{0, 0}, {640, 480}}, true, {0, 0, 0, 480}},
      // Beyond the target: clamped inside it.
      {2, {700, 500, 800, 600}, {640, 480}, false, {{640, 480}, {0, 0}}, false, {}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i++);
    Polygon p;
    p.clip_mode = c.mode;
    std::copy(c.clip, c.clip + 4, p.clip);
    FrameGeometry geometry = g;
    // A right edge of 10 occurs in just those two rows. With x at 20 the span 0 to 10 becomes -20
    // to -10, and both ends clamp to 0.
    if (c.clip[2] == 10) geometry.x = 20;  // the left-of-view cases
    auto t = tile_clip(p, geometry, c.extent, c.off);
    EXPECT_EQ(t.scissor.offset.x, c.scissor.offset.x);
    EXPECT_EQ(t.scissor.offset.y, c.scissor.offset.y);
    EXPECT_EQ(t.scissor.extent.width, c.scissor.extent.width);
    EXPECT_EQ(t.scissor.extent.height, c.scissor.extent.height);
    EXPECT_EQ(t.kill, c.kill);
    // The rectangle is compared only where it is used; the other rows leave it empty.
    if (c.kill) {
      for (int k = 0; k < 4; ++k) EXPECT_EQ(t.clip[k], c.rect[k]) << k;
    }
  }
  // NaN geometry from a broken frame never reaches an integer conversion unchecked.
  Polygon p;
  p.clip_mode = 2;
  FrameGeometry nan_geometry;
  nan_geometry.width = std::nanf("");
  auto t = tile_clip(p, nan_geometry, {640, 480}, false);
  // With a NaN width no exact scissor is expected, only a right edge that stays within the target.
  EXPECT_LE(t.scissor.offset.x + t.scissor.extent.width, 640u);
}

// Opaque polygons come first, then punch-through, both in list order, then translucent ones by
// ascending key. The key is the smallest z of a polygon's vertices, so the farthest is drawn
// first.
TEST(RendererChoices, DrawOrder) {
  Frame f;
  auto vertex = [&](float z) {
    velt::render::Vertex v;
    v.z = z;
    f.vertices.push_back(v);
  };
  // Twelve vertices in groups of three: 0-2 rise from 1, 3-5 are 0.5, 6-8 mix a NaN with 4, and
  // 9-11 are all NaN. A range of 5 from index 10 would end at 15, past the array; 0xFFFFFFFF plus
  // 2 wraps to 1, which a plain 32-bit end check would accept.
  for (float z : {1.0f, 2.0f, 3.0f, 0.5f, 0.5f, 0.5f, std::nanf(""), 4.0f, 4.0f, std::nanf(""),
                  std::nanf(""), std::nanf("")})
    vertex(z);
  auto poly = [](uint32_t first, uint32_t count) {
    Polygon p;
    p.first = first;
    p.count = count;
    return p;
  };
  f.lists[kListPunchThrough] = {poly(0, 3)};
  f.lists[kListOpaque] = {poly(3, 3), poly(6, 3)};
  f.lists[kListTranslucent] = {
      poly(0, 3),   // key 1
      poly(6, 3),   // key 4 (the NaN left out)
      poly(3, 3),   // key 0.5
      poly(0, 0),   // no vertices: 1e30, last
      poly(9, 3),   // all NaN: 1e30, after the one before (stable)
      poly(3, 3),   // key 0.5 again: after the first 0.5 (stable)
      poly(10, 5),  // leaves the vertex array: left out
      poly(0xFFFFFFFFu, 2),  // wraps 32 bits: left out
  };
  auto items = draw_order(f);
  // Two opaque, one punch-through and six of the eight translucent polygons. Fatal, because the
  // lines below index up to 8.
  ASSERT_EQ(items.size(), 9u);
  // Addresses are compared: items point into the frame's lists, so those must stay unchanged while
  // the items are in use.
  EXPECT_EQ(items[0].polygon, &f.lists[kListOpaque][0]);
  EXPECT_EQ(items[1].polygon, &f.lists[kListOpaque][1]);
  EXPECT_EQ(items[2].polygon, &f.lists[kListPunchThrough][0]);
  const auto& t = f.lists[kListTranslucent];
  const Polygon* want[] = {&t[2], &t[5], &t[0], &t[1], &t[3], &t[4]};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(items[3 + i].polygon, want[i]) << i;
  // Opaque items carry a key too, here 4 with the NaN ignored.
  EXPECT_EQ(items[1].depth_key, 4.0f);
  EXPECT_EQ(items[7].depth_key, 1e30f);
  EXPECT_EQ(items[8].depth_key, 1e30f);
}

}  // namespace
