/*
 * Formats and accesses a 128 KB flash image in place, as five fixed partitions of 64-byte blocks.
 * Block 0 of a formatted partition is a header, user blocks follow from 1, and the last blocks
 * hold a bitmap of free ones. Reads and writes check the header, then look the id up; a write
 * takes a free block only for a new id. format() must therefore lay down the headers before it
 * stores a block.
 */
#include "runtime/hle/flash.h"

#include <cstring>

namespace velt::hle {

namespace {

constexpr char kMagic[17] = "KATANA_FLASH____";

struct PartitionRow {
  unsigned offset, size;
};
// The rows cover the whole 0x20000 bytes without overlap, though not in address order.
constexpr PartitionRow kPartitions[5] = {
    {0x1A000, 0x2000}, {0x18000, 0x2000}, {0x1C000, 0x4000}, {0x10000, 0x8000}, {0x00000, 0x10000},
};

unsigned block_count(unsigned size) { return size / Flash::kBlock; }
// One 64-byte bitmap block has 512 bits, so the count is rounded up: 256 blocks need 1 bitmap
// block, 1024 need 2.
unsigned bitmap_blocks(unsigned size) { return (block_count(size) + 511) >> 9; }

}  // namespace

Region region_from_name(std::string_view name) {
  if (name == "Japan") return Region::japan;
  if (name == "Europe") return Region::europe;
  return Region::other;
}

Language language_from_name(std::string_view name) {
  if (name == "japanese") return Language::japanese;
  if (name == "german") return Language::german;
  if (name == "french") return Language::french;
  if (name == "spanish") return Language::spanish;
  if (name == "italian") return Language::italian;
  return Language::english;
}

bool Flash::partition(unsigned index, unsigned& offset, unsigned& size) {
  if (index > 4) return false;
  offset = kPartitions[index].offset;
  size = kPartitions[index].size;
  return true;
}

// CRC-16 with polynomial 0x1021, high bit first, start 0xFFFF and inverted result. It covers the
// id and the 60 data bytes, not its own two bytes at 62.
uint16_t Flash::crc(const uint8_t* block) {
  uint16_t c = 0xFFFF;
  for (int i = 0; i < 62; ++i) {
    c ^= uint16_t(block[i]) << 8;
    for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? uint16_t((c << 1) ^ 0x1021) : uint16_t(c << 1);
  }
  return uint16_t(~c);
}

unsigned Flash::user_blocks(unsigned size) {
  // The 1 is the header block: a 0x4000-byte partition has 256 - 1 - 1 = 254 user blocks.
  return block_count(size) - bitmap_blocks(size) - 1;
}

void Flash::erase_partition(unsigned index) {
  unsigned offset, size;
  if (!partition(index, offset, size)) return;
  std::memset(data + offset, 0xFF, size);
}

bool Flash::header_ok(unsigned offset, unsigned index) const {
  if (offset > kSize - kBlock) return false;
  return std::memcmp(data + offset, kMagic, 16) == 0 && data[offset + 16] == index;
}

// Data block i (from 1) has bit 0x80 >> ((i - 1) % 8) of byte ((i - 1) / 8) % 64
// of bitmap block (i - 1) / 512; a set bit means free.
bool Flash::block_free(unsigned offset, unsigned size, unsigned block) const {
  unsigned n = block_count(size), b = bitmap_blocks(size), i = block - 1;
  unsigned byte = offset + (n - b + i / 512) * kBlock + (i / 8) % 64;
  return data[byte] & (0x80 >> (i % 8));
}

void Flash::mark_used(unsigned offset, unsigned size, unsigned block) {
  unsigned n = block_count(size), b = bitmap_blocks(size), i = block - 1;
  unsigned byte = offset + (n - b + i / 512) * kBlock + (i / 8) % 64;
  data[byte] &= uint8_t(~(0x80 >> (i % 8)));
}

unsigned Flash::lookup(unsigned offset, unsigned size, unsigned id) const {
  unsigned found = 0, last = user_blocks(size);
  for (unsigned blk = 1; blk <= last; ++blk) {
    // alloc() hands out the lowest free block, so used blocks are contiguous and the first free
    // one ends the search. Among duplicates the last match wins.
    if (block_free(offset, size, blk)) break;
    const uint8_t* p = data + offset + blk * kBlock;
    if (unsigned(p[0] | (p[1] << 8)) == id) found = blk;
  }
  return found;
}

unsigned Flash::alloc(unsigned offset, unsigned size) {
  unsigned last = user_blocks(size);
  for (unsigned blk = 1; blk <= last; ++blk) {
    if (block_free(offset, size, blk)) {
      mark_used(offset, size, blk);
      return blk;
    }
  }
  return 0;
}

bool Flash::read_block(unsigned index, unsigned id, uint8_t* out) const {
  unsigned offset, size;
  if (!partition(index, offset, size) || !header_ok(offset, index)) return false;
  unsigned blk = lookup(offset, size, id);
  if (blk == 0) return false;
  std::memcpy(out, data + offset + blk * kBlock + 2, 60);
  return true;
}

bool Flash::write_block(unsigned index, unsigned id, const uint8_t* data60) {
  unsigned offset, size;
  if (!partition(index, offset, size) || !header_ok(offset, index)) return false;
  unsigned blk = lookup(offset, size, id);
  // A known id is overwritten in its own block; 0 from alloc() means the partition is full.
  if (blk == 0) blk = alloc(offset, size);
  if (blk == 0) return false;
  uint8_t* p = data + offset + blk * kBlock;
  p[0] = uint8_t(id);
  p[1] = uint8_t(id >> 8);
  std::memcpy(p + 2, data60, 60);
  uint16_t c = crc(p);
  p[62] = uint8_t(c);
  p[63] = uint8_t(c >> 8);
  return true;
}

void Flash::format(Language language, Region region, Broadcast broadcast, const char* id16) {
  // Erased bytes are 0xFF, which also marks every bitmap entry free.
  std::memset(data, 0xFF, kSize);
  for (unsigned at : {0x1A000u, 0x1A0A0u}) {
    std::memcpy(data + at, id16, 16);
    data[at + 2] = uint8_t('0' + unsigned(region));
    data[at + 3] = uint8_t('0' + unsigned(language));
    data[at + 4] = uint8_t('0' + unsigned(broadcast));
  }
  for (unsigned index : {2u, 3u, 4u}) {
    erase_partition(index);
    unsigned offset = 0, size = 0;
    partition(index, offset, size);
    std::memcpy(data + offset, kMagic, 16);
    data[offset + 16] = uint8_t(index);
    std::memset(data + offset + 17, 0, kBlock - 17);
  }
  uint8_t settings[60] = {};
  settings[5] = uint8_t(language);
  settings[7] = 1;
  // On the fresh partition this lands in block 1, at 0x1C040, and clears the top bit of the bitmap
  // byte at 0x1FFC0.
  write_block(2, 5, settings);
}

}  // namespace velt::hle
