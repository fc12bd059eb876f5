/*
 * Builds the settings page as a list of rows, each a label with two closures, one giving the text
 * to show and one making a change. The closures keep no value of their own: they go through
 * read_setting each time, so a setting changed elsewhere shows up and a change starts from what is
 * stored. Changes leave through write_setting. The language row differs in that its current state
 * is the UI language in force, with the setting written beside it.
 */
#include "host/menu_rows.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/extension.h"
#include "runtime/core/helpers.h"
#include "runtime/render/ui_text.h"

namespace velt::host {

using render::MenuSetting;

namespace {

bool is_on(const std::string& v) { return v == "true" || v == "1" || v == "on" || v == "yes"; }

// A stored number: base 10, no digits gives 0, a number beyond int saturates.
int64_t stored_number(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str()) return 0;
  // strtoll itself stops at the 64-bit limits, so even longer numbers end in this clamp.
  if (v < INT_MIN) return INT_MIN;
  if (v > INT_MAX) return INT_MAX;
  return v;
}

}  // namespace

std::string read_setting(const char* key, const char* fallback) {
  const HostControls& controls = host_controls();
  if (!controls.get_setting) return fallback;
  std::string value = controls.get_setting(key);
  return value.empty() ? std::string(fallback) : value;
}

void write_setting(const char* key, const std::string& value) {
  const HostControls& controls = host_controls();
  if (env_set("VELT_MENU_DEBUG"))
    std::fprintf(stderr, "menu set %s=%s (set=%d apply=%d save=%d)\n", key, value.c_str(),
                 controls.set_setting ? 1 : 0, controls.apply_settings ? 1 : 0, controls.save_settings ? 1 : 0);
  // Applying and saving come after the store, so that both can act on the new value.
  if (controls.set_setting) controls.set_setting(key, value);
  if (controls.apply_settings) controls.apply_settings();
  if (controls.save_settings) controls.save_settings();
}

void add_bool(std::vector<MenuSetting>& rows, const char* label, const char* key, bool fallback) {
  // The closures keep this as a bare pointer, which works because it is a string literal; `key`
  // has to outlive the row in the same way.
  const char* fallback_text = fallback ? "true" : "false";
  MenuSetting row;
  row.label = label;
  row.value = [key, fallback_text] {
    return std::string(render::tr(is_on(read_setting(key, fallback_text)) ? "ON" : "OFF"));
  };
  row.change = [key, fallback_text](int) {
    // Whatever spelling was stored, the result is "true" or "false": "yes" becomes "false", while
    // an unknown word counts as off and becomes "true".
    write_setting(key, is_on(read_setting(key, fallback_text)) ? "false" : "true");
  };
  rows.push_back(std::move(row));
}

void add_int(std::vector<MenuSetting>& rows, const char* label, const char* key, int fallback, int min, int max,
             int step, const char* suffix) {
  MenuSetting row;
  row.label = label;
  row.value = [key, fallback, suffix] { return read_setting(key, std::to_string(fallback).c_str()) + suffix; };
  row.change = [key, fallback, min, max, step](int delta) {
    const int64_t now = stored_number(read_setting(key, std::to_string(fallback).c_str()));
    // 64-bit arithmetic keeps a stored number near the int limit from overflowing before the
    // clamp. With step 10 and max 100, a stored 95 and delta 1 give 105, written as 100.
    int64_t next = now + int64_t{delta} * step;
    next = next < min ? min : next > max ? max : next;
    write_setting(key, std::to_string(next));
  };
  rows.push_back(std::move(row));
}

void add_language(std::vector<MenuSetting>& rows) {
  MenuSetting row;
  row.label = "LANGUAGE";
  row.value = [] {
    return std::string(render::ui_language() == render::UiLanguage::chinese ? "\xE4\xB8\xAD\xE6\x96\x87" : "ENGLISH");
  };
  row.change = [](int) {
    const render::UiLanguage next = render::ui_language() == render::UiLanguage::chinese
                                        ? render::UiLanguage::english
                                        : render::UiLanguage::chinese;
    // Set directly as well as stored, so the switch works even when no host control is filled.
    render::set_ui_language(next);
    write_setting("ui_language", render::ui_language_setting(next));
  };
  rows.push_back(std::move(row));
}

void add_choice(std::vector<MenuSetting>& rows, const char* label, const char* key, const char* fallback,
                const char* special, const char* special_word, const char* other, const char* other_word) {
  MenuSetting row;
  row.label = label;
  row.value = [=] { return std::string(render::tr(read_setting(key, fallback) == special ? special_word : other_word)); };
  // A stored value that is neither choice shows as `other_word` and changes to `special`.
  row.change = [=](int) { write_setting(key, read_setting(key, fallback) == special ? other : special); };
  rows.push_back(std::move(row));
}

std::vector<MenuSetting> settings_rows() {
  std::vector<MenuSetting> rows;
  add_language(rows);
  add_bool(rows, "CUTSCENE BARS", "cinema_bars", true);
  add_int(rows, "RESOLUTION", "scale", 2, 1, 8, 1, "X");
  add_choice(rows, "ASPECT", "aspect", "expanded", "original", "ORIGINAL", "expanded", "EXPANDED");
  add_choice(rows, "HUD LAYOUT", "hud_layout", "edges", "center", "CENTRE", "edges", "EDGES");
  add_bool(rows, "FULLSCREEN", "fullscreen", false);
  add_int(rows, "RUMBLE", "rumble", 100, 0, 100, 10, "%");
  add_int(rows, "VOLUME", "volume", 100, 0, 100, 10, "%");
  add_choice(rows, "SOUND CLIP", "clip", "hard", "soft", "SOFTENED", "hard", "ORIGINAL");
  return rows;
}

}  // namespace velt::host
