// printf-style formatting of one output line into a std::string of whatever
// length the text needs: no message or file name is ever cut.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace velt::host {

inline std::string vformat_line(const char* fmt, va_list args) {
  char small[512];
  va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(small, sizeof small, fmt, args);
  if (needed < 0) {
    va_end(again);
    return {};
  }
  if (static_cast<size_t>(needed) < sizeof small) {
    va_end(again);
    return std::string(small, static_cast<size_t>(needed));
  }
  std::string line(static_cast<size_t>(needed), '\0');
  std::vsnprintf(line.data(), line.size() + 1, fmt, again);
  va_end(again);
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
