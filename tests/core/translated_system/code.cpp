// Assembles the guest source of the fixtures into guest RAM.
#include <cstring>

#include "support/sh4_toolchain.h"
#include "tests/core/translated_system/system_fixtures.h"

namespace velt::test {

bool load_fixture_code(mem::DcMemory& memory, std::string* error) {
  const std::string path = std::string(VELT_SOURCE_DIR) + "/tests/core/translated_system/system_fixtures.s";
  std::vector<uint8_t> text;
  // A failed read or assembly returns at once with the helper's error, and guest RAM is still
  // untouched.
  if (!read_file(path, &text, error)) return false;
  Sh4Program program;
  if (!assemble_sh4(std::string(text.begin(), text.end()), 0x8C000000u, &program, error)) return false;
  if (program.image.size() > mem::DcMemory::kRamSize) {
    *error = "fixture image larger than guest RAM";
    return false;
  }
  // The image was assembled for 0x8C000000, so its first byte goes to offset 0 of RAM; the size
  // check above bounds the copy.
  std::memcpy(memory.main_ram.get(), program.image.data(), program.image.size());
  return true;
}

}  // namespace velt::test
