// Pure parts of the presentation: where a picture goes in the target, the DXGI
// presenter's adaptive queue depth on a fake clock, the swap chain's format choice and
// the read-back conversion.
#include "runtime/render/vk/dxgi_present.h"
#include "runtime/render/vk/present.h"
#include "runtime/render/vk/window.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace velt::render::vk;
using Mode = DxgiPresenter::Mode;

// scale is the share of the target that the picture covers, and taps is picture pixels per covered
// target pixel. Letterboxing 640x480 in 1280x720 gives a width scale of 1.3333 / 1.7778 = 0.75, so
// 960x720 is covered and both taps are 640 / 960 = 0.6667. Cropping gives a height scale of
// 1.3333, so 1280x960 is covered and the taps are 0.5.
TEST(PlacePicture, Table) {
  // iw and ih are the picture's size, ww and wh the target's. fit 0 letterboxes, 1 crops and the
  // larger values tried stretch. An aspect of 0 or below means the picture's own shape.
  struct Case {
    const char* what;
    uint32_t iw, ih, ww, wh;
    bool blend;
    uint8_t fit;
    float aspect;
    float scale[2], taps[2], mode;
  } cases[] = {
      {"letterbox 4:3 in 16:9", 640, 480, 1280, 720, false, 0, 0.0f, {0.75f, 1.0f}, {0.6667f, 0.6667f}, 0},
      {"equal aspects fill", 2560, 1920, 640, 480, false, 0, 0.0f, {1.0f, 1.0f}, {4.0f, 4.0f}, 0},
      {"letterbox in a tall window", 640, 480, 720, 1280, false, 0, 0.0f, {1.0f, 0.421875f}, {0.8889f, 0.8889f}, 0},
      {"crop 4:3 in 16:9", 640, 480, 1280, 720, false, 1, 0.0f, {1.0f, 1.3333f}, {0.5f, 0.5f}, 0},
      {"crop in a tall window", 640, 480, 720, 1280, false, 1, 0.0f, {2.3704f, 1.0f}, {0.375f, 0.375f}, 0},
      {"stretch", 640, 480, 1280, 720, false, 2, 0.0f, {1.0f, 1.0f}, {0.5f, 0.6667f}, 0},
      {"any larger fit stretches", 640, 480, 1280, 720, false, 9, 0.0f, {1.0f, 1.0f}, {0.5f, 0.6667f}, 0},
      {"aspect option 16:9 fills 16:9", 640, 480, 1280, 720, false, 0, 16.0f / 9.0f, {1.0f, 1.0f}, {0.5f, 0.6667f}, 0},
      {"negative aspect is the picture's", 640, 480, 1280, 720, false, 0, -1.0f, {0.75f, 1.0f}, {0.6667f, 0.6667f}, 0},
      {"overlay stretches, ignores options", 320, 240, 1280, 720, true, 0, 3.0f, {1.0f, 1.0f}, {0.25f, 0.3333f}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Push p = place_picture(c.iw, c.ih, {c.ww, c.wh}, c.blend, PresentOptions{c.fit, c.aspect});
    // The table is rounded to four decimals, hence the tolerance. The texel size below depends on
    // the picture alone and is compared as a float.
    EXPECT_NEAR(p.scale[0], c.scale[0], 1e-3);
    EXPECT_NEAR(p.scale[1], c.scale[1], 1e-3);
    EXPECT_NEAR(p.taps[0], c.taps[0], 1e-3);
    EXPECT_NEAR(p.taps[1], c.taps[1], 1e-3);
    EXPECT_EQ(p.offset[0], 0.0f);
    EXPECT_EQ(p.offset[1], 0.0f);
    EXPECT_FLOAT_EQ(p.texel[0], 1.0f / static_cast<float>(c.iw));
    EXPECT_FLOAT_EQ(p.texel[1], 1.0f / static_cast<float>(c.ih));
    EXPECT_EQ(p.mode[0], c.mode);
  }
}

class QueueDepth : public ::testing::Test {
 protected:
  using Time = DxgiQueueDepth::Time;
  // Starts an hour past the clock's zero, so at(0) differs from a default Time{}. No real time
  // passes in these tests; the depth logic sees only the times handed to it.
  Time at(double seconds) const {
    return Time{} + std::chrono::hours(1) +
           std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(seconds));
  }
};

