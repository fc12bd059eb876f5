// printf-style formatting of one output line into a std::string, cut at 511
// characters like the fixed line buffers of the runner's texts.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace velt::host {

inline std::string vformat_line(const char* fmt, va_list args) {
  char line[512];
  std::vsnprintf(line, sizeof line, fmt, args);
  return line;
}

inline std::string format_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format_line(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string line = vformat_line(fmt, args);
  va_end(args);
  return line;
}

}  // namespace velt::host
