/*
 * Works out on the CPU the colour that one target pixel should end with. pixel() maps the pixel
 * centre to guest coordinates and carries a colour, depth and stencil value through the opaque and
 * punch-through polygons, then the modifier volumes, then the sorted translucent polygons. For
 * each polygon shade() finds the covering triangle and returns its colour and depth, or nothing.
 * Larger depth means nearer, and colour is rounded to 8-bit steps after each write because later
 * blends read the stored value. Nothing is kept between calls, but the frame is held by reference
 * and must outlive the object.
 */
#include "render/vk/render_reference.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velt::test {

using render::Frame;
using render::ModVolTriangle;
using render::Polygon;

namespace {

// Vertex colours carry red in bits 16-23, fog colours (see rgba) in bits 0-7. 0x80FF0000 is red
// here and blue there, so the two must not be swapped.
Rgba argb(uint32_t c) {
  return {static_cast<float>((c >> 16) & 0xFF) / 255.0f, static_cast<float>((c >> 8) & 0xFF) / 255.0f,
          static_cast<float>(c & 0xFF) / 255.0f, static_cast<float>(c >> 24) / 255.0f};
}
Rgba rgba(uint32_t c) {
  return {static_cast<float>(c & 0xFF) / 255.0f, static_cast<float>((c >> 8) & 0xFF) / 255.0f,
          static_cast<float>((c >> 16) & 0xFF) / 255.0f, static_cast<float>(c >> 24) / 255.0f};
}
float clamp01(float v) { return std::min(std::max(v, 0.0f), 1.0f); }
float mixf(float a, float b, float t) { return a * (1.0f - t) + b * t; }
Rgba quantize(Rgba c) {
  // In the default rounding mode ties go to the even step: 0.5 * 255 = 127.5 is stored as 128.
  auto q = [](float v) { return std::nearbyint(clamp01(v) * 255.0f) / 255.0f; };
  return {q(c.r), q(c.g), q(c.b), q(c.a)};
}

// Screen-space barycentric weights of (x, y) in triangle (a, b, c); false outside.
bool barycentric(const float ax, const float ay, const float bx, const float by, const float cx,
                 const float cy, float x, float y, float w[3]) {
  // Twice the signed area. Dividing by it makes the weights positive inside for either winding.
  // For (0,0), (4,0), (0,4) and the point (1,1), the area is 16 and the weights are 0.5, 0.25 and
  // 0.25.
  const double area = (double(bx) - ax) * (double(cy) - ay) - (double(by) - ay) * (double(cx) - ax);
  if (area == 0) return false;
  const double w0 = ((double(bx) - x) * (double(cy) - y) - (double(by) - y) * (double(cx) - x)) / area;
  const double w1 = ((double(cx) - x) * (double(ay) - y) - (double(cy) - y) * (double(ax) - x)) / area;
  const double w2 = 1.0 - w0 - w1;
  // A weight of 0 passes, so a point on an edge shared by two triangles lies in both.
  if (w0 < 0 || w1 < 0 || w2 < 0) return false;
  w[0] = float(w0), w[1] = float(w1), w[2] = float(w2);
  return true;
}

// Vulkan's facing: positive signed area (y down) with counter-clockwise front faces.
bool culled(uint32_t cull, float ax, float ay, float bx, float by, float cx, float cy) {
  // The triangle (0,0), (4,0), (0,4) gives -8, a back face: mode 3 drops it and mode 2 keeps it.
  // Modes 0 and 1 drop nothing.
  const double a = -0.5 * ((double(ax) * by - double(bx) * ay) + (double(bx) * cy - double(cx) * by) +
                           (double(cx) * ay - double(ax) * cy));
  const bool front = a > 0;
  if (cull == 2) return front;
  if (cull == 3) return !front;
  return false;
}

// `a` is the new fragment's depth and `b` the stored one, so op 6 passes fragments that are nearer
// or equal.
bool compare(uint32_t op, float a, float b) {
  switch (op) {
    case 0: return false;
    case 1: return a < b;
    case 2: return a == b;
    case 3: return a <= b;
    case 4: return a > b;
    case 5: return a != b;
    case 6: return a >= b;
    default: return true;
  }
}

// Source factor 4 with destination factor 5 is ordinary alpha blending: with s.a = 0.25 the result
// is 0.25 of the source plus 0.75 of the destination.
Rgba blend_factor(uint32_t instruction, bool source, const Rgba& s, const Rgba& d) {
  // Source factors 2/3 read the destination colour, destination factors 2/3 the source.
  auto all = [](float v) { return Rgba{v, v, v, v}; };
  auto inv = [](const Rgba& c) { return Rgba{1 - c.r, 1 - c.g, 1 - c.b, 1 - c.a}; };
  switch (instruction & 7) {
    case 0: return all(0);
    case 1: return all(1);
    case 2: return source ? d : s;
    case 3: return source ? inv(d) : inv(s);
    case 4: return all(s.a);
    case 5: return all(1 - s.a);
    case 6: return all(d.a);
    default: return all(1 - d.a);
  }
}

struct Item {
  const Polygon* p;
  uint32_t list;
  float key;
};

}  // namespace