// The text is held to the range 1 to 3: "7" gives 3 and "-4" gives 1. No text, or text that is not
// a number, gives 1. The result is both the starting depth and the floor.
TEST_F(QueueDepth, MinimumDepthFromTheEnvironmentText) {
  struct Case {
    const char* text;
    int depth;
  } cases[] = {{nullptr, 1}, {"0", 1}, {"abc", 1}, {"7", 3}, {"3", 3}, {"2", 2}, {"-4", 1}};
  for (const Case& c : cases) {
    DxgiQueueDepth q(c.text);
    EXPECT_EQ(q.depth, c.depth) << (c.text ? c.text : "unset");
    EXPECT_EQ(q.min_depth, c.depth) << (c.text ? c.text : "unset");
  }
}

// on_present returns true when the frame is to be skipped, which under vsync means more presents
// pending than the depth allows. Two skips close together raise the depth by one, and it falls
// again after a wait that grows if rises follow falls too soon.
TEST_F(QueueDepth, TwoSkipsDeepenAndTheWaitArmsTheFall) {
  DxgiQueueDepth q;
  // One pending at depth 1 is still within the limit.
  EXPECT_FALSE(q.on_present(at(0), 1, Mode::vsync));
  EXPECT_TRUE(q.on_present(at(1), 2, Mode::vsync));  // skipped, still depth 1
  EXPECT_EQ(q.depth, 1);
  EXPECT_TRUE(q.on_present(at(2), 2, Mode::vsync));  // second skip within 30 s: deeper
  EXPECT_EQ(q.depth, 2);
  EXPECT_EQ(q.deepened, 1u);
  // Already the wait for the next rise. The present one still falls after 10 s, from 2 to 12.
  EXPECT_EQ(q.backoff_seconds, 20);
  EXPECT_EQ(q.skipped, 2u);
  EXPECT_FALSE(q.on_present(at(3), 2, Mode::vsync));  // depth 2 takes 2 pending
  EXPECT_FALSE(q.on_present(at(11.9), 0, Mode::vsync));
  EXPECT_EQ(q.depth, 2);
  EXPECT_FALSE(q.on_present(at(12), 0, Mode::vsync));  // T + 10 s: back to 1
  EXPECT_EQ(q.depth, 1);
  // Deeper from second 2 to second 12.
  EXPECT_NEAR(q.seconds_deeper, 10.0, 1e-6);

  // A rise within 120 s of the fall arms 20 s.
  q.on_present(at(50), 3, Mode::vsync);
  q.on_present(at(51), 3, Mode::vsync);
  EXPECT_EQ(q.depth, 2);
  // The rise came at 51, which is 39 s after the fall at 12, so the fall is due at 51 + 20 = 71.
  q.on_present(at(70.9), 0, Mode::vsync);
  EXPECT_EQ(q.depth, 2);
  q.on_present(at(71), 0, Mode::vsync);
  EXPECT_EQ(q.depth, 1);

  // One more than 120 s after that fall arms 10 s again.
  q.on_present(at(200), 3, Mode::vsync);
  q.on_present(at(201), 3, Mode::vsync);
  EXPECT_EQ(q.depth, 2);
  // The rise at 201 is 130 s after the fall at 71, so the wait is back to 10 s and ends at 211.
  q.on_present(at(211), 0, Mode::vsync);
  EXPECT_EQ(q.depth, 1);
  // The peak is kept after the depth has fallen.
  EXPECT_EQ(q.max_depth, 2);
}

TEST_F(QueueDepth, SkipsFarApartDoNotDeepen) {
  DxgiQueueDepth q;
  EXPECT_TRUE(q.on_present(at(0), 2, Mode::vsync));
  // 31 s after the first skip, just too late to count with it. It does count with the one at 40, 9
  // s later, which raises the depth.
  EXPECT_TRUE(q.on_present(at(31), 2, Mode::vsync));
  EXPECT_EQ(q.depth, 1);
  EXPECT_TRUE(q.on_present(at(40), 2, Mode::vsync));
  EXPECT_EQ(q.depth, 2);
}

