// The program's command line: the options record with its defaults, the option
// loop (unknown words are offered to the extensions), the usage text, and the
// readers of the options whose text the entry takes apart later.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velt::host {

// Every option of the command line. Strings are empty and flags false when not
// given; numbers hold their defaults.
struct Options {
  // Required
  std::string config;

  // Playing
  bool window = false;
  uint32_t scale = 1;
  float render_aspect = 0;  // 0: no aspect
  bool fullscreen = false;
  bool interpolate = false;
  bool interpolate_auto = false;
  bool sync_display = false;
  bool fps = false;
  int present_path = 0;  // 0 default, 1 vulkan, 2 dxgi
  int present_mode = 0;  // 0 vsync (fifo), 1 mailbox, 2 immediate
  std::string bindings;
  bool bindings_given = false;
  std::optional<std::string> disc;  // engaged when given, even with an empty value
  std::string install;
  std::string data;
  std::vector<std::string> cards;  // --vmu and --vmu-dir, in command-line order
  std::vector<std::filesystem::path> mods;
  int rumble = 100;  // percent
  int volume = 100;  // percent
  bool soft_clip = false;
  std::string texture_pack;
  std::string dump_textures;
  std::string language = "english";
  std::string flash;
  bool no_create_vmu = false;
  bool unthrottled = false;
  bool no_audio = false;
  bool audio = false;

  // How long to run
  uint64_t max_frames = 0;
  uint64_t max_seconds = 0;
  bool stop_on_ta = false;

  // Reproducing a run
  uint64_t rtc_seed = 0;
  std::string press;  // B@F[,B@F...], see parse_press

  // Reporting what happened
  std::string report;
  std::string suggest_config;
  std::string dump_ta;
  uint64_t dump_ta_frame = 0;
  uint64_t dump_ta_at_frame = 0;
  uint32_t dump_ta_count = 1;
  std::string dump_vram;
  std::string dump_aram;
  std::string dump;  // ADDR:LEN as given
  uint32_t dump_address = 0;
  uint32_t dump_length = 0;
  std::set<uint64_t> screenshot_at;
  uint64_t capture_at = 0;
  std::string wav;
  uint64_t sample = 0;
  std::string sample_file;
  std::string profile;
  uint32_t profile_interval = 1000;  // microseconds

  // Finding where two runs diverged
  std::string write_hash;
  std::string write_log;
  uint64_t write_log_first = 0;
  uint64_t write_log_count = 0;  // 0 stands for 1,000,000
  bool mask_segment = false;

  // Development build only
  bool interpret = false;
  bool replay = false;
  bool replay_self_check = false;
  std::string replay_only;  // comma-separated addresses, see parse_u32_list
  bool validation = false;
  bool framebuffer_writeback = false;

  // Not in the usage text
  std::string dump_flash;
  bool screenshot_presented = false;

  // The options the command line named, each once.
  std::set<std::string> given;
};

// Reads the command line (words 1 to argc - 1) into `options`, starting from
// the defaults and the present path of VELT_PRESENT_PATH. Returns true when the
// run goes on. Returns false when the process is to end with `exit_code`: 0
// after --help or -h (usage on `out`), 2 after a refusal (message on `err`).
bool parse_args(int argc, char** argv, Options& options, int& exit_code, FILE* out = stdout,
                FILE* err = stderr);

// Whether `word` is one of the runtime's own options that take a value.
bool option_takes_value(const char* word);

// Prints the usage text with `program` as the program's name, then each
// extension's usage.
void usage(const char* program, FILE* out);

// "vulkan" 1, "dxgi" 2, anything else 0.
int present_path_from_name(const char* text);

// One --press entry: the controller buttons held from this guest frame on.
struct Press {
  uint64_t frame;
  uint16_t buttons;
};

// Splits B@F[,B@F...] into presses. Unknown button names and items without an
// at sign are skipped.
std::vector<Press> parse_press(const std::string& text);

// Numbers read one after the other (C automatic base), one comma skipped after
// each; reading stops at the end or at the first text that is not a number.
std::vector<uint32_t> parse_u32_list(const std::string& text);

}  // namespace velt::host
