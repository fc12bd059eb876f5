// The texture cache on lavapipe: a miss (decode, mip chain and upload of a 1024 x 1024
// mipmapped texture, recorded, submitted and waited for) and a hit.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "runtime/render/vk/texture_cache.h"
#include "support/vk_fixture.h"

namespace {

using namespace velt::render;
using namespace velt::render::vk;

struct Setup {
  Context ctx;
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  velt::test::CommandLoop commands;
  std::vector<uint8_t> vram = std::vector<uint8_t>(8 << 20);
  TextureCache cache;
  std::string why;

  bool create() {
    if (!velt::test::use_lavapipe(&why) || !ctx.create({}, false)) return false;
    VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                                         nullptr};
    VkDescriptorSetLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 1;
    li.pBindings = &binding;
    if (vkCreateDescriptorSetLayout(ctx.device, &li, nullptr, &layout) != VK_SUCCESS ||
        !commands.create(ctx, &why)) {
      return false;
    }
    std::mt19937 rng(1);
    for (auto& b : vram) b = uint8_t(rng());
    std::vector<uint32_t> palette(1024, 0x8000FFFFu);
    if (!cache.create(ctx, layout)) return false;
    cache.set_memory(vram.data(), vram.size(), palette.data(), PaletteFormat::ARGB8888);
    return true;
  }
  // Looks the texture up while commands.run has a command buffer open, because a miss records its
  // upload there; the miss benchmark takes a null set as failure.
  VkDescriptorSet get_and_run(uint32_t tcw, uint32_t tsp) {
    VkDescriptorSet set = VK_NULL_HANDLE;
    commands.run([&](VkCommandBuffer cmd) { set = cache.get(cmd, tcw, tsp, false); });
    return set;
  }
  ~Setup() {
    // The cache goes first, while the device and the layout it was created with still exist; the
    // null checks cover a create() that stopped halfway.
    cache.destroy();
    if (ctx.device) {
      commands.destroy();
      if (layout) vkDestroyDescriptorSetLayout(ctx.device, layout, nullptr);
    }
  }
};

// Built on the first call and never freed, so no Vulkan teardown runs at process exit. A failed
// create() still returns the object, and the benchmarks test ctx.device.
Setup& setup() {
  static Setup* s = [] {
    auto* made = new Setup;
    if (!made->create()) std::fprintf(stderr, "texture cache bench: no lavapipe context: %s\n", made->why.c_str());
    return made;
  }();
  return *s;
}

// 1024 x 1024 mipmapped twiddled textures of each format: a new texture every time.
void BM_Miss1024Mipmapped(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ctx.device) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  // Bit 31 asks for mipmaps, bits 27 to 29 hold the format and the low bits the address in 8-byte
  // units; format 6 gives 0xB0020000.
  const uint32_t tcw = 0x80000000u | uint32_t(state.range(0)) << 27 | 0x100000 / 8;
  // Size code 7 on both axes, and 8 << 7 is 1024.
  const uint32_t tsp = 7u << 3 | 7;
  // The cache outlives this run and its timers keep adding up, so the starting values are
  // subtracted below.
  const uint64_t decode0 = s.cache.decode_ns, upload0 = s.cache.upload_ns;
  int64_t misses = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The texture words never change, so the cache must be emptied for the next lookup to miss;
    // the pause keeps that work out of the time.
    s.cache.invalidate();
    s.cache.begin_frame();
    state.ResumeTiming();
    if (!s.get_and_run(tcw, tsp)) state.SkipWithError("texture failed");
    ++misses;
  }
  state.counters["decode_ms"] = double(s.cache.decode_ns - decode0) / 1e6 / double(misses);
  state.counters["upload_ms"] = double(s.cache.upload_ns - upload0) / 1e6 / double(misses);
}
BENCHMARK(BM_Miss1024Mipmapped)->Arg(0)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond);

void BM_Hit(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ctx.device) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const uint32_t tcw = (5u << 27) | 3u << 21 | 0x200000 / 8;  // palettised: the fold is part of a hit
  // Fills the cache through a real command buffer first, so the timed lookups are hits and can
  // pass a null one.
  s.get_and_run(tcw, 0x9);
  for (auto _ : state) benchmark::DoNotOptimize(s.cache.get(VK_NULL_HANDLE, tcw, 0x9, false));
}
BENCHMARK(BM_Hit);

}  // namespace
