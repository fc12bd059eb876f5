// Texture decoding per format and layout, in texels per second.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "runtime/render/texture.h"

namespace {

using velt::render::PixelFormat;
using velt::render::TextureInfo;

// range(0): pixel format; range(1): 0 twiddled, 1 linear, 2 VQ; range(2): side.
void BM_Decode(benchmark::State& state) {
  // Static, so the 8 MiB is filled once and shared by every argument set, and the fixed seed gives
  // the same texels in each process.
  static std::vector<uint8_t> vram = [] {
    std::vector<uint8_t> v(8 << 20);
    std::mt19937 rng(1);
    for (auto& b : v) b = uint8_t(rng());
    return v;
  }();
  static std::vector<uint32_t> palette(1024, 0xFF336699u);
  TextureInfo info;
  info.format = PixelFormat(state.range(0));
  // Layout 2 sets both flags, so the VQ case is twiddled as well; only layout 1 clears this one.
  info.twiddled = state.range(1) != 1;
  info.vq = state.range(1) == 2;
  info.width = info.height = uint32_t(state.range(2));
  info.address = 0x100000;
  std::vector<uint32_t> out;
  for (auto _ : state) {
    if (!velt::render::decode_texture(info, vram.data(), vram.size(), palette.data(), out)) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Items are texels, so a side of 256 counts 65,536 for each iteration and the rate reads as
  // texels per second.
  state.SetItemsProcessed(int64_t(state.iterations()) * info.width * info.height);
  state.SetLabel(info.describe());
}

// Formats 0 to 3 run in all three layouts, 4 only twiddled, 5 and 6 twiddled and VQ but not
// linear: 17 cases a side, 34 in all.
void Formats(benchmark::internal::Benchmark* b) {
  for (int side : {256, 1024}) {
    for (int f : {0, 1, 2, 3}) {
      b->Args({f, 0, side});
      b->Args({f, 1, side});
      b->Args({f, 2, side});
    }
    b->Args({4, 0, side});
    for (int f : {5, 6}) {
      b->Args({f, 0, side});
      b->Args({f, 2, side});
    }
  }
}
BENCHMARK(BM_Decode)->Apply(Formats)->Unit(benchmark::kMillisecond);

void BM_UnpackPalette(benchmark::State& state) {
  std::vector<uint32_t> ram(1024, 0x12345678u), out(1024);
  for (auto _ : state) {
    velt::render::unpack_palette(ram.data(), velt::render::PaletteFormat(state.range(0)), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1024);
}
BENCHMARK(BM_UnpackPalette)->DenseRange(0, 3);

}  // namespace
