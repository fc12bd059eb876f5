// The desktop's primary language, read from the locale variables.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "runtime/platform/platform.h"

namespace {

// One table row: the three variables in their order of precedence, where null means unset and ""
// means set but empty, and the language number expected from them.
struct Env {
  const char* lc_all;
  const char* lc_messages;
  const char* lang;
  uint16_t expected;
};

// The overwrite argument 1 matters because an earlier row may have left a value behind.
void put(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

TEST(DesktopLanguage, FirstNonEmptyLocaleVariableGivesThePrimaryLanguage) {
  // An empty LC_ALL is skipped, so de_DE behind it gives 0x07, but LC_ALL "C" ends the search with
  // 0. "eng_US" gives 0 too: starting with "en" is not enough.
  const Env cases[] = {
      {nullptr, nullptr, "de_DE.UTF-8", 0x07},
      {nullptr, nullptr, "en_US.UTF-8", 0x09},
      {nullptr, nullptr, "es_ES", 0x0A},
      {nullptr, nullptr, "fr_FR@euro", 0x0C},
      {nullptr, nullptr, "it", 0x10},
      {nullptr, nullptr, "ja_JP.eucJP", 0x11},
      {nullptr, nullptr, "zh_TW.UTF-8", 0x04},
      {nullptr, nullptr, "C", 0},
      {nullptr, nullptr, "POSIX", 0},
      {nullptr, nullptr, "C.UTF-8", 0},
      {nullptr, nullptr, "pt_BR.UTF-8", 0},
      {nullptr, nullptr, "eng_US", 0},
      {nullptr, nullptr, nullptr, 0},
      {nullptr, nullptr, "", 0},
      {"fr_FR.UTF-8", "de_DE.UTF-8", "en_US.UTF-8", 0x0C},
      {"", "de_DE.UTF-8", "en_US.UTF-8", 0x07},
      {"", "", "ja_JP.UTF-8", 0x11},
      {"C", "de_DE.UTF-8", "en_US.UTF-8", 0},
  };
  for (const Env& c : cases) {
    put("LC_ALL", c.lc_all);
    put("LC_MESSAGES", c.lc_messages);
    put("LANG", c.lang);
    EXPECT_EQ(velt::platform::desktop_language(), c.expected)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_messages ? c.lc_messages : "-") << " "
        << (c.lang ? c.lang : "-");
  }
  // Puts back the C locale that the port set-up gives each test program.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANG", "C", 1);
}

}  // namespace
