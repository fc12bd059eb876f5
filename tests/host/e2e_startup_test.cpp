// The program's start-up, end to end: each refusal once with its message and
// exit code, and what the boot file and the entry function may be.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "tests/support/disc_builder.h"
#include "tests/support/e2e_fixture.h"

namespace velt::test::e2e {
namespace {

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!boot_image(E2E_BOOT_MAKER, kReturn, boot_, why)) GTEST_SKIP() << why;
    write_file(dir_ / "boot.bin", boot_);
    write_text(dir_ / "game.toml", game_toml("boot.bin"));
  }

  Result quorrel(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return run(QUORREL2_BIN, args, env);
  }

  std::string config() const { return (dir_ / "game.toml").string(); }

  TempDir dir_{"e2e-startup"};
  std::vector<uint8_t> boot_;
};

TEST_F(Startup, RefusalsEndWithTheirMessageAndExitCode) {
  write_text(dir_ / "bad.toml", "[game\nid = 1\n");
  write_file(dir_ / "short.flash", std::vector<uint8_t>(5, 0));
  write_text(dir_ / "broken.gdi", "this is not a track list\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // the start of standard error
  };
  const std::string flash = (dir_ / "short.flash").string();
  const std::string missing_flash = (dir_ / "none.flash").string();
  const std::vector<Case> cases = {
      {"bad option", {"--config", config(), "--bogus"}, 2, "unknown option: --bogus\n\n"},
      {"bad TOML", {"--config", (dir_ / "bad.toml").string()}, 2, (dir_ / "bad.toml").string() + ": "},
      {"endless description", {"--config", "/dev/zero"}, 2,
       "cannot open /dev/zero: not a regular file\n"},
      {"unreadable disc", {"--config", config(), "--disc", (dir_ / "broken.gdi").string()}, 2, "disc: "},
      {"missing disc", {"--config", config(), "--disc", (dir_ / "none.gdi").string()}, 2, "disc: "},
      {"wrong --flash size", {"--config", config(), "--interpret", "--flash", flash}, 2,
       "--flash " + flash + ": expected 131072 bytes, got 5\n"},
      {"missing --flash file", {"--config", config(), "--interpret", "--flash", missing_flash}, 2,
       "--flash " + missing_flash + ": expected 131072 bytes, got 0\n"},
      {"no translated entry", {"--config", config()}, 2, "no translated function at entry 0x8c010000\n"},
      {"--mod without a disc", {"--config", config(), "--mod", dir_.path().string()}, 2,
       "--mod needs a disc image (--disc or [disc] image)\n"},
      {"--install without a disc", {"--config", config(), "--install", (dir_ / "inst").string()}, 2,
       "--install needs a disc image (--disc FILE)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = quorrel(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    EXPECT_EQ(r.out.find("stop: "), std::string::npos);
  }
  // No --config and no game description beside the program.
  const fs::path lone = dir_ / "bin" / "quorrel2";
  fs::create_directories(lone.parent_path());
  fs::copy_file(QUORREL2_BIN, lone);
  const Result r = run(lone.string(), {"--interpret"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "--config is required\n");
}

// The build puts the game description beside the program, so the program in
// the build tree finds it without --config (here it goes on to its boot file).
TEST_F(Startup, TheBuildTreeHoldsTheGameDescriptionBesideTheProgram) {
  const fs::path beside = fs::path(QUORREL2_BIN).parent_path();
  ASSERT_TRUE(fs::is_regular_file(beside / "quorrel2.toml"));
  const Result r = quorrel({"--interpret"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "cannot read " + (beside / "1ST_READ.BIN").string() + "\n");
}

// A windowed start without a display: one line saying so first, naming the
// variables looked at, then SDL's own words; exit 2. SDL picks its driver as a
// player's start would (no SDL_VIDEODRIVER) and when it is told to.
TEST_F(Startup, AWindowWithoutADisplayIsRefused) {
  for (const std::string driver : {"SDL_VIDEODRIVER=", "SDL_VIDEODRIVER=x11"}) {
    SCOPED_TRACE(driver);
    const Result r = quorrel({"--config", config(), "--interpret", "--window"},
                             {"DISPLAY=", "WAYLAND_DISPLAY=", driver});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    // (SDL's Wayland try may have its library print a line of its own first.)
    const std::string ours = r.err.substr(std::min(r.err.find("window: "), r.err.size()));
    EXPECT_EQ(ours.rfind("window: no display found (DISPLAY and WAYLAND_DISPLAY are not set); SDL_", 0), 0u)
        << r.err;
    EXPECT_EQ(std::count(ours.begin(), ours.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out.find("stop: "), std::string::npos);
  }
}

TEST_F(Startup, HelpPrintsTheUsageAndEndsWithZero) {
  const Result r = quorrel({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("--config"), std::string::npos);
  EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST_F(Startup, AMissingBootFileWithoutADiscCannotBeRead) {
  write_text(dir_ / "nofile.toml", game_toml("absent.bin"));
  const Result r = quorrel({"--config", (dir_ / "nofile.toml").string(), "--interpret"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "cannot read " + (dir_ / "absent.bin").string() + "\n");
}

TEST_F(Startup, ABootFileLargerThanTheRamAboveItsLoadAddressIsRefused) {
  // 16 bytes of RAM lie above 0x8CFFFFF0; the boot program is longer.
  std::string toml = game_toml("boot.bin");
  toml.replace(toml.find("load_address = 0x8c010000"), 25, "load_address = 0x8cfffff0");
  write_text(dir_ / "high.toml", toml);
  const Result r = quorrel({"--config", (dir_ / "high.toml").string(), "--interpret"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("does not fit in RAM"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("0x8cfffff0"), std::string::npos) << r.err;

  // Exactly filling the room is fine.
  std::vector<uint8_t> sixteen(boot_.begin(), boot_.begin() + 16);
  write_file(dir_ / "sixteen.bin", sixteen);
  toml = game_toml("sixteen.bin");
  toml.replace(toml.find("load_address = 0x8c010000"), 25, "load_address = 0x8cfffff0");
  toml.replace(toml.find("entry = 0x8c010000"), 18, "entry = 0x8cfffff0");
  write_text(dir_ / "fits.toml", toml);
  const Result fits = quorrel({"--config", (dir_ / "fits.toml").string(), "--interpret", "--max-frames", "1"});
  // It is loaded and runs: its first 16 bytes end at the top of RAM, where
  // the run faults on what follows.
  EXPECT_EQ(fits.exit_code, 1) << fits.err;
  EXPECT_NE(fits.out.find("stop: fault\n"), std::string::npos) << fits.out;
  EXPECT_EQ(fits.err.rfind("fault: unimplemented instruction 0xffff at 0x8d000006", 0), 0u) << fits.err;
}

TEST_F(Startup, DiagnosticSwitchesSayWhatTheyDo) {
  const Result r = quorrel({"--config", config(), "--interpret", "--replay"},
                           {"VELT_INTERP_FUNCS=0x8c010000:0x8c010034,0x8c020000"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("interpreting 2 named functions\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("replay: comparing every function against the interpreter\n"), std::string::npos) << r.out;
}

// VELT_INTERP_RANGE leaves the addresses in it to the interpreter: the
// translated build then has no entry function when the range holds the
// entry, and runs as usual when it does not (or when the text has no colon).
TEST_F(Startup, AnInterpretRangeTakesTheTranslatedFunctionsInItAway) {
  struct Case {
    const char* range;
    int exit_code;
    const char* err;
  };
  const Case cases[] = {
      {"VELT_INTERP_RANGE=0x8c010000:0x8c010100", 2, "no translated function at entry 0x8c010000\n"},
      {"VELT_INTERP_RANGE=0x0c00fff0:0x0c010002", 2, "no translated function at entry 0x8c010000\n"},
      {"VELT_INTERP_RANGE=0x8c020000:0x8c020100", 0, ""},
      {"VELT_INTERP_RANGE=0x8c010000", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const Result r = run(QUORREL2_E2E_BIN, {"--config", config()}, {c.range});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
}

// Options that act print nothing on standard error.
TEST_F(Startup, OptionsThatActPrintNoNote) {
  const Result quiet = quorrel({"--config", config(), "--interpret", "--max-frames", "3"});
  EXPECT_EQ(quiet.err, "");
}

// Options only a window acts on say so in a headless run, and the run goes on.
TEST_F(Startup, WindowOptionsWithoutAWindowSayTheyHaveNoEffect) {
  const Result r = quorrel({"--config", config(), "--interpret", "--scale", "2", "--fps"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "--fps: no effect without --window\n--scale: no effect without --window\n");
  EXPECT_NE(r.out.find("stop: returned from the entry function\n"), std::string::npos) << r.out;
}

// Every capture file that cannot be written says so in one line, naming what
// is lost; none of them prints "wrote".
TEST_F(Startup, CaptureFilesOnAFullDiskAreReportedAsLost) {
  // The video memory through a link, so that its FILE.regs companion lands
  // beside the link and not in /dev.
  const fs::path vram = dir_ / "vram";
  fs::create_symlink("/dev/full", vram);
  const Result r = quorrel({"--config", config(), "--interpret", "--write-hash", "/dev/full", "--report", "/dev/full",
                            "--suggest-config", "/dev/full", "--dump-aram", "/dev/full", "--dump-flash", "/dev/full",
                            "--dump-vram", vram.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("wrote /dev/full"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("stop: returned from the entry function\n"), std::string::npos) << r.out;
  const std::string prefix = "cannot write /dev/full: No space left on device; ";
  for (const char* lost : {"the write hash is incomplete\n", "the report is only on standard output\n",
                           "the suggestions are not saved\n", "the sound RAM dump is lost\n",
                           "the flash dump is lost\n"})
    EXPECT_NE(r.err.find(prefix + lost), std::string::npos) << lost << "\n" << r.err;
  // A save names the file it saves, the link, not where the link leads.
  EXPECT_NE(r.err.find("cannot write " + vram.string() + ": No space left on device; the video memory dump is lost\n"),
            std::string::npos)
      << r.err;
}

// The crash report goes into the folder of the default bindings file.
TEST_F(Startup, ACrashReportGoesBesideTheBindingsFile) {
  const fs::path where = dir_ / "crash-data";
  fs::create_directories(where);
  const Result r =
      quorrel({"--config", config(), "--interpret"}, {"VELT_CRASH_TEST=1", "XDG_DATA_HOME=" + where.string()});
  EXPECT_EQ(r.exit_code, -1);  // died by the signal
  EXPECT_NE(r.err.find("crash: report written to " + (where / "velt-works" / "velt-works").string() + "/crash-"),
            std::string::npos)
      << r.err;
  size_t reports = 0;
  for (const auto& entry : fs::directory_iterator(where / "velt-works" / "velt-works"))
    if (entry.path().filename().string().rfind("crash-", 0) == 0) ++reports;
  EXPECT_EQ(reports, 1u);
}

TEST_F(Startup, AFlashImageOfTheRightSizeIsLoaded) {
  write_file(dir_ / "good.flash", std::vector<uint8_t>(131072, 0xFF));
  const std::string flash = (dir_ / "good.flash").string();
  const Result r = quorrel({"--config", config(), "--interpret", "--flash", flash});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("flash: loaded " + flash + "\n"), std::string::npos) << r.out;
}

TEST_F(Startup, WriteHashAndWriteLogFilesThatCannotBeOpenedEndTheStartUp) {
  // A path below a regular file cannot be created, even by root.
  const std::string below = (dir_ / "boot.bin" / "x").string();
  for (const char* option : {"--write-hash", "--write-log"}) {
    SCOPED_TRACE(option);
    const Result r = quorrel({"--config", config(), "--interpret", option, below});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "cannot write " + below + "\n");
  }
}

}  // namespace
}  // namespace velt::test::e2e
