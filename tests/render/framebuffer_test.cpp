/*
 * Checks how display and write registers become a FramebufferInfo, and how pixels then travel
 * between host images and emulated video memory. encode_framebuffer writes an image in the guest's
 * format, scaling it if the sizes differ, and decode_framebuffer reads it back to 32-bit pixels.
 * Both go through the 32-bit view of video memory, so linear offsets differ from the addresses
 * given, and bounds have to hold for both.
 */
#include "runtime/render/framebuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/core/dc_memory.h"

namespace velt::render {
namespace {

constexpr uint32_t kFbRCtrl = 0x044 / 4;
constexpr uint32_t kFbWCtrl = 0x048 / 4;
constexpr uint32_t kFbWLineStride = 0x04C / 4;
constexpr uint32_t kFbRSof1 = 0x050 / 4;
constexpr uint32_t kFbRSize = 0x05C / 4;
constexpr uint32_t kFbWSof1 = 0x060 / 4;
constexpr uint32_t kFbXClip = 0x068 / 4;
constexpr uint32_t kFbYClip = 0x06C / 4;

std::vector<uint32_t> regs() { return std::vector<uint32_t>(2048, 0); }

TEST(Framebuffer, DescribeDisplay) {
  struct Case {
    uint32_t ctrl, size;
    uint32_t width, height, modulo;
    FramebufferFormat format;
    bool ok;
  };
  // With this bit clear, the same 480 lines in the size register are reported as 240.
  const uint32_t hires = 1u << 23;
  // The low size field is the line's word count less one: 319 means 320 words or 1280 bytes, which
  // is 640 pixels of 2 bytes, and 479 means 1920 bytes or 640 pixels of 3. The field at bit 20 is
  // one more than the words skipped between lines, so 3 skips 8 bytes: 4 pixels of 2 bytes or 2
  // pixels of 4. Both 0 and 1 skip nothing.
  const Case cases[] = {
      {hires | 1 << 2 | 1, (479u << 10) | 319, 640, 480, 0, FramebufferFormat::RGB565, true},
      {hires | 2 << 2 | 1, (479u << 10) | 479, 640, 480, 0, FramebufferFormat::RGB888, true},
      {hires | 2 << 2 | 1, (1u << 20) | (479u << 10) | 479, 640, 480, 0, FramebufferFormat::RGB888, true},
      {hires | 1 << 2, (3u << 20) | (479u << 10) | 319, 640, 480, 4, FramebufferFormat::RGB565, true},
      {hires | 3 << 2 | 1, (3u << 20) | (479u << 10) | 639, 640, 480, 2, FramebufferFormat::ARGB8888, true},
      {0 << 2 | 1, (479u << 10) | 319, 640, 240, 0, FramebufferFormat::RGB555, true},
      {hires | 1 << 2 | 1, (479u << 10) | 639, 1280, 480, 0, FramebufferFormat::RGB565, false},
  };
  for (const Case& c : cases) {
    auto r = regs();
    r[kFbRCtrl] = c.ctrl | (5u << 4);
    r[kFbRSize] = c.size;
    // The bits above the video memory's address range must be dropped.
    r[kFbRSof1] = 0xFF200000u;
    FramebufferInfo info;
    EXPECT_EQ(describe_framebuffer(r.data(), info), c.ok);
    // These are checked for the refused row too: the 1280-pixel width is still filled in when the
    // result is false.
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.modulo, c.modulo);
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(info.concat, 5u);
    EXPECT_EQ(info.address, 0x200000u);
    EXPECT_EQ(info.enabled, (c.ctrl & 1) != 0);
  }
}

TEST(Framebuffer, DescribeRenderTarget) {
  struct Case {
    uint32_t pack, xclip, yclip, w, h, stride;
    bool ok;
    FramebufferFormat format;
    uint32_t width, height, modulo;
  };
  // The stride counts units of 8 bytes: 160 is 1280 bytes or 640 pixels of 2 bytes. A 320-wide
  // target therefore skips 320 pixels a line, and a stride of 0 skips none. When no size is
  // passed, the clip registers give it, with their upper halves holding the last pixel: 639 makes
  // 640.
  const Case cases[] = {
      {1, 639u << 16, 479u << 16, 0, 0, 160, true, FramebufferFormat::RGB565, 640, 480, 0},
      {3, 0, 0, 320, 240, 160, true, FramebufferFormat::RGB555, 320, 240, 320},
      {2, 0, 0, 320, 240, 0, true, FramebufferFormat::ARGB4444, 320, 240, 0},
      {4, 0, 0, 640, 480, 240, true, FramebufferFormat::RGB888, 640, 480, 0},
      {6, 0, 0, 10, 10, 0, true, FramebufferFormat::ARGB8888, 10, 10, 0},
      {0, 0, 0, 0, 0, 0, false, FramebufferFormat::RGB565, 640, 480, 0},
      {7, 0, 0, 640, 480, 0, false, FramebufferFormat::RGB565, 640, 480, 0},
  };
  for (const Case& c : cases) {
    auto r = regs();
    r[kFbWCtrl] = c.pack;
    r[kFbXClip] = c.xclip;
    r[kFbYClip] = c.yclip;
    r[kFbWLineStride] = c.stride;
    r[kFbWSof1] = 0x01300000u;
    FramebufferInfo info;
    ASSERT_EQ(describe_write_framebuffer(r.data(), c.w, c.h, info), c.ok) << c.pack;
    // What a refused call leaves in info is not checked.
    if (!c.ok) continue;
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.modulo, c.modulo);
    EXPECT_EQ(info.address, 0x300000u);
    EXPECT_TRUE(info.enabled);
  }
  auto r = regs();
  // The target counts as displayed when the write address and the read address are the same.
  r[kFbWSof1] = 0x00200000u;
  r[kFbRSof1] = 0x00200000u;
  EXPECT_TRUE(describe_render_target(r.data()).displayed);
  EXPECT_EQ(describe_render_target(r.data()).address, 0x200000u);
  FramebufferInfo info;
  EXPECT_FALSE(describe_write_framebuffer(nullptr, 640, 480, info));
  EXPECT_FALSE(describe_framebuffer(nullptr, info));
  // Refusing a null register block leaves the default width in place.
  EXPECT_EQ(info.width, 640u);
  EXPECT_FALSE(describe_render_target(nullptr).displayed);
}

