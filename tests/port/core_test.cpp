// The port extension: its options and usage block, start and stop, the view
// aspect settled over vertical blanks, and live settings pushed through the
// host controls.
#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/core.h"
#include "runtime/core/fenv.h"
#include "runtime/render/display_list.h"
#include "runtime/core/system.h"
#include "runtime/render/vk/present_options.h"
#include "tests/port/port_test_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tandril::Core;
using tandril::settings;

// Registers a small port made of recording hooks and drives a Core object against it by hand:
// option words go in through parse_arg, then start, vertical blanks, live changes and stop are
// called directly. Results are read back from captured output, the settings, the saved file, and
// lambdas put into the host control slots. The settings, the host controls, the present options,
// the current aspect and the port record are shared by the whole process, so the fixture and many
// table rows set them anew before use. Two last tests look at the port record and the extension
// list themselves.
std::vector<float> g_applied;  // aspects handed to the test port
int g_port_vblanks = 0;

void test_apply(velt::System&, float aspect) { g_applied.push_back(aspect); }
void test_vblank(velt::System&, tandril::Settings&) { ++g_port_vblanks; }
int g_port_frames = 0;
// Empties the vertex list so that a test can tell from its own Frame that the hook was given that
// very object and may change it.
void test_frame(velt::render::Frame& frame, tandril::Settings&) {
  ++g_port_frames;
  frame.vertices.clear();
}

// Not const: tests change live_aspect, max_aspect and apply_widescreen while the program runs, and
// the port layer sees it because tandril::port() points at this object.
tandril::PortInfo g_info = [] {
  tandril::PortInfo info;
  info.id = "testport";
  info.languages = "english,french";
  info.title = "Test Port";
  info.apply_widescreen = &test_apply;
  info.live_aspect = true;
  info.max_aspect = 32.0f / 9.0f;
  info.on_vblank = &test_vblank;
  info.on_frame = &test_frame;
  return info;
}();
// Has to stay below g_info: globals of one file are initialised in the order of their definitions,
// so the record is filled in before it is registered.
tandril::RegisterPort g_register(g_info);

using velt::test::slurp;

// Gives each test a settings file path in its own temporary folder and puts the shared state back
// to known values. It does not restore g_info.apply_widescreen, so a test that changes that field
// must do so itself.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings().load(dir_ / "settings.ini");
    // Tests fill these slots with lambdas that hold references to their local variables. Emptying
    // them keeps a later test from calling into variables that are gone.
    velt::host::host_controls() = velt::host::HostControls{};
    g_applied.clear();
    g_port_vblanks = 0;
    g_info.live_aspect = true;
    g_info.max_aspect = 32.0f / 9.0f;
    // The view starts at 4:3 with no fixed aspect; 0 stands for none. A test that needs another
    // starting point sets it after this.
    tandril::g_aspect_now = tandril::kAspect4x3;
    tandril::g_fixed_aspect = 0.0f;
  }
  // Built once; the test's own arithmetic then goes back to the host's
  // floating-point mode, which the machine set for the guest.
  static velt::System& system() {
    // The static is initialised on the first call only, so the machine and the return to the
    // host's floating-point mode happen once, however many tests ask for it. It is never deleted,
    // and state left in it carries over to the next test.
    static velt::System* machine = [] {
      auto* m = new velt::System;
      velt::fenv::reset_host();
      return m;
    }();
    return *machine;
  }
  velt::test::TempDir dir_{"core"};
};

// Calls parse_arg for the word at index 1 and returns how many words it took. The words come by
// value because argv needs writable characters that live until the call returns. The closing null
// is not counted in argc, as in a real main.
int parse(Core& core, std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return core.parse_arg(1, int(words.size()), argv.data());
}

