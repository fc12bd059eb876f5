// The game description: the TOML file that names a title, its disc and boot
// file, and carries the offline translator's inputs, which are checked for form
// here but not used by the runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velt::translator {

// A block of the boot file that the game copies into RAM and runs there.
struct Relocation {
  uint32_t source = 0;            // link-space address in the boot file
  uint32_t size = 0;              // bytes
  uint32_t dest = 0;              // guest RAM address of the copy
  std::vector<uint32_t> entries;  // `entry` first, then `entries`
  bool no_fold = false;
  bool overlay = false;
};

struct GameConfig {
  std::filesystem::path base_dir;  // folder of the description; paths are joined to it
  std::string id;
  std::string title;
  std::string region;
  std::string product;
  std::string sha1_1st_read;  // boot file's SHA-1, kept in lower case
  std::string chd_sha1;
  std::optional<std::filesystem::path> image;
  std::filesystem::path binary_path;
  uint32_t load_address = 0;
  uint32_t link_address = 0;  // load_address when the file gives none
  uint32_t entry = 0;
  std::vector<Relocation> relocations;
  std::vector<uint32_t> extra;
  std::vector<uint32_t> exclude;
  std::optional<std::filesystem::path> symbols;
  bool pointers = true;
  bool sweep = true;
  std::map<uint32_t, std::string> hle;
  std::map<uint32_t, std::string> hooks;
};

// The largest description file read; a larger one is refused unread.
inline constexpr size_t kMaxGameConfigBytes = size_t{4} << 20;

// Reads and parses `file`; paths in it are taken inside its folder. On failure
// `error` holds one line: "cannot open PATH", "PATH: larger than 4 MiB; not a
// game description", or "PATH: " and the parser's text.
bool load_game_config(const std::filesystem::path& file, GameConfig& config, std::string& error);

// Parses description text; paths in it are taken inside `base_dir`.
bool parse_game_config(const std::string& text, const std::filesystem::path& base_dir, GameConfig& config,
                       std::string& error);

}  // namespace velt::translator
