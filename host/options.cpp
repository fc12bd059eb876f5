/*
 * Turns the command line into an Options value. Tables pair each option name with the Options
 * member it fills; kind_of looks a word up in them, parse_args uses the answer to decide how many
 * words to consume, and set_value converts and stores. Words the tables do not know go to the help
 * check and then to the extensions, and one that nobody takes ends the parse. Checks that span
 * several options run after the loop, once everything has been read. The two list parsers at the
 * end work on option text alone and touch no Options.
 */
#include "host/options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "host/extension.h"

namespace velt::host {
namespace {

// One format string; its only argument is the program's name.
constexpr const char kUsage[] =
    "usage: %s --config GAME.toml [options]\n"
    "\n"
    "Runs a recompiled title. Without --window it runs headless and prints a report, which is\n"
    "usually the faster way to find out what happened.\n"
    "\n"
    "Required:\n"
    "  --config FILE          the game's TOML (games/<id>/<id>.toml)\n"
    "\n"
    "Playing:\n"
    "  --window               open a window and play; implies sound\n"
    "  --scale N              draw at N times the guest's 640x480 (1 to 8, default 1)\n"
    "  --render-aspect A      render target shape for anamorphic widescreen (e.g. 1.7778)\n"
    "  --fullscreen           start fullscreen (Alt+Enter toggles)\n"
    "  --interpolate          draw a blended frame between two game frames (needs a display\n"
    "                         above 60 Hz to be seen; docs/INTERPOLATION.md in tandril)\n"
    "  --interpolate-auto     the same, only when the window's display is above 60 Hz\n"
    "  --sync-display         pace at the display's rate when it is within 0.5%% of the\n"
    "                         game's (60 Hz for a 59.94 Hz game: +0.1%% speed, no repeats)\n"
    "  --fps                  start with the on-screen frame-rate counter showing\n"
    "  --present-path P       vulkan (default) or dxgi (Windows: flip model, lower latency)\n"
    "  --present-mode M       vsync (default), mailbox or immediate. The default paces the\n"
    "                         whole run to the panel, so --unthrottled with a window measures\n"
    "                         the refresh rate rather than the emulator.\n"
    "  --bindings FILE        controller bindings; the default is one file per user, shared\n"
    "                         by every title. F1 (or a pad's select button) opens the screen\n"
    "                         that edits them, and writes them back here.\n"
    "  --disc FILE            the disc image (.gdi, .cue or .chd) instead of the config's\n"
    "                         [disc] image. Without an extracted [binary] path the boot\n"
    "                         file is read off this disc and checked against\n"
    "                         [disc] sha1_1st_read.\n"
    "  --install DIR          extract the disc into DIR (manifest + files + metadata) and exit.\n"
    "  --data DIR             run from an installed DIR: no disc image is read at all.\n"
    "  --vmu FILE             a 128 KB memory-card image; writes are saved back to it.\n"
    "                         Repeat for ports A-D (the first is A1).\n"
    "                         Created, blank and formatted, if the path does not exist. A file\n"
    "                         that is not a card is refused, never overwritten.\n"
    "  --vmu-dir DIR          every .bin in DIR, sorted, as cards A1, B1, C1, D1.\n"
    "  --mod DIR              serve DIR's files in place of the disc's (repeatable; the first\n"
    "                         --mod providing a file wins; tandril docs/MODS.md)\n"
    "  --rumble N             controller rumble strength, 0 (off) to 100 percent (default)\n"
    "  --volume N             master volume, 0 to 100 percent (default 100)\n"
    "  --soft-clip            round loud peaks off instead of the console's hard clipping\n"
    "  --texture-pack DIR     replace textures with DIR/**/*_<hash>.png (with --window;\n"
    "                         tandril docs/TEXTURE-PACKS.md)\n"
    "  --dump-textures DIR    write each distinct texture once as DIR/<w>x<h>_<fmt>_<hash>.png\n"
    "  --language NAME        the synthesised console's language: english (default), french,\n"
    "                         german, spanish, italian, japanese\n"
    "  --flash FILE           a 128 KB console flash image; without it one is synthesised\n"
    "  --no-create-vmu        fail instead of creating a missing card\n"
    "  --unthrottled          run as fast as the host can rather than at the guest's clock\n"
    "  --no-audio / --audio   force sound off, or on for a headless run\n"
    "\n"
    "In the window: arrow keys are the d-pad, Z X A S are A B X Y, return is start, Q and W\n"
    "are the triggers, F10 toggles the frame-rate counter, F11 captures the frame, F12 writes\n"
    "a screenshot, escape quits.\n"
    "\n"
    "How long to run:\n"
    "  --max-frames N         stop after N guest frames. Without it, and without\n"
    "                         --max-seconds or --stop-on-ta, the run continues until you quit\n"
    "                         or it faults.\n"
    "  --max-seconds S        stop after S seconds of guest time\n"
    "  --stop-on-ta           stop at the first display-list write\n"
    "\n"
    "Reproducing a run:\n"
    "  --rtc-seed N           fix the console clock so two runs do the same thing\n"
    "  --press B@F[,B@F...]   hold a button for 2 frames from frame F (a b c x y z start\n"
    "                         up down left right), to get past screens that wait for input\n"
    "\n"
    "Reporting what happened:\n"
    "  --report FILE          write the end-of-run report to a file as well as stdout\n"
    "  --suggest-config FILE  write the TOML this run earned: the call targets discovery\n"
    "                         never reached, and the regions the program copied and ran\n"
    "                         elsewhere. Paste into the game's config and rebuild.\n"
    "  --dump-ta FILE         capture a render's display list; without --dump-ta-frame or\n"
    "                         --dump-ta-at-frame it writes the first 64 as FILE.000, .001, ...\n"
    "  --dump-ta-frame N      capture the Nth render only\n"
    "  --dump-ta-at-frame N   capture the first render at or after guest frame N\n"
    "  --dump-ta-count K      with --dump-ta-at-frame: K consecutive renders, FILE.000...\n"
    "  --dump-vram FILE       video memory and the PVR registers from the same instant\n"
    "  --dump-aram FILE       the 2 MB of sound RAM at the stop\n"
    "  --dump ADDR:LEN        a memory range at the stop\n"
    "  --screenshot-at N[,N]  write a screenshot at each listed presented frame (F12)\n"
    "  --capture-at N         write a full frame capture at the Nth (F11 by hand)\n"
    "  --wav FILE             record the audio as 16-bit stereo 44.1 kHz\n"
    "  --sample N             sample the CPU every N cycles (--sample-file FILE)\n"
    "  --profile FILE         sample the game thread's host call stacks (~1 kHz) into FILE;\n"
    "                         tools/profile.py names them (--profile-interval US)\n"
    "\n"
    "Finding where two runs diverged (docs/differential-harness.md):\n"
    "  --write-hash FILE      a rolling hash of every guest write, one line per frame\n"
    "  --write-log FILE       every store in a window of the write sequence, with call sites\n"
    "  --write-log-range F:N  which window: N stores from the Fth\n"
    "  --mask-segment         ignore pointer segment bits when hashing and logging\n"
    "\n"
    "Development build only:\n"
    "  --interpret            run everything through the interpreter\n"
    "  --replay               check each translated call against the interpreter\n"
    "  --replay-self-check    check the replay harness against itself\n"
    "  --replay-only ADDR     restrict the replay check to one function\n"
    "  --validation           turn on Vulkan validation layers\n"
    "  --framebuffer-writeback  write rendered frames back into video memory\n";

// Button names of --press and their bits in the controller's button word.
struct ButtonName {
  const char* name;
  uint16_t bits;
};
constexpr ButtonName kNames[] = {
    {"c", 0x0001},    {"b", 0x0002},    {"a", 0x0004},     {"start", 0x0008},
    {"up", 0x0010},   {"down", 0x0020}, {"left", 0x0040},  {"right", 0x0080},
    {"z", 0x0100},    {"y", 0x0200},    {"x", 0x0400},
};

// Base 0 lets the prefix choose the base: "16" and "0x10" give 16, "010" is octal and gives 8.
// Text without digits gives 0, and reading stops at the first character that does not fit, which
// the ADDR:LEN style options rely on.
uint64_t to_u64(const char* text) { return std::strtoull(text, nullptr, 0); }
// Same rules as to_u64, then cut to 32 bits. Where unsigned long has 64 bits, a larger number
// keeps only its low half; where it has 32, strtoul has already saturated.
uint32_t to_u32(const char* text) { return uint32_t(std::strtoul(text, nullptr, 0)); }

// atoi clamped to 0..100 (read through strtol so that huge values clamp too).
int to_percent(const char* text) {
  // "250" gives 100, "-5" gives 0, and text without digits also gives 0.
  long value = std::strtol(text, nullptr, 10);
  return int(std::clamp(value, 0L, 100L));
}

// Every regular file of `dir` whose extension is exactly ".bin", sorted by the
// bytes of the full path; nothing when the folder cannot be read. A folder that
// gives no card says so in one line on `err`, so the option never does nothing
// unseen.
void append_card_dir(const std::string& dir, std::vector<std::string>& cards, FILE* err) {
  std::vector<std::string> found;
  std::error_code ec;
  // The error_code form reports an unreadable folder through `ec` instead of throwing.
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    std::fprintf(err, "--vmu-dir: cannot read %s: %s; no memory card from it\n", dir.c_str(), ec.message().c_str());
    return;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // An error in the middle of the listing ends it, and the files found up to then are still
    // used.
    if (ec) break;
    const std::filesystem::path& path = it->path();
    std::error_code file_ec;
    // A separate error code, so that a failed status query skips this one entry without ending the
    // loop. The match is case-sensitive: "A.BIN" is passed over.
    if (path.extension() == ".bin" && it->is_regular_file(file_ec)) found.push_back(path.string());
  }
  // Directory order is unspecified, and the position in `cards` decides the port, so without the
  // sort a card could change ports between runs. Only this folder's files are sorted; they follow
  // the cards already given, so x.bin by --vmu and then a folder with a.bin and b.bin gives x, a,
  // b.
  std::sort(found.begin(), found.end());
  if (found.empty()) std::fprintf(err, "--vmu-dir: %s holds no .bin file; no memory card from it\n", dir.c_str());
  cards.insert(cards.end(), found.begin(), found.end());
}

// Options that take no value: the flag they set.
struct Flag {
  const char* name;
  // A pointer to member, so one loop can set the right field of whichever Options object is being
  // filled.
  bool Options::*member;
};
// Being listed here is all a flag needs: kind_of recognises it and parse_args sets its member to
// true. No entry can set a flag back to false.
constexpr Flag kFlags[] = {
    {"--window", &Options::window},
    {"--fullscreen", &Options::fullscreen},
    {"--interpolate", &Options::interpolate},
    {"--interpolate-auto", &Options::interpolate_auto},
    {"--sync-display", &Options::sync_display},
    {"--fps", &Options::fps},
    {"--soft-clip", &Options::soft_clip},
    {"--no-create-vmu", &Options::no_create_vmu},
    {"--unthrottled", &Options::unthrottled},
    {"--no-audio", &Options::no_audio},
    {"--audio", &Options::audio},
    {"--stop-on-ta", &Options::stop_on_ta},
    {"--mask-segment", &Options::mask_segment},
    {"--interpret", &Options::interpret},
    {"--replay", &Options::replay},
    {"--replay-self-check", &Options::replay_self_check},
    {"--validation", &Options::validation},
    {"--framebuffer-writeback", &Options::framebuffer_writeback},
    {"--screenshot-presented", &Options::screenshot_presented},
};

// Options whose value is kept as text.
struct Text {
  const char* name;
  std::string Options::*member;
};
// These values are stored as typed, without a check, and a repeated option replaces the earlier
// text.
constexpr Text kTexts[] = {
    {"--config", &Options::config},
    {"--install", &Options::install},
    {"--data", &Options::data},
    {"--texture-pack", &Options::texture_pack},
    {"--dump-textures", &Options::dump_textures},
    {"--language", &Options::language},
    {"--flash", &Options::flash},
    {"--press", &Options::press},
    {"--report", &Options::report},
    {"--suggest-config", &Options::suggest_config},
    {"--dump-ta", &Options::dump_ta},
    {"--dump-vram", &Options::dump_vram},
    {"--dump-aram", &Options::dump_aram},
    {"--wav", &Options::wav},
    {"--sample-file", &Options::sample_file},
    {"--profile", &Options::profile},
    {"--write-hash", &Options::write_hash},
    {"--write-log", &Options::write_log},
    {"--replay-only", &Options::replay_only},
    {"--dump-flash", &Options::dump_flash},
};

// Options whose value goes through to_u64, so hexadecimal is accepted and unreadable text becomes
// 0 without a message.
struct U64 {
  const char* name;
  uint64_t Options::*member;
};
constexpr U64 kU64s[] = {
    {"--max-frames", &Options::max_frames},
    {"--max-seconds", &Options::max_seconds},
    {"--rtc-seed", &Options::rtc_seed},
    {"--dump-ta-frame", &Options::dump_ta_frame},
    {"--dump-ta-at-frame", &Options::dump_ta_at_frame},
    {"--capture-at", &Options::capture_at},
    {"--sample", &Options::sample},
};

// Options whose value goes through to_u32. A range check, where one is needed, belongs after the
// parse, as for --scale.
struct U32 {
  const char* name;
  uint32_t Options::*member;
};
constexpr U32 kU32s[] = {
    {"--scale", &Options::scale},
    {"--dump-ta-count", &Options::dump_ta_count},
    {"--profile-interval", &Options::profile_interval},
};

// The remaining options that take a value, each with its own conversion.
const char* const kOthers[] = {
    "--render-aspect", "--present-path", "--present-mode", "--bindings", "--disc",
    "--vmu",           "--vmu-dir",      "--mod",          "--rumble",   "--volume",
    "--dump",          "--screenshot-at", "--write-log-range",
};

// `none` covers everything the tables do not hold, which includes --help and the extensions'
// options.
enum class Kind { none, flag, value };

// Whole words are compared, so "--scale=2" is `none`; a value has to be the next word. A name
// belongs in one table only, since the first match decides the kind.
Kind kind_of(const char* word) {
  for (const Flag& f : kFlags)
    if (!std::strcmp(word, f.name)) return Kind::flag;
  for (const Text& t : kTexts)
    if (!std::strcmp(word, t.name)) return Kind::value;
  for (const U64& u : kU64s)
    if (!std::strcmp(word, u.name)) return Kind::value;
  for (const U32& u : kU32s)
    if (!std::strcmp(word, u.name)) return Kind::value;
  for (const char* name : kOthers)
    if (!std::strcmp(word, name)) return Kind::value;
  return Kind::none;
}

// Stores the value of a value-taking option. False only for a refused value
// (message already printed).
bool set_value(Options& o, const char* name, const char* value, FILE* err) {
  for (const Text& t : kTexts)
    if (!std::strcmp(name, t.name)) {
      o.*t.member = value;
      return true;
    }
  for (const U64& u : kU64s)
    if (!std::strcmp(name, u.name)) {
      o.*u.member = to_u64(value);
      return true;
    }
  for (const U32& u : kU32s)
    if (!std::strcmp(name, u.name)) {
      o.*u.member = to_u32(value);
      return true;
    }
  // Reached by the names in kOthers. Each of them needs a branch below: a name without one would
  // still be accepted and its value consumed, with nothing stored.
  std::string_view option = name;
  if (option == "--render-aspect") {
    char* end = nullptr;
    // strtof also accepts "inf" and "nan", hence the isfinite test. The test on `end` rejects
    // trailing text: "16:9" stops at the colon and is turned down instead of being read as 16.
    const float aspect = std::strtof(value, &end);
    // Anything but a finite positive number asks for nothing: said, not left unseen.
    if (end == value || *end != '\0' || !std::isfinite(aspect) || aspect <= 0.0f) {
      std::fprintf(err, "--render-aspect %s: not a positive number; the render target stays 4:3\n", value);
      // Back to 0 explicitly, so a bad value also cancels an aspect given earlier on the line. The
      // parse goes on, unlike with an unknown present mode.
      o.render_aspect = 0.0f;
    } else {
      o.render_aspect = aspect;
    }
  } else if (option == "--present-path") {
    // An unknown name is not refused; it gives 0, the same as no choice.
    o.present_path = present_path_from_name(value);
  } else if (option == "--present-mode") {
    std::string_view mode = value;
    if (mode == "vsync" || mode == "fifo") {
      o.present_mode = 0;
    } else if (mode == "mailbox") {
      o.present_mode = 1;
    } else if (mode == "immediate") {
      o.present_mode = 2;
    } else {
      // The one value refused here: parse_args turns the false into exit code 2.
      std::fprintf(err, "unknown present mode %s: vsync, mailbox or immediate\n", value);
      return false;
    }
  } else if (option == "--bindings") {
    o.bindings = value;
    // Kept apart from the text so that an explicitly given path, even an empty one, can be told
    // from none.
    o.bindings_given = true;
  } else if (option == "--disc") {
    o.disc = value;
  } else if (option == "--vmu") {
    // Appended rather than replaced: the order on the command line, shared with --vmu-dir, is the
    // order of the ports.
    o.cards.push_back(value);
  } else if (option == "--vmu-dir") {
    append_card_dir(value, o.cards, err);
  } else if (option == "--mod") {
    o.mods.emplace_back(value);
  } else if (option == "--rumble") {
    o.rumble = to_percent(value);
  } else if (option == "--volume") {
    o.volume = to_percent(value);
  } else if (option == "--dump") {
    o.dump = value;
    const char* colon = std::strchr(value, ':');
    // The conversion stops at the colon by itself, so "0x1000:256" gives address 0x1000 and length
    // 256. Without a colon the length is 0.
    o.dump_address = to_u32(value);
    o.dump_length = colon ? to_u32(colon + 1) : 0;
  } else if (option == "--screenshot-at") {
    const char* p = value;
    while (*p) {
      char* end = nullptr;
      uint64_t frame = std::strtoull(p, &end, 0);
      // No digits at this place: the rest is dropped and the frames read so far are kept, so
      // "10,20,x" gives 10 and 20. This exit also guarantees progress, because `p` moves on only
      // when a number was read.
      if (end == p) break;
      o.screenshot_at.insert(frame);
      p = end;
      if (*p == ',') ++p;
    }
  } else if (option == "--write-log-range") {
    const char* colon = std::strchr(value, ':');
    // Split like --dump, but with 64-bit numbers: "100:50" sets first to 100 and count to 50, and
    // "100" alone leaves a count of 0.
    o.write_log_first = to_u64(value);
    o.write_log_count = colon ? to_u64(colon + 1) : 0;
  }
  return true;
}

}  // namespace

