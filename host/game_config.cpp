/*
 * Turns TOML text into a GameConfig, stopping at the first thing it cannot accept and leaving one
 * message in `error`. load_game_config reads the file under a size bound and hands the text to
 * parse_game_config, which takes the tables in a fixed order through small typed getters. Those
 * getters see a missing table and a missing key alike, as a null node. Values go straight into the
 * caller's config, so after a failure it may be partly filled.
 */
#include "host/game_config.h"
#include "runtime/core/helpers.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

// Both macros must stand before the include to take effect. With exceptions off, toml::parse
// returns a result that has to be tested before its table is used.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "runtime/core/file_read.h"

namespace velt::translator {
namespace {

// The node of `key` in `table`, or null when the table or the key is missing.
const toml::node* child(const toml::table* table, const char* key) {
  return table ? table->get(key) : nullptr;
}

// A named sub-table; one that is missing or not a table counts as missing.
const toml::table* section(const toml::table& root, const char* key) {
  const toml::node* node = root.get(key);
  return node ? node->as_table() : nullptr;
}

// An absent optional key succeeds and leaves `out` untouched, so the caller's default stands. A
// key that is present must be a string even when it is optional.
bool get_str(const toml::node* node, const char* key, std::string& out, std::string& error, bool required) {
  if (!node) {
    if (!required) return true;
    error = std::string(key) + " is required";
    return false;
  }
  const toml::value<std::string>* value = node->as_string();
  if (!value) {
    error = std::string(key) + " must be a string";
    return false;
  }
  out = value->get();
  return true;
}

// Unsigned 32-bit value: an integer in range, a whole finite float in range,
// or a boolean.
bool read_u32(const toml::node& node, uint32_t& out) {
  // TOML integers are signed 64-bit, so both ends are tested before narrowing: 4294967295 passes,
  // while -1 and 4294967296 are refused instead of wrapping.
  if (const toml::value<int64_t>* value = node.as_integer()) {
    int64_t v = value->get();
    if (v < 0 || v > 0xFFFFFFFFll) return false;
    out = uint32_t(v);
    return true;
  }
  if (const toml::value<double>* value = node.as_floating_point()) {
    double v = value->get();
    // The range is settled before the cast because converting an out-of-range double to an integer
    // is undefined. 4096.0 passes; 0.5 fails, since its floor is 0; NaN and the infinities fail
    // the first test.
    if (!std::isfinite(v) || std::floor(v) != v || v < 0 || v > 4294967295.0) return false;
    out = uint32_t(v);
    return true;
  }
  if (const toml::value<bool>* value = node.as_boolean()) {
    out = value->get() ? 1 : 0;
    return true;
  }
  return false;
}

// Follows get_str's contract: absent and optional succeeds with `out` unchanged, and a value of
// the wrong kind also leaves `out` as it was.
bool get_u32(const toml::node* node, const char* key, uint32_t& out, std::string& error, bool required) {
  if (!node) {
    if (!required) return true;
    error = std::string(key) + " is required";
    return false;
  }
  if (!read_u32(*node, out)) {
    error = std::string(key) + " must be an unsigned 32-bit integer";
    return false;
  }
  return true;
}

// Appends to `out` without clearing it, which lets a caller put values in front first. When an
// element is bad, the ones before it have already been added.
bool get_u32_list(const toml::node* node, const char* key, std::vector<uint32_t>& out, std::string& error) {
  if (!node) return true;
  const toml::array* array = node->as_array();
  if (!array) {
    error = std::string(key) + " must be an array of addresses";
    return false;
  }
  for (const toml::node& element : *array) {
    uint32_t value = 0;
    if (!read_u32(element, value)) {
      error = std::string(key) + " entries must be unsigned 32-bit integers";
      return false;
    }
    out.push_back(value);
  }
  return true;
}

// A boolean, or an integer (non-zero is true); anything else keeps `fallback`.
bool get_switch(const toml::node* node, bool fallback) {
  if (!node) return fallback;
  if (const toml::value<bool>* value = node->as_boolean()) return value->get();
  if (const toml::value<int64_t>* value = node->as_integer()) return value->get() != 0;
  return fallback;
}

// Address in C automatic-base notation ("0x1f", "017", "31"), the whole text,
// at most 32 bits.
bool parse_address(std::string_view text, uint32_t& out) {
  unsigned base = 10;
  size_t at = 0;
  // "0x" alone leaves no digits and is refused below. "0" alone takes the octal branch with its
  // zero still to be read, and gives 0.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    at = 2;
  } else if (text.size() >= 1 && text[0] == '0') {
    base = 8;
  }
  if (at >= text.size()) return false;
  uint64_t value = 0;
  for (; at < text.size(); ++at) {
    char c = text[at];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = unsigned(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = unsigned(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = unsigned(c - 'A' + 10);
    } else {
      return false;
    }
    // The digit test accepts hexadecimal letters for every base, so this is what refuses "08" and
    // an unprefixed "1f".
    if (digit >= base) return false;
    value = value * base + digit;
    // Testing after each digit keeps `value` within 32 bits before the next multiplication, so the
    // 64-bit arithmetic cannot wrap however long the text is.
    if (value > 0xFFFFFFFFu) return false;
  }
  out = uint32_t(value);
  return true;
}

bool get_addr_map(const toml::node* node, const char* name, std::map<uint32_t, std::string>& out,
                  std::string& error) {
  if (!node) return true;
  const toml::table* table = node->as_table();
  if (!table) {
    error = std::string(name) + " must be a table of \"0xADDRESS\" = \"name\"";
    return false;
  }
  // Byte-wise key order, so that of two keys naming one address the later wins.
  std::vector<std::pair<std::string, const toml::node*>> entries;
  // The keys are copied but the values are only pointed to, so the parsed table must outlive this
  // list.
  for (const auto& [key, value] : *table) entries.emplace_back(std::string(key.str()), &value);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, value] : entries) {
    uint32_t address = 0;
    const toml::value<std::string>* text = value->as_string();
    if (!parse_address(key, address) || !text) {
      error = std::string(name) + ": key " + key + " must be an address and the value a name";
      return false;
    }
    // Assignment replaces an earlier name. "0x10" and "16" both mean address 16; "0x10" sorts
    // first, so the name under "16" stays.
    out[address] = text->get();
  }
  return true;
}

