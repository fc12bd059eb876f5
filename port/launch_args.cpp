#include "port/launch_args.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "port/config.h"
#include "host/options.h"
#include "port/core.h"
#include "runtime/core/helpers.h"

namespace fs = std::filesystem;

namespace tandril {

namespace {

// Whether a word is an option, the runtime's or the port's, that takes a value.
bool takes_value(const std::string& word) {
  for (const char* own : {"--aspect", "--fit", "--settings", "--set"})
    if (word == own) return true;
  return velt::host::option_takes_value(word.c_str());
}

// True when the last word stands where an option is expected and is one that
// needs a value: it has none.
bool ends_without_value(const Args& args) {
  bool missing = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (!takes_value(args[i])) continue;
    missing = i + 1 == args.size();
    ++i;
  }
  return missing;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The regular files (links followed) of a folder, in listing order; a folder
// that cannot be listed gives none.
std::vector<fs::path> list_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return files;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_file(it->path())) files.push_back(it->path());
  }
  return files;
}

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// One folder name: not "." or "..", no separator, not absolute.
bool folder_name(const std::string& name) {
  return name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
         !fs::path(name).is_absolute();
}

// "%f" of a value with "." as the decimal point.
std::string fixed6(float value) {
  char buffer[64];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, double(value), std::chars_format::fixed, 6);
  return std::string(buffer, r.ptr);
}

// Reads one number as "%f" does (leading blanks, an optional sign), with "."
// as the decimal point whatever the locale.
const char* read_float(const char* p, const char* end, float& out) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')) ++p;
  bool plus = p < end && *p == '+';
  if (plus) ++p;
  if (plus && p < end && *p == '-') return nullptr;
  auto r = std::from_chars(p, end, out, std::chars_format::general);
  if (r.ec == std::errc::invalid_argument) return nullptr;
  if (r.ec == std::errc::result_out_of_range) {
    // Out of float's range: what strtof gives for it.
    out = std::strtof(std::string(p, r.ptr).c_str(), nullptr);
  }
  return r.ptr;
}

// "W:H" as "%f:%f" reads it; false when it does not give two numbers.
bool read_ratio(const std::string& word, float& w, float& h) {
  const char* p = word.data();
  const char* end = p + word.size();
  p = read_float(p, end, w);
  if (!p || p >= end || *p != ':') return false;
  return read_float(p + 1, end, h) != nullptr;
}

}  // namespace