bool option_takes_value(const char* word) { return word && kind_of(word) == Kind::value; }

int present_path_from_name(const char* text) {
  // The null test comes first because a string_view must not be built from a null pointer.
  std::string_view name = text ? text : "";
  if (name == "vulkan") return 1;
  if (name == "dxgi") return 2;
  return 0;
}

void usage(const char* program, FILE* out) {
  // The text is the format itself, so every literal percent sign in it has to be doubled and the
  // program name stays its only argument.
  std::fprintf(out, kUsage, program ? program : "quorrel2");
  for (Extension* extension : extensions()) extension->usage(out);
}

// Returns true when the run may go on. On false, `exit_code` holds the result to end with, which
// is 0 after --help and 2 after an error; on true it is left untouched, so the caller must not
// read it then.
bool parse_args(int argc, char** argv, Options& options, int& exit_code, FILE* out, FILE* err) {
  // Start from the defaults, so nothing survives from an earlier use of the same object.
  options = Options{};
  // Read before the loop, so that --present-path on the command line overrides the environment.
  if (const char* path = std::getenv("VELT_PRESENT_PATH")) options.present_path = present_path_from_name(path);
  const char* program = argc > 0 ? argv[0] : nullptr;

  // No step in the header: each branch advances `i` by the words it used, one for a flag, two for
  // an option with its value, or the count an extension returns.
  for (int i = 1; i < argc;) {
    const char* word = argv[i];
    Kind kind = kind_of(word);
    // `given` tells an option that was typed from one left at its default, which the value alone
    // cannot show. A value option standing last has no value and is not recorded.
    if (kind != Kind::none && (kind == Kind::flag || i + 1 < argc)) options.given.insert(word);
    if (kind == Kind::flag) {
      for (const Flag& f : kFlags)
        if (!std::strcmp(word, f.name)) options.*f.member = true;
      ++i;
      continue;
    }
    if (kind == Kind::value && i + 1 < argc) {
      // The next word is taken as the value whatever it looks like: "--config --window" sets the
      // config path to "--window" and opens no window.
      if (!set_value(options, word, argv[i + 1], err)) {
        exit_code = 2;
        return false;
      }
      i += 2;
      continue;
    }

    // Not ours (or a value option standing last).
    if (!std::strcmp(word, "--help") || !std::strcmp(word, "-h")) {
      usage(program, out);
      exit_code = 0;
      return false;
    }
    int taken = 0;
    // Asked only after the built-in tables, so an extension cannot take over a complete built-in
    // option. The first one that returns a positive count wins and the rest are not asked.
    for (Extension* extension : extensions()) {
      taken = extension->parse_arg(i, argc, argv);
      if (taken > 0) break;
    }
    if (taken > 0) {
      i += taken;
      continue;
    }
    std::fprintf(err, "unknown option: %s\n\n", word);
    usage(program, err);
    exit_code = 2;
    return false;
  }

  // Tests the text rather than `given`, so an empty path is refused as well.
  if (options.config.empty()) {
    std::fprintf(err, "--config is required\n");
    exit_code = 2;
    return false;
  }
  // One unsigned comparison covers both ends: 1 gives 0 and 8 gives 7, which pass; 9 gives 8 and
  // fails; 0 wraps round to the largest value and fails too.
  if (options.scale - 1 >= 8) {
    std::fprintf(err, "--scale must be 1 to 8\n");
    exit_code = 2;
    return false;
  }
  // The display-list capture's companions name no file of their own.
  for (const char* companion : {"--dump-ta-frame", "--dump-ta-at-frame", "--dump-ta-count"})
    if (options.dump_ta.empty() && options.given.count(companion))
      std::fprintf(err, "%s: no effect without --dump-ta FILE\n", companion);
  // A message only; the parse still succeeds. A frame of 0 counts as not given here, even when it
  // was typed.
  if (!options.dump_ta.empty() && options.given.count("--dump-ta-count") && options.dump_ta_at_frame == 0)
    std::fprintf(err, "--dump-ta-count: no effect without --dump-ta-at-frame\n");
  return true;
}

