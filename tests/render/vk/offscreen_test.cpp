// The offscreen target's life, read-back paths, and the bound on frames in flight.
#include "render/vk/render_support.h"

namespace {

using namespace velt::test;
using velt::render::kListOpaque;
using velt::render::vk::FrameGeometry;
using velt::render::vk::Offscreen;

class OffscreenTest : public RendererFixture {};

FrameMaker flat(uint32_t colour) {
  FrameMaker m;
  m.quad(kListOpaque, 0, 0, 640, 480, 1.0f, colour);
  return m;
}

TEST_F(OffscreenTest, SizesThatCannotBeMade) {
  Offscreen t;
  EXPECT_FALSE(t.create(ctx, 0, 480));
  EXPECT_EQ(t.error, "an offscreen target needs a non-empty size");
  EXPECT_EQ(t.colour.image, VK_NULL_HANDLE);
  EXPECT_EQ(t.readback.buffer, VK_NULL_HANDLE);
  const uint32_t too_wide = ctx.max_image_dimension + 1;
  EXPECT_FALSE(t.create(ctx, too_wide, 480));
  EXPECT_EQ(t.error, "an offscreen target of " + std::to_string(too_wide) + "x480 is larger than this GPU allows (" +
                         std::to_string(ctx.max_image_dimension) + ")");
  EXPECT_EQ(t.colour.image, VK_NULL_HANDLE);
  // Nothing was rendered: no pixels, no copy.
  EXPECT_EQ(t.pixels(), nullptr);
  EXPECT_FALSE(t.copy_to_host());
  EXPECT_TRUE(t.wait());
}

TEST_F(OffscreenTest, PixelsWaitOnceAndCopyWhenRendersDoNot) {
  FrameGeometry g;
  FrameMaker red = flat(0xFFFF0000u);
  ASSERT_TRUE(target.render(renderer, red.frame, g)) << target.error;
  EXPECT_TRUE(target.pending);
  const uint32_t* first = target.pixels();
  ASSERT_NE(first, nullptr) << target.error;
  EXPECT_FALSE(target.pending);
  EXPECT_TRUE(target.host_valid);
  const uint32_t* second = target.pixels();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first[0], 0xFF0000FFu);
  EXPECT_EQ(target.renders, 1u);

  // A target whose renders do not copy: before any render nothing, then a copy on demand.
  Offscreen plain;
  ASSERT_TRUE(plain.create(ctx, 320, 240)) << plain.error;
  EXPECT_EQ(plain.pixels(), nullptr);
  FrameMaker green = flat(0xFF00FF00u);
  ASSERT_TRUE(plain.render(renderer, green.frame, g)) << plain.error;
  EXPECT_FALSE(plain.copied);
  const uint32_t* px = plain.pixels();
  ASSERT_NE(px, nullptr) << plain.error;
  EXPECT_EQ(px[0], 0xFF00FF00u);
  EXPECT_EQ(px[320 * 240 - 1], 0xFF00FF00u);
  // A second render then a direct copy after a copying render (the picture's layout differs).
  plain.readback_each_render = true;
  FrameMaker blue = flat(0xFF0000FFu);
  ASSERT_TRUE(plain.render(renderer, blue.frame, g));
  EXPECT_TRUE(plain.copy_to_host()) << plain.error;
  EXPECT_EQ(static_cast<const uint32_t*>(plain.readback.mapped)[100], 0xFFFF0000u);
}

TEST_F(OffscreenTest, RecreatingAtANewSizeWaitsForThePendingRender) {
  FrameGeometry g;
  FrameMaker m = flat(0xFF123456u);
  ASSERT_TRUE(target.render(renderer, m.frame, g));
  ASSERT_TRUE(target.create(ctx, 1280, 960)) << target.error;
  EXPECT_FALSE(target.pending);
  EXPECT_EQ(target.renders, 0u);
  target.readback_each_render = true;
  // Old pipelines suit the new, compatible render pass; new ones are made with it, not
  // with the destroyed one.
  m.quad(velt::render::kListTranslucent, 0, 0, 64, 64, 2.0f, 0x80FFFFFFu, isp_word(6, true),
         tsp_word(4, 5, true));
  ASSERT_TRUE(target.render(renderer, m.frame, g)) << target.error;
  const uint32_t* px = target.pixels();
  ASSERT_NE(px, nullptr) << target.error;
  EXPECT_EQ(px[1280 * 960 - 1], 0xFF563412u);
}

TEST_F(OffscreenTest, OnlyTheLatestOtherSubmissionStaysInFlight) {
  // The live window's second target is drawn only for in-between frames; while only
  // the first draws, the second's old submission must not stay pending.
  Offscreen second;
  ASSERT_TRUE(second.create(ctx, 640, 480));
  second.readback_each_render = true;
  FrameGeometry g;
  FrameMaker m = flat(0xFF00FF00u);
  ASSERT_TRUE(second.render(renderer, m.frame, g));
  ASSERT_TRUE(target.render(renderer, m.frame, g));
  ASSERT_TRUE(target.render(renderer, m.frame, g));
  EXPECT_FALSE(second.pending) << "an older submission of another target is still pending";
  ASSERT_TRUE(second.render(renderer, m.frame, g));
  ASSERT_TRUE(target.render(renderer, m.frame, g));
  ASSERT_TRUE(target.render(renderer, m.frame, g));
  EXPECT_FALSE(second.pending);
  ASSERT_NE(second.pixels(), nullptr);
  // A target destroyed before the renderer, and the renderer's end before a target's.
  second.destroy();
  ASSERT_TRUE(target.render(renderer, m.frame, g));
  renderer.destroy();
  EXPECT_TRUE(target.wait());
}

}  // namespace
