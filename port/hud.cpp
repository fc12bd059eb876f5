/*
 * Finds the flat HUD primitives in a frame and pulls their x toward an anchor so they keep their
 * proportions on a wide picture. Override lines are parsed, matched and written back here, and
 * correct() does the rest in passes: collect candidates, total the depth layers, classify each
 * candidate by override first and layer heuristics second, join neighbours into elements, pick one
 * anchor per element, then move vertices and record the snapshot. The later passes hold pointers
 * into the candidate list and the frame's polygon lists, so neither may grow once classification
 * starts. Boxes are measured before any vertex moves, so decisions and records use uncorrected
 * coordinates.
 */
#include "port/hud.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <unordered_map>

#include "runtime/core/file_read.h"
#include "runtime/core/file_save.h"
#include "runtime/render/display_list.h"

namespace tandril::hud {

namespace {

constexpr const char* kAnchorNames[5] = {"auto", "left", "center", "right", "stretch"};

// Follows PATH:LINE in load()'s message, whichever rule the line broke.
constexpr const char* kExpected = ": expected rect=x0,y0,x1,y1 anchor=... [tcw=...] [full=1]";

// Each line starts with '#', so load() skips the header when a saved file is read again. save()
// writes only this text and the entries, so comments typed into the file by hand do not survive a
// save.
constexpr const char* kHeader =
    "# tandril HUD overrides (docs/HUD.md): rect in the console's 640x480 coordinates\n"
    "# before correction, anchor left|center|right|stretch|auto, tcw = texture words of\n"
    "# the element's pieces (none: any). Later lines win. Edited with F1 in game.\n";

// Texture words with bits 27, 28 and 29 all set stand for "none".
constexpr uint32_t kNoTextureBits = 7u << 27;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Keeps the list free of duplicates and in order of first appearance.
void add_word(std::vector<uint32_t>& words, uint32_t word) {
  if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
}

// The items of a "tcw" value: unsigned numbers in C notation separated by
// commas, empty items skipped, text that is no number read as 0. A number that
// does not fit in 32 bits makes the line bad.
bool parse_texture_words(const std::string& value, std::vector<uint32_t>& words) {
  size_t start = 0;
  // The bound includes value.size() so that an empty value or a trailing comma just gives one
  // empty item, which is skipped. A value with no items leaves the list empty, which covers()
  // takes as any texture.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    const std::string item = value.substr(start, comma - start);
    start = comma + 1;
    if (item.empty()) continue;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number. Base 0 reads 0x10 as 16 and 010 as 8; -1 wraps to the 64-bit maximum
    // and fails the range test.
    errno = 0;
    const unsigned long long n = std::strtoull(item.c_str(), nullptr, 0);
    if (errno == ERANGE || n > 0xFFFFFFFFull) return false;
    uint32_t word = uint32_t(n);
    // Zero is also the word make_candidate() gives an untextured primitive, so an item such as
    // 0x38000000 limits the override to those.
    if ((word & kNoTextureBits) == kNoTextureBits) word = 0;
    add_word(words, word);
  }
  return true;
}

// One line with its comment removed; false when it breaks a rule. `has_entry`
// tells whether it named an override (then in `out`).
bool parse_line(const std::string& line, Override& out, bool& has_entry) {
  const std::string text = line.substr(0, line.find('#'));
  bool has_rect = false;
  bool has_anchor = false;
  Override entry;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i == text.size()) break;
    size_t end = i;
    while (end < text.size() && !is_space(text[end])) ++end;
    const std::string word = text.substr(i, end - i);
    i = end;
    const size_t eq = word.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = word.substr(0, eq);
    const std::string value = word.substr(eq + 1);
    if (key == "rect") {
      float r[4];
      if (std::sscanf(value.c_str(), "%f,%f,%f,%f", &r[0], &r[1], &r[2], &r[3]) != 4) return false;
      // "nan" scans but is no coordinate.
      for (float f : r)
        if (std::isnan(f)) return false;
      entry.x0 = r[0], entry.y0 = r[1], entry.x1 = r[2], entry.y1 = r[3];
      has_rect = true;
    } else if (key == "anchor") {
      if (!parse(value, entry.anchor)) return false;
      has_anchor = true;
    } else if (key == "tcw") {
      if (!parse_texture_words(value, entry.tcw)) return false;
    } else if (key == "full") {
      // Any other value counts as false and is not an error.
      entry.full = value == "1" || value == "true";
    } else {
      return false;
    }
  }
  // Neither key is fine (a blank or comment line, or one with only tcw or full) and yields no
  // override; one without the other makes the line bad. `out` is written only for a complete
  // entry.
  has_entry = has_rect || has_anchor;
  if (has_rect != has_anchor) return false;
  if (has_entry) out = std::move(entry);
  return true;
}

