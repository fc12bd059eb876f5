// Display lists as the tile accelerator receives them, parsed into frames: a
// Frame is one render's vertex array, its polygon strips per list type, its
// modifier-volume triangles and its depth range; DisplayList is the parser that
// follows the TA parameter grammar (32-byte blocks, some parameters taking two)
// and never fails: what it cannot use it counts and skips.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velt::render {

// One vertex: screen position, depth (1/w), texture coordinates (0 when the
// polygon is untextured) and colours as 0xAARRGGBB.
struct Vertex {
  float x = 0;
  float y = 0;
  float z = 0;
  float u = 0;
  float v = 0;
  uint32_t base = 0;
  uint32_t offset = 0;

  bool operator==(const Vertex&) const = default;
};

// One triangle strip over vertices first .. first + count - 1 with the header
// words in force for it. tsp1/tcw1 are all ones for one-volume polygons. clip
// is the user tile-clip rectangle in pixels (x_min, y_min, x_max, y_max; the
// maxima exclusive).
struct Polygon {
  uint32_t first = 0;
  uint32_t count = 0;
  uint32_t pcw = 0;
  uint32_t isp = 0;
  uint32_t tsp = 0;
  uint32_t tcw = 0;
  uint32_t tsp1 = 0xFFFFFFFFu;
  uint32_t tcw1 = 0xFFFFFFFFu;
  uint32_t clip_mode = 0;
  uint16_t clip[4] = {0, 0, 1280, 480};

  bool operator==(const Polygon&) const = default;
};

// One modifier-volume triangle (vertices a, b, c). Triangles with the same
// volume_id belong to one volume.
struct ModVolTriangle {
  float x[3] = {};
  float y[3] = {};
  float z[3] = {};
  uint32_t isp = 0;
  uint32_t volume_id = 0;
  uint8_t volume_flag = 0;
  uint8_t translucent = 0;

  bool operator==(const ModVolTriangle&) const = default;
};

// TA list types, the index into Frame::lists.
inline constexpr uint32_t kListOpaque = 0;
inline constexpr uint32_t kListOpaqueModifier = 1;
inline constexpr uint32_t kListTranslucent = 2;
inline constexpr uint32_t kListTranslucentModifier = 3;
inline constexpr uint32_t kListPunchThrough = 4;
inline constexpr uint32_t kListTypes = 5;

// One decoded render. Every polygon's range lies inside `vertices`.
struct Frame {
  std::vector<Vertex> vertices;
  std::array<std::vector<Polygon>, kListTypes> lists;
  std::vector<ModVolTriangle> modvol_triangles;
  float z_min = 0;
  float z_max = 0;
  uint32_t strip_count = 0;     // polygons added to the lists, sprites excluded
  uint32_t sprite_count = 0;
  uint32_t stray_vertices = 0;  // vertex parameters with no open header
  uint32_t bad_parameters = 0;  // reserved parameter types, invalid list types

  // Empties every vector (keeping capacity) and zeroes the range and counters.
  void clear();
  size_t polygon_count() const;

  bool operator==(const Frame&) const = default;
};

// The parser. `frame` is its result; reset() before each list that should
// become a frame of its own.
class DisplayList {
 public:
  static constexpr uint32_t kListNone = 5;  // list_type when no list is open

  // What the next block completes (pending).
  enum Pending : uint32_t {
    kPendingNone = 0,
    kPendingHeader = 1,
    kPendingVertex = 2,
    kPendingSprite = 3,
    kPendingModifier = 4,
  };

  DisplayList() { reset(); }

  void reset();
  // Parses `count` words as consecutive 32-byte blocks; a trailing partial
  // block is ignored. Does not reset first.
  void feed_stream(const uint32_t* words, size_t count);
  // One 32-byte block (eight words).
  void feed(const uint32_t* block);
  // Closes an open strip and ends the list as an end-of-list parameter does,
  // for a list that arrived without one.
  void close_list();

  // Steps of the parser.
  void handle_header(const uint32_t* block);
  void handle_vertex(const uint32_t* first, bool is64, const uint32_t* second);
  void handle_sprite_vertex(const uint32_t* first, const uint32_t* second);
  void handle_modifier_vertex(const uint32_t* first, const uint32_t* second);
  void end_strip();
  void note_z(float z);

  // R, G and B of `colour` scaled by the intensity `i` (a guest float), alpha kept.
  static uint32_t intensity_colour(uint32_t colour, float i);
  // Four guest floats A, R, G, B packed as 0xAARRGGBB.
  static uint32_t pack_colour(const uint32_t* argb);

  Frame frame;
  uint32_t list_type = kListNone;
  Polygon current;
  bool header_open = false;
  uint32_t modvol_headers = 0;
  uint8_t modvol_flag = 0;
  uint8_t modvol_translucent = 0;
  uint16_t tile_clip[4] = {0, 0, 1280, 480};
  uint32_t pending = kPendingNone;
  uint32_t first_half[8] = {};
  uint32_t face_colour = 0xFFFFFFFFu;
  uint32_t face_offset = 0;
  uint32_t sprite_base = 0xFFFFFFFFu;
  uint32_t sprite_offset = 0;
  bool sprite_mode = false;

 private:
  void complete_header(const uint32_t* block);
  void append_current();
};

// True when a vertex of the polygon has u or v below -0.015625 or above
// 1.015625 (the coordinates leave the texture by more than 1/64, so it
// repeats). The range is cut at the end of the vertex array; false when empty.
bool polygon_tiles(const Frame& frame, const Polygon& polygon);

// The shared predicates of the TA grammar (parameter control word rules).
// A polygon header with this PCW is 64 bytes.
bool header_is_64(uint32_t pcw);
// The vertices of a polygon with this PCW are 64 bytes.
bool vertex_is_64(uint32_t pcw);

}  // namespace velt::render
