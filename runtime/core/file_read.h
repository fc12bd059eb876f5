// Reading a file that comes from outside the program (the player's bindings and
// settings, override files, pictures of a texture pack, flash and boot images):
// only a regular file, or a link to one, is read, never a folder, device or pipe
// (a pipe would block the start, a device such as /dev/zero never ends), and never
// more bytes than a bound that fits the file's kind.
#pragma once

#include <cstddef>
#include <string>

namespace velt {

enum class ReadStatus {
  ok,       // `out` holds the whole file
  missing,  // no file by that name
  refused,  // not a regular file, or unreadable: `error` says which
  too_large,  // larger than the bound: `error` says "larger than ..."
};

// Reads the whole file into `out` (left empty unless ok). Otherwise `error` (when
// not null) gets the reason alone, such as "not a regular file", "larger than 1 MiB"
// or the system's text ("Permission denied"), for the caller to put after the path.
ReadStatus read_file(const std::string& path, std::size_t limit, std::string& out, std::string* error);

// "4 MiB", "128 KiB" or "100 bytes": a bound as the refusals above name it.
std::string size_text(std::size_t bytes);

}  // namespace velt
