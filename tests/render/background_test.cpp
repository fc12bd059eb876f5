/*
 * Lays out a background plane in emulated video memory, points the registers at it and checks what
 * add_background puts into a Frame. Plane::set writes the registers, a three-word header and three
 * vertices; add_background then reads both buffers, completes the fourth corner and puts one
 * polygon at the front of list 0. The cases cover plain, textured and 16-bit UV planes, the lowest
 * depth allowed and input that must leave the frame alone.
 */
#include "runtime/render/background.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "runtime/core/dc_memory.h"

namespace velt::render {
namespace {

// The register block is indexed in words, so the byte offsets are divided by 4.
constexpr uint32_t kParamBase = 0x020 / 4;
constexpr uint32_t kShadScale = 0x074 / 4;
constexpr uint32_t kBackD = 0x088 / 4;
constexpr uint32_t kBackT = 0x08C / 4;

uint32_t fw(float f) { return std::bit_cast<uint32_t>(f); }

// Video memory written through the 32-bit view, as the guest lays out the
// plane's parameters, and the registers that point at them.
struct Plane {
  // Full size and zeroed, so words that a test doesn't write read as 0.
  std::vector<uint8_t> vram = std::vector<uint8_t>(mem::DcMemory::kVramSize, 0);
  std::vector<uint32_t> regs = std::vector<uint32_t>(2048, 0);

  // Each word is mapped by itself, because neighbours in the 32-bit view are not neighbours in the
  // linear buffer.
  void put(uint32_t address, uint32_t word) {
    std::memcpy(vram.data() + mem::DcMemory::vram_map32(address), &word, 4);
  }
  // Plane at PARAM_BASE 0x100000 + 0x1000 with the given header and vertex
  // words (each vertex `stride` words apart, starting at tag offset `tag`).
  void set(uint32_t isp, uint32_t tsp, uint32_t tcw, const std::vector<std::vector<uint32_t>>& vertices,
           uint32_t skip = 0, uint32_t tag = 0, bool shadow = false, float depth = 0.5f) {
    regs[kParamBase] = 0x00100000u;
    // The tag's address field counts words from bit 3 up. Byte offset 0x1000 is word 0x400, and
    // 0x400 << 3 equals 0x1000 << 1. Bits 0 to 2 are left for the tag offset and bits 24 to 26 for
    // skip, so neither may exceed 7.
    regs[kBackT] = (0x1000u << 1) | tag | skip << 24 | (shadow ? 1u << 27 : 0);
    regs[kBackD] = fw(depth);
    const uint32_t plane = 0x101000;
    put(plane, isp);
    put(plane + 4, tsp);
    put(plane + 8, tcw);
    const uint32_t stride = (3 + skip + (shadow && (regs[kShadScale] & 0x100) ? skip : 0)) * 4;
    // The tag offset moves the first vertex by whole strides past the header. With skip 4 a stride
    // is 7 words or 28 bytes, so tag 1 puts the vertex at 0x101000 + 12 + 28 = 0x101028.
    uint32_t a = plane + 12 + tag * stride;
    for (const auto& v : vertices) {
      for (size_t i = 0; i < v.size(); ++i) put(a + 4 * static_cast<uint32_t>(i), v[i]);
      a += stride;
    }
  }
};

TEST(Background, UntexturedPlaneCoversTheWiderPicture) {
  Plane p;
  // The vertices carry a depth of 9, which must not show up: the depth comes from the register.
  p.set(0x00800000u, 0x11, 0x22,
        {{fw(0), fw(0), fw(9), 0xFF0000FFu}, {fw(640), fw(0), fw(9), 0xFF00FF00u}, {fw(0), fw(480), fw(9), 0xFFFF0000u}},
        1, 0, true, 0.25f);
  p.regs[kShadScale] = 0;
  Frame frame;
  // A polygon with count 0 marks what was in the list before, so that it can be recognised at
  // index 1 afterwards.
  frame.lists[0].push_back(Polygon{.first = 0, .count = 0});
  ASSERT_TRUE(add_background(frame, p.regs.data(), p.vram.data(), p.vram.size()));
  ASSERT_EQ(frame.vertices.size(), 4u);
  // The 640-wide plane is widened by 256 on both sides. The fourth corner is worked out from the
  // other three, but its colour is that of the third vertex.
  const float xs[] = {-256, 896, -256, 896}, ys[] = {0, 0, 480, 480};
  const uint32_t colours[] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFFFF0000u};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(frame.vertices[i].x, xs[i]);
    EXPECT_EQ(frame.vertices[i].y, ys[i]);
    EXPECT_EQ(frame.vertices[i].z, 0.25f - 1e-6f);
    EXPECT_EQ(frame.vertices[i].base, colours[i]);
  }
  EXPECT_EQ(frame.z_min, 0.25f - 1e-6f);
  ASSERT_EQ(frame.lists[0].size(), 2u);
  const Polygon& bg = frame.lists[0][0];
  EXPECT_EQ(bg.count, 4u);
  EXPECT_EQ(bg.pcw, 0x80u | 0x2u);            // shadow, Gouraud
  // The header's 0x00800000 is kept and the three compare bits at the top, 0xE0000000, are set
  // over it.
  EXPECT_EQ(bg.isp, 0xE0800000u);             // compare always, no culling, depth writes
  EXPECT_EQ(bg.tsp, 0x11u);
  EXPECT_EQ(bg.tcw, 0x22u);
  EXPECT_EQ(bg.tsp1, 0xFFFFFFFFu);
  EXPECT_EQ(frame.lists[0][1].count, 0u);     // the old polygons move back
}

