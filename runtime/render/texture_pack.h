// Texture identity across runs and what rests on it. A texture's hash is XXH64 (seed
// 0) over a 20-byte header (size, format, layout flags), its level-0 bytes in video
// memory and, for palettised formats, the colours of the palette entries it uses.
// Texture packs are folder trees of PNG files whose names end in "_<16 hex digits>.png";
// texture dumps write each distinct texture once under such a name, so a dump folder
// can be given back as a pack.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/render/png.h"
#include "runtime/render/texture.h"

namespace velt::render {

// The 64-bit xxHash.
uint64_t xxh64(const void* data, uint64_t length, uint64_t seed);

// The bytes a texture's hash covers; empty when there are none (no video memory, format
// Reserved, data beyond vram_size, or a palettised texture without a palette).
std::vector<uint8_t> texture_hash_input(const TextureInfo& info, const uint8_t* vram, uint64_t vram_size,
                                        const uint32_t* palette);
// xxh64 of that input; false (hash untouched) when there is none.
bool texture_hash(const TextureInfo& info, const uint8_t* vram, uint64_t vram_size, const uint32_t* palette,
                  uint64_t& hash);

// "565", "vq1555mm", "pal8mm": "vq" when vector quantised, the format, "mm" when mipmapped.
std::string texture_format_name(const TextureInfo& info);
// "256x128_4444_00c0ffee12345678.png".
std::string texture_file_name(const TextureInfo& info, uint64_t hash);
// Accepts any name ending in '_', 16 hexadecimal digits and ".png" (any case).
bool parse_texture_file_name(const std::string& name, uint64_t& hash);

// Replacement pictures from a pack, loaded when first needed and kept (up to the
// budget), and the dump folder. Messages go to standard error.
class TextureReplacer {
 public:
  struct Loaded {
    bool failed = false;
    png::Image image;
  };

  uint32_t replaced = 0;       // textures drawn from the pack (counted by the texture cache)
  uint32_t load_failures = 0;  // pack files that failed to load
  uint32_t dumps_written = 0;
  double hash_ms = 0;  // time spent hashing (added by the texture cache)
  double load_ms = 0;
  double write_ms = 0;
  uint64_t hashed = 0;            // textures hashed (counted by the texture cache)
  uint64_t budget = 1ull << 30;   // most bytes of replacement pixels kept loaded
  std::unordered_map<uint64_t, std::filesystem::path> pack;
  std::unordered_map<uint64_t, std::unique_ptr<Loaded>> loaded;
  uint64_t loaded_bytes = 0;
  png::Image overflow;  // the last picture that did not fit the budget
  std::filesystem::path dump_dir;
  std::unordered_set<uint64_t> dumped_hashes;

  // Indexes the PNG files under dir (recursively); nothing is loaded yet.
  bool open_pack(const std::filesystem::path& dir, std::string* error);
  // Creates dir when needed and turns dumping on; files already there are not written again.
  bool set_dump_dir(const std::filesystem::path& dir, std::string* error);
  // Writes one texture's dump file, once per hash.
  void dump(const TextureInfo& info, uint64_t hash, const std::vector<uint32_t>& pixels);
  // The replacement picture for a hash, or null. A picture from the overflow slot stays
  // valid until the next over-budget load.
  const png::Image* find(const TextureInfo& info, uint64_t hash);
};

}  // namespace velt::render