TEST_F(QueueDepth, DepthStopsAtThree) {
  DxgiQueueDepth q;
  double t = 0;
  // Five pending exceeds even the greatest depth, so all ten presents are skipped. Only two of
  // them can raise the depth, from 1 to 2 and from 2 to 3.
  for (int i = 0; i < 10; ++i) q.on_present(at(t += 0.1), 5, Mode::vsync);
  EXPECT_EQ(q.depth, 3);
  EXPECT_EQ(q.max_depth, 3);
  EXPECT_EQ(q.deepened, 2u);
  // At the ceiling the skip rule still holds: four pending is too many, three is not.
  EXPECT_TRUE(q.on_present(at(t += 0.1), 4, Mode::vsync));
  EXPECT_FALSE(q.on_present(at(t += 0.1), 3, Mode::vsync));
}

// With the floor at the ceiling there is no room either way. Two skips 1 s apart do not raise the
// depth, and 500 s of quiet do not lower it.
TEST_F(QueueDepth, MinimumThreeNeverMoves) {
  DxgiQueueDepth q("3");
  double t = 0;
  for (int pending = 0; pending < 4; ++pending) EXPECT_FALSE(q.on_present(at(t += 1), pending, Mode::vsync));
  EXPECT_TRUE(q.on_present(at(t += 1), 4, Mode::vsync));
  EXPECT_TRUE(q.on_present(at(t += 1), 4, Mode::vsync));
  EXPECT_EQ(q.depth, 3);
  EXPECT_EQ(q.deepened, 0u);
  q.on_present(at(t += 500), 0, Mode::vsync);
  EXPECT_EQ(q.depth, 3);
}

TEST_F(QueueDepth, OtherModesAndUnknownCountsNeverSkip) {
  DxgiQueueDepth q;
  for (Mode m : {Mode::latest, Mode::immediate}) {
    EXPECT_FALSE(q.on_present(at(1), 3, m));
    EXPECT_FALSE(q.on_present(at(2), 3, m));
  }
  EXPECT_FALSE(q.on_present(at(3), -1, Mode::vsync));
  EXPECT_EQ(q.depth, 1);
  // Pending counts are recorded in the modes that do not skip, too. Slot 3 takes three or more,
  // here from four calls, and slot 4 takes the unknown count, -1.
  EXPECT_EQ(q.pending_counts[3], 4u);
  EXPECT_EQ(q.pending_counts[4], 1u);

  // The back-off still lowers a raised depth in the other modes.
  q.on_present(at(10), 2, Mode::vsync);
  q.on_present(at(11), 2, Mode::vsync);
  ASSERT_EQ(q.depth, 2);
  // The rise at 11 plus the first wait of 10 s.
  q.on_present(at(21), 0, Mode::latest);
  EXPECT_EQ(q.depth, 1);
}

TEST_F(QueueDepth, StatisticsLine) {
  DxgiQueueDepth q;
  // Nothing recorded yet, so there is no line to print.
  EXPECT_EQ(q.summary(), "");
  q.on_present(at(0), 0, Mode::vsync);
  q.on_present(at(1), -1, Mode::vsync);
  q.add_acquire_ms(1.0);
  q.add_acquire_ms(3.0);
  q.add_copy_ms(0.5);
  // 2.25 is exact in binary and so a tie at one decimal, which rounds to the even digit: the line
  // has mean 2.25 but max 2.2. The acquire mean is (1 + 3) / 2 = 2.00.
  q.add_present_ms(2.25);
  EXPECT_EQ(q.summary(),
            "dxgi: 1 presents, 0 skipped (queue too long), queue deepened 0 times (to 1 at most), 0 s deeper than 1, "
            "ending at 1; game thread in AcquireSync mean 2.00 max 3.0 ms copy mean 0.50 max 0.5 ms Present mean "
            "2.25 max 2.2 ms; pending at present 0:1 1:0 2:0 3+:0 unknown:1\n");
}

