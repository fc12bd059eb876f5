// The texture cache behind the renderer, over a real memory map: guest stores to one
// texture's pages show in the next frame and retire only that entry; textures that
// cannot be made are drawn untextured and come back after their retry.
#include "render/vk/render_support.h"
#include "runtime/core/dc_memory.h"
#include "runtime/render/vk/texture_cache.h"

namespace {

using namespace velt::test;
using velt::render::kListOpaque;
using velt::render::vk::FrameGeometry;

constexpr uint32_t kPcwTextured = 1u << 3;
constexpr uint32_t kRed = 0xFF0000FFu, kBlue = 0xFFFF0000u, kGreen = 0xFF00FF00u;

class CacheRenderTest : public RendererFixture {
 protected:
  void SetUp() override {
    RendererFixture::SetUp();
    if (HasFatalFailure()) return;
    fill(0x1000, 0xFF00);  // ARGB4444: opaque red
    fill(0x2000, 0xFF00);
    renderer.set_memory(memory.vram.get(), velt::mem::DcMemory::kVramSize, palette.data(),
                        velt::render::PaletteFormat::ARGB1555);
    memory.vram_dirty.reset();
    memory.vram_dirty_any = false;
  }
  // 64 guest stores through the 64-bit view.
  void fill(uint32_t address, uint16_t texel) {
    for (uint32_t i = 0; i < 64; ++i) memory.write16(0xA4000000u + address + 2 * i, texel);
  }
  // Two textured quads (8 x 8 ARGB4444 textures at 0x1000 and 0x2000), base colour green.
  const uint32_t* render() {
    renderer.texture_cache.begin_frame();
    renderer.texture_cache.invalidate_dirty_pages(memory);
    FrameMaker m;
    for (int i = 0; i < 2; ++i) {
      const float x = 40.0f + 200.0f * i, y = 40, s = 120;
      const uint32_t tcw = (0x1000u + 0x1000u * i) / 8 | 2u << 27 | 1u << 26;
      m.strip(kListOpaque,
              {{x, y, 1.0f, kGreen, 0, 0, 0}, {x + s, y, 1.0f, kGreen, 0, 1, 0},
               {x, y + s, 1.0f, kGreen, 0, 0, 1}, {x + s, y + s, 1.0f, kGreen, 0, 1, 1}},
              kPcwTextured, isp_word(7), tsp_word(1, 0, false, 2, 0), tcw);
    }
    return draw(m.frame, FrameGeometry{});
  }
  static uint32_t at(const uint32_t* px, int quad) { return px[100 * 640 + 100 + 200 * quad]; }

  velt::mem::DcMemory memory;
  std::vector<uint32_t> palette = std::vector<uint32_t>(1024, 0);
};

TEST_F(CacheRenderTest, GuestStoresShowInTheNextFrame) {
  const uint32_t* px = render();
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(at(px, 0), kRed);
  EXPECT_EQ(at(px, 1), kRed);
  auto& cache = renderer.texture_cache;
  EXPECT_EQ(cache.created, 2u);
  fill(0x1000, 0xF00F);  // opaque blue, through the memory map
  px = render();
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(at(px, 0), kBlue);
  EXPECT_EQ(at(px, 1), kRed);
  EXPECT_EQ(cache.overwritten, 1u);
  EXPECT_EQ(cache.created, 3u);
  EXPECT_EQ(cache.hits, 1u);
}

TEST_F(CacheRenderTest, FailedTexturesAreDrawnUntexturedThenReturn) {
  auto& cache = renderer.texture_cache;
  // Texture images fail; the fallback (made first in each frame) does not.
  cache.fail_call = [&cache](const char* what) {
    return std::string(what) == "image" && cache.fallback_entry.set != VK_NULL_HANDLE;
  };
  const uint32_t* px = render();
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(cache.failed, 2u);
  EXPECT_NE(at(px, 0), kRed);
  EXPECT_EQ(at(px, 0), kGreen);  // drawn untextured, in its base colour
  cache.fail_call = nullptr;
  for (int i = 0; i < 119; ++i) cache.begin_frame();
  px = render();  // the 120th frame after the failure
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(at(px, 0), kRed);
  EXPECT_EQ(at(px, 1), kRed);
}

}  // namespace
