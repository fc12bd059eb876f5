/*
 * Feeds made-up command lines to the host's option parser and checks the options it fills in,
 * whether the run goes on, the exit code and the exact text printed. Most tests go through
 * parse(), which builds an argv, points both output streams at memory and returns the lot as a
 * Parsed. The remaining ones call the usage printer and the two list parsers directly. The
 * extension list and the VELT_PRESENT_PATH variable are shared by the whole process, so a test
 * that changes either must put it back, or later tests will see different results.
 */
#include "host/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "host/extension.h"

namespace {

using velt::host::Options;

// The usage text for a program named PROG, written out in full.
const char kGolden[] = R"(usage: PROG --config GAME.toml [options]

Runs a recompiled title. Without --window it runs headless and prints a report, which is
usually the faster way to find out what happened.

Required:
  --config FILE          the game's TOML (games/<id>/<id>.toml)

Playing:
  --window               open a window and play; implies sound
  --scale N              draw at N times the guest's 640x480 (1 to 8, default 1)
  --render-aspect A      render target shape for anamorphic widescreen (e.g. 1.7778)
  --fullscreen           start fullscreen (Alt+Enter toggles)
  --interpolate          draw a blended frame between two game frames (needs a display
                         above 60 Hz to be seen; docs/INTERPOLATION.md in tandril)
  --interpolate-auto     the same, only when the window's display is above 60 Hz
  --sync-display         pace at the display's rate when it is within 0.5% of the
                         game's (60 Hz for a 59.94 Hz game: +0.1% speed, no repeats)
  --fps                  start with the on-screen frame-rate counter showing
  --present-path P       vulkan (default) or dxgi (Windows: flip model, lower latency)
  --present-mode M       vsync (default), mailbox or immediate. The default paces the
                         whole run to the panel, so --unthrottled with a window measures
                         the refresh rate rather than the emulator.
  --bindings FILE        controller bindings; the default is one file per user, shared
                         by every title. F1 (or a pad's select button) opens the screen
                         that edits them, and writes them back here.
  --disc FILE            the disc image (.gdi, .cue or .chd) instead of the config's
                         [disc] image. Without an extracted [binary] path the boot
                         file is read off this disc and checked against
                         [disc] sha1_1st_read.
  --install DIR          extract the disc into DIR (manifest + files + metadata) and exit.
  --data DIR             run from an installed DIR: no disc image is read at all.
  --vmu FILE             a 128 KB memory-card image; writes are saved back to it.
                         Repeat for ports A-D (the first is A1).
                         Created, blank and formatted, if the path does not exist. A file
                         that is not a card is refused, never overwritten.
  --vmu-dir DIR          every .bin in DIR, sorted, as cards A1, B1, C1, D1.
  --mod DIR              serve DIR's files in place of the disc's (repeatable; the first
                         --mod providing a file wins; tandril docs/MODS.md)
  --rumble N             controller rumble strength, 0 (off) to 100 percent (default)
  --volume N             master volume, 0 to 100 percent (default 100)
  --soft-clip            round loud peaks off instead of the console's hard clipping
  --texture-pack DIR     replace textures with DIR/**/*_<hash>.png (with --window;
                         tandril docs/TEXTURE-PACKS.md)
  --dump-textures DIR    write each distinct texture once as DIR/<w>x<h>_<fmt>_<hash>.png
  --language NAME        the synthesised console's language: english (default), french,
                         german, spanish, italian, japanese
  --flash FILE           a 128 KB console flash image; without it one is synthesised
  --no-create-vmu        fail instead of creating a missing card
  --unthrottled          run as fast as the host can rather than at the guest's clock
  --no-audio / --audio   force sound off, or on for a headless run

In the window: arrow keys are the d-pad, Z X A S are A B X Y, return is start, Q and W
are the triggers, F10 toggles the frame-rate counter, F11 captures the frame, F12 writes
a screenshot, escape quits.

How long to run:
  --max-frames N         stop after N guest frames. Without it, and without
                         --max-seconds or --stop-on-ta, the run continues until you quit
                         or it faults.
  --max-seconds S        stop after S seconds of guest time
  --stop-on-ta           stop at the first display-list write

Reproducing a run:
  --rtc-seed N           fix the console clock so two runs do the same thing
  --press B@F[,B@F...]   hold a button for 2 frames from frame F (a b c x y z start
                         up down left right), to get past screens that wait for input

Reporting what happened:
  --report FILE          write the end-of-run report to a file as well as stdout
  --suggest-config FILE  write the TOML this run earned: the call targets discovery
                         never reached, and the regions the program copied and ran
                         elsewhere. Paste into the game's config and rebuild.
  --dump-ta FILE         capture a render's display list; without --dump-ta-frame or
                         --dump-ta-at-frame it writes the first 64 as FILE.000, .001, ...
  --dump-ta-frame N      capture the Nth render only
  --dump-ta-at-frame N   capture the first render at or after guest frame N
  --dump-ta-count K      with --dump-ta-at-frame: K consecutive renders, FILE.000...
  --dump-vram FILE       video memory and the PVR registers from the same instant
  --dump-aram FILE       the 2 MB of sound RAM at the stop
  --dump ADDR:LEN        a memory range at the stop
  --screenshot-at N[,N]  write a screenshot at each listed presented frame (F12)
  --capture-at N         write a full frame capture at the Nth (F11 by hand)
  --wav FILE             record the audio as 16-bit stereo 44.1 kHz
  --sample N             sample the CPU every N cycles (--sample-file FILE)
  --profile FILE         sample the game thread's host call stacks (~1 kHz) into FILE;
                         tools/profile.py names them (--profile-interval US)

Finding where two runs diverged (docs/differential-harness.md):
  --write-hash FILE      a rolling hash of every guest write, one line per frame
  --write-log FILE       every store in a window of the write sequence, with call sites
  --write-log-range F:N  which window: N stores from the Fth
  --mask-segment         ignore pointer segment bits when hashing and logging

Development build only:
  --interpret            run everything through the interpreter
  --replay               check each translated call against the interpreter
  --replay-self-check    check the replay harness against itself
  --replay-only ADDR     restrict the replay check to one function
  --validation           turn on Vulkan validation layers
  --framebuffer-writeback  write rendered frames back into video memory
)";

// A FILE* whose contents can be read back.
class Capture {
 public:
  // open_memstream allocates and grows the buffer itself, storing its address and length through
  // these two pointers. The object must therefore stay where it is while the stream is open.
  Capture() { file_ = open_memstream(&buffer_, &size_); }
  ~Capture() {
    // Closing comes first because fclose can still write to the buffer and move it. After that the
    // memory belongs to the caller, hence the free.
    std::fclose(file_);
    std::free(buffer_);
  }
  FILE* file() { return file_; }
  std::string text() {
    // buffer_ and size_ are only brought up to date by a flush or a close, so reading them without
    // this could give old text or a null pointer.
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

// What one parser call produced. When go_on is false the program should end with exit_code; out
// and err hold what went to each stream.
struct Parsed {
  bool go_on;
  int exit_code;
  Options options;
  std::string out;
  std::string err;
};

// Runs the option loop on a program name and `words`.
Parsed parse(std::vector<std::string> words) {
  // The parser expects the program name at argv[0]. The insert has to come before the pointers are
  // collected, since it moves the strings.
  words.insert(words.begin(), "PROG");
  std::vector<char*> argv;
  // These pointers lead into the strings of words, so words must not change until parse_args has
  // returned.
  for (std::string& word : words) argv.push_back(word.data());
  // Ends the array with a null as a real argv does. The count passed below is words.size(), which
  // leaves this entry out.
  argv.push_back(nullptr);
  Parsed result{};
  // A value the tests never expect, so a refusal that forgets to set the exit code shows up.
  result.exit_code = -1;
  Capture out, err;
  result.go_on = velt::host::parse_args(int(words.size()), argv.data(), result.options, result.exit_code,
                                        out.file(), err.file());
  result.out = out.text();
  result.err = err.text();
  return result;
}

// Registers an extension for the life of a test.
class Registered {
 public:
  // Stores only the pointer, so the extension must outlive this object. The tests get that by
  // declaring the extension first, as locals are destroyed in reverse order.
  explicit Registered(velt::host::Extension* e) { velt::host::extensions().push_back(e); }
  // Removes whatever is last in the list, so nested registrations must end in the opposite order
  // to how they began.
  ~Registered() { velt::host::extensions().pop_back(); }
};

// Takes "--ext VALUE" (two words) and "--solo" (one word).
class TakesWords : public velt::host::Extension {
 public:
  const char* name() const override { return "takes-words"; }
  // Returns how many words were used, counted from index; 0 declines the word, and the parser then
  // reports it as unknown if nobody takes it.
  int parse_arg(int index, int argc, char** argv) override {
    // Recorded before the decision, so words this extension declines are listed too.
    offered.push_back(argv[index]);
    std::string word = argv[index];
    // Without the bounds check a trailing "--ext" would read the null after the last word. As it
    // stands, that case falls through and returns 0.
    if (word == "--ext" && index + 1 < argc) {
      value = argv[index + 1];
      return 2;
    }
    return word == "--solo" ? 1 : 0;
  }
  void usage(FILE* out) override { std::fputs("  --ext V                the extension's option\n", out); }
  void on_start(velt::System&) override {}
  void on_stop(velt::System&, const char*) override {}
  bool wants_overlay() override { return false; }

  std::vector<std::string> offered;
  std::string value;
};

TEST(UsageText, MatchesTheTextByteForByte) {
  Capture out;
  // No extension is registered here, so the output has to be the built-in text and nothing more.
  velt::host::usage("PROG", out.file());
  EXPECT_EQ(out.text(), kGolden);
}

TEST(UsageText, FollowedByEachExtensionsUsage) {
  TakesWords extension;
  Registered registered(&extension);
  Capture out;
  velt::host::usage("PROG", out.file());
  // The extension's line follows directly, with no blank line or heading between.
  EXPECT_EQ(out.text(), std::string(kGolden) + "  --ext V                the extension's option\n");
}

TEST(CommandLine, DefaultsWithOnlyConfig) {
  // A value inherited from the shell would otherwise decide present_path and break the check for
  // 0.
  unsetenv("VELT_PRESENT_PATH");
  Parsed p = parse({"--config", "g.toml"});
  ASSERT_TRUE(p.go_on);
  const Options& o = p.options;
  EXPECT_EQ(o.config, "g.toml");
  EXPECT_EQ(o.scale, 1u);
  EXPECT_EQ(o.rumble, 100);
  EXPECT_EQ(o.volume, 100);
  EXPECT_EQ(o.language, "english");
  EXPECT_EQ(o.dump_ta_count, 1u);
  EXPECT_EQ(o.profile_interval, 1000u);
  // 0 means no path was chosen; the tests below show vulkan as 1 and dxgi as 2.
  EXPECT_EQ(o.present_path, 0);
  EXPECT_FALSE(o.disc);
  EXPECT_FALSE(o.window);
  EXPECT_TRUE(p.out.empty());
  EXPECT_TRUE(p.err.empty());
}

TEST(CommandLine, Conversions) {
  // One long command line, with each option probing a different rule for turning text into a
  // value: number bases, clamping, lists cut short, repeats and values that look like options.
  Parsed p = parse({"--config", "g.toml", "--scale", "0x8", "--rumble", "-5", "--volume", "250",
                    "--render-aspect", "1.7778", "--present-mode", "fifo", "--present-path", "dxgi",
                    "--max-frames", "0x10", "--max-seconds", "010", "--rtc-seed", "nonsense",
                    "--dump-ta-count", "0x100000003", "--screenshot-at", "10,20,x,30", "--screenshot-at", "5",
                    "--write-log-range", "5000", "--dump", "0x8c010000:64", "--disc", "--window",
                    "--report", "r.txt", "--report", "second.txt", "--bindings", "b.cfg", "--soft-clip"});
  ASSERT_TRUE(p.go_on) << p.err;
  const Options& o = p.options;
  EXPECT_EQ(o.scale, 8u);
  // -5 is pulled up to 0 and, on the next line, 250 down to 100. Neither is refused, unlike a
  // scale outside 1 to 8.
  EXPECT_EQ(o.rumble, 0);
  EXPECT_EQ(o.volume, 100);
  EXPECT_FLOAT_EQ(o.render_aspect, 1.7778f);
  // "fifo" is accepted and gives the same 0 as the default, whereas "adaptive" is refused in the
  // Refusals test.
  EXPECT_EQ(o.present_mode, 0);
  EXPECT_EQ(o.present_path, 2);
  EXPECT_EQ(o.max_frames, 16u);
  // A leading zero selects octal, so "010" is 8 and not 10, just as "0x10" above is 16.
  EXPECT_EQ(o.max_seconds, 8u);
  EXPECT_EQ(o.rtc_seed, 0u);
  // Only the low 32 bits are kept: 0x100000003 becomes 3.
  EXPECT_EQ(o.dump_ta_count, 3u);
  // The list stops at the first entry that is not a number, so 30 is lost after "x". The second
  // --screenshot-at adds its 5 to the set instead of replacing it.
  EXPECT_EQ(o.screenshot_at, (std::set<uint64_t>{5, 10, 20}));
  EXPECT_EQ(o.write_log_first, 5000u);
  // "5000" has no colon, so it sets the first store and leaves the count at 0. The "7:9" further
  // down sets both.
  EXPECT_EQ(o.write_log_count, 0u);
  // The text is kept as typed, next to the address and length split from it at the colon.
  EXPECT_EQ(o.dump, "0x8c010000:64");
  EXPECT_EQ(o.dump_address, 0x8c010000u);
  EXPECT_EQ(o.dump_length, 64u);
  // A value is taken whatever it looks like.
  EXPECT_EQ(o.disc, "--window");
  EXPECT_FALSE(o.window);
  EXPECT_EQ(o.report, "second.txt");
  EXPECT_EQ(o.bindings, "b.cfg");
  EXPECT_TRUE(o.bindings_given);
  EXPECT_TRUE(o.soft_clip);

  Parsed q = parse({"--config", "g", "--volume", "loud", "--present-mode", "mailbox", "--present-path", "metal",
                    "--write-log-range", "7:9", "--rumble", "99999999999999999999"});
  ASSERT_TRUE(q.go_on);
  // Text that is no number becomes 0, not the default of 100, so "loud" silences the run.
  EXPECT_EQ(q.options.volume, 0);
  EXPECT_EQ(q.options.present_mode, 1);
  // An unknown path such as "metal" is no error; it leaves the choice at 0 and the run goes on.
  EXPECT_EQ(q.options.present_path, 0);
  EXPECT_EQ(q.options.write_log_first, 7u);
  EXPECT_EQ(q.options.write_log_count, 9u);
  // The number is too large for 64 bits and still ends at the upper limit instead of wrapping
  // round.
  EXPECT_EQ(q.options.rumble, 100);
}

TEST(CommandLine, RepeatableOptionsAppendOthersReplace) {
  Parsed p = parse({"--mod", "m1", "--config", "g", "--vmu", "a.bin", "--mod", "m2", "--vmu", "b.bin", "--press",
                    "a@1", "--press", "b@2", "--replay-only", "1", "--replay-only", "2,3"});
  ASSERT_TRUE(p.go_on);
  // Repeated values stay in command-line order even with other options in between. For mods that
  // order matters, because the usage text promises that the first one providing a file wins.
  EXPECT_EQ(p.options.mods, (std::vector<std::filesystem::path>{"m1", "m2"}));
  EXPECT_EQ(p.options.cards, (std::vector<std::string>{"a.bin", "b.bin"}));
  EXPECT_EQ(p.options.press, "b@2");
  EXPECT_EQ(p.options.replay_only, "2,3");
}

TEST(CommandLine, PresentPathFromEnvironmentUnlessGiven) {
  setenv("VELT_PRESENT_PATH", "dxgi", 1);
  EXPECT_EQ(parse({"--config", "g"}).options.present_path, 2);
  // The variable still says dxgi here, so a result of 1 proves that the option wins over it.
  EXPECT_EQ(parse({"--config", "g", "--present-path", "vulkan"}).options.present_path, 1);
  setenv("VELT_PRESENT_PATH", "opengl", 1);
  // An unknown name in the variable is treated like one on the command line and gives 0.
  EXPECT_EQ(parse({"--config", "g"}).options.present_path, 0);
  unsetenv("VELT_PRESENT_PATH");
}

TEST(CommandLine, CardFolderAddsItsBinFilesSorted) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's folder. The
  // remove_all below clears anything left by an earlier run that had the same id.
  fs::path dir = fs::temp_directory_path() / ("vmu_dir_test_" + std::to_string(getpid()));
  fs::remove_all(dir);
  // A directory whose name ends in .bin: it must not be taken for a card, and it serves further
  // down as a folder with no cards in it.
  fs::create_directories(dir / "sub.bin");
  // Only the first three should be picked up. "d.BIN" fails because the ending is compared by
  // case, and "e.bin.txt" because its last extension is .txt.
  for (const char* name : {"b.bin", "a.bin", "C.bin", "d.BIN", "e.bin.txt", "notes.txt"})
    std::ofstream(dir / name) << "x";

  Parsed p = parse({"--config", "g", "--vmu", "first.bin", "--vmu-dir", dir.string(), "--vmu-dir",
                    (dir / "missing").string(), "--vmu", "last.bin"});
  ASSERT_TRUE(p.go_on);
  // The folder's cards go in at the place where --vmu-dir stood, between first.bin and last.bin.
  // Sorting is by character code, so the capital C comes before a and b.
  EXPECT_EQ(p.options.cards, (std::vector<std::string>{"first.bin", (dir / "C.bin").string(),
                                                       (dir / "a.bin").string(), (dir / "b.bin").string(),
                                                       "last.bin"}));
  // A folder that gives no card says so in one line; the run goes on.
  EXPECT_EQ(p.err, "--vmu-dir: cannot read " + (dir / "missing").string() +
                       ": No such file or directory; no memory card from it\n");
  p = parse({"--config", "g", "--vmu-dir", (dir / "sub.bin").string()});
  ASSERT_TRUE(p.go_on);
  // p was replaced by a fresh parse, so no cards carry over from the first command line.
  EXPECT_TRUE(p.options.cards.empty());
  EXPECT_EQ(p.err, "--vmu-dir: " + (dir / "sub.bin").string() + " holds no .bin file; no memory card from it\n");
  fs::remove_all(dir);
}

// The display-list capture's companions say when they have nothing to act on.
// A render aspect that is not a finite positive number asks for nothing (4:3) and says so.
TEST(CommandLine, RenderAspectThatIsNoPositiveNumberSaysSo) {
  // The whole text must be a number, so "1.5x" is rejected outright and not read as 1.5. "nan" and
  // "inf" do parse as floats and need a check of their own. An aspect of 0 stands for no request.
  const struct {
    const char* value;
    float aspect;
    bool said;
  } cases[] = {
      {"1.7778", 1.7778f, false}, {"9", 9.0f, false},  {"abc", 0.0f, true}, {"-1", 0.0f, true},
      {"0", 0.0f, true},          {"nan", 0.0f, true}, {"inf", 0.0f, true}, {"1.5x", 0.0f, true},
      {"", 0.0f, true},
  };
  for (const auto& c : cases) {
    const Parsed p = parse({"--config", "g", "--render-aspect", c.value});
    // A bad aspect only costs a message; the run still goes ahead.
    EXPECT_TRUE(p.go_on) << c.value;
    EXPECT_FLOAT_EQ(p.options.render_aspect, c.aspect) << c.value;
    EXPECT_EQ(p.err, c.said ? "--render-aspect " + std::string(c.value) +
                                  ": not a positive number; the render target stays 4:3\n"
                            : "")
        << c.value;
  }
}

TEST(CommandLine, DumpTaCompanionsWithoutTheirFileSaySo) {
  // Without --dump-ta each companion gets its own line, and that line names the missing file even
  // for the count. Once the file is given, the count still needs --dump-ta-at-frame, while
  // --dump-ta-frame is content with the file alone.
  const struct {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"--dump-ta-at-frame", "5"}, "--dump-ta-at-frame: no effect without --dump-ta FILE\n"},
      {{"--dump-ta-frame", "2", "--dump-ta-count", "3"},
       "--dump-ta-frame: no effect without --dump-ta FILE\n--dump-ta-count: no effect without --dump-ta FILE\n"},
      {{"--dump-ta", "f", "--dump-ta-count", "3"}, "--dump-ta-count: no effect without --dump-ta-at-frame\n"},
      {{"--dump-ta", "f", "--dump-ta-at-frame", "9", "--dump-ta-count", "3"}, ""},
      {{"--dump-ta", "f", "--dump-ta-frame", "2"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"--config", "g"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const Parsed p = parse(words);
    EXPECT_TRUE(p.go_on);
    // Comparing with the full text also proves that the valid combinations print nothing.
    EXPECT_EQ(p.err, c.err) << c.words[0];
  }
}

TEST(CommandLine, Refusals) {
  struct Case {
    std::vector<std::string> words;
    int exit_code;
    std::string err;
  };
  // A --config with no word after it is reported as an unknown option, not as a missing value, and
  // the usage text follows.
  const std::string unknown_config = "unknown option: --config\n\n" + std::string(kGolden);
  // The order of checks shows in the results: "--scale 9" without a config complains about the
  // config, so that is tested before the scale. "--bogus --help" ends at the first word and never
  // gets to the help. Names match by exact case, and the "--window=1" form is not understood.
  const Case cases[] = {
      {{}, 2, "--config is required\n"},
      {{"--window"}, 2, "--config is required\n"},
      {{"--config"}, 2, unknown_config},
      {{"--config", "g", "--scale", "0"}, 2, "--scale must be 1 to 8\n"},
      {{"--config", "g", "--scale", "9"}, 2, "--scale must be 1 to 8\n"},
      {{"--scale", "9"}, 2, "--config is required\n"},
      {{"--config", "g", "--present-mode", "adaptive"}, 2,
       "unknown present mode adaptive: vsync, mailbox or immediate\n"},
      {{"--config", "g", "--bogus", "--help"}, 2, "unknown option: --bogus\n\n" + std::string(kGolden)},
      {{"--config", "g", "--Window"}, 2, "unknown option: --Window\n\n" + std::string(kGolden)},
      {{"--config", "g", "--window=1"}, 2, "unknown option: --window=1\n\n" + std::string(kGolden)},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& w : c.words) joined += w + " ";
    Parsed p = parse(c.words);
    EXPECT_FALSE(p.go_on) << joined;
    EXPECT_EQ(p.exit_code, c.exit_code) << joined;
    EXPECT_EQ(p.err, c.err) << joined;
    // Refusals write to the error stream alone, usage text included, so standard output stays
    // empty.
    EXPECT_TRUE(p.out.empty()) << joined;
  }
}

TEST(CommandLine, HelpPrintsUsageOnStandardOutput) {
  for (const char* help : {"--help", "-h"}) {
    // Help ends the loop at once, so neither the unknown word after it nor the missing --config is
    // reported.
    Parsed p = parse({help, "--bogus"});
    EXPECT_FALSE(p.go_on);
    EXPECT_EQ(p.exit_code, 0);
    EXPECT_EQ(p.out, kGolden);
    EXPECT_TRUE(p.err.empty());
  }
}

TEST(CommandLine, UnknownWordsAreOfferedToExtensions) {
  TakesWords extension;
  Registered registered(&extension);

  // "--window" is the value of --ext here. The extension returns 2, so the parser steps over both
  // words and window stays off. It returns 1 for --solo, and parsing picks up again at --fps.
  Parsed p = parse({"--ext", "--window", "--config", "g", "--solo", "--fps"});
  ASSERT_TRUE(p.go_on) << p.err;
  EXPECT_EQ(extension.value, "--window");
  EXPECT_FALSE(p.options.window);
  EXPECT_TRUE(p.options.fps);
  EXPECT_EQ(extension.offered, (std::vector<std::string>{"--ext", "--solo"}));

  // Neither --help nor a known option reaches the extension; a refused word ends the loop.
  extension.offered.clear();
  Parsed q = parse({"--config", "g", "--other", "-h"});
  EXPECT_FALSE(q.go_on);
  EXPECT_EQ(q.exit_code, 2);
  EXPECT_EQ(extension.offered, (std::vector<std::string>{"--other"}));
  // The usage printed after a refusal includes the lines of registered extensions, just as a
  // direct call to usage() does.
  EXPECT_EQ(q.err, "unknown option: --other\n\n" + std::string(kGolden) +
                       "  --ext V                the extension's option\n");
}

TEST(CommandLine, PressList) {
  // Seven entries give four presses. "bogus" is no button, "b" has no @ and "A" is not lower case,
  // so those three are dropped. A bad entry is skipped and the list carries on, unlike the number
  // lists, which stop there.
  std::vector<velt::host::Press> presses = velt::host::parse_press("a@100,start@0x10,bogus@5,b,up@7,x@,A@3");
  ASSERT_EQ(presses.size(), 4u);
  EXPECT_EQ(presses[0].frame, 100u);
  // Each button is a single bit in the mask.
  EXPECT_EQ(presses[0].buttons, 0x0004);
  EXPECT_EQ(presses[1].frame, 16u);
  EXPECT_EQ(presses[1].buttons, 0x0008);
  EXPECT_EQ(presses[2].frame, 7u);
  EXPECT_EQ(presses[2].buttons, 0x0010);
  // "x@" has the @ but no number after it, so it is kept and its frame reads as 0.
  EXPECT_EQ(presses[3].frame, 0u);
  EXPECT_EQ(presses[3].buttons, 0x0400);
  EXPECT_TRUE(velt::host::parse_press("").empty());
}

TEST(CommandLine, AddressList) {
  // Reading stops at "x", so the 5 after it is lost although it is valid. Hexadecimal and decimal
  // entries can be mixed in one list.
  EXPECT_EQ(velt::host::parse_u32_list("0x8c010000,12,x,5"), (std::vector<uint32_t>{0x8c010000, 12}));
  EXPECT_EQ(velt::host::parse_u32_list("0x8c010000"), (std::vector<uint32_t>{0x8c010000}));
  EXPECT_TRUE(velt::host::parse_u32_list("").empty());
}

}  // namespace
