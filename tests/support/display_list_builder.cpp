/*
 * Writes display list parameters as 32-bit words and, in the same calls, builds the render::Frame
 * that corresponds to them. A header call stores the state that later vertex, sprite or triangle
 * calls read, so it has to come first. The first header after end_list chooses the open list, and
 * finished strips are filed under it. Values that lose precision in the words are reduced in the
 * same way before they enter the frame, so that both sides agree.
 */
#include "tests/support/display_list_builder.h"

#include <algorithm>
#include <bit>

namespace velt::test {

uint32_t float_word(float f) { return std::bit_cast<uint32_t>(f); }

namespace {

uint32_t channel(float t) {
  // Written as a negation so that NaN gives 0 too. Both limits are tested before the cast, because
  // converting a float outside the target's range is undefined. The cast truncates, so callers add
  // 0.5 to round.
  if (!(t > 0.0f)) return 0;
  if (t >= 255.0f) return 255;
  return static_cast<uint32_t>(t);
}

void put_argb(uint32_t* w, const Argb& c) {
  w[0] = float_word(c.a);
  w[1] = float_word(c.r);
  w[2] = float_word(c.g);
  w[3] = float_word(c.b);
}

// Keeps the upper half of each float, u on top: 1.0 (0x3F800000) and 0.5 (0x3F000000) give
// 0x3F803F00.
uint32_t uv_word(float u, float v) { return (float_word(u) & 0xFFFF0000u) | (float_word(v) >> 16); }

}  // namespace

// Scales, rounds and clamps each channel: 0.5 becomes 127.5 + 0.5 = 128, or 0x80.
uint32_t DisplayListBuilder::pack(const Argb& c) {
  auto ch = [](float x) { return channel(x * 255.0f + 0.5f); };
  return ch(c.a) << 24 | ch(c.r) << 16 | ch(c.g) << 8 | ch(c.b);
}

// Scales red, green and blue and keeps alpha as it is: 0xFF804020 at 0.5 gives 0xFF402010.
uint32_t DisplayListBuilder::intensity(uint32_t colour, float i) {
  uint32_t out = colour & 0xFF000000u;
  for (int shift = 16; shift >= 0; shift -= 8)
    out |= channel(static_cast<float>((colour >> shift) & 0xFFu) / 255.0f * i * 255.0f + 0.5f) << shift;
  return out;
}

// The value that is left of a coordinate after uv_word, for use in the expected vertex.
float DisplayListBuilder::uv16(float f) { return std::bit_cast<float>(float_word(f) & 0xFFFF0000u); }

uint32_t PolygonSpec::pcw() const {
  return pcw_of(kParaPolygon, list) | (clip_mode & 3) << 16 | (two_volumes ? 1u << 6 : 0) |
         static_cast<uint32_t>(colour) << 4 | (textured ? 1u << 3 : 0) | (offset ? 1u << 2 : 0) | 1u << 1 |
         (uv16 ? 1u : 0);
}

// The size comes from the render rules applied to the control word, so changing a flag in the spec
// also changes how many words are written.
bool PolygonSpec::header64() const { return render::header_is_64(pcw()); }
bool PolygonSpec::vertex64() const { return render::vertex_is_64(pcw()); }

uint32_t SpriteSpec::pcw() const { return pcw_of(kParaSprite, list) | (textured ? 1u << 3 : 0); }

void DisplayListBuilder::block(const uint32_t* words, size_t count) { words_.insert(words_.end(), words, words + count); }

// Must run before the new vertex or triangle is stored: empty lists are the sign that this is the
// first depth, which sets both limits instead of being compared with them.
void DisplayListBuilder::note_z(float z) {
  if (frame_.vertices.empty() && frame_.modvol_triangles.empty()) {
    frame_.z_min = frame_.z_max = z;
  } else {
    frame_.z_min = std::min(frame_.z_min, z);
    frame_.z_max = std::max(frame_.z_max, z);
  }
}

// Files the open strip if it has at least one triangle. The vertices of a shorter one stay in the
// frame without a polygon pointing to them. Only count and first are reset, so another strip can
// follow under the same header.
void DisplayListBuilder::close_strip() {
  if (current_.count > 2 && list_ < render::kListTypes) {
    frame_.lists[list_].push_back(current_);
    frame_.strip_count += 1;
  }
  current_.count = 0;
  current_.first = static_cast<uint32_t>(frame_.vertices.size());
}

DisplayListBuilder& DisplayListBuilder::polygon(const PolygonSpec& spec) {
  close_strip();
  // An open list stays in force until end_list, even when a later header names another one.
  if (list_ == render::DisplayList::kListNone) list_ = spec.list;
  poly_ = spec;
  sprite_mode_ = false;
  uint32_t w[16] = {};
  w[0] = spec.pcw();
  w[1] = spec.isp;
  w[2] = spec.tsp;
  w[3] = spec.tcw;
  current_ = render::Polygon{};
  current_.first = static_cast<uint32_t>(frame_.vertices.size());
  current_.pcw = w[0];
  current_.isp = spec.isp;
  current_.tsp = spec.tsp;
  current_.tcw = spec.tcw;
  current_.clip_mode = spec.clip_mode & 3;
  // The clip area is copied when the header is written, so a later user_clip does not affect this
  // polygon.
  std::copy(clip_, clip_ + 4, current_.clip);
  // Only this type carries face colours. With intensity_keep the stored face_colour_ and
  // face_offset_ of an earlier header remain in use.
  const bool face = spec.colour == ColourType::intensity;
  if (spec.two_volumes) {
    // The second volume's words take places 4 and 5, which moves the face colour to word 8.
    w[4] = spec.tsp1;
    w[5] = spec.tcw1;
    current_.tsp1 = spec.tsp1;
    current_.tcw1 = spec.tcw1;
    if (face) {
      put_argb(w + 8, spec.face);
      face_colour_ = pack(spec.face);
      face_offset_ = 0;
    }
  } else if (face) {
    if (spec.header64()) {
      put_argb(w + 8, spec.face);
      put_argb(w + 12, spec.face_offset);
      face_offset_ = pack(spec.face_offset);
    } else {
      put_argb(w + 4, spec.face);
      // The short header has no room for an offset colour; zero makes the scaled offset of its
      // vertices zero as well.
      face_offset_ = 0;
    }
    face_colour_ = pack(spec.face);
  }
  block(w, spec.header64() ? 16 : 8);
  return *this;
}

DisplayListBuilder& DisplayListBuilder::vertex(const VertexSpec& in, bool end_of_strip) {
  uint32_t w[16] = {};
  w[0] = pcw_of(kParaVertex, 0) | (end_of_strip ? kPcwEndOfStrip : 0);
  w[1] = float_word(in.x);
  w[2] = float_word(in.y);
  w[3] = float_word(in.z);
  render::Vertex out;
  out.x = in.x;
  out.y = in.y;
  out.z = in.z;
  const PolygonSpec& p = poly_;
  if (p.textured) {
    // Both coordinates share word 4 and lose their lower 16 bits, so the expected vertex gets the
    // shortened values.
    if (p.uv16) {
      w[4] = uv_word(in.u, in.v);
      out.u = uv16(in.u);
      out.v = uv16(in.v);
    } else {
      w[4] = float_word(in.u);
      w[5] = float_word(in.v);
      out.u = in.u;
      out.v = in.v;
    }
  }
  const bool intensity_type = p.colour == ColourType::intensity || p.colour == ColourType::intensity_keep;
  // Such a vertex has its colour in word 4 instead of word 6, and no offset colour.
  if (!p.textured && p.two_volumes && p.colour != ColourType::floating) {
    w[4] = intensity_type ? float_word(in.base_intensity) : in.base;
    w[5] = w[4];  // volume 1, not read
    out.base = intensity_type ? intensity(face_colour_, in.base_intensity) : in.base;
  } else if (p.colour == ColourType::floating) {
    // The long form has the colours from word 8 on, clear of the texture coordinates; the short
    // form starts at word 4 and holds a base colour only.
    if (p.vertex64()) {
      put_argb(w + 8, in.base_argb);
      put_argb(w + 12, in.offset_argb);
      out.base = pack(in.base_argb);
      out.offset = p.offset ? pack(in.offset_argb) : 0;
    } else {
      put_argb(w + 4, in.base_argb);
      out.base = pack(in.base_argb);
    }
  } else if (intensity_type) {
    w[6] = float_word(in.base_intensity);
    w[7] = float_word(in.offset_intensity);
    out.base = intensity(face_colour_, in.base_intensity);
    // The word is written in either case, but the expected offset is zero unless the header
    // enables it.
    out.offset = p.offset ? intensity(face_offset_, in.offset_intensity) : 0;
  } else {
    w[6] = in.base;
    w[7] = in.offset;
    out.base = in.base;
    out.offset = p.offset ? in.offset : 0;
  }
  if (p.vertex64() && p.colour != ColourType::floating) {
    // The second volume's words of a two-volume vertex: not read.
    w[14] = 0xDEADBEEFu;
  }
  block(w, p.vertex64() ? 16 : 8);
  // The order matters from here on: the depth is noted before the vertex is stored, and the vertex
  // is counted before the strip may close.
  note_z(out.z);
  frame_.vertices.push_back(out);
  current_.count += 1;
  if (end_of_strip) close_strip();
  return *this;
}

DisplayListBuilder& DisplayListBuilder::strip(const PolygonSpec& spec, std::initializer_list<VertexSpec> vertices) {
  return strip(spec, std::vector<VertexSpec>(vertices));
}

DisplayListBuilder& DisplayListBuilder::strip(const PolygonSpec& spec, const std::vector<VertexSpec>& vertices) {
  polygon(spec);
  // The last vertex carries the end flag. An empty list writes the header alone.
  for (size_t i = 0; i < vertices.size(); ++i) vertex(vertices[i], i + 1 == vertices.size());
  return *this;
}

DisplayListBuilder& DisplayListBuilder::sprite_header(const SpriteSpec& spec) {
  close_strip();
  if (list_ == render::DisplayList::kListNone) list_ = spec.list;
  sprite_ = spec;
  sprite_mode_ = true;
  const uint32_t w[8] = {spec.pcw(), spec.isp, spec.tsp, spec.tcw, spec.base, spec.offset, 0, 0};
  current_ = render::Polygon{};
  current_.first = static_cast<uint32_t>(frame_.vertices.size());
  current_.pcw = w[0];
  // Bit 27 is flipped in the expected polygon only; the word sent keeps spec.isp as given.
  current_.isp = spec.isp ^ (1u << 27);
  current_.tsp = spec.tsp;
  current_.tcw = spec.tcw;
  std::copy(clip_, clip_ + 4, current_.clip);
  block(w, 8);
  return *this;
}

DisplayListBuilder& DisplayListBuilder::sprite(const SpriteQuad& q) {
  uint32_t w[16] = {};
  w[0] = pcw_of(kParaVertex, 0);
  const float xyz[] = {q.ax, q.ay, q.az, q.bx, q.by, q.bz, q.cx, q.cy, q.cz, q.dx, q.dy};
  // Eleven values fill words 1 to 11. The fourth corner has only x and y, and word 12 stays zero.
  for (int i = 0; i < 11; ++i) w[1 + i] = float_word(xyz[i]);
  const bool tex = sprite_.textured;
  render::Vertex a{q.ax, q.ay, q.az}, b{q.bx, q.by, q.bz}, c{q.cx, q.cy, q.cz}, d{q.dx, q.dy, 0};
  if (tex) {
    w[13] = uv_word(q.au, q.av);
    w[14] = uv_word(q.bu, q.bv);
    w[15] = uv_word(q.cu, q.cv);
    a.u = uv16(q.au), a.v = uv16(q.av);
    b.u = uv16(q.bu), b.v = uv16(q.bv);
    c.u = uv16(q.cu), c.v = uv16(q.cv);
  }
  // Finds s and t with D - A = s(B - A) + t(C - A) in x and y, then applies them to depth and
  // texture coordinates. For A(0,0), B(0,10), C(10,10), D(10,0), den is 100, t is 1 and s is -1,
  // so D's depth is A - B + C.
  const float dbx = b.x - a.x, dby = b.y - a.y, dcx = c.x - a.x, dcy = c.y - a.y, ddx = d.x - a.x, ddy = d.y - a.y;
  const float den = dby * dcx - dbx * dcy;
  // A, B and C lie on one line and span no plane, so D takes A's depth and its texture coordinates
  // stay at their initial values.
  if (den == 0.0f) {
    d.z = a.z;
  } else {
    const float t = (dby * ddx - dbx * ddy) / den;
    // Divides by whichever difference is not zero; a nonzero den means that at least one is.
    const float s = dbx != 0.0f ? (ddx - dcx * t) / dbx : dby != 0.0f ? (ddy - dcy * t) / dby : 0.0f;
    d.z = a.z + s * (b.z - a.z) + t * (c.z - a.z);
    if (tex) {
      d.u = a.u + s * (b.u - a.u) + t * (c.u - a.u);
      d.v = a.v + s * (b.v - a.v) + t * (c.v - a.v);
    }
  }
  for (render::Vertex* v : {&a, &b, &c, &d}) {
    v->base = sprite_.base;
    v->offset = tex ? sprite_.offset : 0;
  }
  block(w, 16);
  // Set again for each quad, since several may follow one header.
  current_.first = static_cast<uint32_t>(frame_.vertices.size());
  current_.count = 4;
  // In this order the strip forms the triangles D-C-A and C-A-B, which share the diagonal from A
  // to C.
  for (const render::Vertex* v : {&d, &c, &a, &b}) {
    note_z(v->z);
    frame_.vertices.push_back(*v);
  }
  frame_.sprite_count += 1;
  if (list_ < render::kListTypes) frame_.lists[list_].push_back(current_);
  // The quad is already filed, so close_strip must not find it open.
  current_.count = 0;
  return *this;
}

DisplayListBuilder& DisplayListBuilder::modifier_volume(uint32_t list, uint32_t isp, bool volume_flag) {
  close_strip();
  if (list_ == render::DisplayList::kListNone) list_ = list;
  sprite_mode_ = false;
  const uint32_t w[8] = {pcw_of(kParaPolygon, list) | (volume_flag ? 1u << 6 : 0), isp, 0, 0, 0, 0, 0, 0};
  current_ = render::Polygon{};
  current_.first = static_cast<uint32_t>(frame_.vertices.size());
  // Triangles up to the next header share this number as their volume_id.
  modvol_headers_ += 1;
  modvol_isp_ = isp;
  modvol_flag_ = volume_flag ? 1 : 0;
  block(w, 8);
  return *this;
}

DisplayListBuilder& DisplayListBuilder::modifier_triangle(const TriangleSpec& t) {
  uint32_t w[16] = {};
  w[0] = pcw_of(kParaVertex, 0);
  const float xyz[] = {t.x[0], t.y[0], t.z[0], t.x[1], t.y[1], t.z[1], t.x[2], t.y[2], t.z[2]};
  for (int i = 0; i < 9; ++i) w[1 + i] = float_word(xyz[i]);
  block(w, 16);
  render::ModVolTriangle out;
  for (int i = 0; i < 3; ++i) {
    out.x[i] = t.x[i];
    out.y[i] = t.y[i];
    out.z[i] = t.z[i];
  }
  out.isp = modvol_isp_;
  out.volume_id = modvol_headers_;
  out.volume_flag = modvol_flag_;
  out.translucent = list_ == render::kListTranslucentModifier ? 1 : 0;
  // Only the first corner goes through note_z. While the frame is empty, each call would reset
  // both limits and lose the corners before it.
  note_z(t.z[0]);
  for (int i = 1; i < 3; ++i) {
    frame_.z_min = std::min(frame_.z_min, t.z[i]);
    frame_.z_max = std::max(frame_.z_max, t.z[i]);
  }
  frame_.modvol_triangles.push_back(out);
  return *this;
}

DisplayListBuilder& DisplayListBuilder::user_clip(uint32_t x_min, uint32_t y_min, uint32_t x_max, uint32_t y_max) {
  const uint32_t w[8] = {pcw_of(kParaUserClip, 0), 0, 0, 0, x_min, y_min, x_max, y_max};
  // Converts tiles of 32 pixels to pixels. The upper bounds are inclusive, hence the + 1: tiles 0
  // to 19 and 0 to 14 give 640 by 480. The masks affect the expected area, while the words carry
  // the arguments unchanged.
  clip_[0] = static_cast<uint16_t>((x_min & 0x3F) * 32);
  clip_[1] = static_cast<uint16_t>((y_min & 0x1F) * 32);
  clip_[2] = static_cast<uint16_t>(((x_max & 0x3F) + 1) * 32);
  clip_[3] = static_cast<uint16_t>(((y_max & 0x1F) + 1) * 32);
  block(w, 8);
  return *this;
}

DisplayListBuilder& DisplayListBuilder::end_list() {
  // Built before list_ is cleared, as is the strip closed on the next line, because both need to
  // know the open list.
  const uint32_t w[8] = {pcw_of(kParaEndOfList, list_ < 8 ? list_ : 0), 0, 0, 0, 0, 0, 0, 0};
  close_strip();
  list_ = render::DisplayList::kListNone;
  sprite_mode_ = false;
  block(w, 8);
  return *this;
}

DisplayListBuilder& DisplayListBuilder::raw(std::initializer_list<uint32_t> words) {
  // The expected frame does not change, whatever these words mean to a reader.
  words_.insert(words_.end(), words.begin(), words.end());
  return *this;
}

// Adds a strip that is still open to a copy, so the builder itself can go on with that strip.
render::Frame DisplayListBuilder::closed_frame() const {
  render::Frame f = frame_;
  if (current_.count > 2 && list_ < render::kListTypes) {
    f.lists[list_].push_back(current_);
    f.strip_count += 1;
  }
  return f;
}

}  // namespace velt::test
