// The settings page's rows of the in-window menu: each reads its setting
// through the host control `get_setting` every time it is drawn and writes a
// change through `set_setting`, `apply_settings` and `save_settings`. A
// control that is not filled is skipped, so without a port layer the rows show
// their defaults.
#pragma once

#include <string>
#include <vector>

#include "runtime/render/input_menu.h"

namespace velt::host {

// `get_setting`'s answer for `key`, or `fallback` when it is empty or the
// control is not filled.
std::string read_setting(const char* key, const char* fallback);

// `set_setting`, `apply_settings` and `save_settings` in turn, each when filled. With VELT_MENU_DEBUG set,
// first one line on standard error naming the setting and the controls present.
void write_setting(const char* key, const std::string& value);

// An on/off row: "true", "1", "on" or "yes" count as on; any change toggles.
void add_bool(std::vector<render::MenuSetting>& rows, const char* label, const char* key, bool fallback);

// A number row shown as stored with its suffix; a change adds delta x step to
// the stored number and clamps it to min..max.
void add_int(std::vector<render::MenuSetting>& rows, const char* label, const char* key, int fallback, int min,
             int max, int step, const char* suffix);

// The LANGUAGE row: shows 中文 or ENGLISH, switches the UI language and stores it.
void add_language(std::vector<render::MenuSetting>& rows);

// A row of two choices: shows `special_word` when the stored value is exactly
// `special`, else `other_word`; a change stores the other choice.
void add_choice(std::vector<render::MenuSetting>& rows, const char* label, const char* key, const char* fallback,
                const char* special, const char* special_word, const char* other, const char* other_word);

// The nine rows of the settings page, in order.
std::vector<render::MenuSetting> settings_rows();

}  // namespace velt::host
