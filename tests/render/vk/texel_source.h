// Texels of a frame's textures as the texture cache's sampler should read them: the
// texture decoded on the CPU from the same video memory, addressed (clamp, repeat,
// mirror) and filtered (point, bilinear) as Vulkan defines it for the sampler that the
// cache chooses.
#pragma once

#include "render/vk/render_reference.h"

#include <map>
#include <optional>
#include <vector>

namespace velt::test {

class TexelSource {
 public:
  TexelSource(const std::vector<uint8_t>& vram, const render::Frame& frame) : vram_(vram), frame_(frame) {}
  std::optional<Rgba> operator()(const render::Polygon& p, float u, float v);

 private:
  const std::vector<uint8_t>& vram_;
  const render::Frame& frame_;
  std::map<uint64_t, std::vector<uint32_t>> decoded_;  // by texture key
};

}  // namespace velt::test
