/*
 * Holds the pad's bindings to keys, buttons and axes and converts them to and from an editable
 * text file. kEntries ties each control to its file key and its label; the row number is the
 * control's value, which also indexes the primary and secondary arrays. to_text writes the general
 * settings and then a section per device, while from_text starts from the defaults and overlays
 * the lines it can read. Writer and reader rely on the same keys, prefixes and section order, so a
 * change to one needs the matching change in the other.
 */
#include "runtime/render/input.h"
#include "runtime/core/helpers.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>

namespace velt::render {

namespace {

// key is what the bindings file stores, label is for display. After a key is renamed, from_text
// reports saved lines with the old one as unknown controls.
struct Entry {
  const char* key;
  const char* label;
};

constexpr Entry kEntries[kPadControlCount] = {
    {"a", "A"},
    {"b", "B"},
    {"x", "X"},
    {"y", "Y"},
    {"start", "START"},
    {"dpad_up", "D-PAD UP"},
    {"dpad_down", "D-PAD DOWN"},
    {"dpad_left", "D-PAD LEFT"},
    {"dpad_right", "D-PAD RIGHT"},
    {"ltrigger", "L TRIGGER"},
    {"rtrigger", "R TRIGGER"},
    {"stick_up", "STICK UP"},
    {"stick_down", "STICK DOWN"},
    {"stick_left", "STICK LEFT"},
    {"stick_right", "STICK RIGHT"},
};

// Changes only the letters a to z, so the bytes of a multi-byte UTF-8 name stay as they are.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A decimal integer read the way the standard string-to-int conversion reads it:
// leading white space and one sign, then at least one digit; what follows the
// digits is ignored. False when there are no digits or the number does not fit
// in 32 bits.
bool read_int(std::string_view text, int32_t& out) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Tested here so that a second sign or a blank after the sign fails: "--5" and "+ 5" are
  // refused, while "12ab" reads as 12.
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  uint64_t magnitude = 0;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, magnitude);
  if (ec != std::errc()) return false;  // too many digits for 64 bits
  // The negative side reaches one further, to 2147483648. Negating in 64 bits turns that magnitude
  // into -2147483648 without overflow.
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  if (magnitude > limit) return false;
  out = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
  return true;
}

void set_primary(DeviceBindings& set, PadControl control, Binding::Kind kind, const char* name, int32_t direction = 1) {
  Binding& b = set.primary[static_cast<size_t>(control)];
  b.kind = kind;
  b.name = name;
  b.direction = direction;
}

void device_text(std::string& out, const DeviceBindings& set) {
  // Every primary is written, an unbound one with an empty value. If it were left out, the next
  // load would bring its default back. Secondaries have no defaults, so the second loop can skip
  // unbound ones.
  for (int i = 0; i < kPadControlCount; ++i) {
    out += kEntries[i].key;
    out += " = ";
    out += set.primary[static_cast<size_t>(i)].text();
    out += '\n';
  }
  for (int i = 0; i < kPadControlCount; ++i) {
    const Binding& b = set.secondary[static_cast<size_t>(i)];
    if (b.kind == Binding::Kind::none) continue;
    out += kEntries[i].key;
    out += ".2 = ";
    out += b.text();
    out += '\n';
  }
}

}  // namespace

// Indexes the table directly, so control has to be one of the kPadControlCount values.
const char* pad_control_key(PadControl control) { return kEntries[static_cast<size_t>(control)].key; }

const char* pad_control_label(PadControl control) { return kEntries[static_cast<size_t>(control)].label; }

bool pad_control_from_key(std::string_view key, PadControl& control) {
  for (int i = 0; i < kPadControlCount; ++i) {
    if (key == kEntries[i].key) {
      control = static_cast<PadControl>(i);
      return true;
    }
  }
  return false;
}

