// Keyboard and gamepad state without a window: key events pushed into SDL's queue,
// gamepads as SDL virtual joysticks, and a poll clock stepped by the test.
#include "runtime/render/vk/window.h"
#include "support/temp_dir.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using velt::render::Binding;
using velt::render::Bindings;
using velt::render::PadControl;
using velt::render::vk::Control;
using velt::render::vk::Window;

constexpr uint64_t kSecond = 1'000'000'000ull;

struct Rumble {
  uint16_t low, high;
};

// One virtual game controller with every button and axis, opened as a joystick so
// that the test can move it.
struct VirtualPad {
  int device_index = -1;
  SDL_JoystickID id = -1;
  SDL_Joystick* joystick = nullptr;
  std::vector<Rumble> rumbles;

  ~VirtualPad() { detach(); }
  bool attach(const char* name) {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.name = name;
    desc.userdata = this;
    desc.Rumble = [](void* self, Uint16 low, Uint16 high) -> int {
      static_cast<VirtualPad*>(self)->rumbles.push_back({low, high});
      return 0;
    };
    device_index = SDL_JoystickAttachVirtualEx(&desc);
    if (device_index < 0) return false;
    joystick = SDL_JoystickOpen(device_index);
    if (!joystick) return false;
    id = SDL_JoystickInstanceID(joystick);
    // Triggers rest at the bottom of their travel.
    axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
    axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    return true;
  }
  void button(int b, bool down) { SDL_JoystickSetVirtualButton(joystick, b, down ? 1 : 0); }
  void axis(int a, int16_t v) { SDL_JoystickSetVirtualAxis(joystick, a, v); }
  void detach() {
    if (!joystick) return;
    SDL_JoystickClose(joystick);
    joystick = nullptr;
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
      if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
    }
  }
};

void push_key(SDL_Scancode code, bool down, uint16_t mod = 0, bool repeat = false) {
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.repeat = repeat ? 1 : 0;
  e.key.keysym.scancode = code;
  // Without the video subsystem SDL has no key map: name the two keys the window checks.
  e.key.keysym.sym = code == SDL_SCANCODE_ESCAPE   ? SDLK_ESCAPE
                     : code == SDL_SCANCODE_RETURN ? SDLK_RETURN
                                                   : SDL_GetKeyFromScancode(code);
  e.key.keysym.mod = mod;
  SDL_PushEvent(&e);
}

void push_window_event(uint8_t what) {
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = what;
  SDL_PushEvent(&e);
}

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    w.clock_ns = [this] { return now; };
    w.refresh_devices();
    w.set_bindings(Bindings::defaults());
  }
  void TearDown() override {
    w.destroy();
    SDL_Quit();
  }
  // Attaches a virtual pad and lets the window take the hot-plug.
  void plug(VirtualPad& pad, const char* name) {
    ASSERT_TRUE(pad.attach(name)) << SDL_GetError();
    w.poll();
  }
  // One poll `dt` nanoseconds after the last.
  void step(uint64_t dt) {
    now += dt;
    w.poll();
  }

  Window w;
  uint64_t now = 5 * kSecond;
};

TEST_F(InputTest, DeviceNamesListTheKeyboardThenEachGamepad) {
  EXPECT_EQ(w.device_names, std::vector<std::string>{"KEYBOARD"});
  VirtualPad one, two;
  plug(one, "Pad One");
  plug(two, "Pad Two");
  ASSERT_EQ(w.gamepads.size(), 2u);
  EXPECT_EQ(w.device_names, (std::vector<std::string>{"KEYBOARD", "Pad One", "Pad Two"}));
}