TEST_F(CoreTest, ParseArgTakesThePortsOptions) {
  const struct {
    std::vector<std::string> words;  // argv[1] onwards; argv[0] is the program
    // The option itself is included, so an option with its value gives 2. A value that is refused
    // is still taken: --set novalue gives 2 and a message. With the value missing the result is 0.
    int taken;
    const char* key;  // the setting it stores, if any
    const char* value;
    const char* message;
  } cases[] = {
      {{"--widescreen"}, 1, nullptr, nullptr, ""},
      {{"--no-widescreen", "x"}, 1, nullptr, nullptr, ""},
      {{"--aspect", "21:9"}, 2, nullptr, nullptr, ""},
      {{"--aspect"}, 0, nullptr, nullptr, ""},
      {{"--settings", "f.ini"}, 2, nullptr, nullptr, ""},
      {{"--settings"}, 0, nullptr, nullptr, ""},
      {{"--fit", "stretch"}, 2, "fit", "stretch", ""},
      {{"--fit"}, 0, nullptr, nullptr, ""},
      {{"--set", "volume=50"}, 2, "volume", "50", ""},
      {{"--set", "a=b=c"}, 2, "a", "b=c", ""},
      {{"--set", "=v"}, 2, "", "v", ""},
      {{"--set", "empty="}, 2, "empty", "", ""},
      {{"--set", "novalue"}, 2, nullptr, nullptr, "tandril: --set novalue: not KEY=VALUE, ignored\n"},
      {{"--set", ""}, 2, nullptr, nullptr, "tandril: --set : not KEY=VALUE, ignored\n"},
      {{"--set"}, 0, nullptr, nullptr, ""},
      {{"--set", "#k=v"}, 2, nullptr, nullptr, "tandril: --set #k=v: cannot be kept in the settings file\n"},
      {{"--set", " k=v"}, 2, nullptr, nullptr, "tandril: --set  k=v: cannot be kept in the settings file\n"},
      {{"--window"}, 0, nullptr, nullptr, ""},
      {{"--set-x"}, 0, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    // Drops what the row before stored, so that the dirty check below speaks for this row alone.
    settings().load(dir_ / "none.ini");
    Core core;
    std::vector<std::string> words{"quorrel2"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(core, words), c.taken) << c.words[0];
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.words[0];
    if (c.key) EXPECT_EQ(settings().get(c.key, "<unset>"), c.value) << c.words[0];
    // An empty value can be read back but does not count as a change: after empty= the look-up
    // gives an empty string and not <unset>, while dirty() stays false. With volume=50 it is true.
    EXPECT_EQ(settings().dirty(), c.key != nullptr && *c.value) << c.words[0];
    EXPECT_FALSE(core.save_on_exit);
  }
  Core core;
  EXPECT_EQ(parse(core, {"quorrel2", "--save-settings"}), 1);
  EXPECT_TRUE(core.save_on_exit);
  // A null word after the option counts as no value.
  char option[] = "--set";
  // The count of 3 includes the null, so going by argc alone would find a value at index 2. The
  // result 0 shows that the pointer is looked at too.
  char* argv[] = {option, option, nullptr};
  EXPECT_EQ(core.parse_arg(1, 3, argv), 0);
}

TEST_F(CoreTest, UsageBlockNamesTheSettingsFile) {
  Core core;
  testing::internal::CaptureStdout();
  core.usage(stdout);
  const std::string text = testing::internal::GetCapturedStdout();
  const std::string path = (dir_ / "settings.ini").string();
  // Searching backwards from position 0 can only match at the very start, so this is a test for a
  // prefix.
  EXPECT_EQ(text.rfind("\ntandril:\n  --aspect W:H           4:3 (original), 16:9, 21:9 or 32:9: a wider view, not\n", 0),
            0u);
  EXPECT_NE(text.find("\n  --settings FILE        settings file (default: " + path + ")\n"), std::string::npos);
  // What this build does: no launcher, F1 for the menu, the folder of a start
  // without arguments.
  EXPECT_NE(text.find("  --launcher             no launcher in this build: starts in a window\n"), std::string::npos);
  EXPECT_NE(text.find("  In a window, F1 or a pad's select button opens the menu (settings and\n"
                      "  controller bindings) over the running game; Escape closes the window.\n"),
            std::string::npos);
  EXPECT_EQ(text.find("settings panel"), std::string::npos);
  EXPECT_EQ(text.find("TANDRIL_NO_OVERLAY"), std::string::npos);
  // The distance from the start of the last paragraph to the end of the text must equal the
  // paragraph's length, so nothing may be printed after it. A change of its wording that alters
  // the length has to be made here too.
  EXPECT_EQ(text.size() - text.rfind("  Started with no arguments"),
            std::string("  Started with no arguments, it plays in a window with the game description,\n"
                        "  the disc (disc/) or installed data (data/, made once with --install DIR)\n"
                        "  and the memory cards (saves/) found beside the program (README).\n")
                .size());
  // Counts the lines of the whole block; adding or removing a usage line means changing this
  // number.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 25);
}

TEST_F(CoreTest, StartFillsHostControlsAndReportsTheAspect) {
  const struct {
    const char* aspect;  // null: unset
    const char* fit;
    uint8_t fit_mode;
    const char* line_end;
  } cases[] = {
      {nullptr, nullptr, 0, ", aspect expanded\n"},
      {"original", "letterbox", 0, ", aspect original\n"},
      {"4:3", "crop", 1, ", aspect original\n"},
      {"21:9", "stretch", 2, ", aspect expanded\n"},
      {"expanded", "Crop", 0, ", aspect expanded\n"},
  };
  for (const auto& c : cases) {
    settings().load(dir_ / "none.ini");
    if (c.aspect) settings().set("aspect", c.aspect);
    if (c.fit) settings().set("fit", c.fit);
    // Values that no row expects, so that a start which left the options alone would fail: fit
    // must become 0, 1 or 2 and aspect 0.
    velt::render::vk::present_options() = {7, 2.0f};
    Core core;
    testing::internal::CaptureStdout();
    core.on_start(system());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "tandril: Test Port, settings " + (dir_ / "none.ini").string() + c.line_end);
    // The settings were loaded afresh, so only the set calls of this row can make them dirty
    // before the start. The first row sets neither key and expects false.
    EXPECT_EQ(core.dirty_at_start, c.aspect != nullptr || c.fit != nullptr);
    EXPECT_EQ(velt::render::vk::present_options().fit, c.fit_mode) << (c.fit ? c.fit : "unset");
    EXPECT_EQ(velt::render::vk::present_options().aspect, 0.0f);
  }
  velt::host::HostControls& hc = velt::host::host_controls();
  ASSERT_TRUE(hc.get_setting && hc.set_setting && hc.apply_settings && hc.save_settings);
  // The slot gives the text as stored. Crop with a capital was not recognised as a fit mode and
  // gave 0 above, yet it is returned unchanged.
  EXPECT_EQ(hc.get_setting("fit"), "Crop");
  EXPECT_EQ(hc.get_setting("unset"), "");
  hc.set_setting("volume", "40");
  hc.set_setting("#bad", "x");  // dropped
  EXPECT_EQ(settings().get("volume"), "40");
  EXPECT_EQ(settings().get("#bad", "<unset>"), "<unset>");
  // Saving goes to the file loaded last, here none.ini of the final row.
  hc.save_settings();
  EXPECT_NE(slurp(dir_ / "none.ini").find("volume = 40\n"), std::string::npos);
  testing::internal::CaptureStdout();
  hc.apply_settings();
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("tandril: applied in game:", 0), 0u);
}

