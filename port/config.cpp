/*
 * Makes two start-up choices, the game language and the per-user folder, each by trying sources in
 * a fixed order until one answers. Neither keeps state, and the folder is only named, not created.
 */
#include "port/config.h"

#include <cstdlib>
#include <system_error>

#include "runtime/core/helpers.h"
#include "runtime/platform/platform.h"

namespace tandril {

namespace {

// The added commas force whole-name matches: "eng" is not found in ",english,french,". Spaces are
// not trimmed.
bool listed(const std::string& list, const std::string& name) {
  return !name.empty() && list.find("," + name + ",") != std::string::npos;
}

const char* language_name(uint16_t primary) {
  switch (primary) {
    case 0x07: return "german";
    case 0x09: return "english";
    case 0x0A: return "spanish";
    case 0x0C: return "french";
    case 0x10: return "italian";
    case 0x11: return "japanese";
    default: return nullptr;
  }
}

}  // namespace

std::string resolve_language(const char* languages, const std::string& wanted) {
  if (!languages || !*languages) return "";
  const std::string names = languages;
  const std::string list = "," + names + ",";
  if (listed(list, wanted)) return wanted;
  // The mask keeps the primary language and drops the regional variant: 0x0807 becomes 0x07,
  // "german".
  if (const char* desktop = language_name(velt::platform::desktop_language() & 0x3FF))
    if (listed(list, desktop)) return desktop;
  if (listed(list, "english")) return "english";
  return names.substr(0, names.find(','));
}

std::filesystem::path default_config_dir(const std::string& id) {
  std::filesystem::path base;
  if (const char* appdata = velt::env_text("APPDATA")) {
    base = appdata;
  } else if (const char* data_home = velt::env_text("XDG_DATA_HOME")) {
    base = data_home;
  } else if (const char* home = velt::env_text("HOME")) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    std::error_code ec;
    // The error_code form does not throw; on failure the base is empty and the result a relative
    // path.
    base = std::filesystem::current_path(ec);
  }
  return base / "tandril" / id;
}

}  // namespace tandril
