/*
 * Embeds the compiled shaders as static word arrays and publishes them as Spirv values, which
 * point at the arrays without copying them.
 */
#include "runtime/render/vk/shaders/shaders.h"

namespace velt::render::vk::shaders {

namespace {
const uint32_t kGeometryVert[] = {
#include "geometry.vert.inc"
};
const uint32_t kGeometryFrag[] = {
#include "geometry.frag.inc"
};
const uint32_t kGeometryFlatFrag[] = {
#include "geometry_flat.frag.inc"
};
const uint32_t kModvolVert[] = {
#include "modvol.vert.inc"
};
const uint32_t kModvolFrag[] = {
#include "modvol.frag.inc"
};
}  // namespace

// The count is in words, so an array of 1200 bytes gives 300, and Spirv::bytes() multiplies it
// back.
const Spirv geometry_vert{kGeometryVert, sizeof kGeometryVert / 4};
const Spirv geometry_frag{kGeometryFrag, sizeof kGeometryFrag / 4};
const Spirv geometry_flat_frag{kGeometryFlatFrag, sizeof kGeometryFlatFrag / 4};
const Spirv modvol_vert{kModvolVert, sizeof kModvolVert / 4};
const Spirv modvol_frag{kModvolFrag, sizeof kModvolFrag / 4};

}  // namespace velt::render::vk::shaders