// The window may be fullscreen without the setting (--fullscreen, Alt+Return): another
// setting's change leaves it so; only a change of the setting itself switches.
TEST_F(CoreTest, ApplyLiveSwitchesFullscreenOnlyWhenTheSettingChanged) {
  bool window_fullscreen = true;
  std::vector<bool> calls;
  velt::host::HostControls& hc = velt::host::host_controls();
  // Also moves the pretended window, so that is_fullscreen answers like a real one on the next
  // apply_live.
  hc.set_fullscreen = [&](bool on) {
    calls.push_back(on);
    window_fullscreen = on;
  };
  hc.is_fullscreen = [&] { return window_fullscreen; };
  Core core;
  testing::internal::CaptureStdout();
  // Starts with the fullscreen setting unset although the window is fullscreen. The changes below
  // are measured against this state.
  core.on_start(system());
  settings().set("volume", "40");
  core.apply_live();
  EXPECT_TRUE(calls.empty()) << "a volume change left fullscreen";
  settings().set("fullscreen", "true");
  core.apply_live();
  EXPECT_TRUE(calls.empty()) << "already fullscreen";
  settings().set("fullscreen", "false");
  core.apply_live();
  settings().set("volume", "50");
  core.apply_live();
  testing::internal::GetCapturedStdout();
  // Only one of the four applies may call the slot. Both volume changes leave the setting as it
  // was, and true finds the window already fullscreen; false differs from the setting before and
  // from the window, so it alone switches.
  EXPECT_EQ(calls, std::vector<bool>{false});
  EXPECT_FALSE(window_fullscreen);
  // The lambdas refer to this test's calls and window_fullscreen, which end with the function.
  hc = velt::host::HostControls{};
}

