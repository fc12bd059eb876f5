/*
 * Decodes the tile-accelerator parameter stream into a Frame of vertices, polygons per list and
 * modifier-volume triangles. feed() takes one 32-byte block at a time: headers fill `current`,
 * vertices are appended to the frame, and the end of a strip files `current` under the open list.
 * A 64-byte parameter spans two calls, with `pending` naming the handler that gets the second
 * block. Blocks must therefore arrive in stream order, and reset() discards a half-read parameter
 * together with the frame.
 */
#include "runtime/render/display_list.h"

#include <algorithm>
#include <bit>

namespace velt::render {

namespace {

constexpr uint32_t kEndOfStrip = 1u << 28;
constexpr uint32_t kTwoVolumes = 1u << 6;
constexpr uint32_t kTextured = 1u << 3;
constexpr uint32_t kOffset = 1u << 2;
constexpr uint32_t kUv16 = 1u << 0;

inline float as_float(uint32_t word) { return std::bit_cast<float>(word); }
inline uint32_t colour_type(uint32_t pcw) { return (pcw >> 4) & 3; }

// A 16-bit coordinate widened by placing it in the upper half of a float.
inline float upper_uv(uint32_t word) { return as_float(word & 0xFFFF0000u); }
inline float lower_uv(uint32_t word) { return as_float(word << 16); }

// Word i of a 64-byte parameter whose two 32-byte halves are `a` and `b`.
inline uint32_t word64(const uint32_t* a, const uint32_t* b, int i) { return i < 8 ? a[i] : b[i - 8]; }
// Point k (0-2) of the three x, y, z points that open a sprite or a modifier-volume
// triangle (words 1-9).
inline float point64(const uint32_t* a, const uint32_t* b, int k, int axis) {
  // The points run across the block boundary: y of point 2 is word 8, the first word of `b`.
  return as_float(word64(a, b, 1 + 3 * k + axis));
}

// trunc(t) clamped to 0-255, decided in float so that NaN, negative and huge
// values never reach an integer conversion.
inline uint32_t clamp_channel(float t) {
  if (!(t > 0.0f)) return 0;
  if (t >= 255.0f) return 255;
  return static_cast<uint32_t>(t);
}

// Adding 0.5 before truncation rounds to nearest, so 0.5 becomes 128.
inline uint32_t pack_channel(float c) { return clamp_channel(c * 255.0f + 0.5f); }

}  // namespace

// Without the two-volume bit, the second half exists only for colour type 2 with both texture and
// offset set (0x2C under the mask 0x3C). handle_header() makes the same choice when it sets
// kPendingHeader, so the two must change together.
bool header_is_64(uint32_t pcw) {
  if (pcw & kTwoVolumes) return colour_type(pcw) == 2;
  return (pcw & 0x3Cu) == 0x2Cu;
}

bool vertex_is_64(uint32_t pcw) { return (pcw & kTextured) && (colour_type(pcw) == 1 || (pcw & kTwoVolumes)); }

void Frame::clear() {
  vertices.clear();
  for (auto& list : lists) list.clear();
  modvol_triangles.clear();
  // The zeros only hold the place of a range; note_z() overwrites both while the frame is empty.
  z_min = z_max = 0;
  strip_count = sprite_count = stray_vertices = bad_parameters = 0;
}

size_t Frame::polygon_count() const {
  size_t n = 0;
  for (const auto& list : lists) n += list.size();
  return n;
}

// Takes floats in the order alpha, red, green, blue: 1, 1, 0.5, 0 packs to 0xFFFF8000.
uint32_t DisplayList::pack_colour(const uint32_t* argb) {
  return pack_channel(as_float(argb[0])) << 24 | pack_channel(as_float(argb[1])) << 16 |
         pack_channel(as_float(argb[2])) << 8 | pack_channel(as_float(argb[3]));
}

// Scales the three colour channels and keeps alpha: 0xFF804020 at 0.5 gives 0xFF402010.
// Intensities above 1 saturate at 255 and negative ones give 0.
uint32_t DisplayList::intensity_colour(uint32_t colour, float i) {
  uint32_t out = colour & 0xFF000000u;
  for (int shift = 16; shift >= 0; shift -= 8) {
    const float c = static_cast<float>((colour >> shift) & 0xFFu);
    out |= clamp_channel(c / 255.0f * i * 255.0f + 0.5f) << shift;
  }
  return out;
}

void DisplayList::reset() {
  frame.clear();
  list_type = kListNone;
  current = Polygon{};
  header_open = false;
  tile_clip[0] = 0;
  tile_clip[1] = 0;
  tile_clip[2] = 1280;
  tile_clip[3] = 480;
  pending = kPendingNone;
  face_colour = 0xFFFFFFFFu;
  face_offset = 0;
  sprite_base = 0xFFFFFFFFu;
  sprite_offset = 0;
  sprite_mode = false;
}

void DisplayList::feed_stream(const uint32_t* words, size_t count) {
  // Fewer than eight trailing words are ignored.
  for (size_t i = 0; i + 8 <= count; i += 8) feed(words + i);
}

void DisplayList::feed(const uint32_t* block) {
  // A second half is plain data with no type bits, so it must be claimed before the switch looks
  // at the top bits of its first word.
  if (pending != kPendingNone) {
    const uint32_t what = pending;
    pending = kPendingNone;
    switch (what) {
      case kPendingHeader: complete_header(block); break;
      case kPendingVertex: handle_vertex(first_half, true, block); break;
      case kPendingSprite: handle_sprite_vertex(first_half, block); break;
      default: handle_modifier_vertex(first_half, block); break;
    }
    return;
  }
  switch (block[0] >> 29) {
    case 0:  // end of list
      end_strip();
      sprite_mode = false;
      header_open = false;
      list_type = kListNone;
      break;
    case 1:  // user tile clip
      tile_clip[0] = static_cast<uint16_t>((block[4] & 0x3Fu) * 32);
      tile_clip[1] = static_cast<uint16_t>((block[5] & 0x1Fu) * 32);
      // The last tile is inclusive, hence the added 1: tile 19 ends at pixel 640. The rectangle
      // applies to the headers that follow, which copy it.
      tile_clip[2] = static_cast<uint16_t>(((block[6] & 0x3Fu) + 1) * 32);
      tile_clip[3] = static_cast<uint16_t>(((block[7] & 0x1Fu) + 1) * 32);
      break;
    case 2:  // object list set
      break;
    case 3:
    case 6:
      frame.bad_parameters += 1;
      break;
    case 4:
    case 5:
      handle_header(block);
      break;
    default: {  // 7: vertex
      // Sprite headers leave header_open false, so sprite_mode has to be tested as well.
      if (!header_open && !sprite_mode) {
        frame.stray_vertices += 1;
        break;
      }
      uint32_t save = kPendingNone;
      // The list type decides first, because modifier-volume triangles take 64 bytes whatever the
      // header's colour and texture bits say. Sprites come next for the same reason.
      if (list_type == kListOpaqueModifier || list_type == kListTranslucentModifier)
        save = kPendingModifier;
      else if (sprite_mode)
        save = kPendingSprite;
      else if (vertex_is_64(current.pcw))
        save = kPendingVertex;
      if (save == kPendingNone) {
        handle_vertex(block, false, nullptr);
      } else {
        // Copied rather than pointed to, since the caller's block need not outlive this call.
        std::copy(block, block + 8, first_half);
        pending = save;
      }
      break;
    }
  }
}

// Leaves the list state as an end-of-list block does, filing an open strip of three or more
// vertices.
void DisplayList::close_list() {
  end_strip();
  sprite_mode = false;
  header_open = false;
  list_type = kListNone;
}

void DisplayList::append_current() {
  frame.lists[list_type].push_back(current);
  frame.strip_count += 1;
}

void DisplayList::handle_header(const uint32_t* block) {
  const uint32_t pcw = block[0];
  // A header also ends a strip that had no end-of-strip bit. With fewer than three vertices no
  // polygon is made, and the vertices stay in the array unreferenced.
  if (current.count > 2 && list_type < kListTypes) append_current();
  current.count = 0;
  current.first = static_cast<uint32_t>(frame.vertices.size());
  header_open = false;

  // Only the first header after a list closes chooses the list; the type bits of later headers are
  // ignored until the list ends.
  if (list_type == kListNone) {
    list_type = (pcw >> 24) & 7;
    if (list_type >= kListTypes) {
      frame.bad_parameters += 1;
      // header_open is still false here, so vertices that follow are counted as stray.
      return;
    }
  }

  current.pcw = pcw;
  current.isp = block[1];
  current.tsp = block[2];
  current.tcw = block[3];
  // All ones remain unless the two-volume bit supplies a second pair below.
  current.tsp1 = current.tcw1 = 0xFFFFFFFFu;
  current.clip_mode = (pcw >> 16) & 3;
  std::copy(tile_clip, tile_clip + 4, current.clip);

  if ((pcw >> 29) == 5) {  // sprite
    // Bit 27 is the low bit of the cull mode, so the flip swaps modes 2 and 3. It goes with
    // handle_sprite_vertex(), whose D, C, A, B order winds opposite to A, B, C, D.
    current.isp ^= 1u << 27;
    sprite_base = block[4];
    sprite_offset = block[5];
    sprite_mode = true;
    return;
  }
  sprite_mode = false;

  if (list_type == kListOpaqueModifier || list_type == kListTranslucentModifier) {
    // Triangles take this count as their volume_id, so those under one header share an id.
    modvol_headers += 1;
    modvol_flag = static_cast<uint8_t>((pcw >> 6) & 1);
    modvol_translucent = list_type == kListTranslucentModifier ? 1 : 0;
    header_open = true;
    return;
  }

  // Type 2 carries its own face colour. Type 3 sets none, so its vertices use the one left by an
  // earlier type 2 header, or white after reset().
  const uint32_t type = colour_type(pcw);
  if (pcw & kTwoVolumes) {
    current.tsp1 = block[4];
    current.tcw1 = block[5];
    if (type == 2) pending = kPendingHeader;
  } else if (type == 2) {
    // One face colour fits in words 4-7. With texture and offset both set there are two colours,
    // eight words, which fill a second block.
    if ((pcw & (kOffset | kTextured)) != (kOffset | kTextured)) {
      face_colour = pack_colour(block + 4);
      face_offset = 0;
    } else {
      pending = kPendingHeader;
    }
  }
  header_open = true;
}

void DisplayList::complete_header(const uint32_t* block) {
  face_colour = pack_colour(block);
  // With two volumes the last four words are not taken as an offset colour.
  face_offset = (current.pcw & kTwoVolumes) ? 0 : pack_colour(block + 4);
}

void DisplayList::handle_vertex(const uint32_t* first, bool is64, const uint32_t* second) {
  const uint32_t pcw = current.pcw;
  const uint32_t type = colour_type(pcw);
  const bool offset = pcw & kOffset;
  Vertex v;
  v.x = as_float(first[1]);
  v.y = as_float(first[2]);
  v.z = as_float(first[3]);
  if (pcw & kTextured) {
    if (pcw & kUv16) {
      v.u = upper_uv(first[4]);
      v.v = lower_uv(first[4]);
    } else {
      v.u = as_float(first[4]);
      v.v = as_float(first[5]);
    }
  }
  // Without texture coordinates the colour word of a two-volume vertex moves up from word 6 to
  // word 4. Float colours (type 1) go to the switch, where they start at word 4 as well.
  if (!(pcw & kTextured) && (pcw & kTwoVolumes) && type != 1) {
    v.base = type == 0 ? first[4] : intensity_colour(face_colour, as_float(first[4]));
    v.offset = 0;
  } else {
    switch (type) {
      case 1:
        // Textured float colours fill the second block, base first and then offset; untextured
        // ones sit in words 4-7 of the first.
        if (is64 && second) {
          v.base = pack_colour(second);
          v.offset = offset ? pack_colour(second + 4) : 0;
        } else {
          v.base = pack_colour(first + 4);
          v.offset = 0;
        }
        break;
      case 0:
        v.base = first[6];
        v.offset = offset ? first[7] : 0;
        break;
      default:
        v.base = intensity_colour(face_colour, as_float(first[6]));
        v.offset = offset ? intensity_colour(face_offset, as_float(first[7])) : 0;
        break;
    }
  }
  // Comes before push_back because note_z() starts the range only while the frame is empty.
  note_z(v.z);
  frame.vertices.push_back(v);
  current.count += 1;
  if (first[0] & kEndOfStrip) end_strip();
}

// Expresses D as A + s(B - A) + t(C - A) in x and y, then applies s and t to depth and texture
// position. For A (0,0), B (10,0), C (10,10), D (0,10): den is -100, t is 1 and s is -1, so D's
// depth is A + C - B.
void DisplayList::handle_sprite_vertex(const uint32_t* a, const uint32_t* b) {
  const bool textured = current.pcw & kTextured;
  Vertex va, vb, vc, vd;
  Vertex* const corners[3] = {&va, &vb, &vc};
  for (int k = 0; k < 3; ++k) {
    corners[k]->x = point64(a, b, k, 0);
    corners[k]->y = point64(a, b, k, 1);
    corners[k]->z = point64(a, b, k, 2);
    if (textured) {
      corners[k]->u = upper_uv(b[5 + k]);
      corners[k]->v = lower_uv(b[5 + k]);
    }
  }
  vd.x = as_float(b[2]);
  vd.y = as_float(b[3]);

  // D's depth and texture position from the plane through A, B and C.
  const float dbx = vb.x - va.x, dby = vb.y - va.y;
  const float dcx = vc.x - va.x, dcy = vc.y - va.y;
  const float ddx = vd.x - va.x, ddy = vd.y - va.y;
  const float den = dby * dcx - dbx * dcy;
  // A, B and C on one line, or coinciding, span no plane, so D takes A's depth and the division is
  // avoided.
  if (den == 0.0f) {
    vd.z = va.z;
  } else {
    const float t = (dby * ddx - dbx * ddy) / den;
    float s = 0.0f;
    // s is solved along an axis on which A and B differ; a non-zero den means there is one.
    if (dbx != 0.0f)
      s = (ddx - dcx * t) / dbx;
    else if (dby != 0.0f)
      s = (ddy - dcy * t) / dby;
    vd.z = va.z + s * (vb.z - va.z) + t * (vc.z - va.z);
    if (textured) {
      vd.u = va.u + s * (vb.u - va.u) + t * (vc.u - va.u);
      vd.v = va.v + s * (vb.v - va.v) + t * (vc.v - va.v);
    }
  }

  const uint32_t off = textured ? sprite_offset : 0;
  for (Vertex* v : {&va, &vb, &vc, &vd}) {
    v->base = sprite_base;
    v->offset = off;
  }
  current.count = 4;
  current.first = static_cast<uint32_t>(frame.vertices.size());
  // Strip order: triangles D, C, A and C, A, B share the diagonal and cover the quad.
  for (const Vertex* v : {&vd, &vc, &va, &vb}) {
    note_z(v->z);
    frame.vertices.push_back(*v);
  }
  frame.sprite_count += 1;
  if (list_type < kListTypes) frame.lists[list_type].push_back(current);
  // The sprite is already filed, so a zero count keeps the next header or list end from appending
  // it again.
  current.count = 0;
}

void DisplayList::handle_modifier_vertex(const uint32_t* a, const uint32_t* b) {
  ModVolTriangle t;
  for (int k = 0; k < 3; ++k) {
    t.x[k] = point64(a, b, k, 0);
    t.y[k] = point64(a, b, k, 1);
    t.z[k] = point64(a, b, k, 2);
  }
  t.isp = current.isp;
  t.volume_id = modvol_headers;
  t.volume_flag = modvol_flag;
  t.translucent = modvol_translucent;
  // The first z of an empty frame starts the range; the other two widen it.
  note_z(t.z[0]);
  // note_z() would restart the range here, as the triangle is not stored yet: depths 0.5, 0.2, 0.9
  // would end as 0.9 to 0.9 instead of 0.2 to 0.9.
  for (int i = 1; i < 3; ++i) {
    frame.z_min = std::min(frame.z_min, t.z[i]);
    frame.z_max = std::max(frame.z_max, t.z[i]);
  }
  frame.modvol_triangles.push_back(t);
}

// Safe to repeat: the count is zero after the first call, so a strip is filed once.
void DisplayList::end_strip() {
  if (current.count > 2 && list_type < kListTypes) append_current();
  current.count = 0;
  current.first = static_cast<uint32_t>(frame.vertices.size());
}

void DisplayList::note_z(float z) {
  if (frame.vertices.empty() && frame.modvol_triangles.empty()) {
    frame.z_min = frame.z_max = z;
  } else {
    frame.z_min = std::min(frame.z_min, z);
    frame.z_max = std::max(frame.z_max, z);
  }
}

// Reports whether a texture coordinate leaves 0-1 by more than 1/64, so slight overshoot at an
// edge does not count as tiling. The end index is summed in 64 bits and clamped to the stored
// vertices; an empty range gives false, and NaN coordinates do not count.
bool polygon_tiles(const Frame& frame, const Polygon& polygon) {
  const uint64_t end = std::min<uint64_t>(uint64_t{polygon.first} + polygon.count, frame.vertices.size());
  for (uint64_t i = polygon.first; i < end; ++i) {
    const Vertex& v = frame.vertices[i];
    if (v.u < -0.015625f || v.u > 1.015625f || v.v < -0.015625f || v.v > 1.015625f) return true;
  }
  return false;
}

}  // namespace velt::render
