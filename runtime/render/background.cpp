/*
 * Turns the background plane in video memory into one four-vertex opaque strip. add_background()
 * locates the plane from the registers, reads its header and three vertices through read_word(),
 * replaces their depths with the single background depth, and derives the fourth corner while
 * widening the shape. Nothing is written to the frame until the header has proved non-zero.
 */
#include "runtime/render/background.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "runtime/core/dc_memory.h"

namespace velt::render {

namespace {

constexpr uint32_t kRegParamBase = 0x020 / 4;
constexpr uint32_t kRegFpuShadScale = 0x074 / 4;
constexpr uint32_t kRegIspBackgndD = 0x088 / 4;
constexpr uint32_t kRegIspBackgndT = 0x08C / 4;
constexpr uint32_t kVramWindow = 0x800000u;

// A word of the 32-bit view; 0 when its linear offset lies past `size`.
uint32_t read_word(const uint8_t* vram, uint64_t size, uint32_t address) {
  const uint32_t offset = mem::DcMemory::vram_map32(address % kVramWindow);
  if (uint64_t{offset} + 4 > size) return 0;
  uint32_t word;
  std::memcpy(&word, vram + offset, 4);
  return word;
}

void widen(Frame& frame, float z) {
  if (frame.vertices.empty() && frame.modvol_triangles.empty()) {
    frame.z_min = frame.z_max = z;
  } else {
    frame.z_min = std::min(frame.z_min, z);
    frame.z_max = std::max(frame.z_max, z);
  }
}

}  // namespace

bool add_background(Frame& frame, const uint32_t* registers, const uint8_t* vram, uint64_t size) {
  if (!registers || !vram || size == 0) return false;
  const uint32_t tag = registers[kRegIspBackgndT];
  // Tag bits 3-23 are an offset in words, so shifting right by one gives bytes. With a base of
  // 0x500000 and a tag of 0x80 the plane starts at 0x500040.
  const uint32_t plane = ((registers[kRegParamBase] & 0xF00000u) + ((tag >> 1) & 0x7FFFFCu)) % kVramWindow;
  const uint32_t header[3] = {read_word(vram, size, plane), read_word(vram, size, plane + 4),
                              read_word(vram, size, plane + 8)};
  if (header[0] == 0 && header[1] == 0 && header[2] == 0) return false;

  const uint32_t isp = header[0];
  const bool uv16 = isp & (1u << 22);
  const bool offset_colour = isp & (1u << 24);
  const bool textured = isp & (1u << 25);
  const uint32_t skip = (tag >> 24) & 7;
  const bool shadow = tag & (1u << 27);
  // A vertex is x, y, z plus `skip` words, and `skip` counts twice when both shadow bits are set.
  // A skip of 3 gives 24 bytes, or 36 when doubled.
  const uint32_t stride = (3 + skip + (shadow && (registers[kRegFpuShadScale] & (1u << 8)) ? skip : 0)) * 4;

  Vertex corner[4];
  // The vertices follow the 12 header bytes, and the low three tag bits choose which one comes
  // first.
  uint32_t address = plane + 12 + (tag & 7) * stride;
  for (int k = 0; k < 3; ++k, address += stride) {
    Vertex& v = corner[k];
    uint32_t a = address;
    auto next = [&] {
      const uint32_t word = read_word(vram, size, a);
      a += 4;
      return word;
    };
    v.x = std::bit_cast<float>(next());
    v.y = std::bit_cast<float>(next());
    v.z = std::bit_cast<float>(next());
    if (textured) {
      if (uv16) {
        const uint32_t uv = next();
        v.u = std::bit_cast<float>(uv & 0xFFFF0000u);
        v.v = std::bit_cast<float>(uv << 16);
      } else {
        v.u = std::bit_cast<float>(next());
        v.v = std::bit_cast<float>(next());
      }
    }
    v.base = next();
    v.offset = offset_colour ? next() : 0;
  }

  // Just behind the guest's depth; a NaN or tiny depth takes the floor.
  float z = std::bit_cast<float>(registers[kRegIspBackgndD]) - 1e-6f;
  if (!(z > 1e-11f)) z = 1e-11f;
  for (Vertex& v : corner) v.z = z;

  Vertex& a = corner[0];
  Vertex& b = corner[1];
  Vertex& c = corner[2];
  Vertex& d = corner[3];
  if (textured) {
    // 256 pixels are 0.4 of a 640-pixel width, so u grows in step with x: 0 to 1 becomes -0.4 to
    // 1.4.
    const float g = (b.u - a.u) * 0.4f;
    // A third vertex under the right corner is moved to the left edge, so that the strip runs top
    // left, top right, bottom left, bottom right.
    if (c.x == b.x) {
      c.x = a.x;
      c.u = a.u;
    }
    a.x -= 256;
    b.x += 256;
    c.x -= 256;
    a.u -= g;
    b.u += g;
    c.u -= g;
    d = c;
    d.x = b.x;
    d.u = b.u;
  } else {
    // Copied before the positions are set, so the fourth corner shares the third one's colours.
    d = c;
    a.x = -256, a.y = 0;
    b.x = 896, b.y = 0;
    c.x = -256, c.y = 480;
    d.x = 896, d.y = 480;
  }

  Polygon polygon;
  polygon.first = static_cast<uint32_t>(frame.vertices.size());
  polygon.count = 4;
  // Rebuilds the parameter control bits from the ISP word: bits 22-25 go to bits 0-3, and tag bit
  // 27 goes to bit 7.
  polygon.pcw = ((tag >> 27) & 1) << 7 | ((isp >> 22) & 1) | ((isp >> 23) & 1) << 1 | ((isp >> 24) & 1) << 2 |
                ((isp >> 25) & 1) << 3;
  // Depth compare always (7 in bits 29-31), no culling, depth writes on.
  polygon.isp = (isp & 0x03FFFFFFu) | 7u << 29;
  polygon.tsp = header[1];
  polygon.tcw = header[2];
  for (const Vertex& v : corner) {
    // Must precede push_back: an empty frame is what makes widen() start a new range.
    widen(frame, v.z);
    frame.vertices.push_back(v);
  }
  // The polygon goes in front of the list though its vertices are at the end of the array; `first`
  // is an index, so the other polygons stay valid.
  frame.lists[kListOpaque].insert(frame.lists[kListOpaque].begin(), polygon);
  return true;
}

}  // namespace velt::render