TEST_F(CoreTest, LiveFlagsFollowSettingsAndEnvironment) {
  Core core;
  settings().set("hud_layout", "center");
  settings().set("sharp_2d", "off");
  // Set but empty: the presence of the variable is enough to turn hud_fix off, whatever its value.
  setenv("TANDRIL_NO_HUD_FIX", "", 1);
  testing::internal::CaptureStdout();
  core.on_start(system());
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(core.hud_fix);
  EXPECT_FALSE(core.hud_edges);
  EXPECT_FALSE(core.sharp_2d);
  unsetenv("TANDRIL_NO_HUD_FIX");
  // Letter case counts here: Center is not taken for center, so hud_edges becomes true below.
  settings().set("hud_layout", "Center");
  settings().set("sharp_2d", "yes");
  setenv("TANDRIL_NO_SHARP_2D", "1", 1);
  testing::internal::CaptureStdout();
  // Reads the environment again and not only the settings: hud_fix comes back because its variable
  // was removed, while sharp_2d stays false against the setting yes because TANDRIL_NO_SHARP_2D is
  // now there.
  core.apply_live();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "tandril: applied in game: aspect expanded, hud on/edges, rumble 100%, fullscreen off\n");
  EXPECT_TRUE(core.hud_fix);
  EXPECT_TRUE(core.hud_edges);
  EXPECT_FALSE(core.sharp_2d);
  unsetenv("TANDRIL_NO_SHARP_2D");
}

// A non-empty aspect decides alone: original and 4:3 give false, other text gives true, even
// Original. When it is empty or unset, widescreen is asked, and there only 0 and off among these
// rows give false; junk, an empty value and none at all give true.
TEST_F(CoreTest, ExpandedAspectReadsAspectThenTheOlderWidescreen) {
  const struct {
    const char* aspect;
    const char* widescreen;
    bool expanded;
  } cases[] = {
      {nullptr, nullptr, true},   {"", nullptr, true},       {"original", nullptr, false},
      {"4:3", "1", false},        {"16:9", "0", true},       {"expanded", nullptr, true},
      {"Original", nullptr, true}, {nullptr, "0", false},    {"", "off", false},
      {nullptr, "junk", true},    {nullptr, "", true},       {"", "1", true},
  };
  for (const auto& c : cases) {
    settings().load(dir_ / "none.ini");
    if (c.aspect) settings().set("aspect", c.aspect);
    if (c.widescreen) settings().set("widescreen", c.widescreen);
    EXPECT_EQ(tandril::expanded_aspect(), c.expanded)
        << (c.aspect ? c.aspect : "unset") << " / " << (c.widescreen ? c.widescreen : "unset");
  }
  // A port without this hook cannot widen its view, so the answer is false with the same settings
  // that gave true in the last row. The pointer is put back below because SetUp does not do it.
  g_info.apply_widescreen = nullptr;
  EXPECT_FALSE(tandril::expanded_aspect());
  g_info.apply_widescreen = &test_apply;
}

// One debounce scenario: the display aspect at each vertical blank (the last
// one repeats) and when the view aspect is committed.
struct Debounce {
  const char* name;
  const char* aspect_setting;  // null: unset
  // Decides whether a commit is also passed to set_render_aspect; the commit itself comes at the
  // same vertical blank either way.
  bool live_aspect;
  float max_aspect;
  float start_aspect;
  // The value already waiting in the core. With 0 the first vertical blank only notes 1.6 and the
  // next fifteen agree, so the commit falls on 16; starting from 1.6 the first one counts as well
  // and it falls on 15.
  float start_pending;
  // 0 for none. Otherwise it takes the place of the window's aspect: 21:9 is committed although
  // the window reports 1.6.
  float fixed;
  std::vector<float> display;  // empty: display_aspect unfilled
  int vblanks;
  int commit_at;  // 1-based vertical blank of the commit, 0 for none
  float final_aspect;
};

