// The bindings file text on arbitrary input: what it reads, written back and
// read again, is the same set of bindings.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/render/input.h"

namespace {
constexpr size_t kMaxInput = 1 << 16;  // larger files are the reader's size bound's business
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velt::render::Bindings;
  if (size > kMaxInput) return 0;
  std::string errors;
  const Bindings read = Bindings::from_text({reinterpret_cast<const char*>(data), size}, &errors);
  const std::string text = read.to_text();
  std::string again_errors;
  const Bindings again = Bindings::from_text(text, &again_errors);
  if (!(again == read) || !again_errors.empty()) {
    std::fprintf(stderr, "bindings: written text does not read back:\n%s%s\n", text.c_str(), again_errors.c_str());
    std::abort();
  }
  for (const auto& b : read.keyboard.primary) (void)b.label();
  for (const auto& b : read.gamepad.secondary) (void)b.label();
  return 0;
}
