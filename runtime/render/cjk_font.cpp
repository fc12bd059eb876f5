/*
 * Looks up glyphs by a lower-bound binary search, which relies on the table being sorted by
 * ascending code point.
 */
#include "runtime/render/cjk_font.h"

namespace velt::render {

// The table itself is generated (cjk_glyphs.cpp, scripts/gen_cjk_glyphs).
extern const CjkGlyph kCjkGlyphs[kCjkGlyphCount];

const CjkGlyph* cjk_glyphs() { return kCjkGlyphs; }

const CjkGlyph* find_cjk(uint32_t code_point) {
  uint32_t lo = 0, hi = kCjkGlyphCount;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (kCjkGlyphs[mid].code_point < code_point)
      lo = mid + 1;
    else
      hi = mid;
  }
  // A code point above the last entry leaves lo at the count, so the bound is tested before the
  // entry is read.
  return lo < kCjkGlyphCount && kCjkGlyphs[lo].code_point == code_point ? &kCjkGlyphs[lo] : nullptr;
}

}  // namespace velt::render
