// The settings store: reading settings.ini, typed reads, what set refuses,
// and saves that never leave settings.ini half-written.
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "port/settings.h"
#include "tests/port/port_test_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tandril::Settings;

using velt::test::slurp;

// Binary mode keeps the carriage returns and byte-order marks exactly as a test spells them. The
// stream closes on return, so the text is on disk before the next load.
void spill(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The tests compare this with saved files byte for byte, so it must match the text that save
// writes. Both lines start with #, so a later load skips them as comments.
constexpr const char* kHeader =
    "# tandril settings. Edited by the game's menus; safe to edit by hand while the\n"
    "# game is closed. Delete the file to return to the defaults.\n";

TEST(SettingsLoad, LinesBecomeKeysAndValues) {
  velt::test::TempDir dir("settings");
  const fs::path file = dir / "settings.ini";
  // The first line has spaces, tabs and a carriage return around its key and value, and all of
  // them must be trimmed. A line splits at its first equals sign, so "a = b = c" gives key a and
  // value "b = c". Of two lines with the same key the later wins, so dup is 2.
  spill(file,
        "  scale \t=\t 3  \r\n"
        "# comment = no\n"
        "  # also = a comment\n"
        "key#x = val#y\n"
        "a = b = c\n"
        "= empty key\n"
        "no equals sign\n"
        "\n"
        "dup = 1\n"
        "dup = 2\r\n"
        "blank =\n"
        "last = line without end");
  Settings s;
  s.load(file);
  EXPECT_EQ(s.path(), file);
  EXPECT_FALSE(s.dirty());
  const struct {
    const char* key;
    const char* value;
  } expected[] = {{"scale", "3"},     {"key#x", "val#y"}, {"a", "b = c"}, {"", "empty key"},
                  {"dup", "2"},       {"blank", ""},      {"last", "line without end"}};
  // The default "<unset>" tells a missing key from an empty one: blank must give "" and not the
  // default.
  for (const auto& e : expected) EXPECT_EQ(s.get(e.key, "<unset>"), e.value) << e.key;
  // These are the keys that would appear if a comment line were split like a setting, with or
  // without its #, or if a line without an equals sign were kept.
  for (const char* absent : {"# comment", "comment", "# also", "no equals sign"})
    EXPECT_EQ(s.get(absent, "<unset>"), "<unset>") << absent;
  // An empty value is present for get, absent for the typed reads.
  EXPECT_EQ(s.get_int("blank", 7), 7);
  EXPECT_TRUE(s.get_bool("blank", true));
}

// Editors that save UTF-8 with a byte-order mark must not hide the first line.
TEST(SettingsLoad, ByteOrderMarkBeforeTheFirstLineIsSkipped) {
  velt::test::TempDir dir("settings");
  const fs::path file = dir / "settings.ini";
  // The literal is broken after \xBF because a hex escape takes every hex digit that follows, and
  // the d of disc is one. The l of later is not, so the second mark needs no break.
  spill(file, "\xEF\xBB\xBF" "disc = /games/q2.gdi\r\nvolume = 40\r\n\xEF\xBB\xBFlater = kept\n");
  Settings s;
  s.load(file);
  EXPECT_EQ(s.get("disc", "<unset>"), "/games/q2.gdi");
  EXPECT_EQ(s.get_int("volume", 100), 40);
  // Only the file's first bytes are a mark; elsewhere they are text.
  EXPECT_EQ(s.get("\xEF\xBB\xBFlater", "<unset>"), "kept");
  ASSERT_TRUE(s.save());
  // rfind with position 0 only tests whether the file starts with the header, so this also shows
  // that the mark is not written back in front of it.
  EXPECT_EQ(slurp(file).rfind(kHeader, 0), 0u);
}

TEST(SettingsLoad, MissingFileOrFolderGivesAnEmptyStore) {
  velt::test::TempDir dir("settings");
  Settings s;
  // Gives the store a key and a raised changed flag, so that the load has something to clear.
  s.set("x", "1");
  s.load(dir / "missing.ini");
  EXPECT_EQ(s.get("x", "<unset>"), "<unset>");
  EXPECT_FALSE(s.dirty());
  std::string error;
  // A missing file counts as a successful load of nothing, with no message. A folder at the same
  // place is an error.
  EXPECT_TRUE(s.load(dir / "missing.ini", &error));
  EXPECT_EQ(error, "");
  EXPECT_FALSE(s.load(dir.path(), &error));  // a folder as the path
  EXPECT_EQ(error, "cannot read the settings from " + dir.path().string() + ": a folder, not a file");
  EXPECT_EQ(s.get("x", "<unset>"), "<unset>");
  // The path is taken over even when the load fails.
  EXPECT_EQ(s.path(), dir.path());
}

// What is not a settings file is refused at once, without blocking (a pipe) or
// filling the memory (a device, a huge file), and is never written over.
TEST(SettingsLoad, FileThatCannotBeReadIsRefusedAndNeverWrittenOver) {
  velt::test::TempDir dir("settings");
  // One byte over the limit, the smallest size that must be refused.
  const std::string huge(Settings::kMaxFileBytes + 1, '#');
  spill(dir / "huge.ini", huge);
  ASSERT_EQ(::mkfifo((dir / "pipe.ini").c_str(), 0600), 0);
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "huge.ini", "larger than 1 MiB"},
      {dir / "pipe.ini", "not a regular file"},
      {"/dev/zero", "not a regular file"},
  };
  // A failed load leaves an empty store that still accepts set, but it also bars both save and
  // save_key for that path. Otherwise a file with one new key would replace contents that were
  // never read.
  for (const auto& [path, reason] : cases) {
    Settings s;
    std::string error;
    EXPECT_FALSE(s.load(path, &error)) << path;
    EXPECT_EQ(error, "cannot read the settings from " + path.string() + ": " + reason);
    EXPECT_EQ(s.get("aspect", "<unset>"), "<unset>");
    s.set("volume", "50");
    EXPECT_FALSE(s.save(&error));
    EXPECT_EQ(error, path.string() + " could not be read, so it is not written over");
    EXPECT_FALSE(s.save_key("volume"));
  }
  EXPECT_EQ(slurp(dir / "huge.ini"), huge);
  EXPECT_EQ(fs::status(dir / "pipe.ini").type(), fs::file_type::fifo);

  // No read permission, as an ordinary user (root may read anything).
  spill(dir / "locked.ini", "volume = 20\n");
  ::chmod((dir / "locked.ini").c_str(), 0200);
  ::chmod(dir.path().c_str(), 0777);
  // The child gives up its user for good, so this cannot happen in the test process. The folder is
  // open to everyone, so its permissions do not stop the child from creating or renaming files
  // there; the refusal has to come from the store.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, since after setuid the process may no longer change it. Exit codes
    // tell the failures apart: 3 the user could not be changed, 4 the load succeeded, 5 the save
    // succeeded.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
    Settings s;
    if (s.load(dir / "locked.ini")) _exit(4);
    s.set("volume", "50");
    _exit(s.save() ? 5 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(slurp(dir / "locked.ini"), "volume = 20\n");
}

