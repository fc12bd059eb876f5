// Pad controls and their bindings: the fifteen controls of an emulated pad, one
// physical input bound to a control (stored by SDL's own names, so the file does
// not depend on SDL's numbering), the keyboard and gamepad sets with the dead zone
// and the trigger ramp, and the bindings file text. Values only: no state, no SDL.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velt::render {

// The controls of an emulated pad, in the order of the window's tables.
enum class PadControl : int32_t {
  a = 0,
  b,
  x,
  y,
  start,
  dpad_up,
  dpad_down,
  dpad_left,
  dpad_right,
  ltrigger,
  rtrigger,
  stick_up,
  stick_down,
  stick_left,
  stick_right,
};

inline constexpr int kPadControlCount = 15;

// The control's key in the bindings file ("a", "dpad_up", ...).
const char* pad_control_key(PadControl control);
// The control's upper-case label in the menu ("A", "D-PAD UP", ...).
const char* pad_control_label(PadControl control);
// Sets `control` when `key` is exactly one of the fifteen file keys.
bool pad_control_from_key(std::string_view key, PadControl& control);

// One physical input: a keyboard key, a gamepad button or one half of a gamepad axis.
struct Binding {
  enum class Kind : int32_t { none = 0, key = 1, button = 2, axis = 3 };

  Kind kind = Kind::none;
  std::string name;       // SDL's name of the scancode, button or axis; empty for none
  int32_t direction = 1;  // +1, or -1 for the negative half of an axis

  // Reads "key:NAME", "button:NAME" or "axis:NAME+" / "axis:NAME-". On false `out`
  // holds nothing useful.
  static bool parse(std::string_view text, Binding& out);
  // The file text of the binding ("" for none).
  std::string text() const;
  // What the menu shows: "--" for none, else the upper-cased name (and " +"/" -" for an axis).
  std::string label() const;

  bool operator==(const Binding&) const = default;
};

// The primary and secondary binding of every control for one kind of device.
struct DeviceBindings {
  std::array<Binding, kPadControlCount> primary;
  std::array<Binding, kPadControlCount> secondary;

  bool operator==(const DeviceBindings&) const = default;
};

// Everything the bindings file keeps.
struct Bindings {
  DeviceBindings keyboard;
  DeviceBindings gamepad;
  int32_t deadzone = 20;     // percent of an axis's travel read as rest, 0..90
  bool trigger_ramp = true;  // keys and buttons move the analog triggers progressively

  static Bindings defaults();
  std::string to_text() const;
  // The defaults with the text's lines applied. Each rejected line adds one report
  // "line N: ..." to *errors (when not null), its bytes below 0x20 and from 0x7F
  // shown as \xNN. A UTF-8 byte-order mark before the first line is skipped.
  // Never fails as a whole.
  static Bindings from_text(std::string_view text, std::string* errors);

  bool operator==(const Bindings&) const = default;
};

// The text with every byte below 0x20 and from 0x7F written as \xNN, so that a
// file's raw bytes (escapes, carriage returns) never reach a terminal.
std::string shown_bytes(std::string_view text);

}  // namespace velt::render
