// The argument vector the port hands the runner: settings turned into
// options, the launcher words, the aspect, and what a start without
// arguments finds beside the program.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/config.h"
#include "port/core.h"
#include "port/launch_args.h"
#include "tests/port/port_test_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tandril::Args;

// Does nothing, because these tests build arguments without a running system to patch.
void ignore_widescreen(velt::System&, float) {}

// The id gives the game description's name, testport.toml, and the per-user folder. The first
// language is the one expected when the settings name none, and max_aspect caps the launch aspect
// at 32:9.
tandril::PortInfo g_info = [] {
  tandril::PortInfo info;
  info.id = "testport";
  info.languages = "english,french";
  info.title = "Test Port";
  info.apply_widescreen = &ignore_widescreen;
  info.live_aspect = true;
  info.max_aspect = 32.0f / 9.0f;
  return info;
}();
// Registers the port before main runs. It has to stand below g_info, since objects of one file are
// initialised in the order they are written.
tandril::RegisterPort g_register(g_info);

// Makes the folders above the file as well. Without a text it leaves an empty file, emptying one
// that was there.
void touch(const fs::path& path, const std::string& text = "") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The search goes on behind the inserted text, so a replacement that contains the searched word is
// not expanded again. The searched word must not be empty, or the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Splits at blanks, so no argument written this way can contain one. Reading words from a stream
// cannot give an empty one, so '' is written for an empty argument.
Args words(const std::string& text) {
  Args out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w == "''" ? std::string() : w);
  return out;
}

// The reverse of words: empty arguments show as '' so that they stay visible in a comparison.
std::string joined(const Args& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + (a.empty() ? std::string("''") : a);
  return out;
}

class LaunchArgs : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(program_);
    fs::create_directories(settings_folder_);
    // A value from the tester's own environment would otherwise choose another settings file for
    // starts without --settings.
    unsetenv("TANDRIL_SETTINGS");
  }
  // $P program folder, $S settings file, $D its folder, $A the per-user
  // folder of the test port.
  std::string expand(const std::string& s) const {
    // The folders are known only at run time, so the tables hold short marks and both the command
    // line and the expected text pass through here.
    std::string out = replace_all(s, "$P", program_.string());
    out = replace_all(out, "$S", (settings_folder_ / "settings.ini").string());
    out = replace_all(out, "$D", settings_folder_.string());
    return replace_all(out, "$A", tandril::default_config_dir("testport").string());
  }
  // Element 0 is the program's name, as in a real argument vector. Core changes the vector in
  // place, and the result is handed back for comparison.
  Args adjust(const std::string& command_line, tandril::Core& core) {
    Args args = words("prog " + expand(command_line));
    core.adjust_args(args, program_);
    return args;
  }
  void write_settings(const std::string& text) { touch(settings_folder_ / "settings.ini", text); }

  velt::test::TempDir dir_{"launch"};
  // Three folders deep, so that the program's folder and the two above it, all of which the
  // discovery searches, lie inside the temporary folder. dir_ has to be declared before these two
  // members because they are built from it.
  fs::path program_ = dir_ / "a" / "b" / "prog";
  fs::path settings_folder_ = dir_ / "cfg";
};

