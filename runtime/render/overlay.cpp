/*
 * Draws text by turning it into many small filled rectangles on a caller-owned buffer of 32-bit
 * pixels. The font drawn as strings is packed into bit rows at compile time; draw_text then
 * decodes one code point at a time, looks up its bit rows and hands each set bit to fill as a
 * square of scale by scale pixels. Clipping and blending happen in fill alone, so callers pass
 * coordinates that may lie outside the buffer. text_width and draw_text have to keep the same
 * advances, because the background box is sized from the former. The only shared data are constant
 * tables.
 */
#include "runtime/render/overlay.h"

#include <algorithm>
#include <array>

#include "runtime/render/cjk_font.h"

namespace velt::render {

namespace {

struct FontEntry {
  char ch;
  // Five characters are read from each string, so a shorter one would break the build of the
  // table.
  const char* rows[7];
};

// The ASCII font: "#" a filled cell, "." an empty one, top row first.
constexpr FontEntry kFont[] = {
    {' ', {".....", ".....", ".....", ".....", ".....", ".....", "....."}},
    {'!', {"..#..", "..#..", "..#..", "..#..", "..#..", ".....", "..#.."}},
    {'%', {"##..#", "##..#", "...#.", "..#..", ".#...", "#..##", "#..##"}},
    {'(', {"..#..", ".#...", "#....", "#....", "#....", ".#...", "..#.."}},
    {')', {"..#..", "...#.", "....#", "....#", "....#", "...#.", "..#.."}},
    {'+', {".....", "..#..", "..#..", "#####", "..#..", "..#..", "....."}},
    {',', {".....", ".....", ".....", ".....", ".##..", ".##..", ".#..."}},
    {'-', {".....", ".....", ".....", "#####", ".....", ".....", "....."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##.."}},
    {'/', {"....#", "...#.", "...#.", "..#..", ".#...", ".#...", "#...."}},
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
    {'3', {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
    {':', {".....", ".##..", ".##..", ".....", ".##..", ".##..", "....."}},
    {'<', {"...#.", "..#..", ".#...", "#....", ".#...", "..#..", "...#."}},
    {'=', {".....", ".....", "#####", ".....", "#####", ".....", "....."}},
    {'>', {".#...", "..#..", "...#.", "....#", "...#.", "..#..", ".#..."}},
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'B', {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'D', {"###..", "#..#.", "#...#", "#...#", "#...#", "#..#.", "###.."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
    {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"}},
    {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'I', {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'J', {"....#", "....#", "....#", "....#", "#...#", "#...#", ".###."}},
    {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
    {'M', {"#...#", "##.##", "#.#.#", "#...#", "#...#", "#...#", "#...#"}},
    {'N', {"#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
    {'Q', {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'W', {"#...#", "#...#", "#...#", "#...#", "#.#.#", "##.##", "#...#"}},
    {'X', {"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"}},
    {'Y', {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}},
    {'Z', {"#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"}},
};

// The font as bit rows per ASCII code (bit 4 the leftmost cell); `present`
// tells the characters that have a glyph.
struct Bitmaps {
  // Indexed directly by character code, so a lookup needs a code below 128; draw_text tests that
  // first. Codes without a font entry keep zero rows.
  std::array<std::array<uint8_t, 7>, 128> rows{};
  std::array<bool, 128> present{};
};

constexpr Bitmaps make_bitmaps() {
  Bitmaps b{};
  for (const FontEntry& e : kFont) {
    // char may be signed, so the index goes through unsigned char.
    const auto c = static_cast<unsigned char>(e.ch);
    b.present[c] = true;
    for (int r = 0; r < 7; ++r) {
      uint8_t bits = 0;
      // Column k goes to bit 4 - k: "#..##" becomes 0x10 + 0x02 + 0x01 = 0x13.
      for (int k = 0; k < 5; ++k)
        if (e.rows[r][k] == '#') bits = static_cast<uint8_t>(bits | (0x10 >> k));
      b.rows[c][static_cast<size_t>(r)] = bits;
    }
  }
  return b;
}

// Evaluated by the compiler, so a font entry with a code above 127 stops the build instead of
// writing past the arrays.
constexpr Bitmaps kBitmaps = make_bitmaps();

// Fill or blend with every coordinate in 64 bits, so that no sum can wrap.
void fill(uint32_t* pixels, uint32_t stride, uint32_t width, uint32_t height, int64_t x, int64_t y, int64_t w,
          int64_t h, uint32_t colour) {
  if (!pixels || w <= 0 || h <= 0) return;
  // Half-open ranges cut to the buffer: x = -3 with w = 10 leaves columns 0 to 6. An empty range
  // after clipping returns before any pointer is formed.
  const int64_t x0 = std::max<int64_t>(x, 0), x1 = std::min<int64_t>(width, x + w);
  const int64_t y0 = std::max<int64_t>(y, 0), y1 = std::min<int64_t>(height, y + h);
  if (x0 >= x1 || y0 >= y1) return;
  const uint32_t a = colour >> 24;
  if (a == 0) return;
  const size_t n = static_cast<size_t>(x1 - x0);
  if (a == 255) {
    // stride counts pixels, not bytes, and may be larger than width.
    for (int64_t row = y0; row < y1; ++row) std::fill_n(pixels + static_cast<size_t>(row) * stride + x0, n, colour);
    return;
  }
  // new = (a x source + (255 - a) x old + 127) / 255 per channel. Red and blue
  // share one word as two 16-bit fields (each sum stays below 65,535), and
  // v / 255 is (v + 1 + (v >> 8)) >> 8 for every such v, so the loop has no
  // division and the compiler can run it several pixels at a time.
  const uint32_t inv = 255 - a;
  // The rounding term is added once to each field. Worked for one channel: a = 128, source 255,
  // old 0 gives 128 x 255 + 127 = 32,767, and (32,767 + 1 + 127) >> 8 = 128.
  const uint32_t rb_src = a * (colour & 0x00FF00FFu) + 0x007F007Fu;
  const uint32_t g_src = a * ((colour >> 8) & 0xFFu) + 127u;
  for (int64_t row = y0; row < y1; ++row) {
    uint32_t* p = pixels + static_cast<size_t>(row) * stride + x0;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t old = p[i];
      uint32_t rb = rb_src + inv * (old & 0x00FF00FFu);
      // The inner mask keeps blue's low bits from sliding into red's field. A field reaches at
      // most 65,152 + 254 + 1 = 65,407, so nothing carries from red into blue.
      rb = ((rb + ((rb >> 8) & 0x00FF00FFu) + 0x00010001u) >> 8) & 0x00FF00FFu;
      uint32_t g = g_src + inv * ((old >> 8) & 0xFFu);
      g = (g + (g >> 8) + 1u) >> 8;
      // The old alpha is not read: a blended pixel comes out opaque.
      p[i] = 0xFF000000u | rb | g << 8;
    }
  }
}

}  // namespace

uint32_t decode_utf8(std::string_view text, uint64_t& pos) {
  // Reads text[pos] without a check; the loops in this file test pos against the size before each
  // call.
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    pos += 1;
    return c;
  }
  int more;
  uint32_t value;
  // The lead byte gives the number of continuation bytes and the top bits of the value. E4 B8 AD:
  // 4, then 4 << 6 | 0x38 = 0x138, then 0x138 << 6 | 0x2D = U+4E2D.
  if ((c & 0xE0) == 0xC0) {
    more = 1;
    value = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    more = 2;
    value = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    more = 3;
    value = c & 0x07;
  } else {
    // A stray continuation byte or an impossible lead byte uses up one byte, so a caller's loop
    // still moves forward.
    pos += 1;
    return 0xFFFD;
  }
  // The last byte needed is at pos + more, which must lie below the size before the loop reads it.
  if (pos + more >= text.size()) {
    pos = text.size();
    return 0xFFFD;
  }
  for (int i = 1; i <= more; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) {
      // i is at least 1, so pos advances even here, and the offending byte is decoded afresh by
      // the next call.
      pos += i;
      return 0xFFFD;
    }
    value = value << 6 | (b & 0x3F);
  }
  pos += more + 1;
  return value;
}

uint32_t text_width(std::string_view text, uint32_t scale) {
  if (scale == 0 || text.empty()) return 0;
  uint64_t cells = 0;
  // A broken sequence decodes to U+FFFD and so counts 16 cells, as it does in draw_text. One ASCII
  // letter and one Chinese character make 22 cells, 44 pixels at scale 2.
  for (uint64_t pos = 0; pos < text.size();) cells += decode_utf8(text, pos) < 128 ? 6 : 16;
  return static_cast<uint32_t>(cells * scale);
}

uint32_t text_height(uint32_t scale) { return 16 * scale; }

void fill_rect(uint32_t* pixels, uint32_t stride, uint32_t width, uint32_t height, int x, int y, int w, int h,
               uint32_t colour) {
  // The int arguments widen to 64 bits here, before x + w is formed.
  fill(pixels, stride, width, height, x, y, w, h, colour);
}

void draw_text(uint32_t* pixels, uint32_t stride, uint32_t width, uint32_t height, int x, int y, std::string_view text,
               const TextStyle& style) {
  if (!pixels || text.empty() || style.scale == 0) return;
  const int64_t s = style.scale;
  // The box starts one cell left of and above the text and ends at x + width and y + 16 cells. On
  // the right, ASCII text still has the blank sixth column of its last character.
  if (style.background != 0)
    fill(pixels, stride, width, height, x - s, y - s, s + text_width(text, style.scale), 17 * s, style.background);
  bool wide = false;
  // A first pass, ended by the first code point outside ASCII, because the vertical place of the
  // ASCII glyphs depends on the whole text.
  for (uint64_t pos = 0; pos < text.size() && !wide;) wide = decode_utf8(text, pos) >= 128;
  // Beside 16-cell glyphs the 7-cell letters move down to rows 4 to 10, about the middle of the
  // line.
  const int64_t ascii_top = wide ? y + 4 * s : y;
  int64_t pen = x;
  for (uint64_t pos = 0; pos < text.size();) {
    const uint32_t cp = decode_utf8(text, pos);
    // pen only grows, so the rest of the text lies further right still. Glyphs partly or wholly
    // off the left edge are left to fill's clipping.
    if (pen >= static_cast<int64_t>(width)) break;  // nothing further can show
    if (cp < 128) {
      // The font holds capitals only, so lower-case letters are drawn as capitals.
      const uint32_t upper = cp >= 'a' && cp <= 'z' ? cp - 'a' + 'A' : cp;
      if (kBitmaps.present[upper]) {
        for (int r = 0; r < 7; ++r) {
          const uint8_t bits = kBitmaps.rows[upper][static_cast<size_t>(r)];
          for (int k = 0; k < 5; ++k)
            if (bits & (0x10 >> k))
              fill(pixels, stride, width, height, pen + k * s, ascii_top + r * s, s, s, style.colour);
        }
      }
      // Reached without a glyph too: an ASCII character missing from the font leaves a gap, which
      // keeps the advance equal to text_width.
      pen += 6 * s;
      continue;
    }
    if (const CjkGlyph* glyph = find_cjk(cp)) {
      // Bit 15 of a row is its leftmost cell, hence the mask 0x8000 >> j.
      for (int i = 0; i < 16; ++i) {
        const uint16_t bits = glyph->rows[i];
        for (int j = 0; j < 16; ++j)
          if (bits & (0x8000 >> j)) fill(pixels, stride, width, height, pen + j * s, y + i * s, s, s, style.colour);
      }
    } else {
      // With no glyph, a bar on row 0 and another on row 15 mark the place, at the full 16-cell
      // advance.
      fill(pixels, stride, width, height, pen, y, 16 * s, s, style.colour);
      fill(pixels, stride, width, height, pen, y + 15 * s, 16 * s, s, style.colour);
    }
    pen += 16 * s;
  }
}

}  // namespace velt::render
