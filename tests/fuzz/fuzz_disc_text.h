// The GDI and CUE targets: the description is the input's first part, the
// track files it names the further parts. The disc it opens is read at the
// first sectors and the last of every track, and its table of contents made.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/gdrom/disc.h"
#include "runtime/gdrom/iso9660.h"
#include "tests/fuzz/fuzz_files.h"

namespace velt::fuzz {

inline void open_disc_text(const uint8_t* data, size_t size, const char* name) {
  const std::vector<Part> parts = split_parts(data, size);
  const fs::path& dir = scratch_dir();
  write_parts(dir, parts);
  if (!write_bytes(dir / name, parts[0].bytes)) return;
  std::string error;
  std::unique_ptr<gdrom::Disc> disc = gdrom::open_disc(dir / name, error);
  if (!disc) return;
  uint8_t sector[gdrom::kRawSectorBytes];
  for (const gdrom::Track& t : std::vector<gdrom::Track>(disc->tracks)) {
    for (uint32_t i = 0; i < std::min<uint32_t>(t.count, 32); ++i) (void)disc->read_raw(t.start + i, sector);
    if (t.count) (void)disc->read_raw(t.start + t.count - 1, sector);
    if (t.data) (void)disc->read_user(t.start, sector);
  }
  uint32_t toc[gdrom::kTocWords];
  disc->toc(0, toc);
  disc->toc(1, toc);
  std::vector<uint8_t> boot;
  (void)gdrom::read_root_file(*disc, "", boot, nullptr);
}

}  // namespace velt::fuzz