// -99 is the default passed in, so it marks a text that is refused. Integers take their base from
// the prefix, so "010" is 8, while the float read gives 10. Out-of-range integers must give the
// default and not wrap: 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits.
TEST(SettingsRead, TypedReadsTakeTheWholeTextOrTheDefault) {
  Settings s;
  const struct {
    const char* text;
    int as_int;
    float as_float;
    int as_bool;  // -1: the default
  } cases[] = {
      {"0x4", 4, 0.0f, -1},  // strtof reads hexadecimal too
      {"010", 8, 10.0f, -1},
      {" -5", -5, -5.0f, -1},
      {"12abc", -99, -99.0f, -1},
      {"2147483647", 2147483647, 2147483647.0f, -1},
      {"-2147483648", -2147483647 - 1, -2147483648.0f, -1},
      {"2147483648", -99, 2147483648.0f, -1},
      {"4294967297", -99, 4294967297.0f, -1},
      {"99999999999999999999", -99, 1e20f, -1},
      {"1.5", -99, 1.5f, -1},
      {"1", 1, 1.0f, 1},
      {"0", 0, 0.0f, 0},
      {"on", -99, -99.0f, 1},
      {"yes", -99, -99.0f, 1},
      {"true", -99, -99.0f, 1},
      {"off", -99, -99.0f, 0},
      {"no", -99, -99.0f, 0},
      {"false", -99, -99.0f, 0},
      {"On", -99, -99.0f, -1},
      {"TRUE", -99, -99.0f, -1},
      {"", -99, -99.0f, -1},
  };
  for (const auto& c : cases) {
    s.set("k", c.text);
    EXPECT_EQ(s.get_int("k", -99), c.as_int) << c.text;
    // The table's 0.0f for "0x4" is only a filler, so that row is left out here.
    if (std::string(c.text) != "0x4") EXPECT_FLOAT_EQ(s.get_float("k", -99.0f), c.as_float) << c.text;
    // Each text is read with both defaults, since with one alone an unknown word could not be told
    // from a real true or false.
    EXPECT_EQ(s.get_bool("k", true), c.as_bool == -1 ? true : c.as_bool == 1) << c.text;
    EXPECT_EQ(s.get_bool("k", false), c.as_bool == -1 ? false : c.as_bool == 1) << c.text;
  }
  EXPECT_EQ(s.get_int("unset", 3), 3);
  EXPECT_EQ(s.get("unset", "d"), "d");
}

