// The in-window menu: its layout arithmetic, navigation, pages, binding
// captures and resets, and probes of drawn pages (dimming, panel, header,
// selected bar, hint) in English and Chinese, with the nine settings rows.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/menu_rows.h"
#include "runtime/render/cjk_font.h"
#include "runtime/render/input_menu.h"
#include "runtime/render/overlay.h"
#include "runtime/render/ui_text.h"

namespace velt::render {
namespace {

constexpr uint32_t kBlack = 0xff000000u;
constexpr uint32_t kDimmedBlack = 0xff000000u;  // black dimmed stays black
constexpr uint32_t kOrange = 0xff2d8beeu;
constexpr uint32_t kWhite = 0xffffffffu;
constexpr uint32_t kDark = 0xff241e1cu;
constexpr uint32_t kGrey = 0xff8a8a8au;

std::vector<MenuSetting> plain_rows(int count) {
  std::vector<MenuSetting> rows;
  for (int i = 0; i < count; ++i) rows.push_back({"VOLUME", [] { return std::string("100%"); }, nullptr});
  return rows;
}

struct LanguageGuard {
  explicit LanguageGuard(UiLanguage l) { set_ui_language(l); }
  ~LanguageGuard() { set_ui_language(UiLanguage::english); }
};

TEST(InputMenuLayout, Numbers) {
  InputMenu menu;
  menu.set_settings(plain_rows(9));
  menu.open(Bindings::defaults());
  {
    LanguageGuard english(UiLanguage::english);
    const MenuLayout m = menu.layout(1280, 720);
    EXPECT_EQ(m.n, 3);
    EXPECT_EQ(m.L, 27);
    EXPECT_EQ(m.P, 18);
    EXPECT_EQ(m.H, 45);
    EXPECT_EQ(m.R, 630);
    EXPECT_EQ(m.PH, 378);
    EXPECT_EQ(m.V, 10);
    EXPECT_EQ(m.PW, 810);
    EXPECT_EQ(m.x0, 235);
    EXPECT_EQ(m.y0, 171);
    EXPECT_TRUE(m.panel);
  }
  {
    LanguageGuard chinese(UiLanguage::chinese);
    const MenuLayout m = menu.layout(1280, 720);
    EXPECT_EQ(m.n, 2);
    EXPECT_EQ(m.k, 17);
    EXPECT_EQ(m.PH, 444);
    EXPECT_EQ(m.V, 10);
    EXPECT_EQ(m.R, 660);
  }
  menu.move(-1);  // from row 0 to the CONTROLLER row
  EXPECT_EQ(menu.row, 9);
  menu.activate();
  ASSERT_EQ(menu.page, 1);
  menu.row = 20;
  const MenuLayout c = menu.layout(640, 480);
  EXPECT_EQ(c.n, 2);
  EXPECT_EQ(c.L, 18);
  EXPECT_EQ(c.H, 30);
  EXPECT_EQ(c.PH, 396);
  EXPECT_EQ(c.V, 18);
  EXPECT_EQ(c.T, 21);
  EXPECT_EQ(c.F, 3);
  // A picture too small for a panel.
  const MenuLayout tiny = menu.layout(8, 8);
  EXPECT_FALSE(tiny.panel);
}

TEST(InputMenu, NavigationAndPages) {
  InputMenu menu;
  std::vector<int> changes;
  std::vector<MenuSetting> rows = plain_rows(2);
  rows[1].change = [&](int d) { changes.push_back(d); };
  menu.set_settings(std::move(rows));
  menu.open(Bindings::defaults());
  EXPECT_EQ(menu.page, 0);
  EXPECT_EQ(menu.rows(), 3);
  menu.move(-1);
  EXPECT_EQ(menu.row, 2);
  menu.move(1);
  EXPECT_EQ(menu.row, 0);
  menu.move(-7);  // wraps more than once
  EXPECT_EQ(menu.row, 2);
  menu.move(2);
  EXPECT_EQ(menu.row, 1);
  menu.adjust(-1, 1);
  menu.adjust(0, 1);
  EXPECT_EQ(menu.activate(), 0);
  EXPECT_EQ(changes, (std::vector<int>{-1, 1}));
  menu.row = 0;
  menu.adjust(1, 1);  // no change callback: nothing
  EXPECT_EQ(menu.activate(), 0);

  menu.row = 2;  // CONTROLLER
  EXPECT_EQ(menu.activate(), 0);
  EXPECT_EQ(menu.page, 1);
  EXPECT_EQ(menu.row, 3);
  EXPECT_EQ(menu.rows(), 21);
  menu.row = 19;  // back to settings
  EXPECT_EQ(menu.activate(), 0);
  EXPECT_EQ(menu.page, 0);
  menu.row = 2;
  menu.activate();
  menu.back();  // controller page with settings: back to settings
  EXPECT_EQ(menu.page, 0);
  EXPECT_TRUE(menu.is_open);
  menu.back();
  EXPECT_FALSE(menu.is_open);

  // Settings replaced while open keep the cursor valid.
  menu.open(Bindings::defaults());
  menu.row = 2;
  menu.set_settings(plain_rows(1));
  EXPECT_EQ(menu.row, 1);
  menu.set_settings({});
  EXPECT_EQ(menu.page, 1);
  EXPECT_EQ(menu.row, 3);
  menu.row = 19;
  EXPECT_EQ(menu.activate(), 1);  // with no settings row 19 is CLOSE
  menu.set_settings(plain_rows(1));
  menu.row = 20;
  menu.set_settings({});
  EXPECT_EQ(menu.row, 19);
  menu.back();
  EXPECT_FALSE(menu.is_open);
  menu.open(Bindings::defaults());
  EXPECT_EQ(menu.page, 1);
  EXPECT_EQ(menu.row, 3);
}

TEST(InputMenu, ControllerRows) {
  InputMenu menu;
  Bindings start = Bindings::defaults();
  start.deadzone = 90;
  menu.open(start);
  menu.row = 1;
  menu.adjust(1, 2);
  EXPECT_EQ(menu.bindings.deadzone, 90);
  EXPECT_TRUE(menu.edited);
  menu.bindings.deadzone = 0;
  menu.edited = false;
  menu.adjust(-1, 2);
  EXPECT_EQ(menu.bindings.deadzone, 0);
  EXPECT_TRUE(menu.edited);
  menu.adjust(2147483647, 2);
  EXPECT_EQ(menu.bindings.deadzone, 90);
  menu.row = 2;
  menu.adjust(-1, 2);
  EXPECT_FALSE(menu.bindings.trigger_ramp);
  EXPECT_EQ(menu.activate(), 2);
  EXPECT_TRUE(menu.bindings.trigger_ramp);
  menu.row = 0;
  menu.adjust(1, 3);
  EXPECT_EQ(menu.device_index, 1);
  menu.adjust(-2, 3);
  EXPECT_EQ(menu.device_index, 2);
  menu.adjust(1, 0);  // no devices counts as one
  EXPECT_EQ(menu.device_index, 0);
  EXPECT_EQ(menu.activate(), 0);
  menu.row = 1;
  EXPECT_EQ(menu.activate(), 0);
  PadControl control;
  EXPECT_FALSE(menu.on_binding(2, control));
  EXPECT_TRUE(menu.on_binding(17, control));
  EXPECT_EQ(control, PadControl::stick_right);
  EXPECT_FALSE(menu.on_binding(18, control));
}

TEST(InputMenu, CapturesAndReset) {
  using K = Binding::Kind;
  InputMenu menu;
  Bindings start = Bindings::defaults();
  start.keyboard.secondary[4] = Binding{K::key, "Space", 1};
  menu.open(start);
  menu.row = 3;  // A
  EXPECT_EQ(menu.activate(), 0);
  EXPECT_TRUE(menu.capturing);
  menu.move(1);     // ignored while capturing
  menu.adjust(1, 1);
  EXPECT_EQ(menu.row, 3);
  menu.back();  // ends only the capture
  EXPECT_FALSE(menu.capturing);
  EXPECT_TRUE(menu.is_open);
  EXPECT_EQ(menu.page, 1);

  // X is bound to "X" already (control b): it moves to a; Space leaves start's secondary.
  menu.activate();
  menu.apply_capture(Binding{K::key, "X", 1}, false);
  EXPECT_FALSE(menu.capturing);
  EXPECT_TRUE(menu.edited);
  EXPECT_EQ(menu.editing().primary[0], (Binding{K::key, "X", 1}));
  EXPECT_EQ(menu.editing().primary[1], Binding{});
  menu.row = 4;
  menu.activate();
  menu.apply_capture(Binding{K::key, "Space", 1}, false);
  EXPECT_EQ(menu.editing().secondary[4], Binding{});
  EXPECT_EQ(menu.editing().primary[1], (Binding{K::key, "Space", 1}));
  // Up drives both dpad_up and stick_up by default: binding it once clears both.
  menu.row = 3;
  menu.activate();
  menu.apply_capture(Binding{K::key, "Up", 1}, false);
  EXPECT_EQ(menu.editing().primary[5], Binding{});
  EXPECT_EQ(menu.editing().primary[11], Binding{});
  // A cancelled capture changes nothing.
  const DeviceBindings before = menu.editing();
  menu.activate();
  menu.apply_capture(Binding{K::key, "Q", 1}, true);
  EXPECT_EQ(menu.editing(), before);
  menu.apply_capture(Binding{K::key, "Q", 1}, false);  // not capturing: nothing
  EXPECT_EQ(menu.editing(), before);

  // Gamepad set: axes compare with their direction.
  menu.device_index = 1;
  menu.row = 16;  // stick_left, axis leftx -1
  menu.activate();
  menu.apply_capture(Binding{K::axis, "leftx", 1}, false);  // stick_right's input
  EXPECT_EQ(menu.editing().primary[14], Binding{});
  EXPECT_EQ(menu.editing().primary[13], (Binding{K::axis, "leftx", 1}));
  EXPECT_EQ(menu.bindings.keyboard.primary[0], (Binding{K::key, "Up", 1}));  // the keyboard set is untouched

  // Reset restores this device's defaults, secondaries included; dead zone and ramp stay.
  menu.bindings.deadzone = 55;
  menu.device_index = 0;
  menu.row = 18;
  EXPECT_EQ(menu.activate(), 2);
  EXPECT_EQ(menu.bindings.keyboard, Bindings::defaults().keyboard);
  EXPECT_NE(menu.bindings.gamepad, Bindings::defaults().gamepad);
  EXPECT_EQ(menu.bindings.deadzone, 55);
}

TEST(InputMenu, FitTextKeepsWholeCharacters) {
  const std::string value = "AB\xE4\xB8\xAD\xE6\x96\x87";  // AB 中文: 6+6+16+16 cells
  EXPECT_EQ(fit_text(value, 44, 1), value);
  EXPECT_EQ(fit_text(value, 43, 1), "AB\xE4\xB8\xAD");
  EXPECT_EQ(fit_text(value, 27, 1), "AB");
  EXPECT_EQ(fit_text(value, 12, 1), "AB");
  EXPECT_EQ(fit_text(value, 5, 1), "");
  EXPECT_EQ(fit_text("\xE4\xB8\xAD\xE4\xB8", 20, 1), "\xE4\xB8\xAD");  // a broken tail goes whole
}

// Pixels of a drawn page.
struct Picture {
  Picture(uint32_t w, uint32_t h) : w(w), h(h), px(size_t{w} * h, kBlack) {}
  uint32_t at(int64_t x, int64_t y) const { return px[static_cast<size_t>(y) * w + static_cast<size_t>(x)]; }
  // For review only (never compared): build/menu-NAME.ppm.
  void write_ppm(const std::string& name) const {
    const std::string path = std::string(VELT_BINARY_DIR) + "/menu-" + name + ".ppm";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fprintf(f, "P6\n%u %u\n255\n", w, h);
    for (uint32_t p : px) {
      const unsigned char rgb[3] = {static_cast<unsigned char>(p), static_cast<unsigned char>(p >> 8),
                                    static_cast<unsigned char>(p >> 16)};
      std::fwrite(rgb, 1, 3, f);
    }
    std::fclose(f);
  }
  // A missing-glyph mark in dark text: two runs of 16 x n dark pixels, 15 x n rows apart.
  bool has_missing_glyph_bar(int64_t n) const {
    const int64_t run = 16 * n;
    for (int64_t y = 0; y + 15 * n < h; ++y) {
      int64_t len = 0;
      for (int64_t x = 0; x < w; ++x) {
        len = at(x, y) == kDark ? len + 1 : 0;
        if (len < run) continue;
        const int64_t x0 = x - run + 1;
        bool below = true;
        for (int64_t i = 0; i < run && below; ++i) below = at(x0 + i, y + 15 * n) == kDark;
        if (below) return true;
      }
    }
    return false;
  }
  uint32_t w, h;
  std::vector<uint32_t> px;
};

struct DrawCase {
  const char* name;
  uint32_t width, height;
  UiLanguage language;
  int page;
};

TEST(InputMenuDraw, PagesInBothLanguages) {
  const std::vector<std::string> devices = {"KEYBOARD", "Pad \xE4\xB8\xAD"};
  const DrawCase cases[] = {
      {"settings-1280x720-en", 1280, 720, UiLanguage::english, 0},
      {"settings-1280x720-zh", 1280, 720, UiLanguage::chinese, 0},
      {"settings-640x480-en", 640, 480, UiLanguage::english, 0},
      {"settings-640x480-zh", 640, 480, UiLanguage::chinese, 0},
      {"controller-1280x720-en", 1280, 720, UiLanguage::english, 1},
      {"controller-1280x720-zh", 1280, 720, UiLanguage::chinese, 1},
      {"controller-640x480-en", 640, 480, UiLanguage::english, 1},
      {"controller-640x480-zh", 640, 480, UiLanguage::chinese, 1},
  };
  for (const DrawCase& c : cases) {
    SCOPED_TRACE(c.name);
    LanguageGuard language(c.language);
    InputMenu menu;
    menu.set_settings(host::settings_rows());
    menu.open(Bindings::defaults());
    if (c.page == 1) {
      menu.row = 9;
      menu.activate();
      menu.row = 5;
      menu.device_index = 1;
    } else {
      menu.row = 2;
    }
    Picture p(c.width, c.height);
    menu.draw(p.px.data(), p.w, p.w, p.h, devices);
    p.write_ppm(c.name);
    const MenuLayout m = menu.layout(c.width, c.height);
    ASSERT_TRUE(m.panel);
    const int64_t n = m.n;
    // Dimmed outside the panel (black stays black), white panel, orange header.
    EXPECT_EQ(p.at(1, 1), kDimmedBlack);
    EXPECT_EQ(p.at(m.x0 + 1, m.y0 + m.PH - 1), kWhite);
    EXPECT_EQ(p.at(m.x0 + m.PW - 1, m.y0 + 1), kOrange);
    // The header's square.
    const int64_t q = m.H / 3;
    EXPECT_EQ(p.at(m.x0 + m.P + q / 2, m.y0 + (m.H - q) / 2 + 1), kWhite);
    // The selected row's bar, left of the text column.
    const int64_t yt = m.y0 + m.H + m.P;
    const int64_t ysel = yt + (menu.row - m.F) * m.L;
    EXPECT_EQ(p.at(m.x0 + m.P - 2 * n, ysel - n), kOrange);
    EXPECT_EQ(p.at(m.x0 + m.P - 2 * n, ysel + m.L), kWhite);
    // The hint line has grey text; no text anywhere shows a missing glyph.
    const int64_t yh = m.y0 + m.PH - m.L;
    size_t grey = 0;
    for (int64_t y = yh; y < yh + m.L && y < c.height; ++y)
      for (int64_t x = m.x0; x < m.x0 + m.PW; ++x) grey += p.at(x, y) == kGrey;
    EXPECT_GT(grey, 0u);
    EXPECT_FALSE(p.has_missing_glyph_bar(n));
    if (c.page == 1 && c.height == 480) {
      // 21 rows in 18: the scroll bar's track at the panel's right.
      EXPECT_EQ(p.at(m.x0 + m.PW - 3 * n, yt), m.F == 0 ? kOrange : kGrey);
    }
  }
}

TEST(InputMenuDraw, LongValuesAndTinyPictures) {
  LanguageGuard chinese(UiLanguage::chinese);
  InputMenu menu;
  std::string long_value;
  for (int i = 0; i < 40; ++i) long_value += "\xE4\xB8\xAD";  // 中 x 40, far too wide
  menu.set_settings({{"VOLUME", [&] { return long_value; }, nullptr}, {"RUMBLE", [] { return std::string(); }, nullptr}});
  menu.open(Bindings::defaults());
  menu.row = 2;  // the CONTROLLER row: both test rows unselected, drawn dark
  Picture p(640, 480);
  menu.draw(p.px.data(), p.w, p.w, p.h, {});
  p.write_ppm("long-value");
  EXPECT_FALSE(p.has_missing_glyph_bar(menu.layout(640, 480).n));

  // A picture too small for the panel gets only the dimming.
  Picture tiny(8, 8);
  for (uint32_t& px : tiny.px) px = kWhite;
  menu.draw(tiny.px.data(), tiny.w, tiny.w, tiny.h, {});
  for (uint32_t px : tiny.px) EXPECT_EQ(px, 0xff4b4b4bu);  // (75 x 255 + 127) / 255 = 75
  // Closed, null or empty: nothing.
  menu.is_open = false;
  Picture untouched(64, 64);
  menu.draw(untouched.px.data(), 64, 64, 64, {});
  EXPECT_EQ(untouched.px, Picture(64, 64).px);
}

}  // namespace
}  // namespace velt::render
