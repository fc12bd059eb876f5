// The guest's framebuffers in video memory: the one the display reads
// (FB_R_* registers) and the one a render writes (FB_W_* registers). They are
// described from the registers, decoded into host pixels (a picture the guest
// drew with the CPU) and encoded from host pixels (a render written back).
// Host pixels are 32-bit words with R in bits 0-7, G 8-15, B 16-23, A 24-31.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velt::render {

enum class FramebufferFormat : uint32_t {
  RGB555 = 0,
  RGB565 = 1,
  RGB888 = 2,
  ARGB8888 = 3,
  ARGB4444 = 4,
};

struct FramebufferInfo {
  uint32_t address = 0;  // first pixel, in the 32-bit view of video memory
  uint32_t width = 640;
  uint32_t height = 480;
  uint32_t modulo = 0;   // pixels skipped after each line
  FramebufferFormat format = FramebufferFormat::RGB565;
  uint32_t concat = 0;   // low bits appended when a 5-bit channel widens to 8
  bool enabled = false;

  // "640x480 RGB565 at 0x200000, stride +0" (" (display off)" when disabled).
  std::string describe() const;
};

// The render target's address and whether the display reads the same one.
struct RenderTarget {
  uint32_t address = 0;
  bool displayed = false;
};

// "RGB555", ...; any value out of range is named "RGB555".
const char* framebuffer_format_name(FramebufferFormat format);
// 2, 2, 3, 4, 2; 4 for any value above 4.
uint32_t framebuffer_bytes_per_pixel(FramebufferFormat format);
// Bytes from one line's start to the next's. RGB888 lines end at the word
// holding their last pixel: 4 x ceil(3 x width / 4) + 3 x modulo.
uint64_t framebuffer_line_bytes(const FramebufferInfo& info);
// The framebuffer's byte length in the 32-bit view (line bytes x height).
uint32_t framebuffer_span_bytes(const FramebufferInfo& info);

// The displayed framebuffer (registers: 2048 words from 0x5F8000); false when
// it is wider than 1,024 pixels (the record is filled anyway) or there are no
// registers (the defaults).
bool describe_framebuffer(const uint32_t* registers, FramebufferInfo& info);
// The render target; `width` and `height` serve when the clip registers give
// no size. False when there is no size or the pack mode is 7.
bool describe_write_framebuffer(const uint32_t* registers, uint32_t width, uint32_t height, FramebufferInfo& info);
RenderTarget describe_render_target(const uint32_t* registers);

// Whether every access of the framebuffer lies inside the `size` bytes of
// linear video memory.
bool framebuffer_fits(const FramebufferInfo& info, uint64_t size);
// Decodes pixels [x_begin, x_end) of line `y` into dst[0 ..]; the framebuffer
// must fit (framebuffer_fits).
void decode_framebuffer_pixels(const FramebufferInfo& info, const uint8_t* vram, uint32_t y, uint32_t x_begin,
                               uint32_t x_end, uint32_t* dst);

// Both refuse (false, nothing read or written) when any access would fall
// outside the `size` bytes of linear video memory.
bool decode_framebuffer(const FramebufferInfo& info, const uint8_t* vram, uint64_t size, std::vector<uint32_t>& out);
// Point-samples the source picture (`source_width` x `source_height` host
// pixels) into the framebuffer.
bool encode_framebuffer(const FramebufferInfo& info, const uint32_t* pixels, uint32_t source_width,
                        uint32_t source_height, uint8_t* vram, uint64_t size);

}  // namespace velt::render