TEST(SettingsSet, ChangedFlagRisesOnlyOnAChangedText) {
  Settings s;
  EXPECT_TRUE(s.set("new", ""));  // a new key set to empty text: not a change
  EXPECT_FALSE(s.dirty());
  EXPECT_EQ(s.get("new", "<unset>"), "");
  EXPECT_TRUE(s.set("k", "v"));
  EXPECT_TRUE(s.dirty());
  velt::test::TempDir dir("settings");
  // Loading a file that does not exist resets the store, so k is a new key again and the flag is
  // down.
  s.load(dir / "none.ini");
  s.set("k", "");
  EXPECT_FALSE(s.dirty());
  s.set("k", "");
  EXPECT_FALSE(s.dirty());
  s.set("k", " v ");  // stored as passed
  EXPECT_EQ(s.get("k"), " v ");
  EXPECT_TRUE(s.dirty());
}

// Each refused text would load back as something else. A leading # makes the line a comment,
// blanks at the ends of a key are trimmed, and a line feed starts another line. Key "a=b" with
// value "v" would come back as key a with value "b=v". An equals sign in the value is harmless,
// because only the first one splits.
TEST(SettingsSet, RefusesWhatTheFileCannotGiveBack) {
  const struct {
    const char* key;
    const char* value;
    bool taken;
  } cases[] = {
      {"#k", "v", false},    {" k", "v", false},   {"k ", "v", false},  {"\tk", "v", false},
      {"k\t", "v", false},   {"a=b", "v", false},  {"k\r", "v", false}, {"k\nx", "v", false},
      {"k", "a\nb", false},  {"k", "a\r", false},  {"k#", "v", true},   {"k", "#v", true},
      {"", "v", true},       {"k", "a=b", true},   {"in side", "v", true},
  };
  for (const auto& c : cases) {
    Settings s;
    EXPECT_EQ(s.set(c.key, c.value), c.taken) << '[' << c.key << "] [" << c.value << ']';
    // A refused set must leave no trace: neither the changed flag nor the key.
    EXPECT_EQ(s.dirty(), c.taken) << c.key;
    EXPECT_EQ(s.get(c.key, "<unset>"), c.taken ? c.value : "<unset>") << c.key;
  }
}

TEST(SettingsSave, WritesTheHeaderAndKeysInByteOrderAndLoadsBack) {
  velt::test::TempDir dir("settings");
  const fs::path file = dir / "sub" / "folder" / "settings.ini";
  Settings s;
  EXPECT_FALSE(s.save());  // no path yet
  s.load(file);
  s.set("scale", "3");
  s.set("Zeta", "z");
  s.set("alpha", "a b");
  s.set("", "empty");
  s.set("k#", "x = y");
  ASSERT_TRUE(s.save());
  const std::string text = slurp(file);
  // Byte order puts the empty key first and capitals before small letters, so Zeta precedes alpha.
  // The empty key's line starts with the space before its equals sign. The two folders above the
  // file did not exist, so save has created them.
  EXPECT_EQ(text, std::string(kHeader) + " = empty\nZeta = z\nalpha = a b\nk# = x = y\nscale = 3\n");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  EXPECT_TRUE(s.dirty());  // a save does not clear it
  // Saving over its own output must give the same bytes, without a second header.
  ASSERT_TRUE(s.save());
  EXPECT_EQ(slurp(file), text);
  Settings back;
  back.load(file);
  for (const char* key : {"", "Zeta", "alpha", "k#", "scale"}) EXPECT_EQ(back.get(key), s.get(key)) << key;
}

