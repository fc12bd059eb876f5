// On-screen text: a small CPU rasteriser for the texts and panels drawn over the
// presented picture (the frame-rate line, the in-window menu). It writes 32-bit
// pixels (red in bits 0-7, alpha in bits 24-31) with a 5 by 7 ASCII font and 16
// by 16 Chinese glyphs at an integer scale, and fills rectangles opaque or
// blended. Nothing here allocates.
#pragma once

#include <cstdint>
#include <string_view>

namespace velt::render {

struct TextStyle {
  uint32_t colour = 0xffffffffu;
  uint32_t background = 0;  // 0: no box behind the text
  uint32_t scale = 1;       // pixels per font cell; 0 draws nothing
};

// The code point starting at byte `pos` (below the text's length), moving `pos`
// past it; U+FFFD for a broken sequence, restarting at the byte that broke it.
uint32_t decode_utf8(std::string_view text, uint64_t& pos);

// Width in pixels that draw_text advances over the text: 6 cells per ASCII
// code point, 16 per any other.
uint32_t text_width(std::string_view text, uint32_t scale);
// The height of a line: 16 cells.
uint32_t text_height(uint32_t scale);

// Fills the rectangle, clipped to the buffer; alpha 255 writes the colour,
// alpha 0 nothing, anything between blends the colour over each pixel.
void fill_rect(uint32_t* pixels, uint32_t stride, uint32_t width, uint32_t height, int x, int y, int w, int h,
               uint32_t colour);

// Draws UTF-8 text with its top-left corner at (x, y).
void draw_text(uint32_t* pixels, uint32_t stride, uint32_t width, uint32_t height, int x, int y, std::string_view text,
               const TextStyle& style);

}  // namespace velt::render
