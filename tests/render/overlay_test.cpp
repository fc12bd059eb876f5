// On-screen text: UTF-8 decoding, widths, rectangle clipping and blending,
// glyph placement, the Chinese glyph table and its generator, and the UI
// language with its translations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/render/cjk_font.h"
#include "runtime/render/overlay.h"
#include "runtime/render/ui_text.h"
#include "support/temp_dir.h"

namespace velt::render {
namespace {

// A picture of `w` x `h` pixels in one colour.
struct Picture {
  // Rows are packed without gaps, so the tests pass `w` as the stride too. The default fill is
  // opaque black, which the tests take as the mark of an untouched pixel. Widening to size_t
  // before multiplying keeps large sizes from wrapping.
  Picture(uint32_t w, uint32_t h, uint32_t fill = 0xff000000u) : w(w), h(h), px(size_t{w} * h, fill) {}
  // There is no bounds check, so x and y must lie inside the picture.
  uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * w + static_cast<size_t>(x)]; }
  size_t count(uint32_t colour) const { return static_cast<size_t>(std::count(px.begin(), px.end(), colour)); }
  uint32_t w, h;
  std::vector<uint32_t> px;
};

// Literals such as "\xC3" "A" are split because a hex escape takes in every hex digit after it,
// and A, B and C are hex digits.
TEST(Overlay, DecodeUtf8) {
  struct Case {
    std::string text;
    std::vector<uint32_t> code_points;
    std::vector<uint64_t> ends;  // pos after each
  } cases[] = {
      {"A", {0x41}, {1}},
      {"\xC3\xA9", {0xE9}, {2}},
      {"\xE4\xB8\xAD", {0x4E2D}, {3}},
      {"\xF0\x9F\x98\x80", {0x1F600}, {4}},
      {"\xE4", {0xFFFD}, {1}},                          // truncated: pos to the end
      {"\xE4\xB8", {0xFFFD}, {2}},                      // truncated
      {"\xC3" "A", {0xFFFD, 0x41}, {1, 2}},             // broken second byte
      {"\xE4\xB8" "A", {0xFFFD, 0x41}, {2, 3}},         // broken third byte
      {"\xF0\x9F\x98" "AB", {0xFFFD, 0x41, 0x42}, {3, 4, 5}},  // broken fourth byte
      {"\xC1\x81", {0x41}, {2}},                        // overlong two-byte form of A
      {"\x80" "A", {0xFFFD, 0x41}, {1, 2}},             // a lone continuation byte
      {"\xF8\x88", {0xFFFD, 0xFFFD}, {1, 2}},           // no such lead byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t pos = 0;
    for (size_t i = 0; i < c.code_points.size(); ++i) {
      // `pos` is both input and output: each call reads one character and moves past it. Stopping
      // here keeps a decoder that ran ahead from being called beyond the end.
      ASSERT_LT(pos, c.text.size());
      EXPECT_EQ(decode_utf8(c.text, pos), c.code_points[i]);
      // After an error only the valid start of the sequence is used up. For E4 B8 followed by A,
      // the first call stops at 2, so the A is still decoded and `pos` ends at 3.
      EXPECT_EQ(pos, c.ends[i]);
    }
    EXPECT_EQ(pos, c.text.size());
  }
}

TEST(Overlay, Widths) {
  struct {
    std::string text;
    // A Latin letter is 6 cells wide and a Chinese or broken character 16, each times the scale.
    // So "FPS" at 2 is 3 * 6 * 2 = 36, and a letter with one Chinese character at 2 is (6 + 16) *
    // 2 = 44.
    uint32_t scale, width;
  } cases[] = {{"FPS", 2, 36}, {"\xE4\xB8\xAD\xE6\x96\x87", 1, 32}, {"\xE4", 1, 16}, {"", 3, 0}, {"ABC", 0, 0},
               {"a\xE4\xB8\xAD", 2, 44}};
  for (auto& c : cases) EXPECT_EQ(text_width(c.text, c.scale), c.width) << c.text;
  // The height is 16 cells times the scale, whatever the text.
  EXPECT_EQ(text_height(3), 48u);
}