TEST(SettingsSave, FailuresLeaveTheOldFileAlone) {
  velt::test::TempDir dir("settings");
  // A folder that cannot exist: its parent became a regular file after the load.
  Settings s;
  // At this point plain does not exist, so the load counts as a missing file and saving is not
  // barred. The regular file made next is what makes the save fail.
  s.load(dir / "plain" / "settings.ini");
  spill(dir / "plain", "x");
  s.set("k", "v");
  EXPECT_FALSE(s.save());
  EXPECT_FALSE(s.save_key("k"));
  // The reason, in one line, for the caller to show.
  std::string error;
  EXPECT_FALSE(s.save(&error));
  // The file being saved is named, not its temporary.
  EXPECT_EQ(error, "cannot write " + (dir / "plain" / "settings.ini").string() + ": Not a directory");
  // Emptied so that the next check cannot pass on the message left by save.
  error.clear();
  EXPECT_FALSE(s.save_key("k", &error));
  EXPECT_EQ(error, "cannot write " + (dir / "plain" / "settings.ini").string() + ": Not a directory");

  // A file the player made read-only (no write bit, so for root too) stays as it is.
  spill(dir / "ro.ini", "volume = 20\n");
  ::chmod((dir / "ro.ini").c_str(), 0444);
  s.load(dir / "ro.ini");
  s.set("volume", "50");
  // A rename needs write permission on the folder, not on the file it replaces, so the file's mode
  // alone would not stop it. The store has to look at the mode itself.
  EXPECT_FALSE(s.save(&error));
  EXPECT_EQ(error, (dir / "ro.ini").string() + " is read-only");
  EXPECT_EQ(slurp(dir / "ro.ini"), "volume = 20\n");

  // The target is a folder: the rename fails and the folder stays.
  fs::create_directories(dir / "taken.ini" / "inside");
  s.load(dir / "taken.ini");
  s.set("k", "v");
  EXPECT_FALSE(s.save());
  EXPECT_TRUE(fs::is_directory(dir / "taken.ini" / "inside"));
}

TEST(SettingsSave, FullDiskKeepsTheOldFileByteForByte) {
  velt::test::TempDir dir("settings");
  const fs::path file = dir / "settings.ini";
  const std::string old = std::string(kHeader) + "scale = 2\n";
  spill(file, old);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // A 4096-byte file size limit plays the full disk. With SIGXFSZ ignored, a write past it fails
    // with an error instead of killing the process. The limit is set in a child so that the test
    // process keeps its own.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Settings s;
    s.load(file);
    // Each line takes 48 to 50 bytes, 9890 in all without the header, so the write fails partway
    // through.
    for (int i = 0; i < 200; ++i) s.set("key" + std::to_string(i), std::string(40, 'v'));
    _exit(s.save() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "save reported success on a full disk";
  EXPECT_EQ(slurp(file), old);
  // The partly written temporary must be removed as well.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST(SettingsSave, SaveKeyWritesTheFileWithOnlyThatKeyChanged) {
  velt::test::TempDir dir("settings");
  const fs::path file = dir / "settings.ini";
  spill(file, "scale = 2\nvolume = 80\n");
  Settings s;
  s.load(file);
  s.set("volume", "50");  // this run only
  s.set("game_mode", "4:3");
  ASSERT_TRUE(s.save_key("game_mode"));
  // save_key takes the other keys from the file and not from the store, so volume stays 80
  // although the store holds 50.
  EXPECT_EQ(slurp(file), std::string(kHeader) + "game_mode = 4:3\nscale = 2\nvolume = 80\n");
  s.set("game_mode", "adjusted");
  ASSERT_TRUE(s.save_key("game_mode"));
  EXPECT_EQ(slurp(file), std::string(kHeader) + "game_mode = adjusted\nscale = 2\nvolume = 80\n");
  // After a whole save, the file's contents are the store's.
  ASSERT_TRUE(s.save());
  // The whole save put volume = 50 in the file. The 10 set here stays in the store, and the next
  // save_key must write 50 again.
  s.set("volume", "10");
  s.set("game_mode", "4:3");
  ASSERT_TRUE(s.save_key("game_mode"));
  EXPECT_EQ(slurp(file), std::string(kHeader) + "game_mode = 4:3\nscale = 2\nvolume = 50\n");
}

}  // namespace