// Writes a line parse_line() can read back. Coordinates are rounded to whole units, so an edge of
// 10.4 comes back as 10; an empty texture list writes no tcw, which again means any.
std::string format_line(const Override& o) {
  // Four "%.0f" of any float fit: at most 40 characters each.
  char rect[4 * 48 + 16];
  std::snprintf(rect, sizeof rect, "rect=%.0f,%.0f,%.0f,%.0f", double(o.x0), double(o.y0), double(o.x1),
                double(o.y1));
  std::string line = rect;
  line += " anchor=";
  line += name(o.anchor);
  for (size_t i = 0; i < o.tcw.size(); ++i) {
    char word[16];
    std::snprintf(word, sizeof word, "0x%08x", unsigned(o.tcw[i]));
    line += i == 0 ? " tcw=" : ",";
    line += word;
  }
  if (o.full) line += " full=1";
  line += '\n';
  return line;
}

}  // namespace

const char* name(Anchor anchor) {
  const unsigned v = unsigned(anchor);
  return v < 5 ? kAnchorNames[v] : kAnchorNames[0];
}

bool parse(const std::string& text, Anchor& out) {
  // The enum value is the index into kAnchorNames, so the table's order and the Anchor values must
  // change together.
  for (unsigned v = 0; v < 5; ++v) {
    if (text == kAnchorNames[v]) {
      out = Anchor(v);
      return true;
    }
  }
  return false;
}

bool Override::covers(float x, float y, uint32_t word) const {
  // The comparison is stated positively and then negated so that a NaN coordinate is not covered.
  // A rectangle whose x0 exceeds its x1, or y0 its y1, covers nothing.
  if (!(x0 <= x && x <= x1 && y0 <= y && y <= y1)) return false;
  return tcw.empty() || std::find(tcw.begin(), tcw.end(), word) != tcw.end();
}

int Overrides::match(float x, float y, uint32_t word, bool full_only) const {
  // Walks from the last entry to the first, which is what makes later lines win. The test comes
  // before the decrement, so the unsigned index stops at 0 and an empty list runs no step.
  for (size_t i = size(); i-- > 0;) {
    const Override& o = (*this)[i];
    if (full_only && !o.full) continue;
    if (o.covers(x, y, word)) return int(i);
  }
  return -1;
}

// The list is not cleared first: a second file loaded into the same list lands after the first,
// and match() then prefers its lines.
bool Overrides::load(const std::filesystem::path& file, std::string* error) {
  std::string text, why;
  switch (velt::read_file(file.string(), kMaxFileBytes, text, &why)) {
    case velt::ReadStatus::missing:
      return true;
    case velt::ReadStatus::too_large:
    case velt::ReadStatus::refused:
      if (error) *error = "cannot read " + file.string() + ": " + why;
      return false;
    case velt::ReadStatus::ok:
      break;
  }
  // A UTF-8 byte-order mark (some editors save one) is not part of the first line.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  uint64_t number = 0;
  // A last line without a newline is still read, and the '\r' of a CRLF ending is dropped as white
  // space by parse_line(). Blank and comment lines are counted too, so the number in an error
  // matches a text editor's.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    Override entry;
    bool has_entry = false;
    if (!parse_line(line, entry, has_entry)) {
      if (error) *error = file.string() + ":" + std::to_string(number) + kExpected;
      return false;
    }
    if (has_entry) push_back(std::move(entry));
  }
  return true;
}

bool Overrides::save(const std::filesystem::path& file, std::string* error) const {
  std::error_code ec;
  // The result in `ec` is not examined here; if the folder could not be made, writing the file
  // fails and save_file() reports it.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  std::string text = kHeader;
  for (const Override& o : *this) text += format_line(o);
  velt::SaveOptions options;
  // The temporary name extends the full path, so it lies in the target's own folder and the rename
  // does not have to cross file systems.
  options.temp_path = file.string() + ".tmp";
  return velt::save_file(file.string(), text.data(), text.size(), error, options);
}