TEST(Overlay, FillRectClipsAndBlends) {
  struct Case {
    const char* name;
    int x, y, w, h;
    uint32_t colour;
    // Number of pixels inside the 10 x 8 picture that must differ from the fill. For the negative
    // origin, x runs from -3 to 1 and y from -2 to 1, which leaves 2 x 2 visible.
    size_t changed;
  } cases[] = {
      {"inside", 2, 2, 3, 4, 0xff0000ffu, 12},
      {"past the right and bottom", 8, 6, 10, 10, 0xff0000ffu, 2 * 2},
      {"negative origin", -3, -2, 5, 4, 0xff0000ffu, 2 * 2},
      {"wholly outside", 10, 0, 5, 5, 0xff0000ffu, 0},
      {"left of it", -6, 0, 5, 5, 0xff0000ffu, 0},
      {"empty width", 1, 1, 0, 5, 0xff0000ffu, 0},
      {"negative height", 1, 1, 5, -5, 0xff0000ffu, 0},
      {"alpha 0", 0, 0, 10, 8, 0x00ffffffu, 0},
      {"huge, no wrap", 2147483600, 2147483600, 2147483600, 2147483600, 0xff0000ffu, 0},
      {"huge from the left", -2147483647, 0, 2147483647, 8, 0xff0000ffu, 0},
      {"huge covering", -1000000000, -1000000000, 2147483647, 2147483647, 0xff0000ffu, 80},
  };
  // The huge cases check the edge arithmetic. 2147483600 added to itself does not fit in 32 bits,
  // so x + w needs a wider type. From -2147483647, the same width ends exactly at column 0 and
  // covers nothing, while from -1000000000 it covers all 80 pixels.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture p(10, 8);
    fill_rect(p.px.data(), p.w, p.w, p.h, c.x, c.y, c.w, c.h, c.colour);
    EXPECT_EQ(p.px.size() - p.count(0xff000000u), c.changed);
  }
  Picture p(4, 4, 0xffffffffu);
  // Black at alpha 128 over white leaves 255 * 127 / 255 = 127, or 0x7f, in each channel, and the
  // pixel's own alpha stays 255.
  fill_rect(p.px.data(), p.w, p.w, p.h, 0, 0, 4, 4, 0x80000000u);
  EXPECT_EQ(p.at(0, 0), 0xff7f7f7fu);
  fill_rect(nullptr, 4, 4, 4, 0, 0, 4, 4, 0xffffffffu);  // nothing happens
  // A stride wider than the width: the pixels beyond it are never touched.
  std::vector<uint32_t> wide(6 * 2, 0x11111111u);
  // The stride is 6 and the width 4, so index 3 is the last visible pixel of row 0, while 4 and 11
  // are padding in rows 0 and 1.
  fill_rect(wide.data(), 6, 4, 2, 0, 0, 10, 10, 0xff00ff00u);
  EXPECT_EQ(wide[3], 0xff00ff00u);
  EXPECT_EQ(wide[4], 0x11111111u);
  EXPECT_EQ(wide[11], 0x11111111u);
}

// Every alpha over every pair of source and old channel values: the result
// is the exactly rounded blend, and the alpha byte becomes 255.
TEST(Overlay, BlendIsExactlyRounded) {
  std::vector<uint32_t> row(256);
  // Alpha 0 is left out because it leaves the pixel alone, alpha byte included, so the expected
  // 0xff on top would not hold.
  for (uint32_t a = 1; a < 255; ++a) {
    for (uint32_t src = 0; src < 256; ++src) {
      // The pixel at index `old` holds that value in red, green and blue, so one fill tests all
      // 256 old values. The row is rebuilt each time because the fill overwrites it.
      for (uint32_t old = 0; old < 256; ++old) row[old] = 0x00000000u | old << 16 | old << 8 | old;
      // Green gets the opposite of red and blue, so a channel blended with its neighbour's source
      // value would show up.
      const uint32_t colour = a << 24 | src << 16 | (255 - src) << 8 | src;
      fill_rect(row.data(), 256, 256, 1, 0, 0, 256, 1, colour);
      for (uint32_t old = 0; old < 256; ++old) {
        auto blend = [&](uint32_t s) {
          // Over black with source 1, alpha 127 gives 0.498 and must round to 0, while alpha 128
          // gives 0.502 and must round to 1.
          const double exact = (a * s + (255.0 - a) * old) / 255.0;
          return static_cast<uint32_t>(exact + 0.5);  // halves never occur: 255 is odd
        };
        const uint32_t want = 0xff000000u | blend(src) << 16 | blend(255 - src) << 8 | blend(src);
        ASSERT_EQ(row[old], want) << "a " << a << " src " << src << " old " << old;
      }
    }
  }
}

