// The settings rows of the in-window menu against the settings host controls filled
// with a map, and without them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "host/extension.h"
#include "host/menu_rows.h"
#include "runtime/render/ui_text.h"

namespace velt::host {
namespace {

using render::MenuSetting;

// Puts a map behind the shared host controls, so a test can seed what a row reads and see what it
// writes. The callbacks capture this, which is why TearDown must clear them before the fixture is
// destroyed.
class MenuRows : public ::testing::Test {
 protected:
  void SetUp() override {
    render::set_ui_language(render::UiLanguage::english);
    ::unsetenv("VELT_MENU_DEBUG");
    HostControls& c = host_controls();
    // A missing key comes back as an empty string, so to a row "nothing stored" and "stored empty"
    // look the same.
    c.get_setting = [this](const std::string& key) {
      auto it = store.find(key);
      return it == store.end() ? std::string() : it->second;
    };
    c.set_setting = [this](const std::string& key, const std::string& value) { store[key] = value; };
    c.apply_settings = [this] { ++applied; };
    c.save_settings = [this] { ++saved; };
    rows = settings_rows();
  }
  void TearDown() override {
    // WithoutThePortLayer also calls this by hand, so it runs twice for that test. It only assigns
    // fixed values, which makes the repeat harmless.
    HostControls& c = host_controls();
    c.get_setting = nullptr;
    c.set_setting = nullptr;
    c.apply_settings = nullptr;
    c.save_settings = nullptr;
    render::set_ui_language(render::UiLanguage::english);
    ::unsetenv("VELT_MENU_DEBUG");
  }
  // Finds a row by exact label and returns a reference into rows, valid until that vector changes.
  // An unknown label throws, which fails the test instead of handing back a wrong row.
  MenuSetting& row(const char* label) {
    for (MenuSetting& r : rows)
      if (r.label == label) return r;
    throw std::runtime_error(label);
  }