bool Binding::parse(std::string_view text, Binding& out) {
  // The first colon splits the text, so a name may contain one: "key::" is the key named ":".
  const size_t colon = text.find(':');
  if (text.empty() || colon == std::string_view::npos) return false;
  const std::string_view prefix = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);
  if (rest.empty()) return false;
  // From here on a failure leaves out partly filled: "axis:leftx", with no sign, sets the kind and
  // then returns false. from_text parses into a temporary, which keeps the old binding intact.
  out = Binding{};
  if (prefix == "key") {
    out.kind = Kind::key;
    out.name = std::string(rest);
    return true;
  }
  if (prefix == "button") {
    out.kind = Kind::button;
    out.name = std::string(rest);
    return true;
  }
  if (prefix != "axis") return false;
  out.kind = Kind::axis;
  // The last character is the direction, not part of the name: "axis:lefty-" gives "lefty" and -1.
  // A sign alone leaves no name and is refused.
  const char sign = rest.back();
  if (sign == '-')
    out.direction = -1;
  else if (sign != '+')
    return false;
  rest.remove_suffix(1);
  if (rest.empty()) return false;
  out.name = std::string(rest);
  return true;
}

// Writes the form that parse reads back. An unbound slot gives an empty string, which from_text
// takes as a request to clear the slot.
std::string Binding::text() const {
  switch (kind) {
    case Kind::key: return "key:" + name;
    case Kind::button: return "button:" + name;
    case Kind::axis: return "axis:" + name + (direction >= 0 ? "+" : "-");
    case Kind::none: break;
  }
  return {};
}

// For display only: the prefix and the letter case are lost, so parse cannot read the result.
std::string Binding::label() const {
  switch (kind) {
    case Kind::key:
    case Kind::button: return upper_ascii(name);
    case Kind::axis: return upper_ascii(name) + (direction >= 0 ? " +" : " -");
    case Kind::none: break;
  }
  return "--";
}

Bindings Bindings::defaults() {
  using K = Binding::Kind;
  using P = PadControl;
  Bindings b;
  DeviceBindings& k = b.keyboard;
  set_primary(k, P::a, K::key, "Z");
  set_primary(k, P::b, K::key, "X");
  set_primary(k, P::x, K::key, "A");
  set_primary(k, P::y, K::key, "S");
  set_primary(k, P::start, K::key, "Return");
  set_primary(k, P::dpad_up, K::key, "Up");
  set_primary(k, P::dpad_down, K::key, "Down");
  set_primary(k, P::dpad_left, K::key, "Left");
  set_primary(k, P::dpad_right, K::key, "Right");
  set_primary(k, P::ltrigger, K::key, "Q");
  set_primary(k, P::rtrigger, K::key, "W");
  // The stick uses the same arrow keys as the D-pad above, so one key is bound to two controls.
  set_primary(k, P::stick_up, K::key, "Up");
  set_primary(k, P::stick_down, K::key, "Down");
  set_primary(k, P::stick_left, K::key, "Left");
  set_primary(k, P::stick_right, K::key, "Right");
  DeviceBindings& g = b.gamepad;
  set_primary(g, P::a, K::button, "a");
  set_primary(g, P::b, K::button, "b");
  set_primary(g, P::x, K::button, "x");
  set_primary(g, P::y, K::button, "y");
  set_primary(g, P::start, K::button, "start");
  set_primary(g, P::dpad_up, K::button, "dpup");
  set_primary(g, P::dpad_down, K::button, "dpdown");
  set_primary(g, P::dpad_left, K::button, "dpleft");
  set_primary(g, P::dpad_right, K::button, "dpright");
  set_primary(g, P::ltrigger, K::axis, "lefttrigger", 1);
  set_primary(g, P::rtrigger, K::axis, "righttrigger", 1);
  // SDL's vertical stick axis grows downwards, so up is the negative half of lefty and down the
  // positive half.
  set_primary(g, P::stick_up, K::axis, "lefty", -1);
  set_primary(g, P::stick_down, K::axis, "lefty", 1);
  set_primary(g, P::stick_left, K::axis, "leftx", -1);
  set_primary(g, P::stick_right, K::axis, "leftx", 1);
  b.deadzone = 20;
  b.trigger_ramp = true;
  return b;
}

