// Files for fuzz targets whose readers take a path: a scratch folder of this
// process (emptied for every input, removed at exit), and the split of one
// fuzz input into several named files.
//
// A multi-file input is the first file's bytes, then for every further file a
// line "==> NAME <==" (as `head` prints between files) and that file's bytes:
//
//   FILE disc.gdi 2 ...
//   ==> track01.bin <==
//   ...bytes...
//
// A name with "..", a leading "/" or a byte outside [A-Za-z0-9 ._()+,-/]
// makes that part's header count as ordinary bytes of the part before it.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velt::fuzz {

namespace fs = std::filesystem;

inline constexpr std::string_view kPartOpen = "\n==> ";
inline constexpr std::string_view kPartClose = " <==\n";

struct Part {
  std::string name;  // empty for the first part
  std::string bytes;
};

inline bool part_name_ok(std::string_view name, bool folders) {
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.find("..") != std::string_view::npos)
    return false;
  for (char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view(" ._()+,-").find(c) != std::string_view::npos;
    if (!plain && !(folders && c == '/')) return false;
  }
  return true;
}

// Splits an input into its parts (the first always present, maybe empty).
inline std::vector<Part> split_parts(const uint8_t* data, size_t size, bool folders = false) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  std::vector<Part> parts(1);
  size_t from = 0;
  for (;;) {
    size_t at = all.find(kPartOpen, from);
    size_t name_end = std::string_view::npos;
    // Headers whose name is not acceptable are part of the bytes.
    while (at != std::string_view::npos) {
      name_end = all.find(kPartClose, at + kPartOpen.size());
      if (name_end != std::string_view::npos &&
          part_name_ok(all.substr(at + kPartOpen.size(), name_end - at - kPartOpen.size()), folders))
        break;
      at = all.find(kPartOpen, at + 1);
    }
    if (at == std::string_view::npos) {
      parts.back().bytes.append(all.substr(from));
      return parts;
    }
    parts.back().bytes.append(all.substr(from, at - from));
    parts.push_back({std::string(all.substr(at + kPartOpen.size(), name_end - at - kPartOpen.size())), {}});
    from = name_end + kPartClose.size();
  }
}

// The input made of parts, as split_parts reads it back (for seeds).
inline std::string join_parts(const std::vector<Part>& parts) {
  std::string out;
  for (const Part& p : parts) {
    if (!p.name.empty()) out.append(kPartOpen).append(p.name).append(kPartClose);
    out.append(p.bytes);
  }
  return out;
}

inline bool write_bytes(const fs::path& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// This process's scratch folder, emptied: /tmp/velt-fuzz-PID (or under
// $TMPDIR). Removed when the process exits normally.
inline const fs::path& scratch_dir() {
  struct Dir {
    fs::path path;
    Dir() {
      std::error_code ec;
      fs::path base = fs::temp_directory_path(ec);
      if (ec) base = "/tmp";
      path = base / ("velt-fuzz-" + std::to_string(::getpid()));
    }
    ~Dir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  static Dir dir;
  std::error_code ec;
  fs::remove_all(dir.path, ec);
  fs::create_directories(dir.path, ec);
  return dir.path;
}

// Writes every part but the first below `dir` (folders made as needed; a
// later part of the same name replaces an earlier one).
inline void write_parts(const fs::path& dir, const std::vector<Part>& parts) {
  for (size_t i = 1; i < parts.size(); ++i) {
    const fs::path path = dir / parts[i].name;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    (void)write_bytes(path, parts[i].bytes);
  }
}

}  // namespace velt::fuzz
