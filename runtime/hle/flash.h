// The console's 128 KB flash: the factory identity record and the block
// partitions that hold the system's saved settings. A view on an image that
// the memory map owns.
#pragma once

#include <cstdint>
#include <string_view>

namespace velt::hle {

enum class Language : uint8_t { japanese = 0, english = 1, german = 2, french = 3, spanish = 4, italian = 5 };
enum class Region : uint8_t { japan = 0, other = 1, europe = 2 };
enum class Broadcast : uint8_t { ntsc = 0, pal = 1 };

Region region_from_name(std::string_view name);
Language language_from_name(std::string_view name);

class Flash {
 public:
  static constexpr unsigned kSize = 0x20000;
  static constexpr unsigned kBlock = 64;

  explicit Flash(uint8_t* image = nullptr) : data(image) {}

  static bool partition(unsigned index, unsigned& offset, unsigned& size);
  static uint16_t crc(const uint8_t* block);
  static unsigned user_blocks(unsigned size);

  void erase_partition(unsigned index);
  bool header_ok(unsigned offset, unsigned index) const;
  unsigned lookup(unsigned offset, unsigned size, unsigned id) const;
  unsigned alloc(unsigned offset, unsigned size);
  bool read_block(unsigned index, unsigned id, uint8_t* out) const;
  bool write_block(unsigned index, unsigned id, const uint8_t* data60);
  void format(Language language, Region region, Broadcast broadcast, const char* id16);

  uint8_t* data;  // the 128 KB image, not owned

 private:
  bool block_free(unsigned offset, unsigned size, unsigned block) const;
  void mark_used(unsigned offset, unsigned size, unsigned block);
};

}  // namespace velt::hle