TEST_F(CoreTest, ViewAspectCommitsAfterFifteenAgreeingVerticalBlanks) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> dragged;
  // Thirty values from 1.5 to 1.79. Each step of 0.01 is enough to start the count again, so the
  // last value, first seen at vertical blank 30, is committed at 45. The settled case shows the
  // other side: 1.603 against 1.6 counts as no change.
  for (int i = 0; i < 30; ++i) dragged.push_back(1.5f + 0.01f * float(i));
  const Debounce cases[] = {
      {"16:10 window", nullptr, true, 32.0f / 9.0f, 4.0f / 3.0f, 0.0f, 0.0f, {1.6f}, 40, 16, 1.6f},
      {"16:10, live_aspect off", nullptr, false, 32.0f / 9.0f, 4.0f / 3.0f, 0.0f, 0.0f, {1.6f}, 40, 16, 1.6f},
      {"dragged window", nullptr, true, 32.0f / 9.0f, 4.0f / 3.0f, 0.0f, 0.0f, dragged, 60, 45, 1.79f},
      {"resumed pending value", nullptr, true, 32.0f / 9.0f, 4.0f / 3.0f, 1.6f, 0.0f, {1.6f}, 40, 15, 1.6f},
      {"portrait window", nullptr, true, 32.0f / 9.0f, 16.0f / 9.0f, 0.0f, 0.0f, {0.5f}, 40, 16, 4.0f / 3.0f},
      {"32:9 window, 21:9 cap", nullptr, true, 2.3333333f, 4.0f / 3.0f, 0.0f, 0.0f, {32.0f / 9.0f}, 40, 16,
       2.3333333f},
      {"aspect 4:3", "4:3", true, 32.0f / 9.0f, 16.0f / 9.0f, 0.0f, 0.0f, {1.6f}, 40, 16, 4.0f / 3.0f},
      {"aspect original", "original", true, 32.0f / 9.0f, 4.0f / 3.0f, 0.0f, 0.0f, {2.0f}, 40, 0, 4.0f / 3.0f},
      {"no window: 16:9", nullptr, true, 32.0f / 9.0f, 4.0f / 3.0f, 0.0f, 0.0f, {}, 40, 16, 16.0f / 9.0f},
      {"zero display aspect", nullptr, true, 32.0f / 9.0f, 4.0f / 3.0f, 0.0f, 0.0f, {0.0f}, 40, 16, 16.0f / 9.0f},
      {"NaN display aspect", nullptr, true, 32.0f / 9.0f, 4.0f / 3.0f, 0.0f, 0.0f, {nan}, 40, 16, 16.0f / 9.0f},
      {"infinite display aspect", nullptr, true, 32.0f / 9.0f, 4.0f / 3.0f, 0.0f, 0.0f, {inf}, 40, 16,
       16.0f / 9.0f},
      {"fixed aspect beats the window", nullptr, true, 32.0f / 9.0f, 4.0f / 3.0f, 0.0f, 21.0f / 9.0f, {1.6f}, 40,
       16, 21.0f / 9.0f},
      {"settled", nullptr, true, 32.0f / 9.0f, 1.6f, 0.0f, 0.0f, {1.603f}, 40, 0, 1.6f},
  };
  for (const Debounce& c : cases) {
    SCOPED_TRACE(c.name);
    settings().load(dir_ / "none.ini");
    if (c.aspect_setting) settings().set("aspect", c.aspect_setting);
    g_info.live_aspect = c.live_aspect;
    g_info.max_aspect = c.max_aspect;
    tandril::g_aspect_now = c.start_aspect;
    tandril::g_fixed_aspect = c.fixed;
    Core core;
    core.pending_aspect = c.start_pending;
    // Declared outside the loop because the display_aspect lambda reads it by reference to pick
    // the value for the current vertical blank.
    int vblank = 0;
    std::vector<float> render_aspects;
    velt::host::HostControls& hc = velt::host::host_controls();
    hc = velt::host::HostControls{};
    if (!c.display.empty())
      hc.display_aspect = [&] { return c.display[std::min<size_t>(size_t(vblank), c.display.size() - 1)]; };
    hc.set_render_aspect = [&](float a) { render_aspects.push_back(a); };
    g_applied.clear();
    g_port_vblanks = 0;
    int committed_at = 0;
    for (vblank = 0; vblank < c.vblanks; ++vblank) {
      const float before = tandril::g_aspect_now;
      core.on_vblank(system());
      // Notes the first change only, and adds 1 because the table counts vertical blanks from 1
      // while the loop starts at 0.
      if (tandril::g_aspect_now != before && committed_at == 0) committed_at = vblank + 1;
    }
    EXPECT_EQ(committed_at, c.commit_at);
    EXPECT_FLOAT_EQ(tandril::g_aspect_now, c.final_aspect);
    EXPECT_TRUE(std::isfinite(tandril::g_aspect_now));
    EXPECT_EQ(g_port_vblanks, c.vblanks);
    // The port is handed an aspect on every vertical blank, not just when one is committed.
    ASSERT_EQ(g_applied.size(), size_t(c.vblanks));
    for (float a : g_applied) {
      EXPECT_TRUE(std::isfinite(a));
      // Nothing between 4:3 and the threshold may reach the port: it gets exactly 4:3 or a view
      // that is really wider.
      EXPECT_TRUE(a == 4.0f / 3.0f || a > tandril::kWideThreshold) << a;
    }
    EXPECT_FLOAT_EQ(g_applied.back(), c.final_aspect > tandril::kWideThreshold ? c.final_aspect : 4.0f / 3.0f);
    // The renderer is told once per commit and only when the port has live_aspect on. Cases
    // without a commit must leave the slot uncalled.
    if (c.commit_at && c.live_aspect) {
      ASSERT_EQ(render_aspects.size(), 1u);
      EXPECT_FLOAT_EQ(render_aspects[0], c.final_aspect);
    } else {
      EXPECT_TRUE(render_aspects.empty());
    }
  }
}