TEST_F(InputTest, StickDeadZoneTable) {
  VirtualPad pad;
  plug(pad, "Stick");
  struct Case {
    int deadzone;
    int axis;
    int16_t value;
    PadControl control;
    float level;
  } cases[] = {
      {20, SDL_CONTROLLER_AXIS_LEFTX, 16384, PadControl::stick_right, 0.375f},  // half travel
      {20, SDL_CONTROLLER_AXIS_LEFTX, 6553, PadControl::stick_right, 0.0f},     // at the dead zone
      {20, SDL_CONTROLLER_AXIS_LEFTX, 32767, PadControl::stick_right, 1.0f},
      {20, SDL_CONTROLLER_AXIS_LEFTX, -32768, PadControl::stick_left, 1.0f},    // a little over 1, capped
      {20, SDL_CONTROLLER_AXIS_LEFTX, 16384, PadControl::stick_left, 0.0f},     // the other half
      {0, SDL_CONTROLLER_AXIS_LEFTY, -16384, PadControl::stick_up, 0.5f},
      {50, SDL_CONTROLLER_AXIS_LEFTY, 24576, PadControl::stick_down, 0.5f},
  };
  for (const Case& c : cases) {
    Bindings b = Bindings::defaults();
    b.deadzone = c.deadzone;
    w.set_bindings(b);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 0);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTY, 0);
    pad.axis(c.axis, c.value);
    step(kSecond / 60);
    SCOPED_TRACE(testing::Message() << "dead zone " << c.deadzone << ", axis " << c.axis << " at " << c.value);
    EXPECT_NEAR(w.pad_value(c.control), c.level, 1e-3);
    EXPECT_EQ(w.pad_held(c.control), c.level > 0.0f);
  }
}

TEST_F(InputTest, TriggerRampOnAKey) {
  struct Step {
    uint64_t dt;
    bool down;
    float level;
  } steps[] = {
      {0, true, 0.0f},                 // the first poll has no time step
      {kSecond / 60, true, 0.1111f},
      {kSecond / 60, true, 0.2222f},
      {kSecond / 10, true, 0.8889f},
      {kSecond / 10, true, 1.0f},
      {kSecond / 60, false, 0.0f},     // released at once
      {kSecond / 60, true, 0.1111f},
      {2 * kSecond, true, 1.0f},       // a stall advances by at most 0.25 s
  };
  for (const Step& s : steps) {
    push_key(SDL_SCANCODE_Q, s.down);
    step(s.dt);
    EXPECT_NEAR(w.pad_value(PadControl::ltrigger), s.level, 1e-3);
  }
  Bindings b = Bindings::defaults();
  b.trigger_ramp = false;
  w.set_bindings(b);
  push_key(SDL_SCANCODE_Q, false);
  step(kSecond / 60);
  push_key(SDL_SCANCODE_Q, true);
  step(kSecond / 60);
  EXPECT_EQ(w.pad_value(PadControl::ltrigger), 1.0f);
  EXPECT_TRUE(w.pad_pressed(PadControl::ltrigger));
}

TEST_F(InputTest, TriggerTakesTheLargerOfRampAndAxis) {
  VirtualPad pad;
  plug(pad, "Triggers");
  pad.axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);  // full travel
  push_key(SDL_SCANCODE_W, true);
  step(kSecond / 60);
  step(kSecond / 60);
  const float axis_level = w.pad_value(PadControl::rtrigger);
  EXPECT_GT(axis_level, 0.9f);
  pad.axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);  // released: the ramp remains
  step(kSecond / 60);
  EXPECT_NEAR(w.pad_value(PadControl::rtrigger), 3.0f / 60.0f / 0.15f, 1e-3);
}

TEST_F(InputTest, KeysFeedPadZeroAndTheHostControls) {
  push_key(SDL_SCANCODE_Z, true);
  step(kSecond / 60);
  EXPECT_TRUE(w.held(Control::a));
  EXPECT_TRUE(w.pressed(Control::a));
  EXPECT_TRUE(w.pad_held(PadControl::a));
  EXPECT_TRUE(w.pad_pressed(PadControl::a));
  step(kSecond / 60);
  EXPECT_TRUE(w.held(Control::a));
  EXPECT_FALSE(w.pressed(Control::a));
  EXPECT_FALSE(w.pad_pressed(PadControl::a));
  EXPECT_FALSE(w.pad_held(1, PadControl::a));  // no gamepad: pads 1-3 stay released
  EXPECT_FALSE(w.pad_held(7, PadControl::a));

  w.input_blocked = true;
  EXPECT_FALSE(w.pad_held(PadControl::a));
  EXPECT_EQ(w.pad_value(PadControl::a), 0.0f);
  EXPECT_TRUE(w.held(Control::a));
  w.input_blocked = false;

  // Losing the focus releases every key (no key-up arrives then).
  push_window_event(SDL_WINDOWEVENT_FOCUS_LOST);
  step(kSecond / 60);
  EXPECT_FALSE(w.held(Control::a));
  EXPECT_FALSE(w.pad_held(PadControl::a));
}