namespace {

using velt::render::Frame;
using velt::render::Polygon;
using velt::render::Vertex;

constexpr uint32_t kTypePolygon = 4;
constexpr uint32_t kTypeSprite = 5;
constexpr float kFourThirds = 1.3333334f;
// The thirds of the 640-wide space, 640/3 and 2*640/3; they split automatic anchoring into left,
// centre and right.
constexpr float kLeftThird = 213.33333f;
constexpr float kRightThird = 426.66666f;

// A flat primitive: a polygon or sprite whose vertices share one depth.
struct Candidate {
  Polygon* polygon;
  uint32_t type;
  uint32_t word;  // the TCW when textured, else 0
  float z;
  float x0, y0, x1, y1;
  float width() const { return x1 - x0; }
  float height() const { return y1 - y0; }
  // Counted in the depth layers and open to the heuristics.
  bool counted(bool include_polygons) const {
    return type == kTypeSprite || (type == kTypePolygon && include_polygons);
  }
};

// Fills `c` only on success. The empty and range tests must come before v[0] is read.
bool make_candidate(const Frame& frame, Polygon& p, Candidate& c) {
  const uint32_t type = p.pcw >> 29;
  if (p.count == 0 || (type != kTypePolygon && type != kTypeSprite)) return false;
  // The frame comes from guest data: a range outside the vertices is skipped.
  if (uint64_t(p.first) + p.count > frame.vertices.size()) return false;
  const Vertex* v = &frame.vertices[p.first];
  const float z = v[0].z;
  // A NaN depth never equals itself, so as a key in the layer map it could not be found again, and
  // layer_of() relies on finding it.
  if (std::isnan(z)) return false;
  float x0 = v[0].x, x1 = v[0].x, y0 = v[0].y, y1 = v[0].y;
  for (uint32_t i = 1; i < p.count; ++i) {
    if (v[i].z != z) return false;
    x0 = std::min(x0, v[i].x);
    x1 = std::max(x1, v[i].x);
    y0 = std::min(y0, v[i].y);
    y1 = std::max(y1, v[i].y);
  }
  c = {&p, type, (p.pcw & (1u << 3)) ? p.tcw : 0u, z, x0, y0, x1, y1};
  return true;
}

// The area is the sum of the bounding boxes, so overlapping primitives count more than once.
struct Layer {
  uint32_t count = 0;
  float area = 0;
};

// One primitive classified as HUD.
struct Entry {
  const Candidate* candidate;
  Anchor anchor;
  int32_t override_index;
};

// Starts inside out, so the first add() sets all four sides.
struct Box {
  float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
  void add(float a0, float b0, float a1, float b1) {
    x0 = std::min(x0, a0);
    y0 = std::min(y0, b0);
    x1 = std::max(x1, a1);
    y1 = std::max(y1, b1);
  }
};

// correct() allocates one per HUD entry but fills only those at a group's root index.
struct Element {
  Box box;
  Anchor anchor = Anchor::Auto;
  int32_t override_index = -1;
  bool has_override = false;
  float anchor_x = 320;
  int32_t item = -1;  // its item in the snapshot's elements, once met
};

struct StretchGroup {
  Box box;
  std::vector<uint32_t> tcw;
};

// Union-find lookup: the first loop finds the root, the second points every node on the way
// straight at it, keeping later lookups short.
uint32_t find_root(std::vector<uint32_t>& parent, uint32_t i) {
  uint32_t root = i;
  while (parent[root] != root) root = parent[root];
  while (parent[i] != root) {
    const uint32_t next = parent[i];
    parent[i] = root;
    i = next;
  }
  return root;
}

// The gap is negative when the boxes overlap in x. Boxes that meet vertically join within 3 units;
// boxes on the same row, tops and bottoms within 4, may be further apart, as spaced letters are.
// Two boxes 16 high on one row with x 100..110 and 130..140 have a gap of 20, under 1.5 * 16 = 24,
// so they join.
bool joined(const Candidate& a, const Candidate& b) {
  const float gap = std::max(a.x0, b.x0) - std::min(a.x1, b.x1);
  if (b.y1 >= a.y0 && a.y1 >= b.y0 && gap <= 3.0f) return true;
  return std::fabs(a.y0 - b.y0) <= 4.0f && std::fabs(a.y1 - b.y1) <= 4.0f &&
         gap <= 1.5f * std::max(a.height(), b.height());
}

// Exact comparison works because anchor_x is only ever assigned 0, 320 or 640.
uint8_t anchor_code(float a) { return a == 0.0f ? 1 : a == 640.0f ? 3 : 2; }

// Scales the distance to the anchor. At 16:9 s is 0.75, so x = 600 with anchor 640 becomes 610,
// and x = 40 with anchor 0 becomes 30.
float moved(float x, float a, float s) { return (x - a) * s + a; }

Item moved_item(const Box& b, float a, float s, int32_t override_index) {
  Item item;
  item.after[0] = moved(b.x0, a, s), item.after[1] = b.y0, item.after[2] = moved(b.x1, a, s), item.after[3] = b.y1;
  item.before[0] = b.x0, item.before[1] = b.y0, item.before[2] = b.x1, item.before[3] = b.y1;
  item.anchor = anchor_code(a);
  item.taken = true;
  item.override_index = override_index;
  return item;
}

}  // namespace