float reference_depth(float inv_w) {
  // The lower bound keeps the logarithm's argument above 0. A 1/w of 0 maps to 0 and a 1/w of 1 to
  // about 0.489.
  float d = std::log2(1.0f + std::max(100000.0f * inv_w, -0.999999f)) / 34.0f;
  // Written as a negated test so that NaN, which fails every comparison, also becomes 0.
  if (!(d >= 0.0f)) d = 0.0f;
  return std::min(d, 1.0f);
}

// Takes the same pixel centre twice: gx, gy in guest units for coverage and interpolation, tx, ty
// in target pixels for the clip rectangle.
std::optional<RenderReference::Fragment> RenderReference::shade(const Polygon& p, uint32_t list,
                                                                float gx, float gy, float tx,
                                                                float ty) const {
  const auto& vs = frame_.vertices;
  // The sum is 64-bit so that it cannot wrap: first 0xFFFFFFFF with count 3 would come to 2 in 32
  // bits and pass.
  if (uint64_t(p.first) + p.count > vs.size()) return std::nullopt;
  const uint32_t cull = (p.isp >> 27) & 3;
  // The target's pixels map to guest coordinates by this scale; facing is the same.
  float w[3];
  int tri = -1;
  uint32_t idx[3] = {};
  for (uint32_t k = 0; k + 2 < p.count; ++k) {
    uint32_t i0 = p.first + k, i1 = p.first + k + 1, i2 = p.first + k + 2;
    // Odd triangles of a strip wind the other way. Swapping two corners (triangle 1 becomes
    // vertices 2, 1, 3) gives the whole strip one facing for the cull test.
    if (k & 1) std::swap(i0, i1);
    const auto &a = vs[i0], &b = vs[i1], &c = vs[i2];
    if (!barycentric(a.x, a.y, b.x, b.y, c.x, c.y, gx, gy, w)) continue;
    if (culled(cull, a.x, a.y, b.x, b.y, c.x, c.y)) return std::nullopt;
    tri = static_cast<int>(k);
    idx[0] = i0, idx[1] = i1, idx[2] = i2;
    break;
  }
  if (tri < 0) return std::nullopt;

  bool need_fog = false;
  for (const auto& l : frame_.lists) {
    for (const Polygon& q : l) {
      const uint32_t f = (q.tsp >> 22) & 3;
      if (f == 0 || f == 3) need_fog = true;
    }
  }
  float inv_w = 0, fog_v = 0;
  Rgba base{}, off{};
  float u = 0, v = 0;
  for (int i = 0; i < 3; ++i) {
    const auto& vert = vs[idx[i]];
    const float z = vert.z;
    // Vertex z holds 1/w. Attributes are weighted by it and later divided by the interpolated 1/w,
    // which makes them perspective-correct: halfway between z = 1, u = 0 and z = 3, u = 1, u is
    // 1.5 / 2 = 0.75.
    inv_w += w[i] * z;
    const Rgba bc = argb(vert.base), oc = argb(vert.offset);
    base.r += w[i] * bc.r * z, base.g += w[i] * bc.g * z, base.b += w[i] * bc.b * z, base.a += w[i] * bc.a * z;
    off.r += w[i] * oc.r * z, off.g += w[i] * oc.g * z, off.b += w[i] * oc.b * z, off.a += w[i] * oc.a * z;
    u += w[i] * vert.u * z;
    v += w[i] * vert.v * z;
    // Fog is looked up at each vertex and mixed linearly on screen, so it is left out of the
    // division by 1/w below.
    fog_v += w[i] * (need_fog ? render::fog_table_value(g_.fog, z) : 0.0f);
  }
  // A constant 1/w interpolates to itself exactly on the device.
  if (vs[idx[0]].z == vs[idx[1]].z && vs[idx[1]].z == vs[idx[2]].z) inv_w = vs[idx[0]].z;
  base = {base.r / inv_w, base.g / inv_w, base.b / inv_w, base.a / inv_w};
  off = {off.r / inv_w, off.g / inv_w, off.b / inv_w, off.a / inv_w};
  u /= inv_w;
  v /= inv_w;

  // The mode word as the renderer builds it.
  const bool textured_pcw = p.pcw & 8;
  std::optional<Rgba> texel;
  if (textured_pcw && texels_) texel = texels_(p, u, v);
  // Needs the texture bit too, so an untextured polygon gets no offset colour.
  const bool offset_bit = (p.pcw & 4) && (p.pcw & 8);
  const bool use_alpha = (p.tsp >> 20) & 1;
  const uint32_t fog = (p.tsp >> 22) & 3;

  // Outside clip (mode 3): fragments inside the rectangle are killed.
  if (p.clip_mode == 3) {
    // With a 640-wide guest area on a 1280-wide target, clip 100 to 200 becomes start 200, width
    // 200, and centres 200.5 to 399.5 are killed. Start and size are truncated separately;
    // in_scissor in pixel() repeats this arithmetic and must stay in step.
    const float ew = float(g_.target_width), eh = float(g_.target_height);
    const float sx = ew / g_.width, sy = eh / g_.height;
    const float x0 = std::max(0.0f, (p.clip[0] - g_.x) * sx), y0 = std::max(0.0f, (p.clip[1] - g_.y) * sy);
    const float cw = std::max(0.0f, std::min((p.clip[2] - g_.x) * sx, ew) - x0);
    const float ch = std::max(0.0f, std::min((p.clip[3] - g_.y) * sy, eh) - y0);
    const float X0 = std::trunc(x0), Y0 = std::trunc(y0);
    if (tx >= X0 && tx < X0 + std::trunc(cw) && ty >= Y0 && ty < Y0 + std::trunc(ch)) return std::nullopt;
  }

  if (!use_alpha) base.a = 1.0f;
  Rgba colour = base;
  if (fog == 3) colour = {rgba(g_.fog.table_colour).r, rgba(g_.fog.table_colour).g, rgba(g_.fog.table_colour).b, fog_v};
  if (texel) {
    Rgba t = *texel;
    if ((p.tsp >> 19) & 1) t.a = 1.0f;
    switch ((p.tsp >> 6) & 3) {
      case 0: colour = t; break;
      case 1: colour = {t.r * base.r, t.g * base.g, t.b * base.b, t.a}; break;
      case 2: colour = {mixf(base.r, t.r, t.a), mixf(base.g, t.g, t.a), mixf(base.b, t.b, t.a), base.a}; break;
      default: colour = {t.r * base.r, t.g * base.g, t.b * base.b, t.a * base.a}; break;
    }
  }
  // The sum may pass 1 and is clamped only after fog: 1.3 mixed half and half with 0 gives 0.65,
  // where an earlier clamp would give 0.5.
  if (offset_bit) colour.r += off.r, colour.g += off.g, colour.b += off.b;
  if (fog == 0) {
    const Rgba f = rgba(g_.fog.table_colour);
    const float t = clamp01(fog_v);
    colour.r = mixf(colour.r, f.r, t), colour.g = mixf(colour.g, f.g, t), colour.b = mixf(colour.b, f.b, t);
  } else if (fog == 1 && offset_bit) {
    // Mode 1 takes the fog amount from the offset colour's alpha, so without an offset colour it
    // does nothing.
    const Rgba f = rgba(g_.fog.vertex_colour);
    const float t = clamp01(off.a);
    colour.r = mixf(colour.r, f.r, t), colour.g = mixf(colour.g, f.g, t), colour.b = mixf(colour.b, f.b, t);
  }
  if (list == render::kListPunchThrough) {
    // Alpha is rounded to an 8-bit step before the test, so 0.5 counts as 128/255 and passes a
    // reference of that value.
    const float a = std::floor(colour.a * 255.0f + 0.5f) / 255.0f;
    if (a < g_.alpha_ref) return std::nullopt;
    colour.a = 1.0f;
  }
  colour = {clamp01(colour.r), clamp01(colour.g), clamp01(colour.b), clamp01(colour.a)};
  return Fragment{colour, reference_depth(inv_w)};
}

