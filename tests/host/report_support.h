// Small helpers shared by the captures, report and suggestion tests.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velt::test {

// Bytes from a linear congruential sequence: no word repeats, so every block
// of an image made of them is distinct.
inline std::vector<char> make_image(size_t size, uint32_t seed) {
  std::vector<char> image(size);
  uint32_t x = seed;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    image[i] = static_cast<char>(x >> 24);
  }
  return image;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Everything written to a temporary FILE*.
inline std::string drain(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

}  // namespace velt::test
