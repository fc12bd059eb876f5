// The operations on the program's argument vector that turn the player's
// settings into runtime options: lookups and removals of options, the
// program's folder, the texture, input and mod options, and the game data and
// memory cards a start without arguments finds beside the program.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tandril {

using Args = std::vector<std::string>;

// The word after the first `flag` at index 1 .. size-2; empty when none.
std::string flag_value(const Args& args, const std::string& flag);
// Removes every `flag` at index 1 or later, and the word after each when
// with_value is set.
void drop_flag(Args& args, const std::string& flag, bool with_value);
// Whether any word of the vector, element 0 included, is `flag`.
bool has_flag(const Args& args, const std::string& flag);
// The running program's folder: the target of /proc/self/exe, else the
// absolute form of program_path without its last part, else the current folder.
std::filesystem::path exe_dir(const std::string& program_path);

// Appends --texture-pack DIR and --dump-textures DIR from the settings.
void add_texture_flags(Args& args, const std::filesystem::path& settings_folder);
// Appends --rumble N, --volume N, --soft-clip and --mod DIR pairs from the settings.
void add_input_and_mod_flags(Args& args, const std::filesystem::path& settings_folder);

// program_folder, its parent and its parent's parent, fewer near a root.
std::vector<std::filesystem::path> search_folders(const std::filesystem::path& program_folder);

// A start without arguments: appends --window, the game data found in
// program_folder or up to two folders above it (--data or --disc), and the
// memory cards of program_folder/saves, else the per-user card `default_card`.
// Without game data it tells the player where to put it, waits for one
// character on standard input and exits with code 1.
void discover_game_data(Args& args, const std::filesystem::path& program_folder,
                        const std::filesystem::path& default_card);

}  // namespace tandril
