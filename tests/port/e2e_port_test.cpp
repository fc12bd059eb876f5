// The port layer in the real program: its usage block, the start line, the
// end-of-run save rule, settings that become options, and a start without
// arguments from a program folder of its own.
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/disc_builder.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/temp_dir.h"

namespace velt::test::e2e {
namespace {

// Standard error without the lines that note options this build's devices
// cannot act on yet (the port turns settings into such options).
std::string without_notes(const std::string& err) {
  std::string out;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(at, end - at);
    if (!(line.rfind("--", 0) == 0 && line.find(": no effect in this build") != std::string::npos)) out += line;
    at = end;
  }
  return out;
}

constexpr const char* kHeader =
    "# tandril settings. Edited by the game's menus; safe to edit by hand while the\n"
    "# game is closed. Delete the file to return to the defaults.\n";

class PortRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!boot_image(E2E_BOOT_MAKER, kHello, boot_, why)) GTEST_SKIP() << why;
    write_text(dir_ / "boot.bin", std::string(boot_.begin(), boot_.end()));
    write_text(dir_ / "game.toml", game_toml((dir_ / "boot.bin").string()));
  }
  // The demo disc, and a description that must take the boot file off it.
  fs::path disc() {
    if (iso_tool().empty()) return {};
    fs::path image;
    std::string err;
    if (!make_disc(dir_ / "disc", boot_, DiscForm::gdi, image, err)) ADD_FAILURE() << err;
    write_text(dir_ / "disc.toml", game_toml("absent.bin"));
    return image;
  }
  std::vector<std::string> env() const { return {"TANDRIL_SETTINGS=" + settings_.string()}; }

  TempDir dir_{"e2e-port"};
  fs::path settings_ = dir_ / "cfg" / "settings.ini";
  std::vector<uint8_t> boot_;
};

TEST_F(PortRuns, HelpEndsWithThePortBlock) {
  const Result r = run(QUORREL2_BIN, {"--help"}, env());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\ntandril:\n"), std::string::npos);
  EXPECT_NE(r.out.find("  --settings FILE        settings file (default: " + settings_.string() + ")\n"),
            std::string::npos);
  const std::string last = "  and the memory cards (saves/) found beside the program (README).\n";
  ASSERT_GE(r.out.size(), last.size());
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
}

