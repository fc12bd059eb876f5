// Additions to the game description that a run points at: call targets that
// found no translated code ([functions] extra) and regions of the boot file
// that the game copied below its load address and ran there ([[relocations]]).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/game_config.h"

namespace velt {
class System;
}

namespace velt::host {

// (address AND 0x13FFFFFF) OR 0x0C000000: segment bits cleared, area 3.
inline uint32_t link_space(uint32_t address) { return (address & 0x13FFFFFFu) | 0x0C000000u; }

// A TOML [functions] fragment for the untranslated call targets inside the
// image that `extra` does not list yet; empty when there are none.
std::string suggest_entries(velt::System& system, uint32_t link_address, uint64_t image_size,
                            const std::vector<uint32_t>& extra);

// [[relocations]] tables for copies of image bytes (48 or more) found in the
// RAM below the load offset (at most its first 64 KB); empty when none.
std::string suggest_relocations(velt::System& system, const std::vector<char>& image, uint32_t link_address,
                                uint32_t load_offset, const std::vector<uint8_t>& snapshot,
                                const std::vector<velt::translator::Relocation>& relocations);

// --suggest-config FILE: writes the file and returns the line to print
// ("wrote ..."); on failure prints "cannot write PATH" to `err` and returns
// an empty text.
std::string write_suggestion_file(const std::string& path, const char* program, const char* reason,
                                  const std::string& entries, const std::string& relocations, FILE* err = stderr);

}  // namespace velt::host