// A press released before the next poll (a tap shorter than a frame) counts as
// down for that one poll: the host control fires once, the pad holds for one poll.
TEST_F(InputTest, ATapBetweenTwoPollsCountsForOnePoll) {
  for (SDL_Scancode key : {SDL_SCANCODE_F12, SDL_SCANCODE_F1, SDL_SCANCODE_F10, SDL_SCANCODE_Z}) {
    push_key(key, true);
    push_key(key, false);
  }
  step(kSecond / 60);
  for (Control c : {Control::screenshot, Control::menu, Control::fps, Control::a}) {
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_TRUE(w.pressed(c));
  }
  EXPECT_TRUE(w.pad_held(PadControl::a));
  EXPECT_TRUE(w.pad_pressed(PadControl::a));
  EXPECT_EQ(w.pad_value(PadControl::a), 1.0f);
  step(kSecond / 60);
  EXPECT_FALSE(w.pressed(Control::screenshot));
  EXPECT_FALSE(w.held(Control::menu));
  EXPECT_FALSE(w.pad_held(PadControl::a));

  // A gamepad button: down and up both reach SDL's queue before the window polls.
  VirtualPad pad;
  plug(pad, "Tap");
  pad.button(SDL_CONTROLLER_BUTTON_B, true);
  SDL_PumpEvents();
  pad.button(SDL_CONTROLLER_BUTTON_B, false);
  SDL_PumpEvents();
  step(kSecond / 60);
  EXPECT_TRUE(w.pressed(Control::quit));
  EXPECT_TRUE(w.pad_held(PadControl::b));
  step(kSecond / 60);
  EXPECT_FALSE(w.held(Control::quit));
  EXPECT_FALSE(w.pad_held(PadControl::b));
}

TEST_F(InputTest, GamepadButtonsAndTheMenuButton) {
  VirtualPad pad;
  plug(pad, "Buttons");
  pad.button(SDL_CONTROLLER_BUTTON_A, true);
  pad.button(SDL_CONTROLLER_BUTTON_BACK, true);
  step(kSecond / 60);
  EXPECT_TRUE(w.held(Control::a));
  EXPECT_TRUE(w.pad_held(PadControl::a));
  EXPECT_TRUE(w.held(Control::menu));
  w.pad_menu_button = false;
  step(kSecond / 60);
  EXPECT_FALSE(w.held(Control::menu));
  push_key(SDL_SCANCODE_F1, true);
  step(kSecond / 60);
  EXPECT_TRUE(w.held(Control::menu));
}

TEST_F(InputTest, EscapeClosesOnlyWithEscQuits) {
  w.esc_quits = false;
  push_key(SDL_SCANCODE_ESCAPE, true);
  EXPECT_TRUE(w.poll());
  EXPECT_TRUE(w.held(Control::quit));
  push_key(SDL_SCANCODE_ESCAPE, false);
  w.esc_quits = true;
  push_key(SDL_SCANCODE_ESCAPE, true);
  EXPECT_FALSE(w.poll());
}

TEST_F(InputTest, CloseAndQuitPassAConsumingFilter) {
  int seen = 0;
  w.event_filter = [&seen](const SDL_Event*) {
    ++seen;
    return true;
  };
  push_key(SDL_SCANCODE_ESCAPE, true);  // consumed: the window stays open
  EXPECT_TRUE(w.poll());
  EXPECT_TRUE(w.held(Control::quit));  // the key state is taken before the filter
  EXPECT_EQ(seen, 1);
  push_window_event(SDL_WINDOWEVENT_CLOSE);
  EXPECT_FALSE(w.poll());
  EXPECT_EQ(seen, 1);

  Window other;
  other.event_filter = w.event_filter;
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
  EXPECT_FALSE(other.poll());
}