TEST_F(CoreTest, NarrowViewIsHandedOverAs4x3) {
  settings().set("aspect", "4:3");
  // Slightly wider than 4:3 (1.3333) but not above the threshold. One vertical blank is too few to
  // commit a new aspect, so it is the rounding on the way to the port that is tested, hence the
  // exact comparison.
  tandril::g_aspect_now = 1.34f;
  Core core;
  core.on_vblank(system());
  ASSERT_EQ(g_applied.size(), 1u);
  EXPECT_EQ(g_applied[0], 4.0f / 3.0f);
}

TEST_F(CoreTest, ApplyLivePushesSettingsThroughFilledSlots) {
  const struct {
    const char* rumble;  // null: unset
    const char* volume;
    const char* clip;
    const char* scale;
    const char* fullscreen;
    bool window_fullscreen;
    // Percentages become fractions held within 0 to 1: rumble 150 gives 1.0, -5 gives 0.0 and 50
    // gives 0.5. Volume text that is empty or not a number gives full volume.
    float rumble_out, volume_out;
    bool soft_out;
    // Kept within 1 to 8: 0 becomes 1 and 12 becomes 8. Hexadecimal is read, so 0x4 is 4, and junk
    // falls back to 2.
    unsigned scale_out;
    int fullscreen_calls;
    // The line shows the rumble percentage as it was set, not the limited value sent to the slot:
    // 150% and -5%.
    const char* line;
  } cases[] = {
      {"150", "", "Soft", "0", nullptr, false, 1.0f, 1.0f, false, 1, 0,
       "tandril: applied in game: aspect expanded, hud on/edges, rumble 150%, fullscreen off\n"},
      {"-5", "30", "soft", "12", "on", false, 0.0f, 0.3f, true, 8, 1,
       "tandril: applied in game: aspect expanded, hud on/edges, rumble -5%, fullscreen on\n"},
      {nullptr, "x", "hard", "0x4", "on", true, 1.0f, 1.0f, false, 4, 0,
       "tandril: applied in game: aspect expanded, hud on/edges, rumble 100%, fullscreen on\n"},
      {"50", "250", nullptr, "junk", "0", true, 0.5f, 1.0f, false, 2, 1,
       "tandril: applied in game: aspect expanded, hud on/edges, rumble 50%, fullscreen off\n"},
  };
  for (const auto& c : cases) {
    settings().load(dir_ / "none.ini");
    for (auto [key, value] : {std::pair{"rumble", c.rumble}, {"volume", c.volume}, {"clip", c.clip},
                              {"scale", c.scale}, {"fullscreen", c.fullscreen}})
      if (value) settings().set(key, value);
    std::vector<float> rumble, volume;
    std::vector<bool> soft, fullscreen;
    std::vector<unsigned> scale;
    velt::host::HostControls& hc = velt::host::host_controls();
    hc = velt::host::HostControls{};
    hc.set_rumble = [&](float v) { rumble.push_back(v); };
    hc.set_volume = [&](float v) { volume.push_back(v); };
    hc.set_soft_clip = [&](bool v) { soft.push_back(v); };
    hc.set_scale = [&](unsigned v) { scale.push_back(v); };
    hc.set_fullscreen = [&](bool v) { fullscreen.push_back(v); };
    hc.is_fullscreen = [&] { return c.window_fullscreen; };
    Core core;
    // Set by hand so that the check below can see apply_live clear it. That clearing is what lets
    // on_stop save after a change in the menu.
    core.dirty_at_start = true;
    velt::render::vk::present_options() = {1, 1.5f};
    testing::internal::CaptureStdout();
    core.apply_live();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    ASSERT_EQ(rumble.size(), 1u);
    EXPECT_FLOAT_EQ(rumble[0], c.rumble_out);
    ASSERT_EQ(volume.size(), 1u);
    EXPECT_FLOAT_EQ(volume[0], c.volume_out);
    EXPECT_EQ(soft, std::vector<bool>{c.soft_out});
    EXPECT_EQ(scale, std::vector<unsigned>{c.scale_out});
    EXPECT_EQ(int(fullscreen.size()), c.fullscreen_calls);
    // In these rows a call is made only if the wanted state differs from the window's, so its
    // argument is the opposite of what is_fullscreen reports.
    if (!fullscreen.empty()) EXPECT_EQ(fullscreen[0], !c.window_fullscreen);
    EXPECT_FALSE(core.dirty_at_start);
    EXPECT_EQ(velt::render::vk::present_options().fit, 0);
    EXPECT_EQ(velt::render::vk::present_options().aspect, 0.0f);
  }
  // Empty slots are skipped.
  velt::host::host_controls() = velt::host::HostControls{};
  Core core;
  testing::internal::CaptureStdout();
  // Nothing is compared here; getting through the call with no slot filled is the test.
  core.apply_live();
  testing::internal::GetCapturedStdout();
}

