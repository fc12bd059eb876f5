// The HUD overrides reader on arbitrary files: load, and for a file read
// whole a save and a load of what was saved, which must give the same list.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "port/hud.h"
#include "tests/fuzz/fuzz_files.h"

namespace {
constexpr size_t kMaxInput = 1 << 16;  // larger files are the reader's size bound's business
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const velt::fuzz::fs::path& dir = velt::fuzz::scratch_dir();
  const auto path = dir / "hud_overrides.ini";
  if (!velt::fuzz::write_bytes(path, {reinterpret_cast<const char*>(data), size})) return 0;
  tandril::hud::Overrides overrides;
  std::string error;
  if (!overrides.load(path, &error)) return 0;
  (void)overrides.match(320, 240, 0, false);
  const auto saved = dir / "saved.ini";
  if (!overrides.save(saved, &error)) return 0;
  tandril::hud::Overrides again;
  if (!again.load(saved, &error) || again.size() != overrides.size()) {
    std::fprintf(stderr, "hud overrides: a saved list does not load back: %s\n", error.c_str());
    std::abort();
  }
  return 0;
}
