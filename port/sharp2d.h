// Sharp 2D: the textured, screen-aligned quads of a frame that map exactly one
// texel to one pixel of the 640x480 grid (menus, logos, fonts, HUD) are
// switched from bilinear filtering to point sampling, so they stay sharp when
// the picture is drawn at a higher resolution.
#pragma once

#include <cstdint>

namespace velt::render {
struct Frame;
}

namespace tandril {

// Clears the filter bits of the TSP word of every qualifying polygon and
// returns how many it changed. One pass, no allocation.
uint64_t sharpen_2d(velt::render::Frame& frame);

}  // namespace tandril
