// The widescreen HUD correction and its overrides file. The game draws its HUD
// into a 640x480 space meant for 4:3; shown wider, every flat primitive found
// to be HUD has its x pulled toward the left edge, the centre or the right edge
// by (4/3) / aspect so it keeps its proportions. An override file (one line per
// screen rectangle) forces, re-anchors or excludes single elements.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "port/port.h"

namespace velt::render {
struct Frame;
}

namespace tandril::hud {

// Where an element is pulled to. Stretch keeps it out of the correction.
enum class Anchor : uint8_t { Auto = 0, Left = 1, Center = 2, Right = 3, Stretch = 4 };

// "auto", "left", "center", "right", "stretch"; "auto" for any other value.
const char* name(Anchor anchor);
// True and `out` set when `text` is exactly one of the five names.
bool parse(const std::string& text, Anchor& out);

// One line of an overrides file: a rectangle of the 640x480 space before
// correction (edges included), the texture words it is limited to (none: any)
// and the anchor the primitives centred in it get. Only a `full` override
// takes primitives wider than the rule's max_width.
struct Override {
  float x0 = 0;
  float y0 = 0;
  float x1 = 0;
  float y1 = 0;
  std::vector<uint32_t> tcw;
  Anchor anchor = Anchor::Auto;
  bool full = false;

  bool covers(float x, float y, uint32_t word) const;
  bool operator==(const Override&) const = default;
};

// An ordered list of overrides; an override's index is its position, and later
// ones win.
struct Overrides : std::vector<Override> {
  using std::vector<Override>::vector;

  // Index of the last override covering (x, y, word) (with `full` set when
  // full_only), -1 for none.
  int match(float x, float y, uint32_t word, bool full_only) const;
  // Appends the file's overrides. True when the whole file was read or there is
  // none; false at the first bad line with "PATH:LINE: expected ..." in *error
  // (the lines before it stay appended), or with "cannot read PATH: reason" when
  // the file is there but is not read (no permission, a folder, a device or pipe,
  // over kMaxFileBytes).
  bool load(const std::filesystem::path& file, std::string* error);
  // An overrides file is a few kilobytes; anything past this is not one.
  static constexpr size_t kMaxFileBytes = 1u << 20;
  // Writes the list through FILE.tmp renamed over FILE; false with one line in
  // *error when any step fails (the old file then stays).
  bool save(const std::filesystem::path& file, std::string* error) const;
};

// Primitives moved by the correction; it only adds to the counter.
struct Stats {
  uint64_t corrected = 0;
};

// One element, piece or candidate the correction saw, for a HUD editor: its
// box after and before correction (x0, y0, x1, y1), where it was pulled
// (1 x 0, 2 x 320, 3 x 640, 4 not moved), whether it counts as HUD, the
// override that took it (-1 none) and its distinct texture words.
struct Item {
  float after[4] = {0, 0, 0, 0};
  float before[4] = {0, 0, 0, 0};
  uint8_t anchor = 4;
  bool taken = false;
  int32_t override_index = -1;
  std::vector<uint32_t> tcw;
};

// What one call found. The correction appends to the lists and sets aspect
// and edges; the remaining fields belong to the caller.
struct Snapshot {
  std::vector<Item> elements;
  std::vector<Item> pieces;
  float aspect = 0;
  bool edges = false;
  uint64_t serial = 0;
  uint64_t port_override_count = 0;
  uint64_t player_override_count = 0;
  bool note_flag = false;
  std::string note;
  std::string player_file;
};

// Finds the HUD primitives of `frame` by `rule` and `overrides` and, when
// `apply`, pulls their x toward their anchors for a picture shown at `aspect`
// (elements go to the edges by thirds when `edges`, else all to the centre).
// `snapshot` may be null.
void correct(velt::render::Frame& frame, const PortInfo::HudRule& rule, float aspect, bool edges, bool apply,
             const Overrides& overrides, Snapshot* snapshot, Stats& stats);

}  // namespace tandril::hud