TEST(Framebuffer, DescribeText) {
  FramebufferInfo info;
  info.address = 0x200000;
  EXPECT_EQ(info.describe(), "640x480 RGB565 at 0x200000, stride +0 (display off)");
  info.enabled = true;
  // A value outside the enumeration is named as RGB555 but counts as 4 bytes per pixel.
  info.format = static_cast<FramebufferFormat>(9);
  info.modulo = 4;
  EXPECT_EQ(info.describe(), "640x480 RGB555 at 0x200000, stride +4");
  EXPECT_EQ(framebuffer_bytes_per_pixel(static_cast<FramebufferFormat>(9)), 4u);
}

// Host pixels whose channels survive each format's precision.
std::vector<uint32_t> picture(uint32_t w, uint32_t h, FramebufferFormat format) {
  std::vector<uint32_t> out(uint64_t{w} * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t r = (x * 7 + y) & 0xFF, g = (x + y * 3) & 0xFF, b = (x ^ y) & 0xFF;
      // Each channel is cut to the bits its format keeps, with zeros below, as a decode with
      // concat 0 returns them. Four-bit channels are different: n * 17 repeats the digit, so 0xA
      // becomes 0xAA.
      switch (format) {
        case FramebufferFormat::RGB555: r &= 0xF8, g &= 0xF8, b &= 0xF8; break;
        case FramebufferFormat::RGB565: r &= 0xF8, g &= 0xFC, b &= 0xF8; break;
        case FramebufferFormat::ARGB4444: r = (r >> 4) * 17, g = (g >> 4) * 17, b = (b >> 4) * 17; break;
        default: break;
      }
      out[y * w + x] = r | g << 8 | b << 16 | 0xFF000000u;
    }
  return out;
}

