// The in-window menu: a settings page whose rows the host supplies and a
// controller page that edits the keyboard and gamepad bindings, the stick dead
// zone and the trigger ramp. Driven by move/adjust/activate/back and the result
// of a binding capture; draws itself into the CPU copy of the frame.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/render/input.h"

namespace velt::render {

// One row of the settings page.
struct MenuSetting {
  std::string label;                   // English; translated when drawn
  std::function<std::string()> value;  // text at the right of the row; may be empty
  std::function<void(int)> change;     // -1/+1 for left/right, +1 on activation; may be empty
};

// Where draw puts things, in pixels (signed 64-bit, so a tiny picture cannot
// wrap). `panel` is false when the picture leaves the panel no room; then only
// the dimming is drawn.
struct MenuLayout {
  int64_t n = 1;        // scale
  int64_t k = 9;        // font cells per line
  int64_t L = 0, P = 0, H = 0, R = 0;
  int64_t PH = 0, V = 1, PW = 0, x0 = 0, y0 = 0;
  int64_t T = 0;        // rows of the page
  int64_t F = 0;        // first visible row
  bool panel = false;
};

// The longest front of `text` that is at most `room` pixels wide at `scale`,
// cut between whole code points; empty when not even one fits.
std::string_view fit_text(std::string_view text, int64_t room, uint32_t scale);

class InputMenu {
 public:
  void open(const Bindings& b);
  void set_settings(std::vector<MenuSetting> rows);
  void move(int delta);
  void adjust(int delta, uint32_t device_count);
  // 0 in general, 1 when the menu is to close, 2 when the bindings changed.
  int activate();
  void back();
  void apply_capture(const Binding& b, bool cancelled);
  DeviceBindings& editing() { return device_index != 0 ? bindings.gamepad : bindings.keyboard; }
  const DeviceBindings& editing() const { return device_index != 0 ? bindings.gamepad : bindings.keyboard; }
  bool on_binding(int row, PadControl& control) const;

  // The number of rows of the current page.
  int rows() const;
  MenuLayout layout(uint32_t width, uint32_t height) const;
  void draw(uint32_t* pixels, uint32_t stride, uint32_t width, uint32_t height,
            const std::vector<std::string>& device_names) const;

  Bindings bindings;
  std::vector<MenuSetting> settings;
  int page = 0;  // 0 settings, 1 controller
  bool is_open = false;
  bool capturing = false;
  bool edited = false;
  int device_index = 0;  // 0 the keyboard, any other a gamepad
  int row = 0;

 private:
  int close_row() const { return settings.empty() ? 19 : 20; }
};

}  // namespace velt::render