  std::map<std::string, std::string> store;
  int applied = 0, saved = 0;
  std::vector<MenuSetting> rows;
};

TEST_F(MenuRows, NineRowsInOrder) {
  const char* labels[] = {"LANGUAGE",   "CUTSCENE BARS", "RESOLUTION", "ASPECT",    "HUD LAYOUT",
                          "FULLSCREEN", "RUMBLE",        "VOLUME",     "SOUND CLIP"};
  // Must be an ASSERT: the loops below index nine entries and would run past the end of a shorter
  // vector.
  ASSERT_EQ(rows.size(), 9u);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(rows[i].label, labels[i]);
  // Defaults with nothing stored.
  const char* shown[] = {"ENGLISH", "ON", "2X", "EXPANDED", "EDGES", "OFF", "100%", "100%", "ORIGINAL"};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(rows[i].value(), shown[i]) << labels[i];
}

TEST_F(MenuRows, ChangesWriteApplyAndSave) {
  // Percent rows step by 10 and clamp after the step: 95 + 10 gives 100, and 250 - 10 = 240 also
  // gives 100, not 90. Text that is no number counts as 0, so "abc" goes to 10. Scale steps by 1
  // within 1 to 8, and the extreme integers must not wrap. Two-state rows flip whichever way delta
  // points, and stored words match by exact case.
  struct Case {
    const char* label;
    const char* stored;  // nullptr: nothing stored
    int delta;
    const char* shown_before;
    const char* written;
  } cases[] = {
      {"RUMBLE", "100", +1, "100%", "100"},
      {"RUMBLE", "0", -1, "0%", "0"},
      {"RUMBLE", "95", +1, "95%", "100"},
      {"VOLUME", "250", -1, "250%", "100"},
      {"VOLUME", "abc", +1, "abc%", "10"},
      {"VOLUME", "99999999999999999999", +1, "99999999999999999999%", "100"},
      {"VOLUME", "-99999999999999999999", -1, "-99999999999999999999%", "0"},
      {"RESOLUTION", nullptr, +1, "2X", "3"},
      {"RESOLUTION", "2147483647", +1, "2147483647X", "8"},
      {"RESOLUTION", "-2147483648", -1, "-2147483648X", "1"},
      {"CUTSCENE BARS", "TRUE", +1, "OFF", "true"},
      {"CUTSCENE BARS", "yes", -1, "ON", "false"},
      {"CUTSCENE BARS", nullptr, +1, "ON", "false"},
      {"FULLSCREEN", "1", +1, "ON", "false"},
      {"ASPECT", "wide", +1, "EXPANDED", "original"},
      {"ASPECT", "original", -1, "ORIGINAL", "expanded"},
      {"HUD LAYOUT", "center", +1, "CENTRE", "edges"},
      {"HUD LAYOUT", "Center", +1, "EDGES", "center"},
      {"SOUND CLIP", "soft", +1, "SOFTENED", "hard"},
      {"SOUND CLIP", nullptr, +1, "ORIGINAL", "soft"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + (c.stored ? c.stored : "(none)"));
    store.clear();
    applied = saved = 0;
    // The last branch catches whatever is left, so a case for a new label needs its own branch
    // here or it will be checked against "clip".
    const std::string key = c.label == std::string("RUMBLE")          ? "rumble"
                            : c.label == std::string("VOLUME")        ? "volume"
                            : c.label == std::string("RESOLUTION")    ? "scale"
                            : c.label == std::string("CUTSCENE BARS") ? "cinema_bars"
                            : c.label == std::string("FULLSCREEN")    ? "fullscreen"
                            : c.label == std::string("ASPECT")        ? "aspect"
                            : c.label == std::string("HUD LAYOUT")    ? "hud_layout"
                                                                      : "clip";
    if (c.stored) store[key] = c.stored;
    MenuSetting& r = row(c.label);
    EXPECT_EQ(r.value(), c.shown_before);
    r.change(c.delta);
    // If the row wrote under another key, this lookup creates an empty entry and the comparison
    // fails.
    EXPECT_EQ(store[key], c.written);
    // One change means one apply and one save, even where the clamp leaves the value as it was, as
    // with RUMBLE at 100 going up.
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(saved, 1);
  }
}

TEST_F(MenuRows, LanguageRow) {
  MenuSetting& language = row("LANGUAGE");
  EXPECT_EQ(language.value(), "ENGLISH");
  language.change(+1);
  EXPECT_EQ(render::ui_language(), render::UiLanguage::chinese);
  EXPECT_EQ(store["ui_language"], "zh");
  EXPECT_EQ(language.value(), "\xE4\xB8\xAD\xE6\x96\x87");
  // The rows were built while the language was English, so this shows that value() picks its text
  // when called, not when the row is made.
  EXPECT_EQ(row("FULLSCREEN").value(), "\xE5\x85\xB3");  // OFF in Chinese
  language.change(-1);
  EXPECT_EQ(render::ui_language(), render::UiLanguage::english);
  EXPECT_EQ(store["ui_language"], "en");
}

TEST_F(MenuRows, WithoutThePortLayer) {
  // Clears the callbacks and the debug variable, so the variable has to be set after this call and
  // the rows are built with no controls present.
  TearDown();
  ::setenv("VELT_MENU_DEBUG", "", 1);
  std::vector<MenuSetting> plain = settings_rows();
  testing::internal::CaptureStderr();
  plain[2].change(+1);
  const std::string err = testing::internal::GetCapturedStderr();
  // The variable was set to an empty string, yet the line is printed: being present is enough to
  // turn it on. Scale goes from its default 2 to 3.
  EXPECT_EQ(err, "menu set scale=3 (set=0 apply=0 save=0)\n");
  // With nowhere to store the 3, the row reads its default again.
  EXPECT_EQ(plain[2].value(), "2X");
  // The language row still switches the on-screen language.
  plain[0].change(+1);
  EXPECT_EQ(render::ui_language(), render::UiLanguage::chinese);
  EXPECT_EQ(read_setting("ui_language", "fallback"), "fallback");
}

TEST_F(MenuRows, DebugLineNamesThePresentControls) {
  ::setenv("VELT_MENU_DEBUG", "1", 1);
  // Removing only this callback shows that each flag in the line reports its own control, and that
  // a missing one doesn't stop the others from being called.
  host_controls().apply_settings = nullptr;
  testing::internal::CaptureStderr();
  write_setting("rumble", "40");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "menu set rumble=40 (set=1 apply=0 save=1)\n");
  EXPECT_EQ(store["rumble"], "40");
  EXPECT_EQ(saved, 1);
}

}  // namespace
}  // namespace velt::host
