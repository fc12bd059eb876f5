/*
 * Keeps the state of a two-page menu, edits a private copy of the bindings and paints the result
 * over a picture. open copies the bindings in; move, adjust, activate and back then change the
 * selected row or the value under it, and edited records that the copy differs in some way the
 * host may want to keep. Binding a control takes two calls: activate sets capturing, and
 * apply_capture later delivers the input or the cancellation. Row numbers are the shared contract:
 * adjust, activate, on_binding and draw each interpret the same fixed controller rows, so moving a
 * row means changing them together.
 */
#include "runtime/render/input_menu.h"

#include <algorithm>
#include <climits>
#include <string_view>

#include "runtime/render/overlay.h"
#include "runtime/render/ui_text.h"

namespace velt::render {

namespace {

constexpr uint32_t kDim = 0xb4000000u;
constexpr uint32_t kWhite = 0xffffffffu;
constexpr uint32_t kOrange = 0xff2d8beeu;
constexpr uint32_t kDark = 0xff241e1cu;
constexpr uint32_t kGrey = 0xff8a8a8au;
constexpr int kFirstControlRow = 3;
constexpr int kResetRow = 18;

// Saturates instead of wrapping, so a far off-screen 64-bit coordinate stays off-screen on the
// same side.
int to_int(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// Direction counts only for an axis: the two halves of one axis are different inputs, while keys
// and buttons match whatever their direction field holds.
bool same_input(const Binding& a, const Binding& b) {
  return a.kind == b.kind && a.name == b.name && (a.kind != Binding::Kind::axis || a.direction == b.direction);
}

// The text without its last code point (continuation bytes 10xxxxxx go with
// their lead byte).
std::string_view drop_last_code_point(std::string_view text) {
  // A non-empty text loses at least one byte, which is what ends the loop in fit_text. "A"
  // followed by the bytes E4 B8 AD becomes "A"; a text of continuation bytes alone becomes empty.
  size_t end = text.size();
  while (end > 0) {
    --end;
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) break;
  }
  return text.substr(0, end);
}

struct Canvas {
  uint32_t* pixels;
  uint32_t stride, width, height;
  void rect(int64_t x, int64_t y, int64_t w, int64_t h, uint32_t colour) const {
    fill_rect(pixels, stride, width, height, to_int(x), to_int(y), to_int(w), to_int(h), colour);
  }
  void text(int64_t x, int64_t y, std::string_view s, uint32_t colour, int64_t n) const {
    TextStyle style;
    style.colour = colour;
    style.background = 0;
    style.scale = static_cast<uint32_t>(n);
    draw_text(pixels, stride, width, height, to_int(x), to_int(y), s, style);
  }
};

}  // namespace

// Tries the whole text first, then ever shorter fronts. The result points into `text`, so the
// caller's string must outlive it. The signed comparison makes a negative room give an empty
// result.
std::string_view fit_text(std::string_view text, int64_t room, uint32_t scale) {
  for (std::string_view v = text; !v.empty(); v = drop_last_code_point(v))
    if (static_cast<int64_t>(text_width(v, scale)) <= room) return v;
  return {};
}

// device_index is not reset, so the device chosen last time is still selected. Without settings
// rows the controller page is the only page.
void InputMenu::open(const Bindings& b) {
  bindings = b;
  is_open = true;
  capturing = false;
  edited = false;
  if (settings.empty()) {
    page = 1;
    row = kFirstControlRow;
  } else {
    page = 0;
    row = 0;
  }
}

void InputMenu::set_settings(std::vector<MenuSetting> rows) {
  settings = std::move(rows);
  // A closed menu only stores the rows, because open picks page and row afresh. An open one must
  // have its row pulled back into the new range.
  if (!is_open) return;
  const int s = static_cast<int>(settings.size());
  if (page == 0) {
    // Row s is the link to the controller page and stays valid after the settings, so only rows
    // beyond it are clamped.
    if (s == 0) {
      page = 1;
      row = kFirstControlRow;
    } else if (row > s) {
      row = s;
    }
  } else if (row > close_row()) {
    row = close_row();
  }
}

int InputMenu::rows() const { return page == 0 ? static_cast<int>(settings.size()) + 1 : close_row() + 1; }

void InputMenu::move(int delta) {
  if (capturing) return;
  const int t = rows();
  // Wraps at both ends. Adding t keeps the remainder non-negative: row 0 with delta -1 and 21 rows
  // gives (0 - 1 + 21) % 21 = 20.
  row = (row + (delta % t) + t) % t;
}

void InputMenu::adjust(int delta, uint32_t device_count) {
  if (capturing || delta == 0) return;
  if (page == 0) {
    if (row >= 0 && row < static_cast<int>(settings.size()) && settings[static_cast<size_t>(row)].change)
      settings[static_cast<size_t>(row)].change(delta);
    return;
  }
  switch (row) {
    case 0: {
      // Signed 64-bit, so a negative delta is not turned into a huge unsigned value. With no
      // devices the count is taken as 1, which avoids a division by zero and selects index 0.
      const int64_t m = device_count == 0 ? 1 : device_count;
      device_index = static_cast<int>((device_index + (delta % m) + m) % m);
      break;
    }
    case 1:
      // Five points per step, computed in 64 bits before the clamp: 88 with delta +1 gives 93,
      // stored as 90.
      bindings.deadzone = static_cast<int32_t>(std::clamp<int64_t>(bindings.deadzone + int64_t{5} * delta, 0, 90));
      edited = true;
      break;
    case 2:
      bindings.trigger_ramp = !bindings.trigger_ramp;
      edited = true;
      break;
    default: break;
  }
}

int InputMenu::activate() {
  if (capturing) return 0;
  const int s = static_cast<int>(settings.size());
  if (page == 0) {
    if (row >= 0 && row < s) {
      if (settings[static_cast<size_t>(row)].change) settings[static_cast<size_t>(row)].change(+1);
    } else if (row == s) {
      page = 1;
      row = kFirstControlRow;
    }
    return 0;
  }
  // Only reports the wish to close; is_open stays true until the caller acts. This test comes
  // before the one for row 19, since that is the close row when there are no settings.
  if (row == close_row()) return 1;
  if (!settings.empty() && row == 19) {
    page = 0;
    row = 0;
    return 0;
  }
  if (row == kResetRow) {
    const Bindings defaults = Bindings::defaults();
    // Restores both binding lists of the selected device only; the dead zone, the trigger ramp and
    // the other device keep their values.
    editing() = device_index != 0 ? defaults.gamepad : defaults.keyboard;
    edited = true;
    return 2;
  }
  if (row == 2) {
    bindings.trigger_ramp = !bindings.trigger_ramp;
    edited = true;
    return 2;
  }
  // Nothing is bound yet, hence the 0. move and adjust are blocked until the capture ends, so the
  // row still names the same control when apply_capture runs.
  if (row >= kFirstControlRow && row < kFirstControlRow + kPadControlCount) capturing = true;
  return 0;
}

// Leaves one level per call: first a running capture, then the controller page, then the menu
// itself.
void InputMenu::back() {
  if (capturing) {
    capturing = false;
  } else if (page == 1 && !settings.empty()) {
    page = 0;
    row = 0;
  } else {
    is_open = false;
  }
}

void InputMenu::apply_capture(const Binding& b, bool cancelled) {
  if (!capturing) return;
  capturing = false;
  PadControl control;
  if (cancelled || page != 1 || !on_binding(row, control)) return;
  DeviceBindings& set = editing();
  // One input drives at most one control per device, so older uses are emptied in both lists. This
  // has to precede the assignment below, or the new binding would be erased as well.
  for (auto* list : {&set.primary, &set.secondary})
    for (Binding& existing : *list)
      if (same_input(existing, b)) existing = Binding{};
  set.primary[static_cast<size_t>(control)] = b;
  edited = true;
}

// Row 3 is control 0 and row 17 is control 14. `control` is left untouched when the result is
// false.
bool InputMenu::on_binding(int r, PadControl& control) const {
  if (r < kFirstControlRow || r >= kFirstControlRow + kPadControlCount) return false;
  control = static_cast<PadControl>(r - kFirstControlRow);
  return true;
}

// Example for 1280x720 with 9 cells per line on the controller page: n = min(4, 3) = 3, L = 27, H
// = 45, PH = 594 and V = 486 / 27 = 18 visible rows.
MenuLayout InputMenu::layout(uint32_t width, uint32_t height) const {
  MenuLayout m;
  const int64_t w = width, h = height;
  m.n = std::max<int64_t>(1, std::min(w / 320, h / 200));
  m.k = ui_language() == UiLanguage::chinese ? 17 : 9;
  const int64_t s = static_cast<int64_t>(settings.size());
  for (;;) {
    const int64_t n = m.n;
    m.L = m.k * n;
    m.P = 6 * n;
    m.H = m.L + m.P;
    m.R = h - 30 * n;
    if (page == 1) {
      m.PH = std::min(m.H + 19 * m.L + 12 * n, m.R);
      m.V = std::max<int64_t>(1, (m.PH - m.H - m.L - 12 * n) / std::max<int64_t>(m.L, 1));
      break;
    }
    // Height for all s + 1 rows plus the title, the hint line and the gaps. If it exceeds R, the
    // scale drops by one and everything is measured again; only at scale 1 does the page scroll.
    const int64_t needed = ((s + 1) * m.k + 2 * m.k + 18) * n;
    m.PH = std::min(needed, m.R);
    m.V = std::max<int64_t>(1, (m.PH - m.H - m.L - 12 * n) / std::max<int64_t>(m.L, 1));
    if (s < m.V || n == 1) break;
    m.n = n - 1;
  }
  m.PW = std::min(270 * m.n, w - 12 * m.n);
  m.x0 = (w - m.PW) / 2;
  m.y0 = (h - m.PH) / 2;
  m.T = rows();
  // Keeps the selected row near the middle, but never scrolls past either end: with T = 21 and V =
  // 18, F stays within 0..3.
  m.F = std::clamp<int64_t>(row - m.V / 2, 0, std::max<int64_t>(m.T - m.V, 0));
  // Also false for the negative sizes that a tiny picture produces.
  m.panel = m.PW > 0 && m.PH > 0 && m.PH > m.H + m.L;
  return m;
}

void InputMenu::draw(uint32_t* pixels, uint32_t stride, uint32_t width, uint32_t height,
                     const std::vector<std::string>& device_names) const {
  if (!is_open || !pixels || width == 0 || height == 0) return;
  const MenuLayout m = layout(width, height);
  const Canvas c{pixels, stride, width, height};
  c.rect(0, 0, width, height, kDim);
  if (!m.panel) return;
  const int64_t n = m.n;
  c.rect(m.x0, m.y0, m.PW, m.PH, kWhite);
  c.rect(m.x0, m.y0, m.PW, m.H, kOrange);
  const int64_t q = m.H / 3;
  c.rect(m.x0 + m.P, m.y0 + (m.H - q) / 2, q, q, kWhite);
  c.text(m.x0 + m.P + q + m.P, m.y0 + 3 * n, tr(page == 0 ? "SETTINGS" : "CONTROLLER"), kWhite, n);

  const int64_t xl = m.x0 + m.P, xr = m.x0 + m.PW - m.P;
  const int64_t yt = m.y0 + m.H + m.P, yh = m.y0 + m.PH - m.L;
  const int64_t s = static_cast<int64_t>(settings.size());
  const int64_t last = std::min(m.F + m.V, m.T);
  // Declared outside the loop to reuse its buffer; `fitted` below is a view into it, so it must
  // not change before the text is drawn.
  std::string value;
  for (int64_t i = m.F; i < last; ++i) {
    const int64_t y = yt + (i - m.F) * m.L;
    if (page == 1 && i == kFirstControlRow) c.rect(xl, y - 2 * n, xr - xl, n, kGrey);
    const bool selected = i == row;
    if (selected) c.rect(xl - 2 * n, y - n, xr - xl + 4 * n, m.L, kOrange);
    const uint32_t colour = selected ? kWhite : kDark;

    const char* label = "";
    value.clear();
    if (page == 0) {
      if (i < s) {
        const MenuSetting& setting = settings[static_cast<size_t>(i)];
        label = tr(setting.label.c_str());
        if (setting.value) value = setting.value();
      } else {
        label = tr("CONTROLLER");
        value = ">";
      }
    } else if (i == 0) {
      label = tr("DEVICE");
      // An index outside device_names, including an empty list, shows the fallback name.
      const char* name = device_index >= 0 && static_cast<size_t>(device_index) < device_names.size()
                             ? device_names[static_cast<size_t>(device_index)].c_str()
                             : "KEYBOARD";
      value = "< ";
      value += tr(name);
      value += " >";
    } else if (i == 1) {
      label = tr("DEAD ZONE");
      value = "< " + std::to_string(bindings.deadzone) + "% >";
    } else if (i == 2) {
      label = tr("TRIGGER RAMP");
      value = tr(bindings.trigger_ramp ? "ON" : "OFF");
    } else if (i < kResetRow) {
      const auto control = static_cast<PadControl>(i - kFirstControlRow);
      label = tr(pad_control_label(control));
      // Only the primary binding is shown; a secondary one can exist without appearing here.
      value = capturing && selected ? tr("PRESS ANY INPUT") : editing().primary[static_cast<size_t>(control)].label();
    } else if (i == kResetRow) {
      label = tr("RESET THIS DEVICE");
    } else if (i == close_row()) {
      label = tr("CLOSE");
    } else {
      label = tr("BACK TO SETTINGS");
    }

    c.text(xl, y, label, colour, n);
    // The label has priority: the value gets what remains after it and a gap of 3n, and is cut
    // from its end if too long.
    const int64_t room = xr - xl - static_cast<int64_t>(text_width(label, static_cast<uint32_t>(n))) - 3 * n;
    const std::string_view fitted = fit_text(value, room, static_cast<uint32_t>(n));
    if (!fitted.empty()) c.text(xr - text_width(fitted, static_cast<uint32_t>(n)), y, fitted, colour, n);
  }

  if (m.T > m.V && yh - m.P > yt) {
    const int64_t x = m.x0 + m.PW - 3 * n;
    const int64_t th = yh - m.P - yt;
    c.rect(x, yt, n, th, kGrey);
    // The thumb's share of the track is V / T, with a minimum of 2n so it stays visible.
    const int64_t tb = std::max<int64_t>(2 * n, m.V * th / m.T);
    // Scales F over the free track, so the last scroll position puts the thumb exactly at the
    // bottom. With th = 486, tb = 416 and F = 3 of 3, it starts 70 pixels down.
    const int64_t top = yt + (th - tb) * m.F / std::max<int64_t>(1, m.T - m.V);
    c.rect(x, top, n, tb, kOrange);
  }

  const char* hint = capturing ? "PRESS AN INPUT TO BIND, ESC CANCELS"
                     : page == 0 ? "LEFT/RIGHT CHANGE  ENTER  ESC CLOSES"
                                 : "ARROWS MOVE  ENTER BINDS  ESC CLOSES";
  c.text(xl, yh, tr(hint), kGrey, n);
}

}  // namespace velt::render
