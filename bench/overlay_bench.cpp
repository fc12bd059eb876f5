// Drawing cost per presented frame: the controller page of the menu plus the
// frame-rate line into a 1280x720 picture, and the text routines alone. The
// counters give the heap allocations per call (operator new is counted here).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "runtime/render/input_menu.h"
#include "runtime/render/overlay.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace velt::render;

void BM_MenuControllerPageAndFps(benchmark::State& state) {
  std::vector<uint32_t> picture(1280 * 720, 0xff336699u);
  InputMenu menu;
  menu.open(Bindings::defaults());  // no settings: the controller page
  const std::vector<std::string> devices = {"KEYBOARD", "Gamepad"};
  const TextStyle fps{0xff00ff00u, 0xa0000000u, 2};
  uint64_t calls = 0;
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    menu.draw(picture.data(), 1280, 1280, 720, devices);
    draw_text(picture.data(), 1280, 1280, 720, 8, 8, "59.9 FPS", fps);
    ++calls;
  }
  state.counters["allocs_per_frame"] = static_cast<double>(g_allocations.load() - before) / static_cast<double>(calls);
  benchmark::DoNotOptimize(picture.data());
}
BENCHMARK(BM_MenuControllerPageAndFps)->Unit(benchmark::kMicrosecond);

void BM_TextAndRectangles(benchmark::State& state) {
  std::vector<uint32_t> picture(1280 * 720, 0xff336699u);
  const TextStyle style{0xffffffffu, 0xb4000000u, 3};
  uint64_t calls = 0;
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    fill_rect(picture.data(), 1280, 1280, 720, 0, 0, 1280, 720, 0xb4000000u);
    draw_text(picture.data(), 1280, 1280, 720, 100, 100, "ARROWS MOVE  ENTER BINDS  \xE6\x96\xB9\xE5\x90\x91", style);
    ++calls;
  }
  state.counters["allocs_per_call"] = static_cast<double>(g_allocations.load() - before) / static_cast<double>(calls);
  benchmark::DoNotOptimize(picture.data());
}
BENCHMARK(BM_TextAndRectangles)->Unit(benchmark::kMicrosecond);

}  // namespace