TEST(Background, TexturedPlaneKeepsItsScale) {
  // Given as top-left, top-right, bottom-left and as top-left, top-right,
  // bottom-right: the same four corners.
  for (bool c_below_b : {false, true}) {
    Plane p;
    const float cx = c_below_b ? 640.0f : 0.0f, cu = c_below_b ? 1.0f : 0.0f;
    const uint32_t isp = (1u << 25) | (1u << 24);  // textured, offset colour
    // Seven words each: position, u, v, base colour and offset colour. That matches skip 4, and
    // tag 1 starts them one stride after the header.
    p.set(isp, 0, 0,
          {{fw(0), fw(0), fw(1), fw(0), fw(0), 0xFF111111u, 0x01u},
           {fw(640), fw(0), fw(1), fw(1), fw(0), 0xFF222222u, 0x02u},
           {fw(cx), fw(480), fw(1), fw(cu), fw(1), 0xFF333333u, 0x03u}},
          4, 1);
    Frame frame;
    ASSERT_TRUE(add_background(frame, p.regs.data(), p.vram.data(), p.vram.size()));
    const Vertex* v = frame.vertices.data();
    // Texture coordinates are extended along with the picture: 256 / 640 is 0.4, so u runs from
    // -0.4 to 1.4 and the picture in the middle keeps its scale.
    const float xs[] = {-256, 896, -256, 896}, ys[] = {0, 0, 480, 480}, us[] = {-0.4f, 1.4f, -0.4f, 1.4f};
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(v[i].x, xs[i]);
      EXPECT_EQ(v[i].y, ys[i]);
      EXPECT_FLOAT_EQ(v[i].u, us[i]);
    }
    EXPECT_EQ(v[3].v, 1.0f);
    EXPECT_EQ(v[1].offset, 0x02u);
    EXPECT_EQ(frame.lists[0][0].pcw, 0xCu);
  }
}

TEST(Background, SixteenBitUv) {
  Plane p;
  // Bit 22 packs both coordinates into one word, so skip is 2: that word and the colour. The low
  // half 0x3F00 is the upper half of the float 0x3F000000, so v is 0.5.
  p.set((1u << 25) | (1u << 22), 0, 0,
        {{fw(0), fw(0), fw(1), 0x3F803F00u, 7}, {fw(640), fw(0), fw(1), 0x3F803F00u, 7},
         {fw(0), fw(480), fw(1), 0x3F803F00u, 7}},
        2);
  Frame frame;
  ASSERT_TRUE(add_background(frame, p.regs.data(), p.vram.data(), p.vram.size()));
  EXPECT_EQ(frame.vertices[0].v, 0.5f);
  EXPECT_EQ(frame.vertices[0].base, 7u);
  EXPECT_EQ(frame.lists[0][0].pcw, 0x9u);
}

TEST(Background, DepthFloor) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (float depth : {0.0f, -5.0f, nan, -std::numeric_limits<float>::infinity()}) {
    Plane p;
    // The header must not be zero, or the plane would not be added. The empty vertices leave zeros
    // in memory.
    p.set(1, 0, 0, {{}, {}, {}}, 0, 0, false, depth);
    Frame frame;
    ASSERT_TRUE(add_background(frame, p.regs.data(), p.vram.data(), p.vram.size()));
    // Depths that are zero, negative or NaN end at the same small positive value, so a vertex
    // never carries a depth that can't be used.
    for (const Vertex& v : frame.vertices) EXPECT_EQ(v.z, 1e-11f) << depth;
  }
}

TEST(Background, NothingToAdd) {
  Plane p;
  p.set(0, 0, 0, {{fw(1), fw(2), fw(3), 4}, {}, {}});  // zero header, vertex data after it
  Frame frame;
  EXPECT_FALSE(add_background(frame, p.regs.data(), p.vram.data(), p.vram.size()));
  EXPECT_TRUE(frame.vertices.empty());
  // With a header that isn't zero, the refusals below come from the null pointers and sizes alone.
  p.set(1, 2, 3, {{}, {}, {}});
  EXPECT_FALSE(add_background(frame, nullptr, p.vram.data(), p.vram.size()));
  EXPECT_FALSE(add_background(frame, p.regs.data(), nullptr, p.vram.size()));
  EXPECT_FALSE(add_background(frame, p.regs.data(), p.vram.data(), 0));
  // Past the given size every word reads 0: not added.
  EXPECT_FALSE(add_background(frame, p.regs.data(), p.vram.data(), 0x200000));
  EXPECT_TRUE(frame.lists[0].empty());
}

}  // namespace
}  // namespace velt::render