uint32_t RenderReference::pixel(int px, int py) const {
  const float tx = px + 0.5f, ty = py + 0.5f;
  // On a 1280-wide target showing 640 guest units from x = 0, pixel 3 has its centre at 3.5 and
  // maps to guest x 1.75.
  const float gx = g_.x + tx * g_.width / float(g_.target_width);
  const float gy = g_.y + ty * g_.height / float(g_.target_height);

  Rgba colour{0, 0, 0, 1};
  float depth = 0;
  uint8_t stencil = 0;

  std::vector<Item> items, translucent;
  auto add = [&](uint32_t list, std::vector<Item>& to) {
    for (const Polygon& p : frame_.lists[list]) {
      if (uint64_t(p.first) + p.count > frame_.vertices.size()) continue;
      // The key is the polygon's smallest z, its farthest vertex. NaN is skipped, and a polygon
      // with no usable z keeps 1e30 and sorts last.
      float key = 1e30f;
      bool any = false;
      for (uint32_t i = 0; i < p.count; ++i) {
        const float z = frame_.vertices[p.first + i].z;
        if (std::isnan(z)) continue;
        key = any ? std::min(key, z) : z;
        any = true;
      }
      to.push_back({&p, list, key});
    }
  };
  add(render::kListOpaque, items);
  add(render::kListPunchThrough, items);
  add(render::kListTranslucent, translucent);
  // Ascending 1/w draws the farthest polygon first. The sort is stable, so equal keys keep their
  // order in the list.
  std::stable_sort(translucent.begin(), translucent.end(),
                   [](const Item& a, const Item& b) { return a.key < b.key; });

  auto in_scissor = [&](const Polygon& p) {
    if (p.clip_mode != 2) return true;
    const float ew = float(g_.target_width), eh = float(g_.target_height);
    const float sx = ew / g_.width, sy = eh / g_.height;
    const float x0 = std::max(0.0f, (p.clip[0] - g_.x) * sx), y0 = std::max(0.0f, (p.clip[1] - g_.y) * sy);
    const float cw = std::max(0.0f, std::min((p.clip[2] - g_.x) * sx, ew) - x0);
    const float ch = std::max(0.0f, std::min((p.clip[3] - g_.y) * sy, eh) - y0);
    const float X0 = std::trunc(x0), Y0 = std::trunc(y0);
    return tx >= X0 && tx < X0 + std::trunc(cw) && ty >= Y0 && ty < Y0 + std::trunc(ch);
  };

  // Three stencil bits are used: 0x80 marks a surface that takes shadows, 2 tracks the volume
  // being counted and 1 holds the result of closed groups.
  auto modifier_volumes = [&]() {
    if (!g_.modvols) return;
    std::vector<const ModVolTriangle*> tris;
    for (const auto& t : frame_.modvol_triangles) {
      if (!t.translucent) tris.push_back(&t);
    }
    if (tris.empty()) return;
    // Whether triangle i covers this pixel (not culled), and its depth there.
    auto covers = [&](size_t i, uint32_t cull, float* d) {
      const ModVolTriangle& t = *tris[i];
      float w[3];
      if (!barycentric(t.x[0], t.y[0], t.x[1], t.y[1], t.x[2], t.y[2], gx, gy, w)) return false;
      if (culled(cull, t.x[0], t.y[0], t.x[1], t.y[1], t.x[2], t.y[2])) return false;
      const bool flat = t.z[0] == t.z[1] && t.z[1] == t.z[2];
      *d = reference_depth(flat ? t.z[0] : w[0] * t.z[0] + w[1] * t.z[1] + w[2] * t.z[2]);
      return true;
    };
    bool open = false;
    size_t first = 0;
    for (size_t i = 0; i < tris.size();) {
      size_t end = i + 1;
      while (end < tris.size() && tris[end]->volume_id == tris[i]->volume_id) ++end;
      const uint32_t instr = tris[i]->isp >> 29, cull = (tris[i]->isp >> 27) & 3;
      const bool mark = instr != 0 && tris[i]->volume_flag == 0;
      for (size_t k = i; k < end; ++k) {
        float d;
        // Only volume faces nearer than the surface count. Each one flips bit 2, so an odd number
        // leaves it set and the surface is inside; with `mark`, a single face is enough.
        if (covers(k, cull, &d) && d > depth) stencil = mark ? (stencil | 2) : (stencil ^ 2);
      }
      // Volumes pile up until one with instruction 1 or 2 closes the group, and the closing pass
      // then runs over all triangles since `first`.
      if (!open) open = true, first = i;
      if (instr == 1 || instr == 2) {
        for (size_t k = first; k < end; ++k) {
          float d;
          if (!covers(k, cull, &d)) continue;
          if (instr == 1) {
            // Instruction 1 merges: 1, 2 or 3 becomes 1. Instruction 2 excludes: only an exact 1
            // survives, so a pixel also inside the new volume (3) is cleared. Repeating either for
            // another covering triangle changes nothing.
            stencil = (stencil & 3) >= 1 ? ((stencil & ~3) | 1) : (stencil & ~3);
          } else if ((stencil & 3) != 1) {
            stencil &= ~3;
          }
        }
        open = false;
      }
      i = end;
    }
    // The shading rectangle covers the whole target.
    if ((stencil & 0x81) == 0x81) {
      // A shadow_scale of 0.5 halves red, green and blue; an opaque pixel's alpha becomes 0.25 +
      // 0.5 = 0.75.
      const float alpha = 1.0f - g_.shadow_scale;
      colour = quantize({colour.r * (1 - alpha), colour.g * (1 - alpha), colour.b * (1 - alpha),
                         alpha * alpha + colour.a * (1 - alpha)});
    }
    stencil &= ~3;
  };

  for (const Item& it : items) {
    const Polygon& p = *it.p;
    if (!in_scissor(p)) continue;
    auto f = shade(p, it.list, gx, gy, tx, ty);
    if (!f) continue;
    const bool punch = it.list == render::kListPunchThrough;
    const uint32_t op = punch ? 6 : p.isp >> 29;
    const bool write = punch ? true : !((p.isp >> 26) & 1);
    if (!compare(op, f->depth, depth)) continue;
    if (write) depth = f->depth;
    // The shadow bit follows the last surface drawn here, even one that does not write depth.
    if (g_.modvols) stencil = (stencil & 0x7F) | ((p.pcw & 0x80) ? 0x80 : 0);
    colour = quantize(f->colour);
  }
  // Run between the two loops, so shadows darken the opaque result and translucent polygons blend
  // over it.
  modifier_volumes();
  for (const Item& it : translucent) {
    const Polygon& p = *it.p;
    if (!in_scissor(p)) continue;
    auto f = shade(p, it.list, gx, gy, tx, ty);
    if (!f) continue;
    const uint32_t op = g_.autosort ? 6 : p.isp >> 29;
    // No depth is stored in this loop, so translucent polygons are tested against the opaque
    // surfaces and not each other.
    if (!compare(op, f->depth, depth)) continue;
    const Rgba s = f->colour, d = colour;
    const Rgba fs = blend_factor(p.tsp >> 29, true, s, d), fd = blend_factor((p.tsp >> 26) & 7, false, s, d);
    colour = quantize({s.r * fs.r + d.r * fd.r, s.g * fs.g + d.g * fd.g, s.b * fs.b + d.b * fd.b,
                       s.a * fs.a + d.a * fd.a});
  }
  auto byte = [](float v) { return static_cast<uint32_t>(std::nearbyint(clamp01(v) * 255.0f)); };
  return byte(colour.r) | byte(colour.g) << 8 | byte(colour.b) << 16 | byte(colour.a) << 24;
}

}  // namespace velt::test