TEST_F(PortRuns, StartLineAndTheEndOfRunSaveRule) {
  const std::string old = "scale = 3\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool rewritten;
    const char* err;
  } cases[] = {
      {"--set only", {"--set", "volume=50"}, false, ""},
      {"--set and --save-settings", {"--set", "volume=50", "--save-settings"}, true, ""},
      {"a refused --set", {"--set", "#k=v"}, false, "tandril: --set #k=v: cannot be kept in the settings file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(settings_, old);
    std::vector<std::string> args{"--config", (dir_ / "game.toml").string(), "--interpret"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run(QUORREL2_BIN, args, env());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(without_notes(r.err), c.err);
    EXPECT_NE(r.out.find("tandril: Quorrel 2: Brannock, settings " + settings_.string() + ", aspect expanded\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Hello from the guest"), std::string::npos);
    EXPECT_EQ(slurp(settings_), c.rewritten ? std::string(kHeader) + "scale = 3\nvolume = 50\n" : old);
    EXPECT_FALSE(fs::exists(settings_.string() + ".tmp"));
  }
}

// A settings file that cannot be read neither blocks the start (a pipe) nor
// fills the memory (a device): named by --settings it ends the start with
// exit code 2; found through TANDRIL_SETTINGS it is said once, the run goes
// on with the defaults, and the file is never written over.
TEST_F(PortRuns, ASettingsFileThatCannotBeReadIsRefused) {
  ASSERT_EQ(::mkfifo((dir_ / "pipe.ini").c_str(), 0600), 0);
  const std::vector<std::string> args{"--config", (dir_ / "game.toml").string(), "--interpret", "--save-settings"};
  for (const auto& [path, reason] : {std::pair<std::string, std::string>{"/dev/zero", "not a regular file"},
                                     {(dir_ / "pipe.ini").string(), "not a regular file"}}) {
    SCOPED_TRACE(path);
    std::vector<std::string> named = args;
    named.insert(named.end(), {"--settings", path});
    Result r = run(QUORREL2_BIN, named, {}, 20);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_EQ(r.err, "tandril: cannot read the settings from " + path + ": " + reason + "\n");

    r = run(QUORREL2_BIN, args, {"TANDRIL_SETTINGS=" + path}, 20);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(without_notes(r.err), "tandril: cannot read the settings from " + path + ": " + reason +
                                        "\ntandril: settings not saved: " + path +
                                        " could not be read, so it is not written over\n");
    EXPECT_NE(r.out.find("Hello from the guest"), std::string::npos) << r.out;
  }
  EXPECT_EQ(fs::status(dir_ / "pipe.ini").type(), fs::file_type::fifo);
}

// An option typed last without its value is refused by its own name, exit code
// 2, although the port appends options after it (here --soft-clip and more).
TEST_F(PortRuns, AnOptionTypedLastWithoutItsValueIsRefusedByName) {
  write_text(settings_, "clip = soft\n");
  for (const char* option : {"--aspect", "--max-frames", "--set", "--config"}) {
    SCOPED_TRACE(option);
    const Result r = run(QUORREL2_BIN,
                         {"--config", (dir_ / "game.toml").string(), "--interpret", "--max-frames", "1", option}, env());
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_EQ(r.err.rfind(std::string("unknown option: ") + option + "\n\nusage: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out.find("Hello from the guest"), std::string::npos);
  }
}

TEST_F(PortRuns, ThePlayersFolderIsUnderAppData) {
  const fs::path appdata = dir_ / "appdata";
  const Result r = run(QUORREL2_BIN, {"--config", (dir_ / "game.toml").string(), "--interpret", "--save-settings"},
                       {"APPDATA=" + appdata.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const fs::path file = appdata / "tandril" / "quorrel2" / "settings.ini";
  EXPECT_NE(r.out.find("settings " + file.string() + ", aspect expanded"), std::string::npos) << r.out;
  EXPECT_EQ(slurp(file), kHeader);
}

TEST_F(PortRuns, TheSavedDiscAndModsBecomeOptions) {
  const fs::path image = disc();
  if (image.empty()) GTEST_SKIP() << "neither genisoimage nor xorriso is installed";
  const std::vector<std::string> args{"--config", (dir_ / "disc.toml").string(), "--interpret"};
  for (const char* mod : {"a", "b"}) write_text(settings_.parent_path() / "mods" / mod / "1ST_READ.BIN", "mod");
  const struct {
    const char* name;
    std::string settings;
    std::vector<std::string> extra;
    std::string out;
    std::string err;
  } cases[] = {
      {"saved disc", "disc = " + image.string() + "\n", {}, "", ""},
      {"--set disc", "", {"--set", "disc=" + image.string()}, "", ""},
      {"mods a, b", "disc = " + image.string() + "\nmods = a, b\n", {},
       "mods: 1ST_READ.BIN <- " + (settings_.parent_path() / "mods" / "a" / "1ST_READ.BIN").string(), ""},
      {"mods ../a", "disc = " + image.string() + "\nmods = ../a\n", {}, "", "tandril: mod ../a: not a folder name\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(settings_, c.settings);
    std::vector<std::string> all = args;
    all.insert(all.end(), c.extra.begin(), c.extra.end());
    const Result r = run(QUORREL2_BIN, all, env());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(without_notes(r.err), c.err);
    EXPECT_NE(r.out.find("Hello from the guest"), std::string::npos) << r.out << r.err;
    if (!c.out.empty()) EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("mods: "), c.out.empty() ? std::string::npos : r.out.find(c.out));
  }
}

TEST_F(PortRuns, AStartWithoutArgumentsFindsWhatIsBesideTheProgram) {
  const fs::path program = dir_ / "install" / "bin" / "quorrel2";
  fs::create_directories(program.parent_path());
  fs::copy_file(QUORREL2_BIN, program);
  // No game data anywhere near.
  Result r = run(program.string(), {});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "No game data found.\n  Put your Quorrel 2 (USA) disc image in a 'disc' folder beside\n  this program (or "
            "one or two folders above it): .cue with its\n  .bin tracks, .gdi or .chd. Or install it once with\n  "
            "--disc IMAGE --install DIR, DIR a 'data' folder beside this program.\n\nPress Enter to close...");
  EXPECT_FALSE(fs::exists(program.parent_path() / "saves"));

  const fs::path image = disc();
  if (image.empty()) GTEST_SKIP() << "neither genisoimage nor xorriso is installed";
  // The disc beside the program or one folder above it, the description
  // beside the program.
  write_text(program.parent_path() / "quorrel2.toml", game_toml("absent.bin"));
  for (const fs::path& disc_folder : {program.parent_path() / "disc", dir_ / "install" / "disc"}) {
    SCOPED_TRACE(disc_folder.string());
    std::error_code ec;
    fs::remove_all(program.parent_path() / "disc", ec);
    fs::copy(image.parent_path(), disc_folder, fs::copy_options::recursive);
    const fs::path appdata = dir_ / "appdata";
    // Without a display the window this start asks for cannot open: the
    // window's one line and exit code 2 show that the start got that far.
    r = run(program.string(), {},
            {"APPDATA=" + appdata.string(), "DISPLAY=", "WAYLAND_DISPLAY=", "SDL_VIDEODRIVER=x11"});
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_EQ(without_notes(r.err).rfind("window: ", 0), 0u) << r.err;
    EXPECT_TRUE(fs::is_directory(appdata / "tandril" / "quorrel2"));
    EXPECT_FALSE(fs::exists(program.parent_path() / "saves"));
  }
}

TEST_F(PortRuns, TheViewScaleFollowsTheAspectWhileTheAdjustedFlagIsSet) {
  // Mode 5 of the boot maker: a program that sets the game's adjusted flag
  // byte and loops.
  const fs::path adjusted = dir_ / "adjusted.bin";
  const Result made = run(E2E_BOOT_MAKER, {adjusted.string(), "32"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  write_text(dir_ / "adjusted.toml", game_toml(adjusted.string()));
  std::vector<uint8_t> spin;
  std::string why;
  ASSERT_TRUE(boot_image(E2E_BOOT_MAKER, kSpin, spin, why)) << why;
  write_text(dir_ / "spin.bin", std::string(spin.begin(), spin.end()));
  write_text(dir_ / "spin.toml", game_toml((dir_ / "spin.bin").string()));
  const struct {
    const char* name;
    const char* toml;
    std::vector<std::string> extra;
    const char* dump;
  } cases[] = {
      {"16:9, factor 1", "adjusted.toml", {}, "8c0c52e4: 3f555555\n"},
      // (1/1.2) / (2.3333333/1.7777778), each step in float32.
      {"21:9", "adjusted.toml", {"--aspect", "21:9"}, "8c0c52e4: 3f228a28\n"},
      {"flag clear", "spin.toml", {}, "8c0c52e4: 00000000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--config", (dir_ / c.toml).string(), "--interpret", "--max-frames", "3",
                                  "--dump", "0x8C0C52E4:4"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = run(QUORREL2_BIN, args, env());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(c.dump), std::string::npos) << r.out;
  }
}

// The test build whose translated entry calls the hooked functions (see
// tests/port/translated/hooked_entry.cpp for the scenario of each mode).
class HookRuns : public PortRuns {
 protected:
  Result run_mode(uint32_t mode, std::vector<std::string> extra) {
    std::vector<uint8_t> boot;
    std::string why;
    EXPECT_TRUE(boot_image(E2E_BOOT_MAKER, mode, boot, why)) << why;
    write_text(dir_ / "hooks.bin", std::string(boot.begin(), boot.end()));
    write_text(dir_ / "hooks.toml", game_toml((dir_ / "hooks.bin").string()));
    std::vector<std::string> args{"--config", (dir_ / "hooks.toml").string(), "--max-frames", "4"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(QUORREL2_HOOKS_BIN, args, env());
  }
};

TEST_F(HookRuns, TheSavedAdjustedModeIsRestoredAfterTheBootRoutine) {
  write_text(settings_, "game_mode = adjusted\n");
  Result r = run_mode(16, {"--dump", "0x8C2D0F44:4"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("8c2d0f44: 00000001\n"), std::string::npos) << r.out;
  r = run_mode(16, {"--dump", "0x8C0C52DC:4"});
  EXPECT_NE(r.out.find("8c0c52dc: 00000001\n"), std::string::npos) << r.out;
  // Without the saved mode nothing is written.
  write_text(settings_, "");
  r = run_mode(16, {"--dump", "0x8C2D0F44:4"});
  EXPECT_NE(r.out.find("8c2d0f44: 00000000\n"), std::string::npos) << r.out;
}

TEST_F(HookRuns, TheChosenModeIsSavedWithoutThisRunsOverrides) {
  write_text(settings_, "game_mode = adjusted\nscale = 3\n");
  const Result r = run_mode(17, {"--set", "volume=50"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(slurp(settings_), std::string(kHeader) + "game_mode = 4:3\nscale = 3\n");
}

TEST_F(HookRuns, AProjectedCameraKeepsItsOwnAngle) {
  const Result r = run_mode(18, {"--aspect", "21:9", "--dump", "0x8C200078:20"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // + 0x78 the angle back at 1.0; + 0x88 the angle the body saw,
  // 2 atan(tan(0.5) x 1.3125) in float32.
  EXPECT_NE(r.out.find("8c200078: 3f800000 00000000 00000000 00000000\n8c200088: 3f9f3f42\n"), std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace velt::test::e2e