// Vertices are changed in place, so applying this twice to one frame narrows its HUD twice.
void correct(Frame& frame, const PortInfo::HudRule& rule, float aspect, bool edges, bool apply,
             const Overrides& overrides, Snapshot* snapshot, Stats& stats) {
  // A picture aspect that is no positive number moves nothing.
  const float s = apply && aspect > 0.0f && std::isfinite(aspect) ? kFourThirds / aspect : 1.0f;
  const float max_area = 640.0f * rule.max_layer_coverage * 480.0f;
  const bool include_polygons = rule.include_polygons != 0;

  std::vector<Candidate> candidates;
  for (std::vector<Polygon>& list : frame.lists) {
    for (Polygon& p : list) {
      Candidate c;
      if (make_candidate(frame, p, c)) candidates.push_back(c);
    }
  }

  // Layer pass: how many counted primitives share each depth, and their area.
  std::unordered_map<float, Layer> layers;
  for (const Candidate& c : candidates) {
    if (!c.counted(include_polygons)) continue;
    Layer& layer = layers[c.z];
    ++layer.count;
    layer.area += c.width() * c.height();
  }
  // Valid only for the depth of a counted candidate: the lookup is dereferenced without a test for
  // a missing layer.
  auto layer_of = [&layers](float z) -> const Layer& { return layers.find(z)->second; };

  // Classification pass.
  std::vector<Entry> hud;
  std::unordered_map<int32_t, StretchGroup> stretch;
  for (const Candidate& c : candidates) {
    if (!overrides.empty()) {
      const float cx = (c.x0 + c.x1) * 0.5f;
      const float cy = (c.y0 + c.y1) * 0.5f;
      // The primitive's centre decides, not its whole box. One wider than max_width can be taken
      // only by a `full` override.
      const int index = overrides.match(cx, cy, c.word, c.width() > rule.max_width);
      if (index >= 0) {
        const Anchor anchor = overrides[size_t(index)].anchor;
        // A stretch match moves nothing, yet it still reaches the `continue` below, which keeps
        // the heuristics from claiming the primitive.
        if (anchor != Anchor::Stretch) {
          hud.push_back({&c, anchor, index});
        } else if (snapshot) {
          StretchGroup& group = stretch[index];
          group.box.add(c.x0, c.y0, c.x1, c.y1);
          add_word(group.tcw, c.word);
        }
        continue;
      }
    }
    const bool counted = c.counted(include_polygons);
    if (counted) {
      const Layer& layer = layer_of(c.z);
      // Near depth or enough company at the same depth suggests HUD, but the whole layer must stay
      // small. With a coverage of 0.5 the limit is 153600, so one 640x480 backdrop (307200) rules
      // out every primitive at its depth.
      if ((c.z >= rule.near_z || layer.count >= rule.min_layer_count) && layer.area <= max_area &&
          c.width() <= rule.max_width) {
        hud.push_back({&c, Anchor::Auto, -1});
        continue;
      }
    }
    // From here on the primitive is not HUD. It is listed as untaken only if its size is
    // plausible, so that an editor can offer it.
    if (!snapshot) continue;
    if (!(c.width() >= 2.0f && c.height() >= 2.0f && c.width() <= rule.max_width &&
          c.width() * c.height() < max_area))
      continue;
    // `counted` has to be tested first, since an uncounted polygon's depth may have no layer.
    if (counted && layer_of(c.z).area > max_area) continue;
    Item item;
    item.before[0] = item.after[0] = c.x0;
    item.before[1] = item.after[1] = c.y0;
    item.before[2] = item.after[2] = c.x1;
    item.before[3] = item.after[3] = c.y1;
    item.anchor = 4;
    item.taken = false;
    item.override_index = -1;
    item.tcw = {c.word};
    snapshot->elements.push_back(std::move(item));
  }

  // Grouping of neighbouring entries into elements.
  const uint32_t n = uint32_t(hud.size());
  std::vector<uint32_t> parent(n);
  for (uint32_t i = 0; i < n; ++i) parent[i] = i;
  // Without edges everything is pulled to the centre, so grouping would not change any movement
  // and each entry stays its own element.
  if (edges && n >= 2) {
    for (uint32_t i = 0; i < n; ++i) {
      for (uint32_t j = i + 1; j < n; ++j) {
        // Entries taken by different overrides never join, so a group has a single override index.
        // Joining is transitive: if A joins B and B joins C, all three move together even when A
        // and C are far apart.
        if (hud[i].override_index != hud[j].override_index) continue;
        if (!joined(*hud[i].candidate, *hud[j].candidate)) continue;
        const uint32_t ri = find_root(parent, i);
        const uint32_t rj = find_root(parent, j);
        if (ri != rj) parent[ri] = rj;
      }
    }
  }

  // Element boxes and anchors, keyed by each entry's root.
  std::vector<Element> elements(n);
  std::vector<uint32_t> root(n);
  for (uint32_t i = 0; i < n; ++i) {
    root[i] = find_root(parent, i);
    Element& e = elements[root[i]];
    const Candidate& c = *hud[i].candidate;
    e.box.add(c.x0, c.y0, c.x1, c.y1);
    if (!e.has_override && hud[i].override_index != -1) {
      e.has_override = true;
      e.anchor = hud[i].anchor;
      e.override_index = hud[i].override_index;
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (root[i] != i) continue;
    Element& e = elements[i];
    // This comes first, so with edges off even an override naming left or right pulls to the
    // centre.
    if (!edges) {
      e.anchor_x = 320.0f;
    } else if (e.anchor == Anchor::Center) {
      e.anchor_x = 320.0f;
    } else if (e.anchor == Anchor::Right) {
      e.anchor_x = 640.0f;
    } else if (e.anchor == Anchor::Left) {
      e.anchor_x = 0.0f;
    } else {
      const float centre = (e.box.x0 + e.box.x1) * 0.5f;
      // The centre of the whole element is used, so its pieces share one anchor and do not drift
      // apart. A box from 20 to 180 has its centre at 100 and goes left; one from 200 to 440 stays
      // at 320.
      e.anchor_x = centre < kLeftThird ? 0.0f : centre > kRightThird ? 640.0f : 320.0f;
    }
  }

  // Moving and recording.
  for (uint32_t i = 0; i < n; ++i) {
    Element& e = elements[root[i]];
    const float a = e.anchor_x;
    const Candidate& c = *hud[i].candidate;
    // The counter rises for each primitive even when s is 1 and its vertices stay where they were.
    if (apply) {
      Vertex* v = &frame.vertices[c.polygon->first];
      for (uint32_t k = 0; k < c.polygon->count; ++k) v[k].x = moved(v[k].x, a, s);
      ++stats.corrected;
    }
    if (!snapshot) continue;
    // The element is recorded when its first piece is met. Its index is kept rather than a
    // pointer, because later push_backs may reallocate the list.
    if (e.item < 0) {
      e.item = int32_t(snapshot->elements.size());
      snapshot->elements.push_back(moved_item(e.box, a, s, e.override_index));
    }
    add_word(snapshot->elements[size_t(e.item)].tcw, c.word);
    Item piece = moved_item(Box{c.x0, c.y0, c.x1, c.y1}, a, s, hud[i].override_index);
    piece.tcw = {c.word};
    snapshot->pieces.push_back(std::move(piece));
  }

  if (!snapshot) return;
  // Stretch groups are reported as taken but unmoved, with equal boxes before and after. The map
  // is unordered, so their order in the snapshot is not fixed.
  for (const auto& [index, group] : stretch) {
    Item item;
    item.before[0] = item.after[0] = group.box.x0;
    item.before[1] = item.after[1] = group.box.y0;
    item.before[2] = item.after[2] = group.box.x1;
    item.before[3] = item.after[3] = group.box.y1;
    item.anchor = 4;
    item.taken = true;
    item.override_index = index;
    item.tcw = group.tcw;
    snapshot->elements.push_back(std::move(item));
  }
  snapshot->aspect = aspect;
  snapshot->edges = edges;
}

}  // namespace tandril::hud