TEST(Overlay, GlyphPlacement) {
  TextStyle style{0xffffffffu, 0, 2};
  Picture a(100, 40), b(100, 40);
  draw_text(a.px.data(), a.w, a.w, a.h, 1, 1, "abc", style);
  draw_text(b.px.data(), b.w, b.w, b.h, 1, 1, "ABC", style);
  // Lower-case letters are drawn with the capitals' glyphs, so both pictures must match pixel for
  // pixel.
  EXPECT_EQ(a.px, b.px);
  // A: row 1 is .###. : cells 1-3 filled, at scale 2.
  EXPECT_EQ(a.at(1, 1), 0xff000000u);
  // Glyph cells map to pixels as origin + cell * scale, so cell 1 starts at 1 + 1 * 2 = 3.
  EXPECT_EQ(a.at(1 + 2, 1), 0xffffffffu);
  EXPECT_EQ(a.at(1 + 2, 1 + 2), 0xff000000u);  // row 2 #...# : cell 1 empty
  EXPECT_EQ(a.at(1, 1 + 2), 0xffffffffu);

  Picture q(40, 20);
  draw_text(q.px.data(), q.w, q.w, q.h, 0, 0, "?", style);
  // A character without a glyph draws nothing but still takes its 6 cells: "?A" at scale 2 is 24
  // wide.
  EXPECT_EQ(q.count(0xffffffffu), 0u);
  EXPECT_EQ(text_width("?A", 2), 24u);

  // Latin letters next to a Chinese character sit 4 cells lower.
  Picture mixed(200, 40), alone(200, 40);
  draw_text(mixed.px.data(), mixed.w, mixed.w, mixed.h, 0, 0, "ABC\xE4\xB8\xAD", style);
  // The 4 cells are 8 pixels at scale 2, so the plain text is drawn at y 8 to match. Only x below
  // 36 is compared, because the three letters take 3 * 6 * 2 pixels and the Chinese character
  // starts there.
  draw_text(alone.px.data(), alone.w, alone.w, alone.h, 0, 8, "ABC", style);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 36; ++x) ASSERT_EQ(mixed.at(x, y), alone.at(x, y)) << x << "," << y;

  // Unknown Chinese character and a broken sequence: two bars, 16 cells on.
  for (std::string text : {std::string("\xE4\xB8\x80" "A"), std::string("\xE4" "AB")}) {
    Picture p(120, 40);
    draw_text(p.px.data(), p.w, p.w, p.h, 0, 0, text, TextStyle{0xffffffffu, 0, 1});
    for (int x = 0; x < 16; ++x) {
      EXPECT_EQ(p.at(x, 0), 0xffffffffu);
      EXPECT_EQ(p.at(x, 15), 0xffffffffu);
      EXPECT_EQ(p.at(x, 7), 0xff000000u);
    }
    // The wide text puts the A 4 rows down at x 16.
    EXPECT_EQ(p.at(16 + 1, 4), 0xffffffffu);
  }

  // Background box: one cell of margin left and top, 17 cells high.
  Picture box(100, 60);
  // At scale 2 the margin is 2 pixels, so the box starts at 8. Its 17 cells cover rows 8 to 41,
  // and its width is 2 for the margin plus 12 for the letter, which makes column 21 the last one
  // filled.
  draw_text(box.px.data(), box.w, box.w, box.h, 10, 10, "A", TextStyle{0xffffffffu, 0xff0000ffu, 2});
  EXPECT_EQ(box.at(8, 8), 0xff0000ffu);
  EXPECT_EQ(box.at(7, 8), 0xff000000u);
  EXPECT_EQ(box.at(8, 8 + 33), 0xff0000ffu);
  EXPECT_EQ(box.at(8, 8 + 34), 0xff000000u);
  EXPECT_EQ(box.at(8 + 2 + 12 - 1, 8), 0xff0000ffu);
  EXPECT_EQ(box.at(8 + 2 + 12, 8), 0xff000000u);
  draw_text(box.px.data(), box.w, box.w, box.h, 0, 0, "A", TextStyle{0xffffffffu, 0, 0});  // scale 0: nothing
}

