#include "runner/inactive_options.h"

#include "runner/options.h"

namespace velt::host {
namespace {

// One row per option; the device's own change deletes the row that it makes live.
constexpr InactiveOption kInactive[] = {
    // Maple bus and its devices
    {"--vmu", "no effect in this build: it has no Maple bus, so no memory card is attached"},
    {"--vmu-dir", "no effect in this build: it has no Maple bus, so no memory card is attached"},
    {"--no-create-vmu", "no effect in this build: it has no Maple bus, so no memory card is attached"},
    {"--press", "no effect in this build: it has no Maple bus, so no button is pressed"},
};

}  // namespace

const InactiveOption* inactive_options(size_t& count) {
  count = sizeof kInactive / sizeof kInactive[0];
  return kInactive;
}

size_t note_inactive_options(const Options& options, FILE* out) {
  size_t printed = 0;
  for (const InactiveOption& option : kInactive) {
    if (!options.given.count(option.name)) continue;
    std::fprintf(out, "%s: %s\n", option.name, option.line);
    ++printed;
  }
  return printed;
}

}  // namespace velt::host