TEST(DxgiPresenter, RefusesWithoutWin32ExternalMemory) {
  Context ctx;  // never has the Win32 extensions here
  std::string error;
  // Only its address is used, as a non-null window handle; create has to refuse because of the
  // device.
  int hwnd = 0;
  EXPECT_EQ(DxgiPresenter::create(ctx, &hwnd, error), nullptr);
  EXPECT_EQ(error, "the Vulkan device lacks VK_KHR_external_memory_win32 / VK_KHR_win32_keyed_mutex");
  // A presenter that was not set up through create must answer every call here with a refusal or a
  // zero. Its queue depth is 0, unlike a DxgiQueueDepth, which starts at 1 or more.
  DxgiPresenter p;
  EXPECT_EQ(p.submit_chain(2), nullptr);
  EXPECT_EQ(p.read_chain(2), nullptr);
  EXPECT_FALSE(p.present(2, Mode::vsync));
  EXPECT_FALSE(p.present(0, Mode::vsync));
  EXPECT_EQ(p.skipped(), 0u);
  EXPECT_EQ(p.queue_depth(), 0);
  EXPECT_EQ(hr_text("Present", 0x887A0005L), "Present failed (0x887a0005)");
}

// B8G8R8A8_UNORM wins even when it is not listed first, but only in the sRGB colour space; in row
// two it has another one, so R8G8B8A8_UNORM is taken. Row three has neither and gets the first
// format offered. An empty list fails.
TEST(SurfaceFormat, Choice) {
  const VkColorSpaceKHR srgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  const VkColorSpaceKHR other = VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT;
  struct Case {
    std::vector<VkSurfaceFormatKHR> offered;
    bool ok;
    VkFormat format;
  } cases[] = {
      {{{VK_FORMAT_B8G8R8A8_SRGB, srgb}, {VK_FORMAT_B8G8R8A8_UNORM, srgb}}, true, VK_FORMAT_B8G8R8A8_UNORM},
      {{{VK_FORMAT_R8G8B8A8_UNORM, srgb}, {VK_FORMAT_B8G8R8A8_UNORM, other}}, true, VK_FORMAT_R8G8B8A8_UNORM},
      {{{VK_FORMAT_A2B10G10R10_UNORM_PACK32, srgb}, {VK_FORMAT_R8G8B8A8_SRGB, srgb}}, true,
       VK_FORMAT_A2B10G10R10_UNORM_PACK32},
      {{}, false, VK_FORMAT_UNDEFINED},
  };
  for (const Case& c : cases) {
    VkSurfaceFormatKHR out{};
    EXPECT_EQ(choose_surface_format(c.offered, out), c.ok);
    // After a failure the content of out is not checked.
    if (c.ok) {
      EXPECT_EQ(out.format, c.format);
    }
  }
}

// Each pixel is four bytes and gives three; the fourth is dropped whether it is 255 or 0. B8G8R8A8
// swaps the first and third byte, R8G8B8A8 keeps the order.
TEST(ReadBack, ConvertsByFormat) {
  const uint8_t pixels[8] = {10, 20, 30, 255, 40, 50, 60, 0};
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(convert_to_rgb(pixels, 2, 1, VK_FORMAT_B8G8R8A8_UNORM, rgb));
  EXPECT_EQ(rgb, (std::vector<uint8_t>{30, 20, 10, 60, 50, 40}));
  // The same vector is passed again, so the result must replace the old content, not be added to
  // it. The size is now 1x2, which leaves the pixel order as it was.
  ASSERT_TRUE(convert_to_rgb(pixels, 1, 2, VK_FORMAT_R8G8B8A8_SRGB, rgb));
  EXPECT_EQ(rgb, (std::vector<uint8_t>{10, 20, 30, 40, 50, 60}));
  // Its channels are ten bits wide and not whole bytes, so the conversion refuses the format.
  EXPECT_FALSE(convert_to_rgb(pixels, 2, 1, VK_FORMAT_A2B10G10R10_UNORM_PACK32, rgb));
}

}  // namespace