TEST(Framebuffer, EncodeThenDecode) {
  struct Case {
    FramebufferFormat format;
    uint32_t width, height, modulo, address;
    uint64_t size;
  };
  // The rows mix formats, gaps between lines and start addresses, one of them not on a word
  // boundary. A 642-pixel RGB888 line has 1926 bytes and is rounded up to 1928, which 640 pixels
  // would not show.
  const Case cases[] = {
      {FramebufferFormat::RGB555, 640, 480, 0, 0x200000, 0x800000},
      {FramebufferFormat::RGB565, 320, 240, 16, 0x600002, 0x800000},
      {FramebufferFormat::ARGB4444, 64, 32, 0, 0x10, 0x10000},
      {FramebufferFormat::ARGB8888, 640, 480, 2, 0x100000, 0x800000},
      {FramebufferFormat::RGB888, 640, 480, 0, 0x200000, 0x800000},
      {FramebufferFormat::RGB888, 642, 100, 0, 0x000000, 0x100000},
      {FramebufferFormat::RGB888, 642, 100, 5, 0x400000, 0x800000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << framebuffer_format_name(c.format) << " " << c.width);
    FramebufferInfo info;
    info.format = c.format;
    info.width = c.width;
    info.height = c.height;
    info.modulo = c.modulo;
    info.address = c.address;
    // The filler isn't zero, so pixels that were never written show up as a mismatch after
    // decoding.
    std::vector<uint8_t> vram(c.size, 0xAB);
    const auto in = picture(c.width, c.height, c.format);
    ASSERT_TRUE(encode_framebuffer(info, in.data(), c.width, c.height, vram.data(), vram.size()));
    std::vector<uint32_t> out;
    ASSERT_TRUE(decode_framebuffer(info, vram.data(), vram.size(), out));
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], in[i]) << i;
  }
}

TEST(Framebuffer, Rgb888LinesStartAtTheWordAfterTheirLastPixel) {
  FramebufferInfo info;
  info.format = FramebufferFormat::RGB888;
  info.width = 5;  // 15 bytes: the line takes 16
  info.height = 2;
  info.modulo = 1;
  // The modulo of 1 pixel adds 3 bytes after the line has been rounded up to 16. The last line
  // counts with its gap as well.
  EXPECT_EQ(framebuffer_span_bytes(info), 2u * (16 + 3));
  std::vector<uint8_t> vram(0x100, 0);
  const uint32_t pixels[10] = {0x010203, 0x040506, 0x070809, 0x0A0B0C, 0x0D0E0F,
                               0x111213, 0x141516, 0x171819, 0x1A1B1C, 0x1D1E1F};
  ASSERT_TRUE(encode_framebuffer(info, pixels, 5, 2, vram.data(), vram.size()));
  // Line 1 begins 19 bytes on (16 + 3 of modulo): its first pixel's bytes B, G, R.
  const uint32_t second = 19;
  // Bytes are mapped one at a time because this pixel crosses a word: byte 19 lands at linear
  // offset 35, but byte 20 at 40.
  for (uint32_t k = 0; k < 3; ++k)
    EXPECT_EQ(vram[mem::DcMemory::vram_map32(second + k)], (0x111213u >> (16 - 8 * k)) & 0xFF);
  std::vector<uint32_t> out;
  ASSERT_TRUE(decode_framebuffer(info, vram.data(), vram.size(), out));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], pixels[i] | 0xFF000000u) << i;
}

TEST(Framebuffer, DecodeWidensWithConcat) {
  FramebufferInfo info;
  info.width = 2;
  info.height = 1;
  info.concat = 7;
  std::vector<uint8_t> vram(16, 0);
  const uint16_t p565 = (31 << 11) | (1 << 5) | 0, p555 = (1 << 10) | (31 << 5) | 2;
  // Both pixels sit in the first word, whose bytes map to themselves, so they can be copied in
  // without mapping.
  std::memcpy(vram.data(), &p565, 2);
  std::memcpy(vram.data() + 2, &p555, 2);
  std::vector<uint32_t> out;
  ASSERT_TRUE(decode_framebuffer(info, vram.data(), vram.size(), out));
  EXPECT_EQ(out[0], 0xFF0707FFu);  // R 0xFF, G (1 << 2) | 3, B 0 | 7
  info.format = FramebufferFormat::RGB555;
  info.width = 1;
  info.address = 2;
  ASSERT_TRUE(decode_framebuffer(info, vram.data(), vram.size(), out));
  // The three concat bits fill the low end of each channel: red 1 becomes 8 | 7 = 0x0F, green 31
  // becomes 0xFF and blue 2 becomes 16 | 7 = 0x17.
  EXPECT_EQ(out[0], 0xFF17FF0Fu);
}

