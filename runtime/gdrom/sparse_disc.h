// Installed data: a folder that keeps what the game can read of its disc as
// ordinary files (manifest.txt, meta.bin, audio.bin, files/) and serves it
// back as a disc. Sectors the folder does not keep read as zeros.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/gdrom/disc.h"

namespace velt::gdrom {

// True when a path from a disc listing or a manifest may be used below a
// folder: not empty, no leading "/" or "\", no ".." and no ":" anywhere, and
// no empty folder name ("a//b", "a/").
bool is_safe_relative_path(std::string_view path);

// True when a name holds a byte below 0x20 or 0x7F: such a name cannot go into
// the line-based manifest, and is refused with its printable form.
bool has_control_character(std::string_view path);

// The name with each control character (and the backslash) written as \xNN,
// so that a message naming it stays one line.
std::string printable_path(std::string_view path);

// Closes a C stream when it goes away.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

class SparseDisc : public Disc {
 public:
  // One sector range the folder serves: a "meta" or a "file" line.
  struct Range {
    std::uint32_t lba = 0;
    std::uint32_t count = 0;
    std::uint64_t meta_offset = 0;  // byte in meta.bin of the first sector (metadata)
    std::uint32_t file_size = 0;    // the file's size (files)
    std::int32_t file_index = -1;   // position in files; -1 for metadata
  };
  // One extracted file, opened on its first read.
  struct File {
    std::string path;  // below DIR/files, "/" between folder names
    FileHandle handle;
  };

  ~SparseDisc() override;

  // Reads the folder. False with a one-line reason in error.
  bool load(const std::filesystem::path& dir, std::string& error);

  bool read_raw(std::uint32_t lba, std::uint8_t* out) override;
  // The 2048 user-data bytes of a data sector (zeros where the folder keeps
  // nothing). Always true.
  bool sector_user(std::uint32_t lba, std::uint8_t* out);
  // The range serving lba, or null.
  const Range* find(std::uint32_t lba) const;

  std::filesystem::path dir;
  std::vector<std::uint8_t> metadata;
  std::vector<Range> ranges;
  std::vector<File> files;
  std::vector<std::uint64_t> audio_offsets;
  FileHandle audio_file;
};

// Opens an installed-data folder as a disc; null with a reason in error.
std::unique_ptr<Disc> open_sparse(const std::filesystem::path& dir, std::string& error);

}  // namespace velt::gdrom