TEST(ArgumentVector, FlagValueDropFlagAndPresence) {
  const Args args = words("--x prog --x 1 --y --x 2 --z");
  EXPECT_EQ(tandril::flag_value(args, "--x"), "1");
  // The next word is taken as the value whatever it looks like, even when it is an option itself.
  EXPECT_EQ(tandril::flag_value(args, "--y"), "--x");
  EXPECT_EQ(tandril::flag_value(args, "--z"), "");  // last word: no value
  EXPECT_EQ(tandril::flag_value(words("prog --x"), "--x"), "");
  EXPECT_EQ(tandril::flag_value(words("--x v"), "--x"), "");  // element 0 is not looked at
  Args a = words("--x prog --x 1 --x --x 2 --x");
  // Element 0 stays. Then "--x 1" goes as a pair, "--x --x" goes as a pair with the second word as
  // the value, 2 stays, and the last --x goes alone for want of a value.
  tandril::drop_flag(a, "--x", true);
  EXPECT_EQ(joined(a), "--x prog 2");
  a = words("p --a --a b --a");
  // Without values only the flag words themselves go, so the b behind the second one is kept.
  tandril::drop_flag(a, "--a", false);
  EXPECT_EQ(joined(a), "p b");
  // Only whole words count, so --windowed is not --window. Element 0 is looked at here, unlike in
  // flag_value.
  EXPECT_TRUE(tandril::has_flag(words("--window"), "--window"));  // element 0 counts
  EXPECT_FALSE(tandril::has_flag(words("p --windowed"), "--window"));
}

TEST(ArgumentVector, ProgramFolderIsTheRunningExecutablesFolder) {
  char self[4096];
  // readlink adds no closing zero, so the string below is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(tandril::exe_dir("ignored"), fs::path(std::string(self, size_t(n))).parent_path());
}

// A null settings text means that there is no file, while an empty one makes an empty file.
struct Case {
  const char* name;
  const char* settings;  // settings.ini text; null: no file
  const char* command_line;
  std::string expected;  // after "prog"
};

