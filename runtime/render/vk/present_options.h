// How the presented picture is fitted into the window: one process-wide record
// that the port layer writes and the presenter reads at every draw. Kept free
// of Vulkan and SDL so that code which only sets it builds without either.
#pragma once

#include <cstdint>

namespace velt::render::vk {

struct PresentOptions {
  uint8_t fit = 0;      // 0 letterbox, 1 crop, 2 (and any larger value) stretch
  float aspect = 0.0f;  // width / height of the shown picture; 0 or less: the picture's own
};

// The process's record; both fields start at 0.
PresentOptions& present_options();

}  // namespace velt::render::vk