TEST(Framebuffer, EncodeScalesByPointSampling) {
  FramebufferInfo info;
  info.format = FramebufferFormat::ARGB8888;
  info.width = 640;
  info.height = 480;
  std::vector<uint32_t> big(1280u * 960);
  // The low bytes of x and y repeat every 256 pixels, so the third byte holds the rest of x to
  // tell the columns apart.
  for (uint32_t y = 0; y < 960; ++y)
    for (uint32_t x = 0; x < 1280; ++x) big[y * 1280 + x] = (x & 0xFF) | (y & 0xFF) << 8 | (x >> 8) << 16;
  std::vector<uint8_t> vram(0x800000, 0);
  ASSERT_TRUE(encode_framebuffer(info, big.data(), 1280, 960, vram.data(), vram.size()));
  std::vector<uint32_t> out;
  ASSERT_TRUE(decode_framebuffer(info, vram.data(), vram.size(), out));
  // At exactly half size, output pixel (x, y) must be source pixel (2x, 2y) with no blending. Only
  // the alpha is replaced.
  for (uint32_t y : {0u, 1u, 239u, 479u})
    for (uint32_t x : {0u, 1u, 333u, 639u}) EXPECT_EQ(out[y * 640 + x], big[2 * y * 1280 + 2 * x] | 0xFF000000u);
  // A source with no width or no height is refused.
  EXPECT_FALSE(encode_framebuffer(info, big.data(), 0, 960, vram.data(), vram.size()));
  EXPECT_FALSE(encode_framebuffer(info, big.data(), 1280, 0, vram.data(), vram.size()));
}

// Every access must land inside the buffer: counted from the address as
// given, and at the linear offset it maps to (0x3FFFFC maps to 0x7FFFF8).
TEST(Framebuffer, RefusesAccessesOutsideTheBuffer) {
  struct Case {
    const char* name;
    FramebufferFormat format;
    uint32_t width, height, address;
    uint64_t size;
    bool ok;
  };
  // Words in the lower half land at twice their offset and those in the upper half fill the gaps,
  // so 0x400000 maps to 4. The straddling row ends at 0x400008, exactly the size given, but its
  // first word maps to 0x7FFFF0 and it is refused. The last row has 15 bytes of pixels, yet its
  // line takes 16.
  const Case cases[] = {
      {"WholeSpanInside", FramebufferFormat::RGB565, 640, 480, 0, 640 * 480 * 2 * 2, true},
      {"SpanFromUnmappedAddress", FramebufferFormat::RGB565, 640, 480, 0x100, 640 * 480 * 2, false},
      {"MappedPastTheEnd", FramebufferFormat::RGB565, 2, 1, 0x3FFFFC, 0x400000, false},
      {"MappedInside", FramebufferFormat::RGB565, 2, 1, 0x3FFFFC, 0x800000, true},
      {"StraddlesTheHalves", FramebufferFormat::ARGB8888, 4, 1, 0x3FFFF8, 0x400008, false},
      {"UpperHalfMapsLow", FramebufferFormat::ARGB8888, 1, 1, 0x400000, 0x400008, true},
      {"Rgb888PitchCounts", FramebufferFormat::RGB888, 5, 1, 0, 15, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramebufferInfo info;
    info.format = c.format;
    info.width = c.width;
    info.height = c.height;
    info.address = c.address;
    std::vector<uint8_t> vram(c.size, 0x5A);
    const std::vector<uint32_t> pixels(uint64_t{c.width} * c.height, 0);
    // A marker value: a refused decode must leave the output vector as it was.
    std::vector<uint32_t> out = {123};
    EXPECT_EQ(decode_framebuffer(info, vram.data(), vram.size(), out), c.ok);
    if (!c.ok) {
      EXPECT_EQ(out, std::vector<uint32_t>{123});
    }
    EXPECT_EQ(encode_framebuffer(info, pixels.data(), c.width, c.height, vram.data(), vram.size()), c.ok);
    if (!c.ok) {
      // A refused encode must not have written even the lines that would have fitted, so the
      // bounds are settled before the first write.
      for (uint8_t b : vram) ASSERT_EQ(b, 0x5A);
    }
  }
}

}  // namespace
}  // namespace velt::render