TEST_F(LaunchArgs, SettingsBecomeOptionsTheUserDidNotGive) {
  // What a start with default settings gets appended: 16:9 as 1.777778, the first language,
  // automatic interpolation and display sync. Rows whose settings or options change one of these
  // spell the list out instead.
  const std::string tail = "--render-aspect 1.777778 --language english --interpolate-auto --sync-display";
  // The per-user memory card, added only to windowed starts that name no card or card folder.
  const std::string card = "$A/vmu_a1.bin";
  // Derived options follow the typed ones, and an option already typed is not added again. A --set
  // value beats the saved one and, for the aspect, the --aspect option too. A windowed start also
  // gets a scale, 2 by default and at least 1. Numbers are clamped, so rumble -5 gives 0 and
  // volume 250 gives 100, while junk rumble gives 100. Words are matched with their case: "Soft"
  // does not turn soft clipping on, and "OFF" is taken as a folder name.
  const std::vector<Case> cases = {
      {"headless default", nullptr, "--config c.toml --settings $S", "--config c.toml --settings $S " + tail},
      {"launcher words go", nullptr,
       "--launcher-size 1280x720 --window --no-launcher --launcher-tab x --launcher-screen y --settings $S",
       "--window --settings $S " + tail + " --scale 2 --vmu " + card},
      {"--launcher alone is a windowed start", nullptr, "--launcher --settings $S",
       "--settings $S " + tail + " --window --scale 2 --vmu " + card},
      {"--launcher-screenshot without a value", nullptr, "--settings $S --launcher-screenshot",
       "--settings $S " + tail},
      {"--set reaches the derived options", "", "--settings $S --set disc=/x.gdi --set texture_pack=/tp --set aspect=original",
       "--settings $S --set disc=/x.gdi --set texture_pack=/tp --set aspect=original --texture-pack /tp --language english "
       "--interpolate-auto --sync-display --disc /x.gdi"},
      {"--set after --aspect wins", nullptr, "--settings $S --set aspect=4:3 --aspect 21:9",
       "--settings $S --set aspect=4:3 --aspect 21:9 --language english --interpolate-auto --sync-display"},
      {"--set scale on a windowed start", "scale = 2", "--settings $S --set scale=3 --window --set novalue --set ''",
       "--settings $S --set scale=3 --window --set novalue --set '' " + tail + " --scale 3 --vmu " + card},
      {"--set vmu", nullptr, "--settings $S --window --set vmu=/cards/v.bin",
       "--settings $S --window --set vmu=/cards/v.bin " + tail + " --scale 2 --vmu /cards/v.bin"},
      {"--aspect 4:3", nullptr, "--settings $S --aspect 4:3",
       "--settings $S --aspect 4:3 --language english --interpolate-auto --sync-display"},
      {"--aspect 21:9", nullptr, "--settings $S --aspect 21:9",
       "--settings $S --aspect 21:9 --render-aspect 2.333333 --language english --interpolate-auto --sync-display"},
      {"--aspect 0:9", nullptr, "--settings $S --aspect 0:9", "--settings $S --aspect 0:9 " + tail},
      {"--aspect expanded", nullptr, "--settings $S --aspect expanded", "--settings $S --aspect expanded " + tail},
      {"--aspect last", nullptr, "--settings $S --aspect", "--settings $S " + tail + " --aspect"},
      {"--render-aspect given", nullptr, "--settings $S --render-aspect 2",
       "--settings $S --render-aspect 2 --language english --interpolate-auto --sync-display"},
      {"--no-widescreen", "aspect = 21:9", "--settings $S --no-widescreen",
       "--settings $S --no-widescreen --language english --interpolate-auto --sync-display"},
      {"fps 60, exact timing, low latency", "fps = 60\nframe_timing = exact\nlatency = low\nfullscreen = on",
       "--settings $S", "--settings $S --render-aspect 1.777778 --language english --fullscreen --present-path dxgi"},
      {"fps 120", "fps = 120\nlanguage = french", "--settings $S --present-path vulkan",
       "--settings $S --present-path vulkan --render-aspect 1.777778 --language french --interpolate --sync-display"},
      {"options given win", "fps = 120\nlanguage = french\nfullscreen = 1\ndisc = /saved.gdi\nscale = 5",
       "--settings $S --language english --interpolate-auto --sync-display --fullscreen --disc /d.gdi --window --scale 1",
       "--settings $S --language english --interpolate-auto --sync-display --fullscreen --disc /d.gdi --window --scale 1 "
       "--render-aspect 1.777778 --vmu " + card},
      {"--vmu-dir on a windowed start", nullptr, "--settings $S --window --vmu-dir d",
       "--settings $S --window --vmu-dir d " + tail + " --scale 2"},
      {"scale limits", "scale = 0", "--settings $S --window --vmu v",
       "--settings $S --window --vmu v " + tail + " --scale 1"},
      {"texture pack off", "texture_pack = off", "--settings $S", "--settings $S " + tail},
      {"texture pack OFF is a folder", "texture_pack = OFF", "--settings $S",
       "--settings $S --texture-pack OFF " + tail},
      {"dump textures", "dump_textures = true\ntexture_pack = /tp", "--settings $S --texture-pack /mine",
       "--settings $S --texture-pack /mine --dump-textures $D/texture_dump " + tail},
      {"rumble -5, volume 250", "rumble = -5\nvolume = 250\nclip = soft", "--settings $S",
       "--settings $S --rumble 0 --volume 100 --soft-clip " + tail},
      {"rumble junk, clip Soft", "rumble = junk\nclip = Soft\nvolume =", "--settings $S",
       "--settings $S --rumble 100 " + tail},
      {"rumble given", "rumble = 20\nvolume = 30", "--settings $S --rumble 5",
       "--settings $S --rumble 5 --volume 30 " + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The error code form does not throw on failure. Removing the file keeps one case's settings
    // from reaching the next.
    fs::remove(settings_folder_ / "settings.ini", ec);
    if (c.settings) write_settings(c.settings);
    tandril::Core core;
    testing::internal::CaptureStderr();
    const Args args = adjust(c.command_line, core);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(joined(args), expand("prog " + c.expected));
    // The warnings come in a fixed order, tab, screen, size, and not in the order typed. The
    // launcher words are removed from the arguments either way, and --no-launcher goes without a
    // message.
    EXPECT_EQ(err, std::string(c.name) == "launcher words go"
                       ? "launcher: this build has no launcher; --launcher-tab ignored\n"
                         "launcher: this build has no launcher; --launcher-screen ignored\n"
                         "launcher: this build has no launcher; --launcher-size ignored\n"
                       : "");
    EXPECT_EQ(tandril::settings().path(), settings_folder_ / "settings.ini");
  }
}

// An option typed last without its value stays last, whatever is appended,
// so that the runner refuses it by its own name; a word that is the value of
// the option before it is not such an option.
TEST_F(LaunchArgs, AnOptionTypedLastWithoutItsValueStaysLast) {
  // Written once for all rows; the settings column of the table is not read in this test.
  write_settings("clip = soft\n");
  const std::string tail = "--soft-clip --render-aspect 1.777778 --language english --interpolate-auto --sync-display";
  // In the last row --set is the value of --report, so it is not held back and the derived options
  // follow it. In the others the last word is moved behind them, for otherwise it would swallow
  // the first appended option as its value.
  const std::vector<Case> cases = {
      {"port option", nullptr, "--config c.toml --settings $S --aspect",
       "--config c.toml --settings $S " + tail + " --aspect"},
      {"runtime option", nullptr, "--config c.toml --settings $S --max-frames",
       "--config c.toml --settings $S " + tail + " --max-frames"},
      {"--set", nullptr, "--config c.toml --settings $S --set", "--config c.toml --settings $S " + tail + " --set"},
      {"a value, not an option", nullptr, "--config c.toml --settings $S --report --set",
       "--config c.toml --settings $S --report --set " + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tandril::Core core;
    EXPECT_EQ(joined(adjust(c.command_line, core)), expand("prog " + c.expected));
  }
  // The held-out word did not pass for its option: no aspect was fixed.
  EXPECT_EQ(tandril::settings().get("aspect", "<unset>"), "<unset>");
}

TEST_F(LaunchArgs, LaunchAspectAndFixedAspect) {
  // fixed is the aspect the option pins, with 0 for none, and now is the one the start uses. 64:9
  // is pinned as 7.11 but capped at 32:9 for now. Values that cannot be used, such as 0:9, 16:-9
  // and 1.34:1, pin nothing and leave 16:9. In the last row --set decides the aspect in use while
  // the pinned one still comes from --aspect.
  const struct {
    const char* command_line;
    float fixed;
    float now;
  } cases[] = {
      {"--aspect 4:3", 0.0f, 4.0f / 3.0f},
      {"--aspect 21:9", 21.0f / 9.0f, 21.0f / 9.0f},
      {"--aspect 64:9", 64.0f / 9.0f, 32.0f / 9.0f},
      {"--aspect 0:9", 0.0f, 16.0f / 9.0f},
      {"--aspect 1.5:1", 1.5f, 1.5f},
      {"--aspect 1.34:1", 0.0f, 16.0f / 9.0f},
      {"--aspect 16:-9", 0.0f, 16.0f / 9.0f},
      {"--aspect expanded", 0.0f, 16.0f / 9.0f},
      {"--widescreen", 0.0f, 16.0f / 9.0f},
      {"--set aspect=original", 0.0f, 4.0f / 3.0f},
      {"--aspect 21:9 --set aspect=original", 21.0f / 9.0f, 4.0f / 3.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command_line);
    tandril::Core core;
    adjust(std::string("--settings $S ") + c.command_line, core);
    // Both values are globals that outlive the case, so each call has to set them anew: the 0:9
    // row would fail if the 64:9 before it were still pinned.
    EXPECT_FLOAT_EQ(tandril::g_fixed_aspect, c.fixed);
    EXPECT_FLOAT_EQ(tandril::g_aspect_now, c.now);
  }
}

TEST_F(LaunchArgs, SettingsFileChoice) {
  const fs::path default_path = tandril::default_config_dir("testport") / "settings.ini";
  // The order is --settings, then the environment variable, then the per-user folder. An empty or
  // missing value counts as not given and passes the choice on. Each row carries another option,
  // since a start without arguments would go looking for game data.
  const struct {
    const char* command_line;
    const char* env;  // TANDRIL_SETTINGS; null: unset
    std::string path;
  } cases[] = {
      {"--settings $S --config c", "/env.ini", "$S"},
      {"--config c --settings", "/env.ini", "/env.ini"},
      {"--config c --settings", "", default_path.string()},
      {"--config c", nullptr, default_path.string()},
      {"--settings '' --config c", nullptr, default_path.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command_line);
    if (c.env)
      setenv("TANDRIL_SETTINGS", c.env, 1);
    else
      unsetenv("TANDRIL_SETTINGS");
    tandril::Core core;
    const Args args = adjust(c.command_line, core);
    EXPECT_EQ(tandril::settings().path().string(), expand(c.path));
    EXPECT_TRUE(tandril::has_flag(args, "--config"));
  }
  // The environment belongs to the whole process, so it is cleared for the tests that follow.
  unsetenv("TANDRIL_SETTINGS");
}

TEST_F(LaunchArgs, SettingsPathWithoutAFolderIsRelativeToTheWorkingFolder) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The working folder is shared by the whole process, which is why the old one was read first and
  // is restored at the end.
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  fs::create_directories(dir_ / "textures");
  fs::create_directories(dir_ / "mods" / "m");
  touch(dir_ / "settings.ini", "mods = m\ndump_textures = yes\n");
  tandril::Core core;
  Args args = words("prog --config c.toml --settings settings.ini");
  core.adjust_args(args, program_);
  // A bare file name has an empty parent path, so the derived folders come out as "textures" and
  // "mods/m", with no "./" or absolute path in front.
  EXPECT_EQ(joined(args),
            "prog --config c.toml --settings settings.ini --texture-pack textures --dump-textures texture_dump "
            "--mod mods/m " "--render-aspect 1.777778 --language english --interpolate-auto --sync-display");
  // Both names are the same here because the game description and the settings file share the
  // working folder.
  EXPECT_EQ(core.player_overrides_path, fs::path("hud_overrides.ini"));
  EXPECT_EQ(core.port_overrides_path, fs::path("hud_overrides.ini"));
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(LaunchArgs, ADeletedWorkingFolderIsNoError) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const fs::path gone = dir_ / "gone";
  fs::create_directories(gone);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  // Linux lets a process remove the empty folder it is working in. After that its path can no
  // longer be asked for, so code that makes relative paths absolute would throw.
  fs::remove(gone);
  tandril::Core core;
  Args args = words("prog --settings settings.ini --window");
  EXPECT_NO_THROW(core.adjust_args(args, "relative/program"));
  // The default scale shows that the arguments were built to the end and not merely that nothing
  // was thrown.
  EXPECT_EQ(tandril::flag_value(args, "--scale"), "2");
  // No file can be created in a removed folder, so the save has to report failure.
  EXPECT_FALSE(tandril::settings().save());
  Args bare{"prog"};
  // The exit happens in a child process. Its input comes from /dev/null, so the wait for Enter
  // ends at once instead of hanging the test.
  EXPECT_EXIT(
      {
        std::freopen("/dev/null", "r", stdin);
        core.adjust_args(bare, "relative/program");
      },
      testing::ExitedWithCode(1), "No game data found");
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(LaunchArgs, TexturePackDefaultsToTheSettingsFoldersTextures) {
  fs::create_directories(settings_folder_ / "textures");
  tandril::Core core;
  Args args = adjust("--settings $S", core);
  // The folder is used just because it exists; no settings file has been written yet.
  EXPECT_EQ(tandril::flag_value(args, "--texture-pack"), (settings_folder_ / "textures").string());
  // An explicit "none" keeps the pack out even though the textures folder is there.
  write_settings("texture_pack = none");
  args = adjust("--settings $S", core);
  EXPECT_FALSE(tandril::has_flag(args, "--texture-pack"));
}

TEST_F(LaunchArgs, ModsFromTheSettingsFolder) {
  fs::create_directories(settings_folder_ / "mods" / "a");
  fs::create_directories(settings_folder_ / "mods" / "b c");
  touch(settings_folder_ / "mods" / "file");
  // Blanks around a name are cut and those inside kept, so "b c" is one mod. Empty pieces are
  // skipped without a message. Names that hold a path separator or are a dot are refused as names,
  // and the rest have to be existing folders, which "missing" and the plain file "file" are not.
  write_settings("mods =  a ,\tb c\t,, ,missing,../a,file,.,/abs,a/b,b\\\\c\n");
  tandril::Core core;
  testing::internal::CaptureStderr();
  Args args = adjust("--settings $S", core);
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> mods;
  // Stopping one short of the end keeps the read of the following word in range.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--mod") mods.push_back(args[i + 1]);
  EXPECT_EQ(mods, (std::vector<std::string>{(settings_folder_ / "mods" / "a").string(),
                                            (settings_folder_ / "mods" / "b c").string()}));
  // The messages follow the order of the list, and a refused entry does not stop the ones after
  // it.
  EXPECT_EQ(err, expand("tandril: mod missing: no folder $D/mods/missing\n"
                        "tandril: mod ../a: not a folder name\n"
                        "tandril: mod file: no folder $D/mods/file\n"
                        "tandril: mod .: not a folder name\n"
                        "tandril: mod /abs: not a folder name\n"
                        "tandril: mod a/b: not a folder name\n"
                        "tandril: mod b\\\\c: not a folder name\n"));
  // A --mod on the command line keeps every saved one out.
  args = adjust("--settings $S --mod /m", core);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--mod"), 1);
}

TEST_F(LaunchArgs, GameDescriptionBesideTheProgram) {
  // Three places, best first. The test fills them from the last to the first, so each step shows
  // that the new one beats those already there.
  const fs::path near = program_ / "testport.toml";
  const fs::path in_game = program_ / "game" / "testport.toml";
  const fs::path above = program_.parent_path().parent_path() / "game" / "testport.toml";
  tandril::Core core;
  Args args = adjust("--settings $S", core);
  EXPECT_FALSE(tandril::has_flag(args, "--config"));
  // Without a game description there is no folder to take the port's overrides from.
  EXPECT_TRUE(core.port_overrides_path.empty());
  fs::create_directories(above.parent_path());
  // The existence check follows links, so a link to nothing is passed over.
  fs::create_symlink(dir_ / "nowhere", above);  // a broken link counts as absent
  args = adjust("--settings $S", core);
  EXPECT_FALSE(tandril::has_flag(args, "--config"));
  fs::remove(above);
  fs::create_directories(above);  // any kind of entry counts
  args = adjust("--settings $S", core);
  EXPECT_EQ(tandril::flag_value(args, "--config"), above.string());
  touch(in_game);
  args = adjust("--settings $S", core);
  EXPECT_EQ(tandril::flag_value(args, "--config"), in_game.string());
  touch(near);
  args = adjust("--settings $S", core);
  EXPECT_EQ(tandril::flag_value(args, "--config"), near.string());
  EXPECT_EQ(core.port_overrides_path, program_ / "hud_overrides.ini");
  EXPECT_EQ(core.player_overrides_path, settings_folder_ / "hud_overrides.ini");
  // A typed description wins over all three found ones and is not joined by a second --config.
  args = adjust("--settings $S --config mine.toml", core);
  EXPECT_EQ(tandril::flag_value(args, "--config"), "mine.toml");
  EXPECT_EQ(std::count(args.begin(), args.end(), "--config"), 1);
}

TEST_F(LaunchArgs, LauncherScreenshotEndsTheProgram) {
  tandril::Core core;
  // With a value the word asks for a picture that cannot be made, so the program ends. Without
  // one, as in the table further up, it is merely dropped. The anchors make the pattern cover the
  // whole error output.
  EXPECT_EXIT(adjust("--settings $S --launcher-screenshot shot.png", core), testing::ExitedWithCode(1),
              "^launcher: this build has no launcher \\(SDL3 not found\\)\n$");
}

TEST(Discovery, SearchFoldersStopAtTheRoot) {
  // The folder itself and at most two above it, nearest first.
  EXPECT_EQ(tandril::search_folders("/a/b/c"), (std::vector<fs::path>{"/a/b/c", "/a/b", "/a"}));
  EXPECT_EQ(tandril::search_folders("/a"), (std::vector<fs::path>{"/a", "/"}));
  // The root is its own parent, so the walk has to stop there or it would list the root again.
  EXPECT_EQ(tandril::search_folders("/"), (std::vector<fs::path>{"/"}));
  EXPECT_TRUE(tandril::search_folders("").empty());
}

TEST_F(LaunchArgs, DiscoveryFindsGameDataAndCards) {
  const fs::path up1 = program_.parent_path();
  const fs::path up3 = up1.parent_path().parent_path();
  const fs::path card = dir_ / "user" / "card" / "vmu_a1.bin";
  // Installed data in a searched folder is preferred to a disc image, even to one lying nearer the
  // program. Among images the nearer folder wins first, and within one folder CUE comes before GDI
  // before CHD. folders holds names to create as directories, to show that a folder called
  // game.cue is no image.
  const struct {
    const char* name;
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
    std::string expected;
  } cases[] = {
      {"data beats a disc", {program_ / "data" / "manifest.txt", program_ / "disc" / "g.cue"}, {},
       "--window --data $P/data"},
      {"installed data one level up", {up1 / "data" / "manifest.txt", program_ / "disc" / "g.cue"}, {},
       "--window --data " + (up1 / "data").string()},
      {"a CHD beside beats a CUE above", {program_ / "disc" / "g.chd", up1 / "disc" / "g.cue"}, {},
       "--window --disc $P/disc/g.chd"},
      {"CUE before GDI before CHD", {up1 / "disc" / "g.chd", up1 / "disc" / "g.gdi", up1 / "disc" / "g.cue"}, {},
       "--window --disc " + (up1 / "disc" / "g.cue").string()},
      {"capital extension, a folder named like an image",
       {program_ / "disc" / "G.GDI", program_ / "disc" / "notes.txt"}, {program_ / "disc" / "game.cue"},
       "--window --disc $P/disc/G.GDI"},
      {"three folders up is too far", {up3 / "disc" / "g.cue", up1 / "disc" / "g.gdi"}, {},
       "--window --disc " + (up1 / "disc" / "g.gdi").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears the files of the case before. Those of the last case stay, so the checks after the
    // loop still find g.gdi one level up.
    for (const fs::path& top : {program_ / "data", program_ / "disc", up1 / "data", up1 / "disc", up3 / "disc"})
      fs::remove_all(top, ec);
    for (const fs::path& f : c.files) touch(f);
    for (const fs::path& f : c.folders) fs::create_directories(f);
    Args args{"prog"};
    tandril::discover_game_data(args, program_, card);
    // The loop runs with no saves folder, so each case ends with the per-user card.
    EXPECT_EQ(joined(args), expand("prog " + c.expected + " --vmu " + card.string()));
  }
  // No card in saves: the per-user card, its folder made, saves not made.
  EXPECT_TRUE(fs::is_directory(card.parent_path()));
  EXPECT_FALSE(fs::exists(program_ / "saves"));
  // Cards in saves, in byte order; other files and capital extensions are not cards.
  for (const char* name : {"b_a1.bin", "a_a1.bin", "X.BIN", "notes.txt"}) touch(program_ / "saves" / name);
  // A folder whose name ends in .bin is not a card either.
  fs::create_directories(program_ / "saves" / "dir.bin");
  Args args{"prog"};
  tandril::discover_game_data(args, program_, card);
  // The a card comes first although b was created before it, so the order does not depend on how
  // the folder is read. With cards in saves, the per-user card is not added.
  EXPECT_EQ(joined(args), expand("prog --window --disc " + (up1 / "disc" / "g.gdi").string() +
                                 " --vmu $P/saves/a_a1.bin --vmu $P/saves/b_a1.bin"));
  // Given options are kept.
  args = words("prog --window --disc /d.gdi --vmu-dir v");
  // A given disc stops the search for game data, and --vmu-dir stops the cards as --vmu would.
  tandril::discover_game_data(args, program_, card);
  EXPECT_EQ(joined(args), "prog --window --disc /d.gdi --vmu-dir v");
}

TEST_F(LaunchArgs, BareStartAppendsDiscoveryFirstThenTheSettings) {
  touch(program_ / "disc" / "g.gdi");
  touch(program_ / "testport.toml");
  // The settings file is chosen through the environment because a --settings option would make
  // this a start with arguments.
  setenv("TANDRIL_SETTINGS", (settings_folder_ / "settings.ini").c_str(), 1);
  write_settings("disc = /saved.gdi\nscale = 3\n");
  tandril::Core core;
  Args args{"prog"};
  core.adjust_args(args, program_);
  // What was found is added first and then counts as given, so the saved disc is left out and the
  // scale from the settings still follows.
  EXPECT_EQ(joined(args), expand("prog --config $P/testport.toml --window --disc $P/disc/g.gdi --vmu $A/vmu_a1.bin " +
                                 std::string("--render-aspect 1.777778 --language english --interpolate-auto "
                                             "--sync-display --scale 3")));
  unsetenv("TANDRIL_SETTINGS");
}

// With nothing beside the program, the disc saved in settings.ini is played
// rather than telling the player there is no game data.
TEST_F(LaunchArgs, BareStartWithNothingBesideTakesTheSavedDisc) {
  touch(program_ / "testport.toml");
  setenv("TANDRIL_SETTINGS", (settings_folder_ / "settings.ini").c_str(), 1);
  write_settings("disc = /saved.gdi\n");
  tandril::Core core;
  Args args{"prog"};
  core.adjust_args(args, program_);
  // The saved disc comes from the settings, so it stands among their options after the card. Its
  // presence is what keeps the start from ending with the message tested next.
  EXPECT_EQ(joined(args), expand("prog --config $P/testport.toml --window --vmu $A/vmu_a1.bin " +
                                 std::string("--render-aspect 1.777778 --language english --interpolate-auto "
                                             "--sync-display --disc /saved.gdi --scale 2")));
  unsetenv("TANDRIL_SETTINGS");
}

TEST_F(LaunchArgs, BareStartWithoutGameDataTellsThePlayerAndExits) {
  tandril::Core core;
  // Reading from /dev/null ends the wait for Enter. The pattern is anchored at both ends, so the
  // message has to match as a whole.
  EXPECT_EXIT(
      {
        std::freopen("/dev/null", "r", stdin);
        Args args{"prog"};
        core.adjust_args(args, program_);
      },
      testing::ExitedWithCode(1),
      "^No game data found\\.\n  Put your Quorrel 2 \\(USA\\) disc image in a 'disc' folder beside\n  this program "
      "\\(or one or two folders above it\\): \\.cue with its\n  \\.bin tracks, \\.gdi or \\.chd\\. Or install it once "
      "with\n  --disc IMAGE --install DIR, DIR a 'data' folder beside this program\\.\n\nPress Enter to close\\.\\.\\.$");
  // The child shares the file system with this process, so a saves folder made before it exited
  // would show here.
  EXPECT_FALSE(fs::exists(program_ / "saves"));
}

}  // namespace
