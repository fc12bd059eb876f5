// Which of the game's languages a run asks for, and where a port keeps its
// per-user files.
#pragma once

#include <filesystem>
#include <string>

namespace tandril {

// The `wanted` language when the comma-separated list has it (exact, whole
// names), else the desktop's language when listed, else "english" when
// listed, else the list's first name; empty for a null or empty list.
std::string resolve_language(const char* languages, const std::string& wanted);

// <base>/tandril/<id>, the base being APPDATA when set and not empty, else
// XDG_DATA_HOME, else $HOME/.local/share, else the current folder.
std::filesystem::path default_config_dir(const std::string& id);

}  // namespace tandril