TEST(CjkFont, TableInvariants) {
  const CjkGlyph* table = cjk_glyphs();
  const uint16_t shang[16] = {0x0200, 0x0200, 0x0200, 0x0200, 0x0200, 0x0200, 0x03F8, 0x0200,
                              0x0200, 0x0200, 0x0200, 0x0200, 0x0200, 0x0200, 0xFFFE, 0x0000};
  // Checking the first and last entries ties kCjkGlyphCount to the table's real ends.
  EXPECT_EQ(table[0].code_point, 0x4E0Au);
  EXPECT_TRUE(std::equal(shang, shang + 16, table[0].rows));
  EXPECT_EQ(table[kCjkGlyphCount - 1].code_point, 0x9ED1u);
  for (uint32_t i = 0; i < kCjkGlyphCount; ++i) {
    if (i > 0) {
      // Strictly rising code points rule out duplicates and keep the table fit for a binary
      // search.
      EXPECT_LT(table[i - 1].code_point, table[i].code_point);
    }
    // Collects the bits of all 16 rows. Zero at the end would mean a glyph that exists but draws
    // nothing.
    uint16_t any = 0;
    for (uint16_t r : table[i].rows) {
      EXPECT_EQ(r & 1, 0) << std::hex << table[i].code_point;  // the rightmost column is blank
      any |= r;
    }
    EXPECT_NE(any, 0) << std::hex << table[i].code_point;
    EXPECT_EQ(find_cjk(table[i].code_point), &table[i]);
    // Neighbours that are not in the table are not found.
    if (i == 0 || table[i - 1].code_point != table[i].code_point - 1) {
      EXPECT_EQ(find_cjk(table[i].code_point - 1), nullptr);
    }
    if (i + 1 == kCjkGlyphCount || table[i + 1].code_point != table[i].code_point + 1) {
      EXPECT_EQ(find_cjk(table[i].code_point + 1), nullptr);
    }
  }
  EXPECT_EQ(find_cjk(0), nullptr);
  EXPECT_EQ(find_cjk(0xFFFFFFFFu), nullptr);

  // Every Han character of the translations and of the language row has a glyph.
  std::vector<std::string> texts = {"\xE4\xB8\xAD\xE6\x96\x87"};
  // The translations are read through the index, so a new one is checked here without changing
  // this test.
  for (size_t i = 0; i < ui_text_count(); ++i) texts.push_back(ui_text_chinese(i));
  size_t han = 0;
  for (const std::string& t : texts) {
    for (uint64_t pos = 0; pos < t.size();) {
      const uint32_t cp = decode_utf8(t, pos);
      // ASCII is skipped because translations may mix both, as "HUD" with Chinese does. A broken
      // sequence decodes to U+FFFD, which lies beyond the last entry U+9ED1, so it fails the
      // lookup below.
      if (cp < 128) continue;
      ++han;
      EXPECT_NE(find_cjk(cp), nullptr) << t << " U+" << std::hex << cp;
    }
  }
  // Without a lower bound the loop above would also pass if the translations came back empty.
  EXPECT_GT(han, 85u);
}

// The committed table is what the generator makes from the font, byte for
// byte (only where the font and Pillow are installed).
TEST(CjkFont, GeneratorReproducesTheTable) {
  const std::filesystem::path font = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
  if (!std::filesystem::exists(font)) GTEST_SKIP() << "fonts-noto-cjk is not installed";
  // The shell's exit status shows whether the import works, and its error text is discarded.
  // Either skip leaves the test before anything is generated.
  if (std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0) GTEST_SKIP() << "python3-pil is missing";
  test::TempDir dir("cjk");
  const std::string source = VELT_SOURCE_DIR;
  // The generator writes into the temporary directory, so the committed files are only read.
  const std::string command = source + "/scripts/gen_cjk_glyphs " + dir.path().string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (const char* name : {"cjk_glyphs.cpp", "cjk_glyphs.OFL.txt"}) {
    std::ifstream made(dir / name, std::ios::binary), kept(source + "/runtime/render/" + name, std::ios::binary);
    const std::string a((std::istreambuf_iterator<char>(made)), {}), b((std::istreambuf_iterator<char>(kept)), {});
    // A file that cannot be opened reads as an empty string, so two missing files would compare
    // equal without this check.
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b) << name;
  }
}

