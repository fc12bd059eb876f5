// Builds tile-accelerator display lists for tests: polygon, sprite and
// modifier-volume headers, their vertices, user clips and list ends, emitted
// as the guest words the tile accelerator receives, together with the Frame a
// parser should make of them.
//
//   DisplayListBuilder b;
//   b.strip({.list = 0}, {{.x = 0, .y = 0}, {.x = 1, .y = 0}, {.x = 0, .y = 1}}).end_list();
//   core.write_burst(...b.words()...);  // expect DisplayList{}.frame == b.frame()
//
// The expected frame follows the grammar for well-formed input (the order the
// methods are called in); raw() appends words the model does not follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "runtime/render/display_list.h"

namespace velt::test {

// TA parameter control word pieces.
inline constexpr uint32_t kParaEndOfList = 0;
inline constexpr uint32_t kParaUserClip = 1;
inline constexpr uint32_t kParaObjectList = 2;
inline constexpr uint32_t kParaPolygon = 4;
inline constexpr uint32_t kParaSprite = 5;
inline constexpr uint32_t kParaVertex = 7;
inline constexpr uint32_t kPcwEndOfStrip = 1u << 28;

inline uint32_t pcw_of(uint32_t para_type, uint32_t list_type) { return para_type << 29 | (list_type & 7) << 24; }
uint32_t float_word(float f);

// Colour types of a polygon header (PCW bits 4-5).
enum class ColourType : uint32_t { packed = 0, floating = 1, intensity = 2, intensity_keep = 3 };

// A colour as four floats in the guest's order A, R, G, B.
struct Argb {
  float a = 1, r = 1, g = 1, b = 1;
};

struct PolygonSpec {
  uint32_t list = render::kListOpaque;
  ColourType colour = ColourType::packed;
  bool textured = false;
  bool offset = false;
  bool uv16 = false;
  bool two_volumes = false;
  uint32_t isp = 0;
  uint32_t tsp = 0;
  uint32_t tcw = 0;
  uint32_t tsp1 = 0;  // second volume
  uint32_t tcw1 = 0;
  uint32_t clip_mode = 0;
  Argb face{};                     // colour type 2
  Argb face_offset{0, 0, 0, 0};    // colour type 2, textured with offset
  uint32_t pcw() const;
  // Bytes of the header parameter (32 or 64).
  bool header64() const;
  bool vertex64() const;
};

struct VertexSpec {
  float x = 0, y = 0, z = 1;
  float u = 0, v = 0;                // textured polygons; uv16 keeps their upper 16 bits
  uint32_t base = 0xFFFFFFFFu;       // packed colours (colour type 0)
  uint32_t offset = 0;
  Argb base_argb{};                  // colour type 1
  Argb offset_argb{0, 0, 0, 0};
  float base_intensity = 1.0f;       // colour types 2 and 3
  float offset_intensity = 0.0f;
};

struct SpriteSpec {
  uint32_t list = render::kListOpaque;
  bool textured = false;
  uint32_t isp = 0;
  uint32_t tsp = 0;
  uint32_t tcw = 0;
  uint32_t base = 0xFFFFFFFFu;
  uint32_t offset = 0;
  uint32_t pcw() const;
};

// A sprite's corners: A, B, C with depth, D in x and y only; texture
// coordinates of A, B and C as 16-bit halves of floats (textured sprites).
struct SpriteQuad {
  float ax = 0, ay = 0, az = 1;
  float bx = 0, by = 0, bz = 1;
  float cx = 0, cy = 0, cz = 1;
  float dx = 0, dy = 0;
  float au = 0, av = 0, bu = 0, bv = 0, cu = 0, cv = 0;
};

struct TriangleSpec {
  float x[3] = {}, y[3] = {}, z[3] = {1, 1, 1};
};

class DisplayListBuilder {
 public:
  // `modvol_headers` is the parser's running count of modifier-volume headers
  // before this list (a fresh DisplayList starts at 0).
  explicit DisplayListBuilder(uint32_t modvol_headers = 0) : modvol_headers_(modvol_headers) {}

  DisplayListBuilder& polygon(const PolygonSpec& spec);
  DisplayListBuilder& vertex(const VertexSpec& vertex, bool end_of_strip = false);
  // A header and its vertices, the last one ending the strip.
  DisplayListBuilder& strip(const PolygonSpec& spec, std::initializer_list<VertexSpec> vertices);
  DisplayListBuilder& strip(const PolygonSpec& spec, const std::vector<VertexSpec>& vertices);
  DisplayListBuilder& sprite_header(const SpriteSpec& spec);
  DisplayListBuilder& sprite(const SpriteQuad& quad);
  // A modifier-volume header; `list` is 1 (opaque) or 3 (translucent).
  DisplayListBuilder& modifier_volume(uint32_t list, uint32_t isp, bool volume_flag = false);
  DisplayListBuilder& modifier_triangle(const TriangleSpec& triangle);
  // A user tile clip in tiles of 32 pixels (maxima inclusive).
  DisplayListBuilder& user_clip(uint32_t x_min, uint32_t y_min, uint32_t x_max, uint32_t y_max);
  DisplayListBuilder& end_list();
  // Words the expected frame does not follow (a multiple of 8 keeps the
  // blocks aligned).
  DisplayListBuilder& raw(std::initializer_list<uint32_t> words);

  // Closes a strip left open at the end (the expected frame then matches a
  // parse followed by close_list()).
  render::Frame closed_frame() const;

  const std::vector<uint32_t>& words() const { return words_; }
  const render::Frame& frame() const { return frame_; }
  size_t blocks() const { return words_.size() / 8; }

  // Colour arithmetic of the grammar, for expected values.
  static uint32_t pack(const Argb& c);
  static uint32_t intensity(uint32_t colour, float i);
  // A float narrowed to its upper 16 bits, as 16-bit texture coordinates are.
  static float uv16(float f);

 private:
  void block(const uint32_t* words, size_t count);
  void close_strip();
  void note_z(float z);

  std::vector<uint32_t> words_;
  render::Frame frame_;
  uint32_t list_ = render::DisplayList::kListNone;
  PolygonSpec poly_{};
  SpriteSpec sprite_{};
  bool sprite_mode_ = false;
  render::Polygon current_{};
  uint32_t face_colour_ = 0xFFFFFFFFu;
  uint32_t face_offset_ = 0;
  uint16_t clip_[4] = {0, 0, 1280, 480};
  uint32_t modvol_headers_ = 0;
  uint32_t modvol_isp_ = 0;
  uint8_t modvol_flag_ = 0;
};

}  // namespace velt::test
