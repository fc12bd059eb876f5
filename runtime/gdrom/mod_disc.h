// The mod overlay: a disc that lays the files of mod folders over another
// disc. Each mod file replaces the disc file of the same path (any case) at
// the sector level, in place or at new sectors past the end of the disc, and
// its directory record is rewritten with the new location and size.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/gdrom/disc.h"

namespace velt::gdrom {

class ModDisc : public Disc {
 public:
  // The piece of a mod file that supplies one sector.
  struct Source {
    std::string file;         // the mod file's path as the folder walk gave it
    std::uint64_t offset = 0;  // the sector's index in the file times 2048
    std::uint32_t length = 0;  // bytes there, at most 2048
  };

  // Lays the folders (the first that has a file wins) over inner and appends
  // report lines to log. Gives back inner itself when no file applies.
  static std::unique_ptr<Disc> wrap(std::unique_ptr<Disc> inner, const std::vector<std::filesystem::path>& dirs,
                                    std::string& log);

  ~ModDisc() override;

  bool read_raw(std::uint32_t lba, std::uint8_t* out) override;
  // Builds the stored sector of lba, in its track's sector size, around 2048
  // bytes of user data.
  void make_raw(std::uint32_t lba, const std::uint8_t* user, std::uint8_t* out) const;

  std::unique_ptr<Disc> inner;
  // User data served in place of the inner disc's: patched directory
  // sectors (2048 bytes) and the zeroed tails of files replaced in place
  // (empty: 2048 zeros).
  std::map<std::uint32_t, std::vector<std::uint8_t>> patched;
  // The mod-file piece behind each sector of a mod file.
  std::map<std::uint32_t, Source> sources;
  std::map<std::string, std::FILE*> open_files;
};

}  // namespace velt::gdrom
