// The windowed demo program's picture, shared by its maker and the tests that
// check what the window shows: every frame the program renders a display list
// of two quads (an opaque one and a textured one) in the bottom half of a
// 640x480 RGB565 framebuffer, then fills the top half with the CPU: a black
// ground with blocks of known colours and one block whose colour is port A's
// button word as read through Maple DMA. The word also goes to the serial port
// as "buttons XXXX" each time it changes. The program sets the video mode of
// a game on a VGA cable, 640x480 at 60 Hz: a frame is kFrameCycles SH-4 cycles.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/display_list_builder.h"

namespace velt::test::live_demo {

inline constexpr uint32_t kFramebuffer = 0x200000u;  // 32-bit view, displayed and rendered into
inline constexpr uint32_t kTexture = 0x600000u;      // 64-bit view: an 8x8 RGB565 texture
inline constexpr uint16_t kTexel = 0x07E0u;          // pure green
inline constexpr uint32_t kParamBase = 0x00100000u;
inline constexpr uint32_t kWidth = 640, kHeight = 480, kCpuRows = 240;
// 525 lines of 858 clocks at 27 MHz: 6355 cycles a line (59.94 Hz).
inline constexpr uint64_t kFrameCycles = 525 * 6355;

struct Block {
  uint32_t x, y, w, h;
  uint16_t colour;  // RGB565; the buttons block's colour is the button word
};
inline constexpr Block kBlocks[] = {
    {40, 40, 100, 80, 0xF800u}, {180, 40, 100, 80, 0x07E0u}, {320, 40, 100, 80, 0x001Fu}, {460, 40, 100, 80, 0xFFE0u},
};
inline constexpr Block kButtonsBlock = {40, 150, 200, 60, 0};

struct Quad {
  float x0, y0, x1, y1;
};
inline constexpr Quad kOpaqueQuad = {80, 300, 240, 420};
inline constexpr uint32_t kOpaqueColour = 0xFF2060A0u;  // ARGB
inline constexpr Quad kTexturedQuad = {400, 300, 560, 420};

inline DisplayListBuilder display_list() {
  DisplayListBuilder b;
  const Quad& o = kOpaqueQuad;
  b.strip({.list = 0, .isp = 0x80000000u},
          {{.x = o.x0, .y = o.y0, .z = 1, .base = kOpaqueColour},
           {.x = o.x1, .y = o.y0, .z = 1, .base = kOpaqueColour},
           {.x = o.x0, .y = o.y1, .z = 1, .base = kOpaqueColour},
           {.x = o.x1, .y = o.y1, .z = 1, .base = kOpaqueColour}});
  const Quad& t = kTexturedQuad;
  // Decal shading, point sampled, 8x8 RGB565 (TCW format 1) at kTexture.
  const uint32_t tcw = (1u << 27) | (1u << 26) | (kTexture >> 3);
  b.strip({.list = 0, .textured = true, .isp = 0x80000000u, .tsp = 0x20800000u, .tcw = tcw},
          {{.x = t.x0, .y = t.y0, .z = 1, .u = 0, .v = 0},
           {.x = t.x1, .y = t.y0, .z = 1, .u = 1, .v = 0},
           {.x = t.x0, .y = t.y1, .z = 1, .u = 0, .v = 1},
           {.x = t.x1, .y = t.y1, .z = 1, .u = 1, .v = 1}});
  b.end_list();
  return b;
}

// The RGB565 colour the CPU writes at (x, y) of the top half.
inline uint16_t cpu_pixel(uint32_t x, uint32_t y, uint16_t buttons) {
  for (const Block& k : kBlocks)
    if (x >= k.x && x < k.x + k.w && y >= k.y && y < k.y + k.h) return k.colour;
  const Block& k = kButtonsBlock;
  if (x >= k.x && x < k.x + k.w && y >= k.y && y < k.y + k.h) return buttons;
  return 0;
}

}  // namespace velt::test::live_demo