TEST_F(InputTest, CaptureOfKeysButtonsAndAxes) {
  VirtualPad pad;
  plug(pad, "Capture");
  Binding got;
  bool cancelled = true;
  EXPECT_FALSE(w.take_capture(got, cancelled));

  // The pads read released while the capture runs.
  pad.button(SDL_CONTROLLER_BUTTON_A, true);
  step(kSecond / 60);
  EXPECT_TRUE(w.pad_held(PadControl::a));
  w.begin_capture();
  step(kSecond / 60);
  EXPECT_FALSE(w.pad_held(PadControl::a));
  EXPECT_FALSE(w.pad_held(1, PadControl::a));
  pad.button(SDL_CONTROLLER_BUTTON_A, false);
  step(kSecond / 60);

  // A key: its SDL name.
  push_key(SDL_SCANCODE_Z, true);
  step(kSecond / 60);
  ASSERT_TRUE(w.take_capture(got, cancelled));
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(got, (Binding{Binding::Kind::key, "Z", 1}));
  EXPECT_FALSE(w.take_capture(got, cancelled));
  push_key(SDL_SCANCODE_Z, false);
  step(kSecond / 60);

  // Return held down past its auto-repeat delay (it began the capture) is no choice:
  // its repeats leave the capture running, and the next key down is taken.
  w.begin_capture();
  push_key(SDL_SCANCODE_RETURN, true, 0, true);
  push_key(SDL_SCANCODE_RETURN, true, 0, true);
  push_key(SDL_SCANCODE_RETURN, false);
  step(kSecond / 60);
  EXPECT_FALSE(w.take_capture(got, cancelled));
  EXPECT_TRUE(w.capturing);
  push_key(SDL_SCANCODE_X, true);
  step(kSecond / 60);
  ASSERT_TRUE(w.take_capture(got, cancelled));
  EXPECT_EQ(got, (Binding{Binding::Kind::key, "X", 1}));
  push_key(SDL_SCANCODE_X, false);
  step(kSecond / 60);

  // Esc cancels and leaves the window open.
  w.begin_capture();
  push_key(SDL_SCANCODE_ESCAPE, true);
  EXPECT_TRUE(w.poll());
  ASSERT_TRUE(w.take_capture(got, cancelled));
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(got.kind, Binding::Kind::none);
  push_key(SDL_SCANCODE_ESCAPE, false);
  step(kSecond / 60);

  // An axis below the threshold keeps the capture waiting; past it, its negative half.
  w.begin_capture();
  pad.axis(SDL_CONTROLLER_AXIS_LEFTY, 15000);
  step(kSecond / 60);
  EXPECT_TRUE(w.capturing);
  EXPECT_FALSE(w.take_capture(got, cancelled));
  pad.axis(SDL_CONTROLLER_AXIS_LEFTY, -25000);
  step(kSecond / 60);
  ASSERT_TRUE(w.take_capture(got, cancelled));
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(got, (Binding{Binding::Kind::axis, "lefty", -1}));
  pad.axis(SDL_CONTROLLER_AXIS_LEFTY, 0);
  step(kSecond / 60);

  w.begin_capture();
  pad.button(SDL_CONTROLLER_BUTTON_Y, true);
  step(kSecond / 60);
  ASSERT_TRUE(w.take_capture(got, cancelled));
  EXPECT_EQ(got, (Binding{Binding::Kind::button, "y", 1}));

  w.begin_capture();
  w.cancel_capture();
  push_key(SDL_SCANCODE_X, true);
  step(kSecond / 60);
  EXPECT_FALSE(w.take_capture(got, cancelled));
  EXPECT_TRUE(w.pad_held(PadControl::b));
}

TEST_F(InputTest, UnpluggingTheFirstGamepadMovesTheSecondUp) {
  VirtualPad one, two;
  plug(one, "First");
  plug(two, "Second");
  two.button(SDL_CONTROLLER_BUTTON_A, true);
  step(kSecond / 60);
  EXPECT_FALSE(w.pad_held(0, PadControl::a));
  EXPECT_TRUE(w.pad_held(1, PadControl::a));
  one.detach();
  step(kSecond / 60);
  ASSERT_EQ(w.gamepads.size(), 1u);
  EXPECT_EQ(w.device_names, (std::vector<std::string>{"KEYBOARD", "Second"}));
  step(kSecond / 60);
  EXPECT_TRUE(w.pad_held(0, PadControl::a));
  EXPECT_FALSE(w.pad_held(1, PadControl::a));
}

TEST_F(InputTest, RumbleScalesAndStops) {
  VirtualPad pad;
  plug(pad, "Rumble");
  w.rumble_scale = 0.5f;
  w.rumble(0, 0.5f, 200);
  ASSERT_FALSE(pad.rumbles.empty());
  EXPECT_EQ(pad.rumbles.back().low, 16383);
  EXPECT_EQ(pad.rumbles.back().high, 16383);
  w.rumble(0, 0.0f, 200);
  EXPECT_EQ(pad.rumbles.back().low, 0);
  EXPECT_EQ(pad.rumbles.back().high, 0);
  const size_t count = pad.rumbles.size();
  w.rumble(1, 1.0f, 200);  // no gamepad there
  EXPECT_EQ(pad.rumbles.size(), count);
  w.rumble(0, 4.0f, 200);  // clamped to full strength
  EXPECT_EQ(pad.rumbles.back().low, 65535);
  w.rumble(0, NAN, 200);  // a NaN strength is a stop
  EXPECT_EQ(pad.rumbles.back().low, 0);
}

