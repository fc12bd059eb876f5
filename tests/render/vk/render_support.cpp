/*
 * Builds test frames, draws them and judges the picture against the CPU reference. FrameMaker
 * appends vertices and polygons to one growing frame, which a test then hands to
 * RendererFixture::draw with a geometry. The pixels that come back go to compare_with_reference,
 * together with a RenderReference made from the same frame and from that geometry passed through
 * reference_geometry. The fixed 640x480 size is shared by the target and the pixel indexing.
 */
#include "render/vk/render_support.h"

#include <cstdlib>

namespace velt::test {

using render::Polygon;

render::Polygon& FrameMaker::strip(uint32_t list, const std::vector<QuadVertex>& vs, uint32_t pcw,
                                   uint32_t isp, uint32_t tsp, uint32_t tcw) {
  Polygon p;
  // Taken before the vertices are appended, so it indexes this strip's own first vertex: a second
  // quad gets first 4, count 4.
  p.first = static_cast<uint32_t>(frame.vertices.size());
  p.count = static_cast<uint32_t>(vs.size());
  p.pcw = pcw;
  p.isp = isp;
  p.tsp = tsp;
  p.tcw = tcw;
  for (const QuadVertex& q : vs) {
    render::Vertex v;
    v.x = q.x, v.y = q.y, v.z = q.z, v.u = q.u, v.v = q.v, v.base = q.base, v.offset = q.offset;
    frame.vertices.push_back(v);
  }
  frame.lists[list].push_back(p);
  // Refers to an element of the list, so finish changing it before adding another polygon to the
  // same list.
  return frame.lists[list].back();
}

render::Polygon& FrameMaker::quad(uint32_t list, float x0, float y0, float x1, float y1, float z,
                                  uint32_t base, uint32_t isp, uint32_t tsp, uint32_t pcw) {
  return strip(list, {{x0, y0, z, base}, {x1, y0, z, base}, {x0, y1, z, base}, {x1, y1, z, base}},
               pcw, isp, tsp);
}

void FrameMaker::volume(float x0, float y0, float x1, float y1, float z_front, float z_back,
                        uint32_t instr, bool volume_flag, uint32_t cull) {
  // Ids start at 1, and the four triangles of one call share one.
  const uint32_t id = ++volume_id_;
  auto tri = [&](float ax, float ay, float bx, float by, float cx, float cy, float z) {
    render::ModVolTriangle t;
    t.x[0] = ax, t.x[1] = bx, t.x[2] = cx;
    t.y[0] = ay, t.y[1] = by, t.y[2] = cy;
    t.z[0] = t.z[1] = t.z[2] = z;
    t.isp = instr << 29 | cull << 27;
    t.volume_id = id;
    t.volume_flag = volume_flag ? 1 : 0;
    t.translucent = 0;
    frame.modvol_triangles.push_back(t);
  };
  // Each face has constant z, and the box gets no side walls.
  for (float z : {z_front, z_back}) {
    tri(x0, y0, x1, y0, x0, y1, z);
    tri(x1, y0, x1, y1, x0, y1, z);
  }
}

void RendererFixture::SetUp() {
  VkFixture::SetUp();
  // A fatal failure in the base SetUp returns only from that function, so it is checked here
  // before ctx is used.
  if (HasFatalFailure()) return;
  ASSERT_TRUE(target.create(ctx, 640, 480)) << target.error;
  target.readback_each_render = true;
  ASSERT_TRUE(renderer.create(ctx, target.render_pass)) << renderer.error;
}

const uint32_t* RendererFixture::draw(const render::Frame& frame,
                                      const render::vk::FrameGeometry& geometry) {
  if (!target.render(renderer, frame, geometry)) {
    ADD_FAILURE() << "render failed: " << target.error;
    return nullptr;
  }
  // Lavapipe compiles a pipeline's shader variants at its first draw, which can take
  // longer than the one-second wait: a timed-out wait leaves the render pending and the
  // next call waits again.
  const uint32_t* px = nullptr;
  // Thirty tries bound the wait at about half a minute.
  for (int attempt = 0; attempt < 30 && !px; ++attempt) px = target.pixels();
  if (!px) ADD_FAILURE() << "pixels failed: " << target.error;
  return px;
}

// modvols is not copied and keeps its default; tests that need it off clear it themselves.
ReferenceGeometry reference_geometry(const render::vk::FrameGeometry& g) {
  ReferenceGeometry r;
  r.x = g.x, r.y = g.y, r.width = g.width, r.height = g.height;
  r.alpha_ref = g.alpha_ref;
  r.shadow_scale = g.shadow_scale;
  r.autosort = g.translucent_autosort;
  r.fog = g.fog;
  return r;
}

namespace {

int distance(uint32_t a, uint32_t b) {
  int d = 0;
  // The largest difference of the four channels: 0xFF204060 against 0xFF234061 gives 3. The int
  // casts keep the subtraction signed.
  for (int i = 0; i < 4; ++i) d = std::max(d, std::abs(int(channel(a, i)) - int(channel(b, i))));
  return d;
}

}  // namespace

int compare_with_reference(const uint32_t* pixels, const RenderReference& ref, int tolerance,
                           const std::vector<std::pair<int, int>>& probes, int grid) {
  int bad = 0;
  auto check = [&](int x, int y) {
    const uint32_t want = ref.pixel(x, y);
    const uint32_t got = pixels[y * 640 + x];
    if (distance(want, got) > tolerance) {
      // Every mismatch is counted, but just the first 12 are printed.
      if (++bad <= 12) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << "): got " << std::hex << got << " want "
                      << want << std::dec;
      }
    }
  };
  for (const auto& [x, y] : probes) check(x, y);
  // Starts half a step in: grid 8 visits x 4 to 636 and y 4 to 476, 80 x 60 points.
  for (int y = grid / 2; y < 480; y += grid) {
    for (int x = grid / 2; x < 640; x += grid) {
      const uint32_t want = ref.pixel(x, y);
      bool edge = false;
      for (int dy = -1; dy <= 1 && !edge; ++dy) {
        for (int dx = -1; dx <= 1 && !edge; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= 640 || ny >= 480) continue;
          // Only the reference decides what an edge is, so a wrongly drawn pixel cannot excuse
          // itself.
          if (distance(ref.pixel(nx, ny), want) > tolerance) edge = true;
        }
      }
      if (!edge) check(x, y);
    }
  }
  return bad;
}

}  // namespace velt::test
