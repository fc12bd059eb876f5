// The ISO9660 file system of a disc's data track: a flat listing of its tree
// and the reading of one file (by default the boot file that IP.BIN names).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/gdrom/disc.h"

namespace velt::gdrom {

// One file or directory of the tree (the root itself has no entry).
struct IsoEntry {
  std::string path;              // names from the root joined by "/", version suffix cut
  std::uint32_t lba = 0;         // first sector of the extent, as a Disc LBA
  std::uint32_t size = 0;        // data length in bytes
  bool is_dir = false;
  std::uint32_t record_lba = 0;     // sector holding this entry's directory record
  std::uint32_t record_offset = 0;  // byte of the record in that sector's user data
};

// Most entries a listing takes before it gives up on the disc.
inline constexpr std::size_t kMaxIsoEntries = 262144;
// Most directory sectors a listing reads before it gives up on the disc.
inline constexpr std::size_t kMaxIsoDirSectors = 65536;
// Deepest directory nesting below the root.
inline constexpr std::uint32_t kMaxIsoDepth = 16;

// Lists the whole tree in depth-first pre-order. False on any failure; the
// entries found before it stay in out.
bool list_iso9660(Disc& disc, std::vector<IsoEntry>& out);

// Reads the file whose path (case-insensitive) is name; an empty name reads the
// boot file named in IP.BIN. On success out holds the file's bytes and
// *found_name (when given) the upper-cased name that matched.
bool read_root_file(Disc& disc, std::string name, std::vector<std::uint8_t>& out,
                    std::string* found_name);

}  // namespace velt::gdrom
