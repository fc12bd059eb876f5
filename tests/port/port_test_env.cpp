#include "tests/port/port_test_env.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace tandril::test {

namespace {

// Removed at exit by the process that made it only: a child that a death
// test forks leaves it alone.
struct Folder {
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tandril-appdata-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    if (owner == ::getpid() && !path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
  pid_t owner = ::getpid();
};

Folder& folder() {
  static Folder dir;
  return dir;
}

const bool g_isolated = [] {
  std::vector<std::string> names;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TANDRIL_", 8) == 0) names.emplace_back(*e, std::strcspn(*e, "="));
  for (const std::string& name : names) unsetenv(name.c_str());
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANG", "C", 1);
  setenv("APPDATA", folder().path.c_str(), 1);
  return true;
}();

}  // namespace

const std::filesystem::path& appdata() { return folder().path; }

}  // namespace tandril::test
