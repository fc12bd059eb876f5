// The port's per-frame edits on a frame of 2,000 polygons: 1,800 textured 3D
// strips at scattered depths and 200 flat HUD sprites at one depth (half of
// them 1:1 textured images). Goals: sharp 2D well under 0.1 ms, the HUD
// correction (rule enabled) under 1 ms.
#include <benchmark/benchmark.h>

#include <random>

#include "port/hud.h"
#include "port/sharp2d.h"
#include "runtime/render/display_list.h"

namespace {

using velt::render::Frame;
using velt::render::Polygon;
using velt::render::Vertex;

constexpr tandril::PortInfo::HudRule kRule = {true, 2, 1000.0f, 600.0f, 0, 0.6f};

// Appends one rectangle as a strip of four vertices (top left, top right, bottom left, bottom
// right) and a polygon in `list` that refers to them. `first` must be read before the vertices are
// pushed, as it is the index of the first of them.
void add_quad(Frame& f, uint32_t list, uint32_t pcw, uint32_t tsp, float x0, float y0, float x1, float y1,
              const float z[4], float u1, float v1) {
  Polygon p;
  p.first = uint32_t(f.vertices.size());
  p.count = 4;
  p.pcw = pcw;
  p.tsp = tsp;
  // The vertex count grows by four with each quad, so no two quads share a texture word: 0x100,
  // 0x104, 0x108 and so on.
  p.tcw = 0x0000100u + f.vertices.size();
  const float xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1}, us[4] = {0, u1, 0, u1}, vs[4] = {0, 0, v1, v1};
  for (int i = 0; i < 4; ++i) f.vertices.push_back(Vertex{xs[i], ys[i], z[i], us[i], vs[i], 0xFFFFFFFFu, 0});
  f.lists[list].push_back(p);
}

Frame make_frame() {
  Frame f;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> pos(0.0f, 600.0f), size(4.0f, 60.0f), depth(0.01f, 5.0f);
  // The two low fields hold n for a size of 8 << n: 3 gives 64 texels and 1 gives 16.
  const uint32_t bilinear_64 = 1u << 13 | 3u << 3 | 3u;  // bilinear, 64x64
  const uint32_t bilinear_16 = 1u << 13 | 1u << 3 | 1u;  // bilinear, 16x16
  for (int i = 0; i < 1800; ++i) {
    const float x = pos(rng), y = pos(rng) * 0.75f, w = size(rng), h = size(rng);
    const float z[4] = {depth(rng), depth(rng), depth(rng), depth(rng)};
    // One strip in four goes to list 2, the rest to list 0: 450 and 1,350. The four corners have
    // separate random depths, so these strips are not flat like the sprites below.
    add_quad(f, i % 4 == 0 ? 2 : 0, 4u << 29 | 1u << 3, bilinear_64, x, y, x + w, y + h, z, 1, 1);
  }
  for (int i = 0; i < 200; ++i) {
    // Cut to whole pixels, so that a 16-texel image drawn 16 pixels wide falls exactly on the
    // pixel grid.
    const float x = float(int(pos(rng))), y = float(int(pos(rng) * 0.75f));
    const float z[4] = {1000, 1000, 1000, 1000};
    // Half are 16x16 images one texel per pixel, half 8x8 flat boxes.
    if (i % 2 == 0)
      add_quad(f, 2, 5u << 29 | 1u << 3, bilinear_16, x, y, x + 16, y + 16, z, 1, 1);
    else
      add_quad(f, 2, 5u << 29, 0, x, y, x + 8, y + 8, z, 0, 0);
  }
  return f;
}

void BM_Sharpen2d(benchmark::State& state) {
  const Frame original = make_frame();
  Frame frame = original;
  uint64_t changed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Puts the original polygons back outside the timing, so that each call works on an
    // unsharpened frame and not on the result of the last one.
    frame.lists = original.lists;
    state.ResumeTiming();
    changed = tandril::sharpen_2d(frame);
    benchmark::DoNotOptimize(changed);
  }
  state.counters["changed"] = double(changed);
}
BENCHMARK(BM_Sharpen2d)->Unit(benchmark::kMicrosecond);

void BM_HudCorrect(benchmark::State& state) {
  const Frame original = make_frame();
  Frame frame = original;
  const tandril::hud::Overrides overrides = {
      {0, 400, 120, 480, {}, tandril::hud::Anchor::Left, false},
      {500, 0, 640, 60, {0x1234}, tandril::hud::Anchor::Stretch, false},
  };
  tandril::hud::Stats stats;
  for (auto _ : state) {
    state.PauseTiming();
    // Here the vertices are restored, again untimed, so that a correction is never applied on top
    // of an earlier one.
    frame.vertices = original.vertices;
    state.ResumeTiming();
    tandril::hud::correct(frame, kRule, 16.0f / 9.0f, true, true, overrides, nullptr, stats);
  }
  // One stats object goes through all the calls, so its count is taken as a running total and
  // divided down to a figure per frame.
  state.counters["corrected"] = double(stats.corrected) / double(state.iterations());
}
BENCHMARK(BM_HudCorrect)->Unit(benchmark::kMicrosecond);

}  // namespace
