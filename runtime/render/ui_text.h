// The UI language of the windowed run's own texts (menu and settings rows):
// English or Simplified Chinese, one process-wide choice, and `tr`, which gives
// the Chinese text of an English one in Chinese mode.
#pragma once

#include <cstddef>
#include <string>

namespace velt::render {

enum class UiLanguage : int { english = 0, chinese = 1 };

UiLanguage ui_language();
void set_ui_language(UiLanguage language);

// Chinese when the desktop's language is Chinese (any variant), else English.
UiLanguage system_ui_language();

// Chinese for exactly "zh", "cn", "chinese" or 中文; English for anything else.
UiLanguage ui_language_from_setting(const std::string& value);
// "zh" or "en": what the language row stores.
const char* ui_language_setting(UiLanguage language);

// The text to draw: the Chinese text of `text` in Chinese mode when the table
// has it, else `text` itself; "" for null. Static storage or the caller's text.
const char* tr(const char* text);

// The translation table's size and its Chinese texts, for the glyph-table checks.
size_t ui_text_count();
const char* ui_text_chinese(size_t index);

}  // namespace velt::render
