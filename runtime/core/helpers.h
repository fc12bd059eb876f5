#pragma once
// Small helpers that the runtime, the runner and the port layer share:
// environment switches, little-endian loads from byte buffers, and trimming
// and lower-casing of text.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace velt {

// A diagnostics switch: set when the variable is present, whatever its value.
// Each call reads the environment; code on a hot path keeps the answer in a
// static (`static const bool trace = env_set("VELT_...")`) so it is read once.
inline bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// A switch that counts as unset when its value is empty or begins with "0".
inline bool env_on(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' && value[0] != '0';
}

// The variable's value, or null when it is missing or empty.
inline const char* env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Little-endian loads from unaligned bytes (the host is little-endian).
inline uint16_t load_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// White space as the C locale has it: space, tab, line feed, vertical tab,
// form feed and carriage return.
inline bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The text without leading and trailing white space.
inline std::string trim(std::string_view text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && is_blank(text[first])) ++first;
  while (last > first && is_blank(text[last - 1])) --last;
  return std::string(text.substr(first, last - first));
}

// The text with ASCII capitals made small; other bytes stay as they are.
inline std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace velt
