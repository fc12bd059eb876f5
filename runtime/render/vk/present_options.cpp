/*
 * Keeps the shared options in a function-local static, built on first use.
 */
#include "runtime/render/vk/present_options.h"

namespace velt::render::vk {

PresentOptions& present_options() {
  static PresentOptions options;
  return options;
}

}  // namespace velt::render::vk
