/*
 * Embeds the presenter's SPIR-V as static word arrays; the accessors return the pointer and the
 * size in bytes that create_shader_module expects.
 */
#include "runtime/render/vk/shaders/present_shaders.h"

namespace velt::render::vk {

namespace {
const uint32_t kVert[] = {
#include "present.vert.inc"
};
const uint32_t kFrag[] = {
#include "present.frag.inc"
};
}  // namespace

const uint32_t* present_vert(size_t& bytes) {
  bytes = sizeof kVert;
  return kVert;
}

const uint32_t* present_frag(size_t& bytes) {
  bytes = sizeof kFrag;
  return kFrag;
}

}  // namespace velt::render::vk