TEST_F(InputTest, BindingsResolveThroughSdlNames) {
  Bindings b = Bindings::defaults();
  b.keyboard.secondary[static_cast<int>(PadControl::a)] = {Binding::Kind::key, "Space", 1};
  b.keyboard.secondary[static_cast<int>(PadControl::b)] = {Binding::Kind::key, "NoSuchKey", 1};
  b.gamepad.secondary[static_cast<int>(PadControl::x)] = {Binding::Kind::axis, "rightx", -1};
  b.gamepad.secondary[static_cast<int>(PadControl::y)] = {Binding::Kind::button, "nosuch", 1};
  w.set_bindings(b);
  EXPECT_EQ(w.key_refs[1][0].kind, 1);
  EXPECT_EQ(w.key_refs[1][0].code, SDL_SCANCODE_SPACE);
  EXPECT_EQ(w.key_refs[1][1].kind, 0);
  EXPECT_EQ(w.pad_refs[1][2].kind, 3);
  EXPECT_EQ(w.pad_refs[1][2].direction, -1);
  EXPECT_EQ(w.pad_refs[1][3].kind, 0);
  EXPECT_EQ(w.bindings, b);
  EXPECT_STREQ(SDL_GetError(), "");
}

// A bindings file may name what SDL does not know (a typo, stray bytes, a button in
// the keyboard section): those entries bind nothing, and the window lists them so that
// the player is told instead of finding a dead control.
TEST_F(InputTest, BindingsThatBindNothingAreListed) {
  w.set_bindings(Bindings::defaults());
  EXPECT_TRUE(w.unknown_bindings().empty());
  Bindings b = Bindings::defaults();
  b.keyboard.primary[static_cast<int>(PadControl::a)] = {Binding::Kind::key, "\xff\xfe\x1b[31m", 1};
  b.keyboard.secondary[static_cast<int>(PadControl::b)] = {Binding::Kind::button, "a", 1};
  b.gamepad.primary[static_cast<int>(PadControl::start)] = {Binding::Kind::button, "strat", 1};
  b.gamepad.secondary[static_cast<int>(PadControl::x)] = {Binding::Kind::axis, "rightx", -1};
  w.set_bindings(b);
  const std::vector<std::string> expected = {"[keyboard] a = key:\xff\xfe\x1b[31m", "[gamepad] start = button:strat",
                                             "[keyboard] b.2 = button:a"};
  EXPECT_EQ(w.unknown_bindings(), expected);
}

}  // namespace

namespace {

TEST(DefaultBindingsPath, InThePreferenceFolderOrEmpty) {
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  velt::test::TempDir dir("bindings");
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(velt::render::vk::default_bindings_path(),
            (dir.path() / "velt-works" / "velt-works" / "bindings.txt").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "velt-works" / "velt-works"));
  // A data folder under a regular file cannot be made: no preference folder.
  { std::ofstream(dir.file("plain")) << "x"; }
  ::setenv("XDG_DATA_HOME", dir.file("plain").c_str(), 1);
  EXPECT_EQ(velt::render::vk::default_bindings_path(), "");
  if (old) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace

namespace {

TEST(WindowWithoutSdlWindow, AnswersEmptyAndRefusesFrames) {
  velt::render::vk::Window w;
  int width = 7, height = 7;
  w.pixel_size(width, height);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(height, 0);
  EXPECT_EQ(w.refresh_rate(), 0.0f);
  w.set_fullscreen(true);
  EXPECT_FALSE(w.fullscreen);
  EXPECT_EQ(w.present_path(), "Vulkan swapchain");
  std::chrono::steady_clock::time_point vblank;
  std::chrono::nanoseconds period{};
  EXPECT_FALSE(w.vblank_grid(vblank, period));  // no composition timing on this platform
  uint32_t index = 0;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  EXPECT_FALSE(w.begin_frame(index, cmd));
  std::vector<uint8_t> rgb;
  EXPECT_FALSE(w.read_pixels(rgb, index, index));
  w.pump_events(0);  // no queue: nothing happens
  EXPECT_EQ(w.events, nullptr);
  w.destroy();
  w.destroy();
}

}  // namespace
