// The settings reader on arbitrary files: load, the typed reads of the keys
// the program uses, then a save and a load of what was saved, which must give
// the same values back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "port/settings.h"
#include "tests/fuzz/fuzz_files.h"

namespace {
// Bounds the input as the reader's own size limit would: a larger file is
// not what this target is about.
constexpr size_t kMaxInput = 1 << 16;
const char* const kKeys[] = {"aspect", "clip", "disc", "fit", "fps", "frame_timing", "game_mode", "hud_layout",
                             "language", "latency", "mods", "texture_pack", "vmu", "widescreen", "cinema_bars",
                             "dump_textures", "fullscreen", "sharp_2d", "rumble", "scale", "volume"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const velt::fuzz::fs::path& dir = velt::fuzz::scratch_dir();
  const auto path = dir / "settings.ini";
  if (!velt::fuzz::write_bytes(path, {reinterpret_cast<const char*>(data), size})) return 0;
  tandril::Settings settings;
  settings.load(path);
  for (const char* key : kKeys) {
    (void)settings.get_bool(key, false);
    (void)settings.get_int(key, 7);
    (void)settings.get_float(key, 0.5f);
  }
  (void)settings.set("volume", "80");
  std::string error;
  if (!settings.save(&error)) return 0;
  tandril::Settings again;
  again.load(path);
  for (const char* key : kKeys) {
    if (settings.get(key, "\x01") != again.get(key, "\x01")) {
      std::fprintf(stderr, "settings: %s changed in a save and load\n", key);
      std::abort();
    }
  }
  return 0;
}
