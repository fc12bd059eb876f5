// The SPIR-V modules of the polygon and modifier-volume shaders, compiled from
// the GLSL sources beside this file when the program is built.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velt::render::vk::shaders {

struct Spirv {
  const uint32_t* words;
  size_t count;  // 32-bit words
  size_t bytes() const { return count * 4; }
};

extern const Spirv geometry_vert;
extern const Spirv geometry_frag;
extern const Spirv geometry_flat_frag;  // depth from the vertex shader
extern const Spirv modvol_vert;
extern const Spirv modvol_frag;

}  // namespace velt::render::vk::shaders