// An optional path: a non-empty string taken inside base_dir.
bool get_path(const toml::node* node, const char* key, const std::filesystem::path& base_dir,
              std::optional<std::filesystem::path>& out, std::string& error) {
  std::string text;
  if (!get_str(node, key, text, error, false)) return false;
  // An empty string counts as no path and leaves `out` unset, instead of naming base_dir itself.
  if (!text.empty()) out = base_dir / text;
  return true;
}

bool valid_id(const std::string& id) {
  // Needed because all_of is true for an empty range.
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

bool parse_game_config(const std::string& text, const std::filesystem::path& base_dir, GameConfig& config,
                       std::string& error) {
  toml::parse_result parsed = toml::parse(std::string_view(text));
  if (!parsed) {
    const toml::parse_error& failure = parsed.error();
    error = "TOML parse error: " + std::string(failure.description()) + " at line " +
            std::to_string(failure.source().begin.line);
    return false;
  }
  const toml::table& root = parsed.table();

  // Clears whatever an earlier parse left, since the getters skip absent keys and the lists are
  // appended to. It comes after the syntax check, so text that is not TOML leaves the caller's
  // config alone.
  config = GameConfig{};
  config.base_dir = base_dir;

  // May be null; child passes that on, so a description without this table fails with "game.id is
  // required".
  const toml::table* game = section(root, "game");
  if (!get_str(child(game, "id"), "game.id", config.id, error, true)) return false;
  if (!get_str(child(game, "title"), "game.title", config.title, error, true)) return false;
  if (!get_str(child(game, "region"), "game.region", config.region, error, false)) return false;
  if (!get_str(child(game, "product"), "game.product", config.product, error, false)) return false;

  const toml::table* disc = section(root, "disc");
  if (!get_str(child(disc, "sha1_1st_read"), "disc.sha1_1st_read", config.sha1_1st_read, error, false))
    return false;
  // Digests are compared as text; hexadecimal digits may be written in either case.
  config.sha1_1st_read = lower_ascii(config.sha1_1st_read);
  if (!get_str(child(disc, "chd_sha1"), "disc.chd_sha1", config.chd_sha1, error, false)) return false;
  if (!get_path(child(disc, "image"), "disc.image", base_dir, config.image, error)) return false;

  // get_str accepts an empty string for a required key; an empty id is caught here.
  if (!valid_id(config.id)) {
    error = "game.id must be [A-Za-z0-9_-]+";
    return false;
  }

  const toml::table* binary = section(root, "binary");
  std::string binary_path;
  if (!get_str(child(binary, "path"), "binary.path", binary_path, error, true)) return false;
  if (!get_u32(child(binary, "load_address"), "binary.load_address", config.load_address, error, true))
    return false;
  // The node is kept because its presence decides below: a link address written as 0 is a given
  // value, not a missing one.
  const toml::node* link = child(binary, "link_address");
  if (!get_u32(link, "binary.link_address", config.link_address, error, false)) return false;
  if (!get_u32(child(binary, "entry"), "binary.entry", config.entry, error, true)) return false;
  config.binary_path = base_dir / binary_path;

  // The alias test compares the low 29 bits only: 0x8C010000 and 0x0C010000 both reduce to
  // 0x0C010000 and so match.
  if (!link) {
    config.link_address = config.load_address;
  } else if ((config.link_address & 0x1FFFFFFF) != (config.load_address & 0x1FFFFFFF)) {
    error = "binary.load_address and binary.link_address must alias the same RAM";
    return false;
  }
  // The link address needs no test of its own: it equals the load address or agrees with it in the
  // low 29 bits, bit 0 included.
  if ((config.load_address & 1) || (config.entry & 1)) {
    error = "binary addresses must be even";
    return false;
  }

  // Each block is built in a local and appended once all its keys have passed, so
  // config.relocations never holds a half-read block.
  if (const toml::node* node = root.get("relocations"); node && node->is_array()) {
    for (const toml::node& element : *node->as_array()) {
      const toml::table* table = element.as_table();
      if (!table) {
        error = "relocations entries must be tables";
        return false;
      }
      Relocation relocation;
      if (!get_u32(child(table, "source"), "relocations.source", relocation.source, error, true)) return false;
      if (!get_u32(child(table, "size"), "relocations.size", relocation.size, error, true)) return false;
      if (!get_u32(child(table, "dest"), "relocations.dest", relocation.dest, error, true)) return false;
      // The single `entry` is pushed before the list is appended: entry = 0x10 with entries =
      // [0x20, 0x30] gives 0x10, 0x20, 0x30. Repeated addresses are kept.
      if (const toml::node* entry = child(table, "entry")) {
        uint32_t value = 0;
        if (!get_u32(entry, "relocations.entry", value, error, true)) return false;
        relocation.entries.push_back(value);
      }
      if (!get_u32_list(child(table, "entries"), "relocations.entries", relocation.entries, error)) return false;
      // Switches cannot fail the parse: a string here, for example, just leaves the default.
      relocation.no_fold = get_switch(child(table, "no_fold"), false);
      relocation.overlay = get_switch(child(table, "overlay"), false);
      config.relocations.push_back(std::move(relocation));
    }
  }

  const toml::table* functions = section(root, "functions");
  if (!get_u32_list(child(functions, "extra"), "functions.extra", config.extra, error)) return false;
  if (!get_u32_list(child(functions, "exclude"), "functions.exclude", config.exclude, error)) return false;
  if (!get_path(child(functions, "symbols"), "functions.symbols", base_dir, config.symbols, error)) return false;
  // These two default to on, so it takes an explicit false or integer 0 to turn one off.
  config.pointers = get_switch(child(functions, "pointers"), true);
  config.sweep = get_switch(child(functions, "sweep"), true);

  // Looked up in the root directly, not through section, so that a value that is not a table is
  // reported instead of passing as missing.
  if (!get_addr_map(root.get("hle"), "hle", config.hle, error)) return false;
  if (!get_addr_map(root.get("hooks"), "hooks", config.hooks, error)) return false;
  return true;
}

bool load_game_config(const std::filesystem::path& file, GameConfig& config, std::string& error) {
  // Read with a bound, and only from a regular file: an endless device or a huge
  // file is refused without being held in memory, a pipe without waiting on it.
  std::string text, why;
  switch (read_file(file.string(), kMaxGameConfigBytes, text, &why)) {
    case ReadStatus::missing:
      error = "cannot open " + file.string();
      return false;
    case ReadStatus::refused:
      error = "cannot open " + file.string() + ": " + why;
      return false;
    case ReadStatus::too_large:
      error = file.string() + ": " + why + "; not a game description";
      return false;
    case ReadStatus::ok:
      break;
  }
  // For a bare file name parent_path is empty, and the joined paths then stay relative to the
  // current directory.
  if (!parse_game_config(text, file.parent_path(), config, error)) {
    error = file.string() + ": " + error;
    return false;
  }
  return true;
}

}  // namespace velt::translator
