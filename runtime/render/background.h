// The background plane of a PowerVR render: read from guest video memory as
// ISP_BACKGND_T and ISP_BACKGND_D describe it, and added to a frame as the
// first opaque polygon, a four-vertex strip that always passes the depth test,
// widened by 256 pixels on each side so that wider aspects show background.
#pragma once

#include <cstdint>

#include "runtime/render/display_list.h"

namespace velt::render {

// `registers` are the PowerVR register words (2048 from 0x5F8000), `vram` the
// linear video memory of `size` bytes. False, with the frame unchanged, when
// an input is missing or the plane's three header words are all 0.
bool add_background(Frame& frame, const uint32_t* registers, const uint8_t* vram, uint64_t size);

}  // namespace velt::render
