// The live window's road of one frame: Live::render of a 640x480 display list of
// 2,000 textured polygons (textures cached after the first frame) followed by
// Live::present into a real window, on lavapipe without validation, presenting
// immediately. Two paths: direct (the presenter samples the offscreen image) and
// upload (each render read back and uploaded, as with VELT_NO_DIRECT_PRESENT).
// The counter render_ms is Live::render up to the end of the GPU's work on it.
// Needs an X server: run it under xvfb-run -a.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#include "host/live.h"
#include "runtime/core/system.h"
#include "tests/support/display_list_builder.h"

namespace {

using velt::test::DisplayListBuilder;

// 2,000 textured quads (sixteen 64x64 ARGB1555 twiddled textures, in runs of 25),
// one in eight translucent.
std::vector<uint32_t> make_list(uint32_t polygons) {
  DisplayListBuilder opaque;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> pos(0.0f, 600.0f), size(8.0f, 48.0f), z(0.1f, 10.0f);
  std::vector<std::vector<velt::test::VertexSpec>> quads;
  for (uint32_t i = 0; i < polygons; ++i) {
    const float x = pos(rng), y = pos(rng) * 0.75f, w = size(rng), h = size(rng), zz = z(rng);
    const uint32_t tcw = (((i / 25) % 16) * 8192 + 0x400000) >> 3;
    const uint32_t tsp = 1u << 29 | 2u << 22 | 1u << 6 | 1u << 13 | 3u << 3 | 3u;
    opaque.strip({.list = 0, .textured = true, .isp = 0xC0000000u, .tsp = tsp, .tcw = tcw},
                 {{.x = x, .y = y, .z = zz, .u = 0, .v = 0},
                  {.x = x + w, .y = y, .z = zz, .u = 1, .v = 0},
                  {.x = x, .y = y + h, .z = zz, .u = 0, .v = 1},
                  {.x = x + w, .y = y + h, .z = zz, .u = 1, .v = 1}});
  }
  opaque.end_list();
  return opaque.words();
}

void BM_LiveRenderAndPresent(benchmark::State& state) {
  const bool upload = state.range(0) != 0;
  velt::System system;
  velt::pvr::Core core(system.scheduler, system.holly_intc, system.spg, system.memory);
  // A 640x480 RGB565 framebuffer at 0x200000, displayed and rendered into.
  core.regs[0x044 / 4] = 1u | 1u << 2 | 1u << 23;
  core.regs[0x050 / 4] = 0x200000u;
  core.regs[0x05C / 4] = 319u | 479u << 10 | 1u << 20;
  core.regs[0x048 / 4] = 1u;
  core.regs[0x060 / 4] = 0x200000u;
  core.regs[0x04C / 4] = 160u;
  std::mt19937 rng(7);
  for (uint32_t i = 0x400000; i < 0x400000 + 16 * 8192; ++i) system.memory.vram[i] = static_cast<uint8_t>(rng());
  auto live = std::make_unique<velt::host::Live>(system.memory, core);
  live->offscreen.readback_each_render = upload;
  live->window.present_mode = 2;
  if (!live->start(1, false, "live_bench", 0, false)) {
    state.SkipWithError(live->error.c_str());
    return;
  }
  const std::vector<uint32_t> words = make_list(static_cast<uint32_t>(state.range(1)));
  uint64_t frame = 0;
  for (int i = 0; i < 5; ++i) {
    live->render(words);
    ++frame;
    live->present(frame, frame * 3333333);
  }
  double render_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    live->render(words);
    live->offscreen.wait();  // the render finished on the GPU
    const auto t1 = std::chrono::steady_clock::now();
    ++frame;
    if (!live->present(frame, frame * 3333333)) {
      state.SkipWithError("the window closed");
      break;
    }
    render_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
  }
  state.counters["render_ms"] = benchmark::Counter(render_ms / static_cast<double>(state.iterations()));
  state.counters["polygons"] = static_cast<double>(state.range(1));
}
BENCHMARK(BM_LiveRenderAndPresent)
    ->ArgNames({"upload", "polygons"})
    ->Args({0, 2000})
    ->Args({1, 2000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
