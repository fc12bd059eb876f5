#include "runner/inactive_options.h"

#include "runner/options.h"

#include <algorithm>

namespace velt::host {
namespace {

// One row per option; the device's own change deletes the row that it makes live.
// Every option's device is in this build now; the table stays for the next
// device that lands in parts (one placeholder entry, counted as none).
constexpr InactiveOption kInactive[] = {
    {"", ""},
};
constexpr size_t kInactiveCount = 0;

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
