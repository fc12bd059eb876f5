/*
 * Turns drawing helpers into tile-accelerator words and those words into frames. The sprite and
 * strip helpers append to a builder the caller owns, and parse feeds the finished words to a new
 * DisplayList and returns a copy of its frame. Nothing here closes a list, so the caller has to
 * call end_list before taking the words.
 */
#include "tests/port/frame_words.h"

#include <bit>
#include <cstring>

namespace tandril::test {

using velt::test::DisplayListBuilder;
using velt::test::PolygonSpec;
using velt::test::SpriteQuad;
using velt::test::SpriteSpec;
using velt::test::VertexSpec;

uint32_t tex_size(uint32_t u, uint32_t v) {
  // Each side becomes log2(side / 8), with u in the upper three bits: 128 by 32 gives 4 << 3 | 2 =
  // 34. A side below 8 divides to 0, whose countr_zero is 32, outside the field.
  return uint32_t(std::countr_zero(u / 8)) << 3 | uint32_t(std::countr_zero(v / 8));
}

std::vector<VertexSpec> quad(float x0, float y0, float x1, float y1, float z, float u0, float v0, float u1, float v1) {
  return {{.x = x0, .y = y0, .z = z, .u = u0, .v = v0},
          {.x = x1, .y = y0, .z = z, .u = u1, .v = v0},
          {.x = x0, .y = y1, .z = z, .u = u0, .v = v1},
          {.x = x1, .y = y1, .z = z, .u = u1, .v = v1}};
}

void textured_sprite(DisplayListBuilder& b, float x0, float y0, float x1, float y1, uint32_t tsp, float u0, float v0,
                     float u1, float v1, uint32_t tcw, uint32_t list, float z) {
  b.sprite_header(SpriteSpec{.list = list, .textured = true, .tsp = tsp, .tcw = tcw});
  // Corners a to d go round the edge, unlike the zigzag order of quad.
  b.sprite(SpriteQuad{.ax = x0, .ay = y0, .az = z, .bx = x1, .by = y0, .bz = z, .cx = x1, .cy = y1, .cz = z,
                      .dx = x0, .dy = y1, .au = u0, .av = v0, .bu = u1, .bv = v0, .cu = u1, .cv = v1});
}

void flat_sprite(DisplayListBuilder& b, float x0, float y0, float x1, float y1, float z, bool textured, uint32_t tcw,
                 uint32_t list) {
  b.sprite_header(SpriteSpec{.list = list, .textured = textured, .tcw = tcw});
  b.sprite(SpriteQuad{.ax = x0, .ay = y0, .az = z, .bx = x1, .by = y0, .bz = z, .cx = x1, .cy = y1, .cz = z,
                      .dx = x0, .dy = y1});
}

void textured_strip(DisplayListBuilder& b, const std::vector<VertexSpec>& vertices, uint32_t tsp, uint32_t tcw,
                    uint32_t list) {
  b.strip(PolygonSpec{.list = list, .textured = true, .tsp = tsp, .tcw = tcw}, vertices);
}

velt::render::Frame parse(const std::vector<uint32_t>& words) {
  velt::render::DisplayList parser;
  parser.feed_stream(words.data(), words.size());
  return parser.frame;
}

bool same_frame(const velt::render::Frame& a, const velt::render::Frame& b) {
  // Sizes are compared first so that memcmp stays inside both arrays.
  return a.lists == b.lists && a.vertices.size() == b.vertices.size() &&
         (a.vertices.empty() ||
          std::memcmp(a.vertices.data(), b.vertices.data(), a.vertices.size() * sizeof a.vertices[0]) == 0);
}

}  // namespace tandril::test
