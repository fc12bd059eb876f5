/*
 * Works out on the CPU the colour that a polygon's texture gives at (u, v). Decoded texels are
 * kept in decoded_ by texture key, so later samples reuse them. Address modes and filter come from
 * the runtime's sampler_settings, while wrapping and blending are done here.
 */
#include "render/vk/texel_source.h"

#include "runtime/render/texture.h"
#include "runtime/render/vk/renderer.h"
#include "runtime/render/vk/texture_cache.h"

#include <algorithm>
#include <cmath>

namespace velt::test {

using render::Polygon;

namespace {

constexpr uint32_t kPcwTextured = 1u << 3;

// Vulkan's addressing of texel index i on a side of n texels.
int wrap(int i, int n, VkSamplerAddressMode mode) {
  switch (mode) {
    case VK_SAMPLER_ADDRESS_MODE_REPEAT: return ((i % n) + n) % n;
    case VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT: {
      // The pattern repeats every 2n texels: with n = 8, index 8 gives 7, and -1 becomes 15 and
      // gives 0.
      int t = ((i % (2 * n)) + 2 * n) % (2 * n);
      return t >= n ? 2 * n - 1 - t : t;
    }
    default: return std::min(std::max(i, 0), n - 1);
  }
}

}  // namespace

std::optional<Rgba> TexelSource::operator()(const Polygon& p, float u, float v) {
  velt::render::TextureInfo info;
  if (!velt::render::describe_texture(p.tcw, p.tsp, 0, info)) return std::nullopt;
  // This must precede the conversions to int below, which are undefined for NaN and infinity.
  if (!std::isfinite(u) || !std::isfinite(v)) return Rgba{};
  auto& pixels = decoded_[velt::render::vk::texture_key(p.tcw, p.tsp)];
  if (pixels.empty() &&
      !velt::render::decode_texture(info, vram_.data(), vram_.size(), nullptr, pixels)) {
    return std::nullopt;
  }
  // Every polygon with this texture key decides "tiles" together.
  bool tiles = false;
  // One tiling polygon changes the addressing for all that share its key, so the whole frame is
  // searched.
  for (const auto& list : frame_.lists)
    for (const Polygon& q : list)
      if ((q.pcw & kPcwTextured) && velt::render::vk::texture_key(q.tcw, q.tsp) ==
                                        velt::render::vk::texture_key(p.tcw, p.tsp))
        tiles = tiles || velt::render::polygon_tiles(frame_, q);
  const auto s = velt::render::vk::sampler_settings(p.tsp, tiles);
  const int w = static_cast<int>(info.width), h = static_cast<int>(info.height);
  auto texel = [&](int x, int y) {
    const uint32_t c = pixels[wrap(y, h, s.address_v) * w + wrap(x, w, s.address_u)];
    return Rgba{channel(c, 0) / 255.0f, channel(c, 1) / 255.0f, channel(c, 2) / 255.0f, channel(c, 3) / 255.0f};
  };
  if (s.filter == VK_FILTER_NEAREST) {
    // floor keeps -0.5 in texel -1, where a plain cast would give 0.
    return texel(static_cast<int>(std::floor(u * w)), static_cast<int>(std::floor(v * h)));
  }
  // Texel centres lie at halves: u = 0.5 on 8 texels gives 3.5, an equal mix of texels 3 and 4.
  const float fu = u * w - 0.5f, fv = v * h - 0.5f;
  const int x0 = static_cast<int>(std::floor(fu)), y0 = static_cast<int>(std::floor(fv));
  const float a = fu - x0, b = fv - y0;
  const Rgba t00 = texel(x0, y0), t10 = texel(x0 + 1, y0), t01 = texel(x0, y0 + 1), t11 = texel(x0 + 1, y0 + 1);
  auto lerp2 = [&](float c00, float c10, float c01, float c11) {
    return (c00 * (1 - a) + c10 * a) * (1 - b) + (c01 * (1 - a) + c11 * a) * b;
  };
  return Rgba{lerp2(t00.r, t10.r, t01.r, t11.r), lerp2(t00.g, t10.g, t01.g, t11.g),
              lerp2(t00.b, t10.b, t01.b, t11.b), lerp2(t00.a, t10.a, t01.a, t11.a)};
}

}  // namespace velt::test
