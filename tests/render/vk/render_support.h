// Shared pieces of the renderer tests: a validated context with one 640x480 offscreen
// target and a renderer, frames built polygon by polygon, and the comparison of a read
// picture with the CPU reference.
#pragma once

#include "render/vk/render_reference.h"
#include "runtime/render/vk/offscreen.h"
#include "runtime/render/vk/renderer.h"
#include "support/vk_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velt::test {

// Word builders for the polygons of test frames.
inline uint32_t isp_word(uint32_t compare, bool no_depth_write = false, uint32_t cull = 0) {
  return compare << 29 | cull << 27 | (no_depth_write ? 1u << 26 : 0);
}
// Fog control 2 (none) unless given.
inline uint32_t tsp_word(uint32_t src = 1, uint32_t dst = 0, bool use_alpha = false,
                         uint32_t fog = 2, uint32_t instruction = 0, bool ignore_tex_alpha = false) {
  return src << 29 | dst << 26 | fog << 22 | (use_alpha ? 1u << 20 : 0) |
         (ignore_tex_alpha ? 1u << 19 : 0) | instruction << 6;
}

struct QuadVertex {
  float x, y, z;
  uint32_t base;
  uint32_t offset = 0;
  float u = 0, v = 0;
};

class FrameMaker {
 public:
  // A strip of four vertices: top-left, top-right, bottom-left, bottom-right.
  render::Polygon& strip(uint32_t list, const std::vector<QuadVertex>& vs, uint32_t pcw,
                         uint32_t isp, uint32_t tsp, uint32_t tcw = 0);
  render::Polygon& quad(uint32_t list, float x0, float y0, float x1, float y1, float z,
                        uint32_t base, uint32_t isp = isp_word(6), uint32_t tsp = tsp_word(),
                        uint32_t pcw = 0);
  // A closed box of two faces (front at z_front, back at z_back), both of two triangles.
  void volume(float x0, float y0, float x1, float y1, float z_front, float z_back,
              uint32_t instr, bool volume_flag = false, uint32_t cull = 0);
  render::Frame frame;

 private:
  uint32_t volume_id_ = 0;
};

// A validated context with a 640x480 target that copies every render, and a renderer.
class RendererFixture : public VkFixture {
 protected:
  void SetUp() override;
  // Renders and reads back; null (with a test failure) when either fails.
  const uint32_t* draw(const render::Frame& frame, const render::vk::FrameGeometry& geometry);

  render::vk::Offscreen target;
  render::vk::Renderer renderer;
};

ReferenceGeometry reference_geometry(const render::vk::FrameGeometry& g);

// Compares a picture with the reference: every listed probe, plus a grid of pixels
// whose reference neighbours (one pixel away) agree with them within `tolerance`
// (pixels at edges are left to the probes). Returns the number of mismatches.
int compare_with_reference(const uint32_t* pixels, const RenderReference& ref, int tolerance,
                           const std::vector<std::pair<int, int>>& probes, int grid = 8);

}  // namespace velt::test
