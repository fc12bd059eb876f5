// Small frames for the port's frame edits, made as tile-accelerator words
// with the shared display-list builder and parsed back by the real parser.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/render/display_list.h"
#include "tests/support/display_list_builder.h"

namespace tandril::test {

// TSP filter mode (0 point, 1 bilinear, 2 and 3 trilinear).
inline uint32_t tsp_filter(uint32_t mode) { return mode << 13; }
// TSP texture size fields for a texture of u x v texels (powers of two, 8 to 1024).
uint32_t tex_size(uint32_t u, uint32_t v);

// Four strip vertices: top-left, top-right, bottom-left, bottom-right, with
// texture coordinates u0..u1 and v0..v1.
std::vector<velt::test::VertexSpec> quad(float x0, float y0, float x1, float y1, float z = 1, float u0 = 0,
                                         float v0 = 0, float u1 = 1, float v1 = 1);

// A textured sprite over (x0, y0)-(x1, y1) at depth z.
void textured_sprite(velt::test::DisplayListBuilder& b, float x0, float y0, float x1, float y1, uint32_t tsp,
                     float u0 = 0, float v0 = 0, float u1 = 1, float v1 = 1, uint32_t tcw = 0,
                     uint32_t list = velt::render::kListTranslucent, float z = 1);
// An untextured sprite, or a textured one when tcw is given with `textured`.
void flat_sprite(velt::test::DisplayListBuilder& b, float x0, float y0, float x1, float y1, float z,
                 bool textured = false, uint32_t tcw = 0, uint32_t list = velt::render::kListTranslucent);
// A textured polygon strip.
void textured_strip(velt::test::DisplayListBuilder& b, const std::vector<velt::test::VertexSpec>& vertices,
                    uint32_t tsp, uint32_t tcw = 0, uint32_t list = velt::render::kListTranslucent);

// The frame the parser makes of the words.
velt::render::Frame parse(const std::vector<uint32_t>& words);

// Equal polygon lists and bit-identical vertices (NaN included).
bool same_frame(const velt::render::Frame& a, const velt::render::Frame& b);

}  // namespace tandril::test
