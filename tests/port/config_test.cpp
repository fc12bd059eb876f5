// The game's language for a run and the per-user settings folder.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "port/config.h"
#include "tests/port/port_test_env.h"

namespace {

// Runs two look-ups through tables of cases: which of the offered languages a run uses, and which
// folder holds the settings. Both depend on environment variables, so each row sets them just
// before its call, and each test sets them once more after its loop for the tests that follow.
const char* kList = "english,french,german,spanish,italian";

struct LanguageCase {
  const char* languages;
  const char* wanted;
  const char* desktop;  // LANG
  const char* expected;
};

TEST(ResolveLanguage, SettingThenDesktopThenEnglishThenFirst) {
  const LanguageCase cases[] = {
      {kList, "german", "C", "german"},
      {kList, "German", "C", "english"},     // letter case counts
      {kList, "germ", "C", "english"},       // whole names only
      {kList, "", "fr_FR.UTF-8", "french"},  // the desktop's language
      {kList, "klingon", "it_IT", "italian"},
      {kList, "", "ja_JP.UTF-8", "english"},  // not in the list
      {kList, "", "zh_CN.UTF-8", "english"},  // no name for it here
      {"french,german", "", "C", "french"},   // no English: the first
      {"french,german", "", "de_DE", "german"},
      {"japanese,english", "", "ja_JP", "japanese"},
      {",", "", "C", ""},
      {",,french", "", "C", ""},  // the first entry is empty
      {"", "english", "C", ""},
      {nullptr, "english", "C", ""},
      {"english, french", " french", "C", " french"},  // no trimming either way
  };
  for (const LanguageCase& c : cases) {
    // LANG counts only when the wanted name is not in the list: klingon with it_IT gives italian,
    // while german with C stays german.
    setenv("LANG", c.desktop, 1);
    EXPECT_EQ(tandril::resolve_language(c.languages, c.wanted), c.expected)
        << (c.languages ? c.languages : "(null)") << " / " << c.wanted << " / " << c.desktop;
  }
  setenv("LANG", "C", 1);
}

TEST(DefaultConfigDir, AppDataThenXdgThenHomeThenCurrentFolder) {
  const std::string appdata = std::getenv("APPDATA");
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const struct {
    const char* appdata;
    const char* xdg;
    const char* home;
    // A std::string and not a char pointer, since the row with all three variables unset is put
    // together from the current folder at run time.
    std::string expected;
  } cases[] = {
      {"/a", "/x", "/h", "/a/tandril/quorrel2"},
      {"", "/x", "/h", "/x/tandril/quorrel2"},
      {nullptr, "", "/h", "/h/.local/share/tandril/quorrel2"},
      {nullptr, nullptr, nullptr, std::string(cwd) + "/tandril/quorrel2"},
      {"/does/not/exist", nullptr, nullptr, "/does/not/exist/tandril/quorrel2"},
  };
  for (const auto& c : cases) {
    for (auto [name, value] : {std::pair{"APPDATA", c.appdata}, {"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}}) {
      // Null removes the variable, an empty string sets it to nothing. An empty APPDATA is passed
      // over like a missing one: that row expects the folder under /x.
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    }
    EXPECT_EQ(tandril::default_config_dir("quorrel2").string(), c.expected);
  }
  setenv("APPDATA", appdata.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  // The last row leaves HOME unset, so a value saved at the top has to be put back here.
  if (!home.empty()) setenv("HOME", home.c_str(), 1);
}

}  // namespace