// A --set lasts for one run unless --save-settings is given or the menu applies a change.
// --save-settings alone rewrites the file even when nothing changed.
TEST_F(CoreTest, StopSavesOnlyWhatThePlayerKept) {
  const std::string old = "scale = 2\n";
  const struct {
    const char* name;
    bool cli_change;      // a --set before the start
    bool save_settings;   // --save-settings
    bool menu_apply;      // a change applied in the menu
    bool rewritten;
  } cases[] = {
      {"nothing changed", false, false, false, false},
      {"--set only", true, false, false, false},
      {"--set --save-settings", true, true, false, true},
      {"--save-settings alone", false, true, false, true},
      {"menu applied after --set", true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "stop.ini";
    { std::ofstream(file, std::ios::binary) << old; }
    settings().load(file);
    Core core;
    // Must come before on_start, which records that the settings were already dirty; that is how
    // an override from the command line is told from a later change.
    if (c.cli_change) settings().set("volume", "50");
    core.save_on_exit = c.save_settings;
    testing::internal::CaptureStdout();
    core.on_start(system());
    if (c.menu_apply) {
      settings().set("rumble", "20");
      core.apply_live();
    }
    core.on_stop(system(), "test");
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("tandril: widescreen HUD"), std::string::npos);
    const std::string text = slurp(file);
    if (c.rewritten) {
      EXPECT_EQ(text.rfind("# tandril settings.", 0), 0u);
      EXPECT_NE(text.find("scale = 2\n"), std::string::npos);
      // The file is written from all current settings, so applying rumble in the menu also keeps
      // the volume that came from --set.
      if (c.cli_change) EXPECT_NE(text.find("volume = 50\n"), std::string::npos);
    } else {
      EXPECT_EQ(text, old);
    }
  }
}