// Example: "a@10,start@0x20" gives {10, 0x0004} and {32, 0x0008}, in the order written. The result
// is not sorted by frame.
std::vector<Press> parse_press(const std::string& text) {
  std::vector<Press> presses;
  size_t start = 0;
  // With `<=`, an empty text or a trailing comma yields one empty item, which has no '@' and is
  // skipped. After the last item `start` is size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    size_t at = item.find('@');
    if (at != std::string::npos) {
      std::string name = item.substr(0, at);
      // Without digits after the '@' the frame is 0, so "a@" presses at frame 0.
      uint64_t frame = std::strtoull(item.c_str() + at + 1, nullptr, 0);
      // Names match exactly and in lower case; an item with an unknown name adds nothing, and no
      // message is printed.
      for (const ButtonName& button : kNames)
        if (name == button.name) presses.push_back({frame, button.bits});
    }
    start = comma + 1;
  }
  return presses;
}

// Reads numbers until the first place without one, keeping those before it. One comma is skipped
// after each number, so "1,2,,3" stops at the second comma in a row and gives 1 and 2. An empty
// text gives an empty list.
std::vector<uint32_t> parse_u32_list(const std::string& text) {
  std::vector<uint32_t> values;
  const char* p = text.c_str();
  while (*p) {
    char* end = nullptr;
    unsigned long value = std::strtoul(p, &end, 0);
    if (end == p) break;
    values.push_back(uint32_t(value));
    p = end;
    if (*p == ',') ++p;
  }
  return values;
}

}  // namespace velt::host
