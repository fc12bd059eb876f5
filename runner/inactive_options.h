// Options whose device is not part of this build yet: each that the command
// line names prints one line saying it has no effect, so that no option is
// ever taken and silently ignored. A device that lands removes its rows.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace velt::host {

struct Options;

struct InactiveOption {
  const char* name;  // the option as written on the command line
  const char* line;  // printed as "NAME: LINE\n"
};

// The table itself, for the tests.
const InactiveOption* inactive_options(size_t& count);

// Prints the line of every option in the table that `options` was given and
// the player typed (a word of `typed`, the command line before the extensions
// rewrote it: options an extension adds from its settings are not the
// player's); returns how many were printed.
size_t note_inactive_options(const Options& options, const std::vector<std::string>& typed, FILE* out = stderr);

}  // namespace velt::host
