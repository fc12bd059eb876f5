/*
 * Reads framebuffer layouts from the display and render registers and converts pixels between
 * guest video memory and host words. The describe functions reduce the register fields to a
 * FramebufferInfo whose width and modulo are both in pixels, and the line length derived from
 * those two drives the decoder, the encoder and the bounds check alike. Pixel addresses are in the
 * 32-bit view and go through map to become linear offsets before memory is touched.
 * decode_framebuffer and encode_framebuffer test the bounds first; decode_framebuffer_pixels makes
 * no test, so a direct caller has to ask framebuffer_fits beforehand.
 */
#include "runtime/render/framebuffer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/core/dc_memory.h"

namespace velt::render {

namespace {

constexpr uint32_t kRegFbRCtrl = 0x044 / 4;
constexpr uint32_t kRegFbWCtrl = 0x048 / 4;
constexpr uint32_t kRegFbWLineStride = 0x04C / 4;
constexpr uint32_t kRegFbRSof1 = 0x050 / 4;
constexpr uint32_t kRegFbRSize = 0x05C / 4;
constexpr uint32_t kRegFbWSof1 = 0x060 / 4;
constexpr uint32_t kRegFbXClip = 0x068 / 4;
constexpr uint32_t kRegFbYClip = 0x06C / 4;
constexpr uint64_t kVramWindow = 0x800000u;
constexpr uint64_t kHalf = 0x400000u;

inline uint32_t map(uint64_t address) { return mem::DcMemory::vram_map32(static_cast<uint32_t>(address)); }

// The end (offset + 4) of the highest linear 4-byte group that any byte of
// the 32-bit-view addresses [first, end) lands in. Within each 4 MB half the
// mapping rises with the address, so each half's last group is its highest.
uint64_t mapped_end(uint64_t first, uint64_t end) {
  if (end <= first) return 0;
  // A range of 8 MB or more touches every group of the window, so the answer is the window's size
  // without a walk.
  if (end - first >= kVramWindow) return kVramWindow;
  uint64_t highest = 0;
  for (uint64_t start = first & ~uint64_t{3}; start < end;) {
    // Cuts the range at the next 4 MB boundary: for [0x3FFFFC, 0x400004) the first pass looks up
    // the group at 0x3FFFFC, the second the group at 0x400000, and the larger offset wins.
    const uint64_t half_end = (start | (kHalf - 1)) + 1;
    const uint64_t last = std::min(half_end, end) - 1;
    highest = std::max<uint64_t>(highest, uint64_t{map(last & ~uint64_t{3})} + 4);
    start = half_end;
  }
  return highest;
}

uint64_t span64(const FramebufferInfo& info) { return framebuffer_line_bytes(info) * info.height; }

// Every access of the framebuffer lies inside `size`, counted both from the
// address as given and at the linear offsets the accesses land on.
bool fits(const FramebufferInfo& info, uint64_t size) {
  const uint64_t span = span64(info);
  if (size < span + info.address) return false;
  // An empty framebuffer has a span of 0, so mapped_end gives 0 and only the address is held
  // against the size.
  return mapped_end(info.address, uint64_t{info.address} + span) <= size;
}

// Widens a 5- or 6-bit channel.
inline uint32_t widen5(uint32_t c, uint32_t concat) { return ((c << 3) | concat) & 0xFF; }
// Two low bits are free here, so only the upper two bits of concat are used: 63 becomes 252 with
// concat 0 and 255 with concat 7.
inline uint32_t widen6(uint32_t c, uint32_t concat) { return ((c << 2) | (concat >> 1)) & 0xFF; }
inline uint32_t rgba(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16 | 0xFF000000u; }

}  // namespace

const char* framebuffer_format_name(FramebufferFormat format) {
  static const char* const kNames[] = {"RGB555", "RGB565", "RGB888", "ARGB8888", "ARGB4444"};
  const uint32_t f = static_cast<uint32_t>(format);
  return f < 5 ? kNames[f] : kNames[0];
}

uint32_t framebuffer_bytes_per_pixel(FramebufferFormat format) {
  switch (format) {
    case FramebufferFormat::RGB555:
    case FramebufferFormat::RGB565:
    case FramebufferFormat::ARGB4444: return 2;
    case FramebufferFormat::RGB888: return 3;
    default: return 4;
  }
}

uint64_t framebuffer_line_bytes(const FramebufferInfo& info) {
  // A line of 641 pixels takes 1,923 bytes, rounded up to 1,924. The modulo is added after the
  // rounding, in 3-byte pixels, so it can move the next line off a word boundary.
  if (info.format == FramebufferFormat::RGB888)
    return 4 * ((uint64_t{info.width} * 3 + 3) / 4) + 3 * uint64_t{info.modulo};
  return (uint64_t{info.width} + info.modulo) * framebuffer_bytes_per_pixel(info.format);
}

uint32_t framebuffer_span_bytes(const FramebufferInfo& info) {
  // Saturates instead of wrapping when the span passes 32 bits; the bounds check works on the
  // 64-bit value.
  return static_cast<uint32_t>(std::min<uint64_t>(span64(info), 0xFFFFFFFFu));
}

std::string FramebufferInfo::describe() const {
  char text[160];
  std::snprintf(text, sizeof text, "%ux%u %s at 0x%06x, stride +%u%s", width, height,
                framebuffer_format_name(format), address, modulo, enabled ? "" : " (display off)");
  return text;
}

bool describe_framebuffer(const uint32_t* registers, FramebufferInfo& info) {
  info = FramebufferInfo{};
  if (!registers) return false;
  const uint32_t ctrl = registers[kRegFbRCtrl];
  const uint32_t size = registers[kRegFbRSize];
  info.enabled = ctrl & 1;
  info.concat = (ctrl >> 4) & 7;
  info.format = static_cast<FramebufferFormat>((ctrl >> 2) & 3);
  info.address = registers[kRegFbRSof1] & 0xFFFFFFu;
  // The field holds the 32-bit words of a line minus one: 319 gives 320 words, which is 640 pixels
  // at 16 bits, 426 at 24 bits and 320 at 32 bits.
  const uint32_t words = (size & 0x3FF) + 1;
  const uint32_t gap = (size >> 20) & 0x3FF;
  // The gap field counts from one, so 1 means no gap and 0 is treated alike. g is the gap in
  // 16-bit units: a field of 321 gives 640, which becomes a modulo of 640 for the 16-bit formats,
  // 426 for RGB888 and 320 for ARGB8888.
  const uint32_t g = gap ? 2 * gap - 2 : 0;
  switch (info.format) {
    case FramebufferFormat::ARGB8888:
      info.width = words;
      info.modulo = g / 2;
      break;
    case FramebufferFormat::RGB888:
      info.width = 4 * words / 3;
      info.modulo = 2 * g / 3;
      break;
    default:
      info.width = 2 * words;
      info.modulo = g;
      break;
  }
  info.height = ((size >> 10) & 0x3FF) + 1;
  // With bit 23 clear at most 240 lines are taken: a height field of 479 gives 240 instead of 480.
  if (!(ctrl & (1u << 23))) info.height = std::min(info.height, 240u);
  return info.width <= 1024;
}

bool describe_write_framebuffer(const uint32_t* registers, uint32_t width, uint32_t height, FramebufferInfo& info) {
  info = FramebufferInfo{};
  if (!registers) return false;
  const uint32_t xmax = (registers[kRegFbXClip] >> 16) & 0x7FF;
  const uint32_t ymax = (registers[kRegFbYClip] >> 16) & 0x3FF;
  // The clip maxima are inclusive, 639 standing for 640 pixels. If either is 0, the caller's width
  // and height replace both, so the two sources are not mixed.
  if (xmax != 0 && ymax != 0) {
    info.width = xmax + 1;
    info.height = ymax + 1;
  } else {
    if (width == 0 || height == 0) return false;
    info.width = width;
    info.height = height;
  }
  const uint32_t pack = registers[kRegFbWCtrl] & 7;
  // Rejected before the lookup, as kPack has entries for 0 to 6 only. The size is already stored
  // in info by then, but format and address are still the defaults.
  if (pack == 7) return false;
  static const FramebufferFormat kPack[7] = {FramebufferFormat::RGB555,   FramebufferFormat::RGB565,
                                             FramebufferFormat::ARGB4444, FramebufferFormat::RGB555,
                                             FramebufferFormat::RGB888,   FramebufferFormat::ARGB8888,
                                             FramebufferFormat::ARGB8888};
  info.format = kPack[pack];
  info.address = registers[kRegFbWSof1] & 0xFFFFFFu;
  info.enabled = true;
  // The stride field counts 8-byte units: 256 gives 2,048 bytes, or 1,024 pixels at 16 bits, and a
  // width of 640 leaves a modulo of 384. A stride shorter than the line gives 0, where the
  // unsigned subtraction would wrap.
  const uint32_t stride = (registers[kRegFbWLineStride] & 0x1FF) * 8;
  const uint32_t per_line = stride / framebuffer_bytes_per_pixel(info.format);
  info.modulo = per_line > info.width ? per_line - info.width : 0;
  return true;
}

RenderTarget describe_render_target(const uint32_t* registers) {
  RenderTarget target;
  if (!registers) return target;
  target.address = registers[kRegFbWSof1] & 0xFFFFFFu;
  target.displayed = (registers[kRegFbRSof1] & 0xFFFFFFu) == target.address;
  return target;
}

bool framebuffer_fits(const FramebufferInfo& info, uint64_t size) { return fits(info, size); }

void decode_framebuffer_pixels(const FramebufferInfo& info, const uint8_t* vram, uint32_t y, uint32_t x_begin,
                               uint32_t x_end, uint32_t* dst) {
  const uint64_t line = info.address + y * framebuffer_line_bytes(info);
  switch (info.format) {
    case FramebufferFormat::RGB555:
      for (uint32_t x = x_begin; x < x_end; ++x) {
        // Mapped afresh for each pixel because neighbouring words of the 32-bit view need not be
        // neighbours in linear memory. Clearing bit 0 keeps both bytes of the pixel in one 4-byte
        // group.
        const uint32_t offset = map(line + 2 * uint64_t{x}) & ~1u;
        const uint32_t p = vram[offset] | uint32_t{vram[offset + 1]} << 8;
        *dst++ = rgba(widen5((p >> 10) & 31, info.concat), widen5((p >> 5) & 31, info.concat),
                      widen5(p & 31, info.concat));
      }
      break;
    case FramebufferFormat::RGB565:
      for (uint32_t x = x_begin; x < x_end; ++x) {
        const uint32_t offset = map(line + 2 * uint64_t{x}) & ~1u;
        const uint32_t p = vram[offset] | uint32_t{vram[offset + 1]} << 8;
        *dst++ = rgba(widen5((p >> 11) & 31, info.concat), widen6((p >> 5) & 63, info.concat),
                      widen5(p & 31, info.concat));
      }
      break;
    case FramebufferFormat::ARGB4444:
      for (uint32_t x = x_begin; x < x_end; ++x) {
        const uint32_t offset = map(line + 2 * uint64_t{x}) & ~1u;
        // Multiplying by 17 repeats the nibble, so 0xA becomes 0xAA and 15 becomes 255. concat
        // plays no part, and the stored alpha is dropped because rgba makes the pixel opaque.
        const uint32_t p = vram[offset] | uint32_t{vram[offset + 1]} << 8;
        *dst++ = rgba(((p >> 8) & 15) * 17, ((p >> 4) & 15) * 17, (p & 15) * 17);
      }
      break;
    case FramebufferFormat::RGB888:
      // Byte by byte: a line that starts after a modulo of odd length is not
      // word-aligned.
      for (uint32_t x = x_begin; x < x_end; ++x) {
        // The three bytes can straddle two 4-byte groups, so each one is mapped by itself. Blue is
        // at the lowest address.
        const uint64_t a = line + 3 * uint64_t{x};
        *dst++ = rgba(vram[map(a + 2)], vram[map(a + 1)], vram[map(a)]);
      }
      break;
    default:  // ARGB8888
      for (uint32_t x = x_begin; x < x_end; ++x) {
        const uint8_t* p = vram + (map(line + 4 * uint64_t{x}) & ~3u);
        *dst++ = rgba(p[2], p[1], p[0]);
      }
      break;
  }
}

bool decode_framebuffer(const FramebufferInfo& info, const uint8_t* vram, uint64_t size, std::vector<uint32_t>& out) {
  if (!vram || !fits(info, size)) return false;
  const uint32_t width = info.width;
  out.resize(uint64_t{width} * info.height);  // every pixel is written below
  // Rows are packed at y x width, so the guest's modulo does not appear in the output.
  for (uint32_t y = 0; y < info.height; ++y) decode_framebuffer_pixels(info, vram, y, 0, width, out.data() + uint64_t{y} * width);
  return true;
}

bool encode_framebuffer(const FramebufferInfo& info, const uint32_t* pixels, uint32_t source_width,
                        uint32_t source_height, uint8_t* vram, uint64_t size) {
  if (!vram || !pixels || source_width == 0 || source_height == 0 || !fits(info, size)) return false;
  if (info.height == 0) return true;
  const uint64_t line_bytes = framebuffer_line_bytes(info);
  const uint32_t bpp = framebuffer_bytes_per_pixel(info.format);
  for (uint32_t y = 0; y < info.height; ++y) {
    // Nearest-lower point sampling (64-bit products, so that no row or
    // column index can pass the source).
    const uint64_t row = source_height == info.height ? y : uint64_t{y} * source_height / info.height;
    const uint32_t* src = pixels + row * source_width;
    const uint64_t line = info.address + y * line_bytes;
    for (uint32_t x = 0; x < info.width; ++x) {
      // x is below info.width, so the quotient is below source_width: a 320-pixel source on a
      // 640-pixel line takes x = 639 from column 639 x 320 / 640 = 319.
      const uint64_t col = source_width == info.width ? x : uint64_t{x} * source_width / info.width;
      const uint32_t p = src[col];
      const uint32_t r = p & 0xFF, g = (p >> 8) & 0xFF, b = (p >> 16) & 0xFF;
      const uint64_t address = line + uint64_t{x} * bpp;
      // Stores the low byte first, at the same rounded offset the decoder reads from.
      auto put16 = [&](uint32_t v) {
        const uint32_t offset = map(address) & ~1u;
        vram[offset] = static_cast<uint8_t>(v);
        vram[offset + 1] = static_cast<uint8_t>(v >> 8);
      };
      switch (info.format) {
        // Low bits are cut, not rounded, so a round trip loses detail: 255 is stored as 31 and
        // decodes to 248 when concat is 0.
        case FramebufferFormat::RGB555: put16((r >> 3) << 10 | (g >> 3) << 5 | (b >> 3)); break;
        case FramebufferFormat::RGB565: put16((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3)); break;
        case FramebufferFormat::ARGB4444: put16(0xF000u | (r >> 4) << 8 | (g >> 4) << 4 | (b >> 4)); break;
        case FramebufferFormat::RGB888:
          vram[map(address)] = static_cast<uint8_t>(b);
          vram[map(address + 1)] = static_cast<uint8_t>(g);
          vram[map(address + 2)] = static_cast<uint8_t>(r);
          break;
        case FramebufferFormat::ARGB8888: {
          uint8_t* q = vram + (map(address) & ~3u);
          q[0] = static_cast<uint8_t>(b);
          q[1] = static_cast<uint8_t>(g);
          q[2] = static_cast<uint8_t>(r);
          // The source alpha is not carried over: this format stores 0xFF and ARGB4444 stores 0xF,
          // whatever the host pixel holds.
          q[3] = 0xFF;
          break;
        }
        default: break;
      }
    }
  }
  return true;
}

}  // namespace velt::render
