#include "runner/inactive_options.h"

#include "runner/options.h"

#include <algorithm>

namespace velt::host {
namespace {

// One row per option; the device's own change deletes the row that it makes live.
constexpr InactiveOption kInactive[] = {
    // The live window: windowed runs only, and --window is refused
    {"--bindings", "no effect in this build: it has no live window"},
    {"--capture-at", "no effect in this build: it has no live window"},
    {"--dump-textures", "no effect in this build: it has no live window"},
    {"--fps", "no effect in this build: it has no live window"},
    {"--framebuffer-writeback", "no effect in this build: it has no live window"},
    {"--fullscreen", "no effect in this build: it has no live window"},
    {"--interpolate", "no effect in this build: it has no live window"},
    {"--interpolate-auto", "no effect in this build: it has no live window"},
    {"--present-mode", "no effect in this build: it has no live window"},
    {"--present-path", "no effect in this build: it has no live window"},
    {"--render-aspect", "no effect in this build: it has no live window"},
    {"--rumble", "no effect in this build: it has no live window"},
    {"--scale", "no effect in this build: it has no live window"},
    {"--screenshot-at", "no effect in this build: it has no live window"},
    {"--screenshot-presented", "no effect in this build: it has no live window"},
    {"--sync-display", "no effect in this build: it has no live window"},
    {"--texture-pack", "no effect in this build: it has no live window"},
    {"--unthrottled", "no effect in this build: it has no live window"},
    {"--validation", "no effect in this build: it has no live window"},
};
constexpr size_t kInactiveCount = sizeof kInactive / sizeof kInactive[0];

}  // namespace

const InactiveOption* inactive_options(size_t& count) {
  count = kInactiveCount;
  return kInactive;
}

size_t note_inactive_options(const Options& options, const std::vector<std::string>& typed, FILE* out) {
  size_t printed = 0;
  for (size_t i = 0; i < kInactiveCount; ++i) {
    const InactiveOption& option = kInactive[i];
    if (!options.given.count(option.name)) continue;
    if (std::find(typed.begin(), typed.end(), option.name) == typed.end()) continue;
    std::fprintf(out, "%s: %s\n", option.name, option.line);
    ++printed;
  }
  return printed;
}

}  // namespace velt::host
