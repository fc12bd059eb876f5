// Sharp 2D seen in the picture: a 1:1 textured bilinear sprite drawn at twice
// the guest resolution on lavapipe (under validation) after the extension's
// per-frame edit equals Pillow's nearest-neighbour enlargement of its texture;
// with TANDRIL_NO_SHARP_2D set it does not.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/core.h"
#include "runtime/render/vk/offscreen.h"
#include "runtime/render/vk/renderer.h"
#include "runtime/render/texture.h"
#include "support/temp_dir.h"
#include "support/vk_fixture.h"
#include "tests/port/frame_words.h"
#include "tests/port/port_test_env.h"

namespace {

using velt::render::Frame;
using namespace tandril::test;

constexpr uint32_t kTexWidth = 64, kTexHeight = 32;
constexpr uint32_t kTexAddress = 0x1000;
// ARGB4444 in scan order at kTexAddress.
constexpr uint32_t kTcw = kTexAddress / 8 | 2u << 27 | 1u << 26;
// Source one, destination zero, no fog, decal shading (the pixel is the texel).
const uint32_t kTsp = 1u << 29 | 2u << 22 | tsp_filter(1) | tex_size(kTexWidth, kTexHeight);
constexpr uint32_t kIspAlways = 7u << 29;
// The sprite's place in the 640x480 space; the target is 1280x960.
constexpr uint32_t kX = 100, kY = 50;

using velt::test::slurp;

class Sharp2dPicture : public velt::test::VkFixture {
 protected:
  void SetUp() override {
    VkFixture::SetUp();
    if (HasFatalFailure()) return;
    unsetenv("TANDRIL_NO_SHARP_2D");
    ASSERT_TRUE(target_.create(ctx, 1280, 960)) << target_.error;
    target_.readback_each_render = true;
    ASSERT_TRUE(renderer_.create(ctx, target_.render_pass)) << renderer_.error;
    vram_.assign(8u << 20, 0);
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < kTexWidth * kTexHeight; ++i) {
      const uint16_t texel = uint16_t(0xF000 | (rng() & 0x0FFF));  // opaque, random colour
      vram_[kTexAddress + 2 * i] = uint8_t(texel);
      vram_[kTexAddress + 2 * i + 1] = uint8_t(texel >> 8);
    }
    renderer_.set_memory(vram_.data(), vram_.size(), palette_.data(), velt::render::PaletteFormat::ARGB1555);
  }
  void TearDown() override {
    unsetenv("TANDRIL_NO_SHARP_2D");
    VkFixture::TearDown();
  }

  Frame sprite_frame() const {
    velt::test::DisplayListBuilder b;
    b.sprite_header(velt::test::SpriteSpec{.list = velt::render::kListOpaque, .textured = true, .isp = kIspAlways,
                                           .tsp = kTsp, .tcw = kTcw});
    b.sprite(velt::test::SpriteQuad{.ax = kX, .ay = kY, .bx = kX + kTexWidth, .by = kY, .cx = kX + kTexWidth,
                                    .cy = kY + kTexHeight, .dx = kX, .dy = kY + kTexHeight, .au = 0, .av = 0,
                                    .bu = 1, .bv = 0, .cu = 1, .cv = 1});
    b.end_list();
    return parse(b.words());
  }

  // The sprite's 128x64 pixels of the picture, RGBA bytes row by row.
  std::string draw(const Frame& frame) {
    renderer_.texture_cache.begin_frame();
    if (!target_.render(renderer_, frame, velt::render::vk::FrameGeometry{})) {
      ADD_FAILURE() << "render failed: " << target_.error;
      return {};
    }
    // Lavapipe compiles shader variants at the first draw, which may outlast one wait.
    const uint32_t* px = nullptr;
    for (int attempt = 0; attempt < 30 && !px; ++attempt) px = target_.pixels();
    if (!px) {
      ADD_FAILURE() << "pixels failed: " << target_.error;
      return {};
    }
    std::string out;
    for (uint32_t y = 0; y < 2 * kTexHeight; ++y) {
      const uint32_t* row = px + size_t(2 * kY + y) * 1280 + 2 * kX;
      out.append(reinterpret_cast<const char*>(row), 2 * kTexWidth * 4);
    }
    return out;
  }

  // Pillow's NEAREST enlargement to twice the size of the texture as the
  // texture decoder reads it.
  std::string pillow_reference() {
    velt::render::TextureInfo info;
    EXPECT_TRUE(velt::render::describe_texture(kTcw, kTsp, 0, info));
    std::vector<uint32_t> texels;
    EXPECT_TRUE(velt::render::decode_texture(info, vram_.data(), vram_.size(), nullptr, texels));
    const std::string in = dir_.file("texture.rgba"), out = dir_.file("enlarged.rgba");
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(texels.data()), texels.size() * 4);
    const std::string command = "/usr/bin/python3 -c \"import sys; from PIL import Image; "
                                "im = Image.frombytes('RGBA', (" + std::to_string(kTexWidth) + ", " +
                                std::to_string(kTexHeight) + "), open(sys.argv[1], 'rb').read()); "
                                "open(sys.argv[2], 'wb').write(im.resize((" + std::to_string(2 * kTexWidth) + ", " +
                                std::to_string(2 * kTexHeight) + "), Image.NEAREST).tobytes())\" " + in + " " + out;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return slurp(out);
  }

  velt::test::TempDir dir_{"sharp2d-vk"};
  std::vector<uint8_t> vram_;
  std::vector<uint32_t> palette_ = std::vector<uint32_t>(1024, 0);
  velt::render::vk::Offscreen target_;
  velt::render::vk::Renderer renderer_;
};

TEST_F(Sharp2dPicture, SharpenedSpriteIsPillowsNearestEnlargement) {
  const std::string reference = pillow_reference();
  ASSERT_EQ(reference.size(), size_t(2 * kTexWidth * 2 * kTexHeight * 4));

  tandril::Core core;
  Frame frame = sprite_frame();
  core.on_frame(frame);
  EXPECT_EQ(core.sharp_quads, 1u);
  const std::string sharp = draw(frame);
  EXPECT_TRUE(sharp == reference) << "the sharpened sprite differs from the enlargement";

  setenv("TANDRIL_NO_SHARP_2D", "", 1);
  testing::internal::CaptureStdout();
  core.apply_live();
  testing::internal::GetCapturedStdout();
  frame = sprite_frame();
  core.on_frame(frame);
  EXPECT_EQ(core.sharp_quads, 1u);
  const std::string soft = draw(frame);
  ASSERT_EQ(soft.size(), reference.size());
  size_t differing = 0;
  for (size_t i = 0; i < soft.size(); i += 4) differing += soft.compare(i, 4, reference, i, 4) != 0;
  EXPECT_GT(differing, soft.size() / 4 / 2) << "bilinear filtering should blend most pixels";
  expect_no_validation_errors("after both renders");
}

}  // namespace