TEST(UiText, Translations) {
  // The language is shared by the whole process, so the test sets it before each group of checks
  // and leaves it at English for the tests that follow.
  set_ui_language(UiLanguage::english);
  EXPECT_STREQ(tr("CENTRE"), "CENTRE");
  const char* own = "SOMETHING";
  // This compares pointers, not characters: a text without a translation comes back as the very
  // pointer passed in.
  EXPECT_EQ(tr(own), own);
  set_ui_language(UiLanguage::chinese);
  // Lookup needs an exact match, so a trailing space or lower case returns the text unchanged. Two
  // English texts may share one translation, as CENTRE and CENTRED do.
  struct {
    const char* english;
    const char* want;
  } cases[] = {{"CENTRE", "\xE5\xB1\x85\xE4\xB8\xAD"},
               {"CENTRED", "\xE5\xB1\x85\xE4\xB8\xAD"},
               {"A", "A"},
               {"CLOSE", "\xE5\x85\xB3\xE9\x97\xAD"},
               {"CLOSE ", "CLOSE "},
               {"close", "close"},
               {"SETTINGS", "\xE8\xAE\xBE\xE7\xBD\xAE"},
               {"NOT APPLIED", "\xE6\x9C\xAA\xE5\xBA\x94\xE7\x94\xA8"},
               {"HUD LAYOUT", "HUD \xE5\xB8\x83\xE5\xB1\x80"}};
  for (auto& c : cases) EXPECT_STREQ(tr(c.english), c.want) << c.english;
  // A null text gives an empty string in both languages, so callers can draw the result without
  // checking it.
  EXPECT_STREQ(tr(nullptr), "");
  set_ui_language(UiLanguage::english);
  EXPECT_STREQ(tr(nullptr), "");
  // This count must be raised whenever a translation is added.
  EXPECT_EQ(ui_text_count(), 46u);
}

TEST(UiText, LanguageSettings) {
  // Only the exact spellings select Chinese. Other case, a leading space or a region suffix falls
  // back to English, as does an empty value.
  struct {
    const char* value;
    UiLanguage want;
  } cases[] = {{"zh", UiLanguage::chinese},       {"cn", UiLanguage::chinese},   {"chinese", UiLanguage::chinese},
               {"\xE4\xB8\xAD\xE6\x96\x87", UiLanguage::chinese}, {"ZH", UiLanguage::english},
               {" zh", UiLanguage::english},      {"zh-CN", UiLanguage::english}, {"", UiLanguage::english},
               {"en", UiLanguage::english},       {"Chinese", UiLanguage::english}};
  for (auto& c : cases) EXPECT_EQ(ui_language_from_setting(c.value), c.want) << c.value;
  // Several spellings are read but one is written, so a setting of "cn" would be saved again as
  // "zh".
  EXPECT_STREQ(ui_language_setting(UiLanguage::chinese), "zh");
  EXPECT_STREQ(ui_language_setting(UiLanguage::english), "en");
}

TEST(UiText, SystemLanguageFromTheLocale) {
  struct {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    UiLanguage want;
  } cases[] = {
      {nullptr, nullptr, "zh_CN.UTF-8", UiLanguage::chinese},
      {nullptr, nullptr, "zh", UiLanguage::chinese},
      {nullptr, nullptr, "zh_TW", UiLanguage::chinese},
      {nullptr, "zh_HK.UTF-8", "en_US.UTF-8", UiLanguage::chinese},
      {"", "zh_CN", "en_US", UiLanguage::chinese},  // an empty variable is skipped
      {"en_GB.UTF-8", "zh_CN", "zh_CN", UiLanguage::english},
      {nullptr, nullptr, "C", UiLanguage::english},
      {nullptr, nullptr, "POSIX", UiLanguage::english},
      {nullptr, nullptr, nullptr, UiLanguage::english},
      {nullptr, nullptr, "ja_JP.UTF-8", UiLanguage::english},
  };
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::string saved[3];
  // Kept apart from the text so that a variable that was set but empty is not confused with one
  // that was unset.
  bool had[3];
  for (int i = 0; i < 3; ++i) {
    const char* v = std::getenv(names[i]);
    had[i] = v != nullptr;
    // The text is copied because the pointer from getenv may no longer be valid once the
    // environment changes.
    if (v) saved[i] = v;
  }
  for (auto& c : cases) {
    const char* values[] = {c.lc_all, c.lc_messages, c.lang};
    for (int i = 0; i < 3; ++i) {
      // Null removes the variable, while "" sets it to an empty value. The table needs both
      // states.
      if (values[i])
        ::setenv(names[i], values[i], 1);
      else
        ::unsetenv(names[i]);
    }
    // A failed EXPECT lets the test go on, so the restore below is still reached. An ASSERT here
    // would return early and leave the changed environment to later tests.
    EXPECT_EQ(system_ui_language(), c.want) << (c.lang ? c.lang : "(none)");
  }
  for (int i = 0; i < 3; ++i) {
    if (had[i])
      ::setenv(names[i], saved[i].c_str(), 1);
    else
      ::unsetenv(names[i]);
  }
}

}  // namespace
}  // namespace velt::render