std::string flag_value(const Args& args, const std::string& flag) {
  for (size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return "";
}

void drop_flag(Args& args, const std::string& flag, bool with_value) {
  for (size_t i = 1; i < args.size();) {
    if (args[i] != flag) {
      ++i;
      continue;
    }
    const size_t n = with_value && i + 1 < args.size() ? 2 : 1;
    args.erase(args.begin() + long(i), args.begin() + long(i + n));
  }
}

bool has_flag(const Args& args, const std::string& flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

fs::path exe_dir(const std::string& program_path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n > 0 && size_t(n) < sizeof buffer) return fs::path(std::string(buffer, size_t(n))).parent_path();
  std::error_code ec;
  fs::path absolute = fs::absolute(program_path, ec);
  if (!ec) return absolute.parent_path();
  return fs::current_path(ec);
}

void add_texture_flags(Args& args, const fs::path& settings_folder) {
  Settings& s = settings();
  if (!has_flag(args, "--texture-pack")) {
    std::string pack = s.get("texture_pack", "");
    if (pack.empty() && is_dir(settings_folder / "textures")) pack = (settings_folder / "textures").string();
    if (!pack.empty() && pack != "off" && pack != "none" && pack != "false") {
      args.push_back("--texture-pack");
      args.push_back(pack);
    }
  }
  if (!has_flag(args, "--dump-textures") && s.get_bool("dump_textures", false)) {
    args.push_back("--dump-textures");
    args.push_back((settings_folder / "texture_dump").string());
  }
}

void add_input_and_mod_flags(Args& args, const fs::path& settings_folder) {
  Settings& s = settings();
  for (const char* key : {"rumble", "volume"}) {
    const std::string flag = std::string("--") + key;
    if (has_flag(args, flag) || s.get(key, "").empty()) continue;
    args.push_back(flag);
    args.push_back(std::to_string(clamp_int(s.get_int(key, 100), 0, 100)));
  }
  if (!has_flag(args, "--soft-clip") && s.get("clip", "hard") == "soft") args.push_back("--soft-clip");
  if (has_flag(args, "--mod")) return;
  const std::string mods = s.get("mods", "");
  size_t start = 0;
  while (start <= mods.size()) {
    size_t comma = mods.find(',', start);
    if (comma == std::string::npos) comma = mods.size();
    const std::string name = velt::trim(mods.substr(start, comma - start));
    start = comma + 1;
    if (name.empty()) continue;
    if (!folder_name(name)) {
      std::fprintf(stderr, "tandril: mod %s: not a folder name\n", name.c_str());
      continue;
    }
    const fs::path folder = settings_folder / "mods" / name;
    if (!is_dir(folder)) {
      std::fprintf(stderr, "tandril: mod %s: no folder %s\n", name.c_str(), folder.string().c_str());
      continue;
    }
    args.push_back("--mod");
    args.push_back(folder.string());
  }
}

std::vector<fs::path> search_folders(const fs::path& program_folder) {
  std::vector<fs::path> folders;
  for (fs::path p = program_folder; folders.size() < 3 && !p.empty();) {
    folders.push_back(p);
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  return folders;
}

void discover_game_data(Args& args, const fs::path& program_folder, const fs::path& default_card) {
  const std::vector<fs::path> folders = search_folders(program_folder);
  if (!has_flag(args, "--window")) args.push_back("--window");
  if (!has_flag(args, "--data") && !has_flag(args, "--disc") && !has_flag(args, "--install")) {
    bool found = false;
    for (const fs::path& folder : folders) {
      if (path_exists(folder / "data" / "manifest.txt")) {
        args.push_back("--data");
        args.push_back((folder / "data").string());
        found = true;
        break;
      }
    }
    for (size_t f = 0; !found && f < folders.size(); ++f) {
      for (const char* extension : {".cue", ".gdi", ".chd"}) {
        for (const fs::path& file : list_files(folders[f] / "disc")) {
          if (velt::lower_ascii(file.extension().string()) != extension) continue;
          args.push_back("--disc");
          args.push_back(file.string());
          found = true;
          break;
        }
        if (found) break;
      }
    }
    // Nothing beside the program, but the player saved a disc: the settings
    // step below appends it, as it does for every other start.
    if (!found && !settings().get("disc", "").empty()) found = true;
    if (!found) {
      std::fputs(
          "No game data found.\n  Put your Quorrel 2 (USA) disc image in a 'disc' folder beside\n  this program (or one "
          "or two folders above it): .cue with its\n  .bin tracks, .gdi or .chd. Or install it once with\n  "
          "--disc IMAGE --install DIR, DIR a 'data' folder beside this program.\n",
          stderr);
      std::fputs("\nPress Enter to close...", stderr);
      std::fflush(stderr);
      (void)std::getchar();
      std::exit(1);
    }
  }
  if (has_flag(args, "--vmu") || has_flag(args, "--vmu-dir")) return;
  std::vector<std::string> cards;
  for (const fs::path& file : list_files(program_folder / "saves"))
    if (file.extension() == ".bin") cards.push_back(file.string());
  std::sort(cards.begin(), cards.end());
  if (cards.empty()) {
    // The per-user card, the same one a start with arguments uses.
    std::error_code ec;
    if (default_card.has_parent_path()) fs::create_directories(default_card.parent_path(), ec);
    cards.push_back(default_card.string());
  }
  for (const std::string& card : cards) {
    args.push_back("--vmu");
    args.push_back(card);
  }
}

void Core::adjust_args(Args& args) {
  adjust_args(args, exe_dir(args.empty() ? std::string() : args[0]));
}

void Core::adjust_args(Args& args, const fs::path& program_folder) {
  Settings& s = settings();
  // The port id, and whether the program was started with no arguments.
  const PortInfo* p = port();
  const std::string id = p && p->id ? p->id : "tandril";
  const bool bare_start = args.size() == 1;
  g_fixed_aspect = 0.0f;

  // Launcher options, which this build accepts but cannot serve.
  const bool launcher = has_flag(args, "--launcher");
  const std::string launcher_screenshot = flag_value(args, "--launcher-screenshot");
  for (const char* flag : {"--launcher-tab", "--launcher-screen", "--launcher-size"})
    if (launcher_screenshot.empty() && !flag_value(args, flag).empty())
      std::fprintf(stderr, "launcher: this build has no launcher; %s ignored\n", flag);
  drop_flag(args, "--launcher", false);
  drop_flag(args, "--no-launcher", false);
  for (const char* flag : {"--launcher-screenshot", "--launcher-tab", "--launcher-screen", "--launcher-size"})
    drop_flag(args, flag, true);

  // An option the player typed last without its value must not take a word
  // appended below as that value: it is held out and put back last, where the
  // runner refuses it by its own name.
  std::string dangling;
  if (ends_without_value(args)) {
    dangling = args.back();
    args.pop_back();
  }

  // The settings file.
  fs::path settings_path = flag_value(args, "--settings");
  const bool settings_named = !settings_path.empty();
  if (settings_path.empty()) {
    const char* env = std::getenv("TANDRIL_SETTINGS");
    settings_path = env && *env ? fs::path(env) : default_config_dir(id) / "settings.ini";
  }
  // A file that is there but cannot be read runs as a missing one (and is never
  // written over), except one the player named on the command line.
  std::string settings_error;
  if (!s.load(settings_path, &settings_error)) {
    std::fprintf(stderr, "tandril: %s\n", settings_error.c_str());
    if (settings_named) std::exit(2);
  }
  const fs::path settings_folder = settings_path.parent_path();

  // The game description beside the program, unless named.
  if (!has_flag(args, "--config")) {
    const std::string name = id + ".toml";
    for (const fs::path& candidate : {program_folder / name, program_folder / "game" / name,
                                      program_folder.parent_path().parent_path() / "game" / name}) {
      std::error_code ec;
      if (fs::exists(candidate, ec)) {
        args.push_back("--config");
        args.push_back(candidate.string());
        break;
      }
    }
  }

  // A start without arguments finds its game data and cards.
  auto saved_card = [&] { return fs::path(s.get("vmu", (default_config_dir(id) / "vmu_a1.bin").string())); };
  if (bare_start) discover_game_data(args, program_folder, saved_card());

  // A launcher screenshot cannot be made: this build has no launcher.
  if (!launcher_screenshot.empty()) {
    std::fputs("launcher: this build has no launcher (SDL3 not found)\n", stderr);
    std::exit(1);
  }

  // The aspect options.
  if (args.size() > 1) {
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--widescreen") {
        s.set("aspect", "16:9");
      } else if (args[i] == "--no-widescreen") {
        s.set("aspect", "4:3");
      } else if (args[i] == "--aspect" && i + 1 < args.size()) {
        const std::string& word = args[i + 1];
        s.set("aspect", word);
        float w = 0, h = 0;
        g_fixed_aspect = 0.0f;
        if (read_ratio(word, w, h) && w > 0 && h > 0) {
          const float ratio = w / h;
          g_fixed_aspect = ratio > kWideThreshold ? ratio : 0.0f;
        }
      }
    }
  }

  // After the aspect options, every --set KEY=VALUE reaches the store, so
  // the options derived below see what the run will use.
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] != "--set") continue;
    const std::string& word = args[i + 1];
    const size_t eq = word.find('=');
    if (eq != std::string::npos) s.set(word.substr(0, eq), word.substr(eq + 1));
  }

  // Texture, input and mod options from the settings.
  add_texture_flags(args, settings_folder);
  add_input_and_mod_flags(args, settings_folder);

  // The launch aspect.
  if (!expanded_aspect()) {
    g_aspect_now = kAspect4x3;
  } else if (g_fixed_aspect <= 0.0f && !p) {
    g_aspect_now = kAspect4x3;
  } else {
    float base = kAspect16x9;
    if (g_fixed_aspect > 0.0f) base = g_fixed_aspect < kAspect4x3 ? kAspect4x3 : g_fixed_aspect;
    const float max_aspect = p ? p->max_aspect : kAspect4x3;
    g_aspect_now = base < max_aspect ? base : max_aspect;
    if (g_aspect_now > kWideThreshold && p && p->live_aspect && !has_flag(args, "--render-aspect")) {
      args.push_back("--render-aspect");
      args.push_back(fixed6(g_aspect_now));
    }
  }

  // The game's language.
  const std::string language = resolve_language(p ? p->languages : nullptr, s.get("language", ""));
  if (!language.empty() && !has_flag(args, "--language")) {
    args.push_back("--language");
    args.push_back(language);
  }

  // Window and pacing settings.
  if (s.get_bool("fullscreen", false) && !has_flag(args, "--fullscreen")) args.push_back("--fullscreen");
  if (!has_flag(args, "--interpolate") && !has_flag(args, "--interpolate-auto")) {
    const std::string fps = s.get("fps", "auto");
    if (fps == "auto") args.push_back("--interpolate-auto");
    if (fps == "120") args.push_back("--interpolate");
  }
  if (s.get("frame_timing", "display") != "exact" && !has_flag(args, "--sync-display"))
    args.push_back("--sync-display");
  if (s.get("latency", "standard") == "low" && !has_flag(args, "--present-path")) {
    args.push_back("--present-path");
    args.push_back("dxgi");
  }

  // Where the HUD override files are.
  const std::string config = flag_value(args, "--config");
  if (!config.empty()) port_overrides_path = fs::path(config).parent_path() / "hud_overrides.ini";
  if (!settings_path.empty()) player_overrides_path = settings_folder / "hud_overrides.ini";
  load_hud_overrides();

  // The saved disc.
  if (!has_flag(args, "--disc")) {
    const std::string disc = s.get("disc", "");
    if (!disc.empty()) {
      args.push_back("--disc");
      args.push_back(disc);
    }
  }

  // Windowed play.
  if (bare_start || launcher || has_flag(args, "--window")) {
    if (!has_flag(args, "--window")) args.push_back("--window");
    if (!has_flag(args, "--scale")) {
      args.push_back("--scale");
      args.push_back(std::to_string(clamp_int(s.get_int("scale", 2), 1, 8)));
    }
    if (!has_flag(args, "--vmu") && !has_flag(args, "--vmu-dir")) {
      const fs::path default_card = saved_card();
      std::error_code ec;
      if (default_card.has_parent_path()) fs::create_directories(default_card.parent_path(), ec);
      args.push_back("--vmu");
      args.push_back(default_card.string());
    }
  }
  if (!dangling.empty()) args.push_back(dangling);
}

}  // namespace tandril
