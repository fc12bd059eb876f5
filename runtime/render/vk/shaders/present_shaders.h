// SPIR-V of the presenter's two shaders, compiled from present.vert and present.frag
// when the program is built.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velt::render::vk {

const uint32_t* present_vert(size_t& bytes);
const uint32_t* present_frag(size_t& bytes);

}  // namespace velt::render::vk
