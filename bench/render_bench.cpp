// Renders and reads back a 640x480 frame of 2,000 textured polygons (textures already
// cached, validation off) through the renderer and an offscreen target. "draws" counts
// the indexed draws the frame's polygons were shared out into.
#include "runtime/render/vk/context.h"
#include "runtime/render/vk/offscreen.h"
#include "runtime/render/vk/renderer.h"
#include "runtime/render/texture.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace {

using namespace velt::render;
using namespace velt::render::vk;

// Sixteen 64x64 ARGB1555 twiddled textures, 8 KB apart, in 8 MB of video memory.
std::vector<uint8_t> make_vram() {
  std::vector<uint8_t> vram(8u << 20);
  std::mt19937 rng(7);
  for (auto& b : vram) b = static_cast<uint8_t>(rng());
  return vram;
}

// `run`: consecutive polygons sharing one texture (games draw in such runs; 1 changes
// the texture at every polygon).
Frame make_frame(uint32_t polygons, uint32_t run) {
  Frame f;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> pos(0.0f, 600.0f), size(8.0f, 48.0f), z(0.1f, 10.0f);
  for (uint32_t i = 0; i < polygons; ++i) {
    const float x = pos(rng), y = pos(rng) * 0.75f, w = size(rng), h = size(rng), zz = z(rng);
    Polygon p;
    p.first = static_cast<uint32_t>(f.vertices.size());
    p.count = 4;
    p.pcw = 1u << 3;  // textured
    const bool translucent = i % 8 == 0;
    p.isp = (translucent ? 6u : 6u) << 29 | (translucent ? 1u << 26 : 0);
    p.tsp = (translucent ? 4u << 29 | 5u << 26 | 1u << 20 : 1u << 29) | 2u << 22 | 1u << 6 |
            1u << 13 | 3u << 3 | 3u;  // modulate, bilinear, 64x64
    p.tcw = (((i / run) % 16) * 8192) >> 3;  // ARGB1555, twiddled
    const float corners[4][4] = {{x, y, 0, 0}, {x + w, y, 1, 0}, {x, y + h, 0, 1}, {x + w, y + h, 1, 1}};
    for (const auto& c : corners) {
      Vertex v;
      v.x = c[0], v.y = c[1], v.z = zz, v.u = c[2], v.v = c[3];
      v.base = translucent ? 0x80FFFFFFu : 0xFFFFFFFFu;
      f.vertices.push_back(v);
    }
    f.lists[translucent ? kListTranslucent : kListOpaque].push_back(p);
  }
  return f;
}

void BM_RenderAndReadBack(benchmark::State& state) {
  Context ctx;
  if (!ctx.create({}, false)) {
    state.SkipWithError(ctx.error.c_str());
    return;
  }
  {
    Offscreen target;
    Renderer renderer;
    if (!target.create(ctx, 640, 480) || !renderer.create(ctx, target.render_pass)) {
      state.SkipWithError("could not create the target or the renderer");
      return;
    }
    target.readback_each_render = true;
    const std::vector<uint8_t> vram = make_vram();
    std::vector<uint32_t> palette(1024, 0);
    renderer.set_memory(vram.data(), vram.size(), palette.data(), PaletteFormat::ARGB1555);
    const Frame frame = make_frame(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    FrameGeometry g;
    auto one = [&]() -> bool {
      renderer.texture_cache.begin_frame();
      if (!target.render(renderer, frame, g)) return false;
      // Lavapipe compiles shader variants at their first draw: allow the warm-up longer.
      for (int i = 0; i < 30; ++i) {
        if (target.pixels()) return true;
      }
      return false;
    };
    for (int i = 0; i < 3; ++i) {
      if (!one()) {
        state.SkipWithError(target.error.c_str());
        return;
      }
    }
    for (auto _ : state) {
      if (!one()) {
        state.SkipWithError(target.error.c_str());
        break;
      }
    }
    state.counters["polygons"] = static_cast<double>(state.range(0));
    state.counters["run"] = static_cast<double>(state.range(1));
    state.counters["draws"] = static_cast<double>(renderer.draw_calls);
    renderer.destroy();
    target.destroy();
  }
  ctx.destroy();
}
BENCHMARK(BM_RenderAndReadBack)
    ->Args({2000, 25})
    ->Args({2000, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
