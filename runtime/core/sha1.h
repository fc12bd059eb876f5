// SHA-1 (FIPS 180-4) of a byte buffer, as the boot-file check prints and
// compares it: 40 lower-case hexadecimal digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velt {

std::string sha1_hex(const uint8_t* data, size_t size);

inline std::string sha1_hex(const std::vector<uint8_t>& bytes) {
  return sha1_hex(bytes.data(), bytes.size());
}

}  // namespace velt