// A save that fails (here the settings folder would sit under a regular
// file) is said in one line, at the end of the run and through the menu's
// save control alike; nothing else is written.
TEST_F(CoreTest, AFailedSaveIsSaidInOneLine) {
  const fs::path file = dir_ / "plain" / "settings.ini";
  const std::string expected = "tandril: settings not saved: cannot write " + file.string() + ": Not a directory\n";
  // Loaded before the regular file named plain is created, so at this point the path is simply
  // missing and the trouble begins only with the save.
  settings().load(file);
  { std::ofstream(dir_ / "plain", std::ios::binary) << "x"; }
  Core core;
  settings().set("volume", "50");
  core.save_on_exit = true;
  testing::internal::CaptureStdout();
  // Fills the save_settings slot that is called below; SetUp had emptied it.
  core.on_start(system());
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStderr();
  velt::host::host_controls().save_settings();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
  testing::internal::CaptureStderr();
  // save_on_exit makes the stop try again, and this second failure must print the same line.
  core.on_stop(system(), "test");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
  EXPECT_EQ(slurp(dir_ / "plain"), "x");
}

TEST_F(CoreTest, EveryDecodedFrameGoesToThePort) {
  velt::render::Frame frame;
  // Three vertices to start with, so that the empty list afterwards can only come from the port's
  // hook.
  frame.vertices.resize(3);
  Core core;
  core.on_frame(frame);
  EXPECT_EQ(g_port_frames, 1);
  EXPECT_TRUE(frame.vertices.empty());
  EXPECT_EQ(core.hud_corrected, 0u);
  testing::internal::CaptureStdout();
  core.on_stop(system(), "test");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // counters that stay 0 print nothing
}

TEST(PortRecord, IconAndVersion) {
  const unsigned char* data = nullptr;
  size_t size = 0;
  // Has to be asked before any icon is set: the record lasts for the whole process, and there is
  // no call here that takes an icon away.
  EXPECT_FALSE(tandril::port_icon(&data, &size));
  // Static because the record keeps the pointer and not a copy, as the comparison with data below
  // shows; the bytes must outlive this test.
  static const unsigned char png[] = {0x89, 'P', 'N', 'G'};
  tandril::set_port_icon(png, 0);
  EXPECT_FALSE(tandril::port_icon(&data, &size));
  tandril::set_port_icon(nullptr, 4);
  EXPECT_FALSE(tandril::port_icon(&data, &size));
  tandril::set_port_icon(png, sizeof png);
  ASSERT_TRUE(tandril::port_icon(&data, &size));
  EXPECT_EQ(data, png);
  EXPECT_EQ(size, sizeof png);
  // A null version reads back as an empty string.
  tandril::set_port_version(nullptr);
  EXPECT_EQ(tandril::port_version(), "");
  tandril::set_port_version("1.2");
  EXPECT_EQ(tandril::port_version(), "1.2");
  EXPECT_EQ(tandril::port(), &g_info);
}

TEST(PortRecord, TheExtensionIsRegisteredOnce) {
  int found = 0;
  // Compares addresses, so it counts entries that are this very core() object; a second
  // registration would make it 2.
  for (velt::host::Extension* e : velt::host::extensions())
    if (e == &tandril::core()) ++found;
  EXPECT_EQ(found, 1);
  EXPECT_STREQ(tandril::core().name(), "tandril");
  EXPECT_FALSE(tandril::core().wants_overlay());
}

}  // namespace
