/*
 * Switches pixel-exact quads to point sampling by clearing two bits in their header. sharpen_2d
 * visits each polygon of the frame's lists and tests the header words first, since they are cheap
 * and also prove that the four vertices exist. The geometry test then reads those vertices, and a
 * polygon that fails either test is left as it was.
 */
#include "port/sharp2d.h"

#include <cmath>

#include "runtime/render/display_list.h"

namespace tandril {

namespace {

using velt::render::Polygon;
using velt::render::Vertex;

// Slack for float rounding, used for both pixel and texel distances.
constexpr float kTolerance = 1.0f / 64.0f;
constexpr uint32_t kPcwTextured = 1u << 3;
constexpr uint32_t kTspFilterShift = 13;
constexpr uint32_t kTspFilterMask = 3u << kTspFilterShift;
constexpr uint32_t kFilterBilinear = 1;
constexpr uint32_t kTcwMipmapped = 1u << 31;
constexpr uint32_t kTcwStrideSelect = 1u << 25;
constexpr uint32_t kOneVolume = 0xFFFFFFFFu;

// A NaN makes the comparison false, so a quad with a NaN x or y is refused.
bool within(float a, float b) { return std::fabs(a - b) < kTolerance; }
bool whole(float a) { return within(a, std::round(a)); }

// The header words alone (read before any vertex).
bool words_qualify(const Polygon& p, uint64_t vertex_count) {
  if (!(p.pcw & kPcwTextured)) return false;
  if (((p.tsp & kTspFilterMask) >> kTspFilterShift) != kFilterBilinear) return false;
  if (p.tcw & (kTcwMipmapped | kTcwStrideSelect)) return false;
  if (p.tsp1 != kOneVolume) return false;
  // The 64-bit sum keeps a large first index from wrapping round; this check must pass before
  // quad_qualifies reads four vertices.
  return p.count == 4 && uint64_t(p.first) + 4 <= vertex_count;
}

// An edge's texture coordinate: taken from its first vertex, every later
// vertex on it must agree within 1/64 of a texel.
struct Edge {
  bool set = false;
  float value = 0;
  bool take(float t, float size) {
    // Scaling by the texture size makes the tolerance count in texels. The negated test also
    // refuses NaN.
    if (set && !(std::fabs(value * size - t * size) < kTolerance)) return false;
    set = true;
    value = t;
    return true;
  }
};

bool quad_qualifies(const Vertex* v, uint32_t tsp) {
  const float z = v[0].z;
  // Depth must match exactly, with no tolerance.
  for (int i = 0; i < 4; ++i)
    if (!(v[i].z == z)) return false;

  float xmin = v[0].x, xmax = v[0].x, ymin = v[0].y, ymax = v[0].y;
  for (int i = 1; i < 4; ++i) {
    xmin = std::fmin(xmin, v[i].x);
    xmax = std::fmax(xmax, v[i].x);
    ymin = std::fmin(ymin, v[i].y);
    ymax = std::fmax(ymax, v[i].y);
  }
  for (int i = 0; i < 4; ++i) {
    if (!within(v[i].x, xmin) && !within(v[i].x, xmax)) return false;
    if (!within(v[i].y, ymin) && !within(v[i].y, ymax)) return false;
  }
  const float width = xmax - xmin;
  const float height = ymax - ymin;
  // A side of at least one pixel keeps opposite edges further apart than the tolerance, so a
  // vertex cannot count as being on both.
  if (!(width >= 1.0f && height >= 1.0f)) return false;
  if (!whole(xmin) || !whole(xmax) || !whole(ymin) || !whole(ymax)) return false;

  // Each size is a three-bit code: 0 gives 8 texels, 5 gives 256 and 7 gives 1024.
  const float size_u = float(8u << ((tsp >> 3) & 7));
  const float size_v = float(8u << (tsp & 7));
  Edge left, right, top, bottom;
  for (int i = 0; i < 4; ++i) {
    // A quad whose texture is turned by 90 degrees fails here, because u then changes along its
    // left edge.
    Edge& horizontal = within(v[i].x, xmin) ? left : right;
    Edge& vertical = within(v[i].y, ymin) ? top : bottom;
    if (!horizontal.take(v[i].u, size_u) || !vertical.take(v[i].v, size_v)) return false;
  }
  if (!left.set || !right.set || !top.set || !bottom.set) return false;
  // The absolute value lets mirrored quads through. On a 256-texel texture, u from 0 to 0.25
  // covers 64 texels and so needs a width of 64 pixels.
  if (!within(std::fabs(right.value - left.value) * size_u, width)) return false;
  if (!within(std::fabs(bottom.value - top.value) * size_v, height)) return false;
  // Checking one edge per axis is enough: the spans already match whole pixel sizes, so the
  // opposite edges are whole too.
  return whole(left.value * size_u) && whole(top.value * size_v);
}

}  // namespace

uint64_t sharpen_2d(velt::render::Frame& frame) {
  uint64_t changed = 0;
  const uint64_t vertex_count = frame.vertices.size();
  for (std::vector<Polygon>& list : frame.lists) {
    for (Polygon& p : list) {
      if (!words_qualify(p, vertex_count)) continue;
      if (!quad_qualifies(&frame.vertices[p.first], p.tsp)) continue;
      p.tsp &= ~kTspFilterMask;
      ++changed;
    }
  }
  return changed;
}

}  // namespace tandril
