// The Chinese glyphs of the on-screen text: one-bit 16 by 16 bitmaps of exactly
// the Han characters that the Chinese UI texts use, sorted by code point.
#pragma once

#include <cstdint>

namespace velt::render {

struct CjkGlyph {
  uint32_t code_point;
  uint16_t rows[16];  // top row first; bit 15 is the leftmost cell, bit 0 (always clear) the rightmost
};

inline constexpr uint32_t kCjkGlyphCount = 85;

// The whole table, for its tests.
const CjkGlyph* cjk_glyphs();

// The glyph of a code point, or null when the table has none.
const CjkGlyph* find_cjk(uint32_t code_point);

}  // namespace velt::render
