// A small CPU model of what the renderer should draw at one pixel centre: the polygon
// shader's arithmetic (perspective-correct interpolation, shading, offset colour, fog,
// alpha test, outside clip, depth from 1/w), the depth test and blending on an 8-bit
// target, the translucent sort and the modifier-volume stencil passes. Untextured
// polygons, and textured ones through a caller-given texel look-up.
#pragma once

#include "runtime/render/display_list.h"
#include "runtime/render/fog.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace velt::test {

struct Rgba {
  float r = 0, g = 0, b = 0, a = 0;
};

struct ReferenceGeometry {
  float x = 0, y = 0, width = 640, height = 480;  // guest area mapped onto the target
  uint32_t target_width = 640, target_height = 480;
  float alpha_ref = 0;
  float shadow_scale = 0;
  bool autosort = false;
  render::FogSettings fog{};
  bool modvols = true;  // the target's depth format has stencil
};

// The texel of polygon `p` at texture coordinates (u, v) (already divided by 1/w);
// nullopt when the polygon has no texture (it is then drawn untextured).
using TexelLookup = std::function<std::optional<Rgba>(const render::Polygon& p, float u, float v)>;

class RenderReference {
 public:
  RenderReference(const render::Frame& frame, const ReferenceGeometry& geometry,
                  TexelLookup texels = nullptr)
      : frame_(frame), g_(geometry), texels_(std::move(texels)) {}

  // The 8-bit RGBA the target should hold at pixel (px, py), packed R in bits 0-7.
  uint32_t pixel(int px, int py) const;

 private:
  struct Fragment {
    Rgba colour;
    float depth;
  };
  // The fragment shader at a pixel centre in guest coordinates; nullopt when the polygon
  // does not cover it, is culled, or the fragment is discarded.
  std::optional<Fragment> shade(const render::Polygon& p, uint32_t list, float px, float py,
                                float tx, float ty) const;

  const render::Frame& frame_;
  ReferenceGeometry g_;
  TexelLookup texels_;
};

// Depth of a fragment with this 1/w (the shaders' mapping, NaN giving 0, kept in 0..1).
float reference_depth(float inv_w);

inline uint8_t channel(uint32_t pixel, int i) { return static_cast<uint8_t>(pixel >> (8 * i)); }

}  // namespace velt::test
