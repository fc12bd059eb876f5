// The window's keyboard and gamepad state: host controls, the four emulated pads,
// gamepads, rumble and binding capture.
#include "runtime/render/vk/window.h"

#include <algorithm>
#include <cstdlib>

namespace velt::render::vk {

namespace {

// In raw SDL axis units, whose full throw is about 32767, so a stick must pass roughly 61% before
// it is taken as a choice. A drifting or lightly touched stick does not end the capture.
constexpr int kCaptureAxisThreshold = 20000;
// Time a digitally pressed trigger takes to go from 0 to 1. With polls 0.03 s apart each one adds
// 0.2, so it is full after about five.
constexpr float kRampSeconds = 0.15f;

bool is_trigger(int c) {
  return c == static_cast<int>(PadControl::ltrigger) || c == static_cast<int>(PadControl::rtrigger);
}

}  // namespace

// Resolves the binding names once into integer tables, so `sample` does no string lookups. A name
// SDL does not know leaves its entry at kind 0, which matches nothing in `sample` and is what
// `unknown_bindings` looks for.
void Window::set_bindings(const Bindings& b) {
  bindings = b;
  for (int layer = 0; layer < 2; ++layer) {
    const auto& keyboard = layer == 0 ? bindings.keyboard.primary : bindings.keyboard.secondary;
    const auto& gamepad = layer == 0 ? bindings.gamepad.primary : bindings.gamepad.secondary;
    for (int c = 0; c < kPadControlCount; ++c) {
      InputRef key;
      if (keyboard[c].kind == Binding::Kind::key) {
        const int code = sdl::scancode_from_name(keyboard[c].name.c_str());
        if (code != 0) key = {1, code, 1};
      }
      key_refs[layer][c] = key;
      InputRef pad;
      if (gamepad[c].kind == Binding::Kind::button) {
        const int button = sdl::gamepad_button_from_string(gamepad[c].name.c_str());
        // Button and axis number 0 are valid, unlike scancode 0, so failure here is a negative
        // result.
        if (button >= 0) pad = {2, button, 1};
      } else if (gamepad[c].kind == Binding::Kind::axis) {
        const int axis = sdl::gamepad_axis_from_string(gamepad[c].name.c_str());
        if (axis >= 0) pad = {3, axis, gamepad[c].direction < 0 ? -1 : 1};
      }
      pad_refs[layer][c] = pad;
    }
  }
  sdl::clear_error();
}

std::vector<std::string> Window::unknown_bindings() const {
  std::vector<std::string> unknown;
  for (int layer = 0; layer < 2; ++layer) {
    const auto& keyboard = layer == 0 ? bindings.keyboard.primary : bindings.keyboard.secondary;
    const auto& gamepad = layer == 0 ? bindings.gamepad.primary : bindings.gamepad.secondary;
    for (int c = 0; c < kPadControlCount; ++c) {
      const std::string key = std::string(pad_control_key(static_cast<PadControl>(c))) + (layer ? ".2" : "");
      // A binding that was given but resolved to kind 0 is an unknown name. This relies on
      // `set_bindings` having filled the tables from the same `bindings`.
      if (keyboard[c].kind != Binding::Kind::none && key_refs[layer][c].kind == 0)
        unknown.push_back("[keyboard] " + key + " = " + keyboard[c].text());
      if (gamepad[c].kind != Binding::Kind::none && pad_refs[layer][c].kind == 0)
        unknown.push_back("[gamepad] " + key + " = " + gamepad[c].text());
    }
  }
  return unknown;
}

// Closes and reopens every gamepad, so pointers taken from `gamepads` earlier are dead afterwards.
// The position in `gamepads` is the pad number, while `device_names` has the keyboard at 0, so pad
// 0 is named at index 1.
void Window::refresh_devices() {
  for (sdl::Gamepad* pad : gamepads) sdl::close_gamepad(pad);
  gamepads.clear();
  device_names.clear();
  device_names.push_back("KEYBOARD");
  for (int index : sdl::gamepad_indices()) {
    sdl::Gamepad* pad = sdl::open_gamepad(index);
    if (!pad) continue;
    gamepads.push_back(pad);
    const char* name = sdl::gamepad_name(pad);
    device_names.push_back(name && name[0] ? name : "GAMEPAD");
  }
  // Must match the new list in length. Taps noted for the old list are dropped, since an index may
  // now mean another device.
  button_taps.assign(gamepads.size(), 0u);
  sdl::clear_error();
}

void Window::clear_pads() {
  for (int p = 0; p < kPads; ++p) {
    for (int c = 0; c < kPadControlCount; ++c) {
      pad_hold[p][c] = pad_edge[p][c] = false;
      pad_level[p][c] = pad_ramp[p][c] = 0.0f;
    }
  }
}

// Returns true when the event ended the capture. The result then waits in `captured_binding` until
// `take_capture` collects it.
bool Window::capture_event(const sdl::Event& event) {
  switch (event.type) {
    case SDL_KEYDOWN: {
      // An auto-repeat is the key that began the capture (Return held a little long),
      // not a choice: it would bind Return and clear its other use.
      if (event.key.repeat) return false;
      capturing = false;
      captured = true;
      const int code = event.key.keysym.scancode;
      const char* name = sdl::scancode_name(code);
      // Bindings are stored by name, so a key without one cannot be bound and counts as a cancel,
      // like Escape. `captured` is set in both cases so that `take_capture` reports the outcome.
      if (event.key.keysym.sym == SDLK_ESCAPE || !name || !name[0]) {
        capture_cancelled = true;
      } else {
        captured_binding = {Binding::Kind::key, name, 1};
      }
      return true;
    }
    case SDL_CONTROLLERBUTTONDOWN: {
      const char* name = sdl::gamepad_string_for_button(event.cbutton.button);
      if (!name || !name[0]) return false;
      capturing = false;
      captured = true;
      captured_binding = {Binding::Kind::button, name, 1};
      return true;
    }
    case SDL_CONTROLLERAXISMOTION: {
      const int value = event.caxis.value;
      if (std::abs(value) <= kCaptureAxisThreshold) return false;
      const char* name = sdl::gamepad_string_for_axis(event.caxis.axis);
      if (!name || !name[0]) return false;
      capturing = false;
      captured = true;
      captured_binding = {Binding::Kind::axis, name, value < 0 ? -1 : 1};
      return true;
    }
    default:
      return false;
  }
}

bool Window::key_down(int code) const {
  // Code 0 is SDL's unknown key and is refused along with codes outside the table.
  return code > 0 && code < kKeyStates && (keys[code] || key_taps[code]);
}

bool Window::button_down(size_t pad, int button) const {
  if (button < 0 || pad >= gamepads.size()) return false;
  // The tap mask has 32 bits, so higher button numbers rely on the live state alone.
  const bool tapped = pad < button_taps.size() && button < 32 && (button_taps[pad] >> button) & 1u;
  return tapped || sdl::gamepad_button(gamepads[pad], button);
}

// Turns the key and button state into levels, holds and edges, once per poll. An edge lasts until
// the next call, which compares against the hold stored here.
void Window::sample() {
  // Host controls.
  for (int c = 0; c < kControlCount; ++c) {
    bool down = key_down(kScancodes[c]);
    const bool pad_counts = kNavButtons[c] >= 0 && (c != static_cast<int>(Control::menu) || pad_menu_button);
    if (pad_counts) {
      for (size_t p = 0; p < gamepads.size(); ++p) down = down || button_down(p, kNavButtons[c]);
    }
    control_edge[c] = down && !control_hold[c];
    control_hold[c] = down;
  }

  const uint64_t now = clock_ns();
  float dt = 0.0f;
  // The first poll has no earlier time and a clock that steps back gives no time either, so both
  // count as 0. The cap bounds the step after a long stall.
  if (last_poll_ns != 0) {
    dt = now > last_poll_ns ? static_cast<float>(static_cast<double>(now - last_poll_ns) * 1e-9) : 0.0f;
    dt = std::min(dt, 0.25f);
  }
  last_poll_ns = now;
  const float dz = static_cast<float>(bindings.deadzone) / 100.0f;

  for (int p = 0; p < kPads; ++p) {
    sdl::Gamepad* pad = p < static_cast<int>(gamepads.size()) ? gamepads[p] : nullptr;
    const bool keyboard = p == 0;
    // During a capture the pads read as released, so the input being bound does not also reach the
    // guest. Pad 0 stays active without a gamepad because the keyboard feeds it.
    if (capturing || (!pad && !keyboard)) {
      for (int c = 0; c < kPadControlCount; ++c) {
        pad_hold[p][c] = pad_edge[p][c] = false;
        pad_level[p][c] = pad_ramp[p][c] = 0.0f;
      }
      continue;
    }
    for (int c = 0; c < kPadControlCount; ++c) {
      bool digital = false;
      float analogue = 0.0f;
      for (int layer = 0; layer < 2; ++layer) {
        const InputRef& key = key_refs[layer][c];
        if (keyboard && key.kind == 1 && key_down(key.code)) digital = true;
        const InputRef& ref = pad_refs[layer][c];
        if (!pad) continue;
        if (ref.kind == 2 && button_down(static_cast<size_t>(p), ref.code)) digital = true;
        if (ref.kind == 3) {
          float v = static_cast<float>(sdl::gamepad_axis(pad, ref.code)) / 32767.0f;
          if (ref.direction < 0) v = -v;
          // Rescales what lies beyond the dead zone to 0..1, so the level starts from zero at its
          // edge. With a dead zone of 20%, a raw 19660 is 0.6 and becomes (0.6 - 0.2) / 0.8 = 0.5.
          // The clamp also catches -32768, which negates to slightly over 1.
          if (v > dz) analogue = std::max(analogue, std::min((v - dz) / (1.0f - dz), 1.0f));
        }
      }
      float level;
      if (is_trigger(c) && bindings.trigger_ramp) {
        // Letting go drops the ramp to 0 at once; only the press is gradual. A real analogue
        // trigger is not slowed, as the larger of the two values wins.
        pad_ramp[p][c] = digital ? std::min(pad_ramp[p][c] + dt / kRampSeconds, 1.0f) : 0.0f;
        level = std::max(pad_ramp[p][c], analogue);
      } else {
        pad_ramp[p][c] = 0.0f;
        level = digital ? 1.0f : analogue;
      }
      const bool hold = level > 0.0f;
      // The edge has to be worked out before the old hold is overwritten.
      pad_edge[p][c] = hold && !pad_hold[p][c];
      pad_hold[p][c] = hold;
      pad_level[p][c] = level;
    }
  }
  // Cleared last, because the host controls and all the pads above read the same taps.
  key_taps.fill(false);
  std::fill(button_taps.begin(), button_taps.end(), 0u);
}

bool Window::pad_pressed(PadControl c) const {
  // Blocking masks the reads while `sample` keeps tracking, so a button held throughout does not
  // show up as a new press when the block ends.
  return !input_blocked && pad_edge[0][static_cast<int>(c)];
}

bool Window::pad_held(uint32_t pad, PadControl c) const {
  if (input_blocked || pad >= kPads) return false;
  return pad_hold[pad][static_cast<int>(c)];
}

float Window::pad_value(uint32_t pad, PadControl c) const {
  if (input_blocked || pad >= kPads) return 0.0f;
  return pad_level[pad][static_cast<int>(c)];
}

void Window::rumble(uint32_t pad, float strength, uint32_t milliseconds) {
  if (pad >= gamepads.size() || !gamepads[pad]) return;
  float s = strength * rumble_scale;
  if (!(s > 0.0f)) s = 0.0f;  // NaN counts as off
  s = std::min(s, 1.0f);
  const uint16_t motor = static_cast<uint16_t>(s * 65535.0f);
  // A strength of 0 is sent with no duration, which stops a rumble already running.
  sdl::rumble_gamepad(gamepads[pad], motor, motor, s == 0.0f ? 0 : milliseconds);
}

void Window::begin_capture() {
  capturing = true;
  captured = false;
  capture_cancelled = false;
  captured_binding = Binding{};
}

void Window::cancel_capture() {
  capturing = false;
  captured = false;
}

// Hands out a result once. After a cancel `out` is the empty binding set by `begin_capture`, so
// check `cancelled` before using it.
bool Window::take_capture(Binding& out, bool& cancelled) {
  if (!captured) return false;
  captured = false;
  out = captured_binding;
  cancelled = capture_cancelled;
  return true;
}

}  // namespace velt::render::vk
