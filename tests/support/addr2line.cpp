/*
 * Asks addr2line through a pipe: -f prints the function name ahead of the file and line, and -C
 * demangles it, so one fgets is enough.
 */
#include "support/addr2line.h"

#include <unistd.h>

#include <cstdio>

namespace velt::test {

std::string addr2line_function(const std::string& exe, const std::string& hex_offset) {
  if (access("/usr/bin/addr2line", X_OK) != 0) return {};
  std::string cmd = "/usr/bin/addr2line -C -f -e '" + exe + "' 0x" + hex_offset;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  char line[1024];
  std::string first;
  if (std::fgets(line, sizeof line, p)) first = line;
  pclose(p);
  return first;
}

}  // namespace velt::test