std::string Bindings::to_text() const {
  std::string out;
  out += "# velt-works input bindings. Rewritten whenever they change in the UI.\n";
  out += "# Physical inputs are SDL's own names, so this file survives an SDL upgrade.\n";
  // The general settings have to come before the first section, because below a known section
  // from_text takes each key for a control name.
  out += "version = 1\n";
  out += "deadzone = " + std::to_string(deadzone) + "\n";
  out += trigger_ramp ? "trigger_ramp = 1\n" : "trigger_ramp = 0\n";
  out += "\n[keyboard]\n";
  device_text(out, keyboard);
  out += "\n[gamepad]\n";
  device_text(out, gamepad);
  return out;
}

// Keeps a message on one line: a byte outside 0x20 to 0x7E becomes \x and two hex digits, so 0x0A
// turns into \x0a. A backslash in the text is not doubled.
std::string shown_bytes(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char byte : text) {
    const unsigned char c = static_cast<unsigned char>(byte);
    if (c >= 0x20 && c < 0x7F) {
      shown += byte;
    } else {
      static const char kHex[] = "0123456789abcdef";
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 15];
    }
  }
  return shown;
}

Bindings Bindings::from_text(std::string_view text, std::string* errors) {
  Bindings b = defaults();
  DeviceBindings* device = nullptr;
  size_t number = 0;
  auto report = [&](const std::string& message) {
    if (errors) *errors += "line " + std::to_string(number) + ": " + shown_bytes(message) + "\n";
  };
  // Some editors save a byte-order mark; it is not part of the first line.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  size_t start = 0;
  // A last line without a newline is still read; start then becomes size + 1 and ends the loop.
  // Empty text makes one pass over an empty line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++number;
    const std::string line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;

    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      const std::string name = trim(std::string_view(line).substr(1, line.size() - 2));
      if (name == "keyboard") {
        device = &b.keyboard;
      } else if (name == "gamepad") {
        device = &b.gamepad;
      } else {
        report("unknown section [" + name + "]");
        // Lines below an unknown section are read as general settings, so its control lines are
        // reported instead of changing the previous device.
        device = nullptr;
      }
      continue;
    }

    // Splits at the first equals sign, so a value may contain one: "a = key:=" binds the key named
    // "=".
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      report("not a setting");
      continue;
    }
    const std::string key = trim(std::string_view(line).substr(0, equals));
    const std::string value = trim(std::string_view(line).substr(equals + 1));

    if (device) {
      std::string_view control_key = key;
      bool secondary = false;
      // "a.2" names the secondary slot of "a". Three characters are the fewest that leave a name
      // before the suffix.
      if (key.size() >= 3 && key.compare(key.size() - 2, 2, ".2") == 0) {
        control_key.remove_suffix(2);
        secondary = true;
      }
      PadControl control;
      if (!pad_control_from_key(control_key, control)) {
        report("unknown control " + key);
        continue;
      }
      Binding& target = (secondary ? device->secondary : device->primary)[static_cast<size_t>(control)];
      if (value.empty()) {
        target = Binding{};
        continue;
      }
      Binding parsed;
      if (!Binding::parse(value, parsed)) {
        report("cannot read binding " + value);
        continue;
      }
      // Reached only by a readable binding, so a bad line keeps what the slot had. When a key is
      // repeated, the later readable line wins.
      target = std::move(parsed);
      continue;
    }

    if (key == "deadzone") {
      int32_t number_value = 0;
      if (!read_int(value, number_value)) {
        report("deadzone is not a number: " + value);
        continue;
      }
      // Held to 0..90: 95 becomes 90 and -5 becomes 0. A value read_int refuses leaves the earlier
      // setting in place.
      b.deadzone = number_value < 0 ? 0 : number_value > 90 ? 90 : number_value;
    } else if (key == "trigger_ramp") {
      // Only an exact "0" turns the ramp off; an empty value turns it on.
      b.trigger_ramp = value != "0";
    } else if (key == "version") {
      // Accepted whatever its value: there is only one version of the file.
    } else {
      report("unknown setting " + key);
    }
  }
  return b;
}

}  // namespace velt::render
