/*
 * Checks the byte layout that Flash gives a memory image and the block calls that work on it. The
 * fixture formats a zeroed image before its tests, which then compare raw bytes with what the
 * calls report. In partition 2, block 0 is the header, 64-byte data blocks count from 1, and a
 * bitmap in the last block has a clear bit for each block in use, top bit first.
 */
#include "runtime/hle/flash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using velt::hle::Flash;
using velt::hle::Language;
using velt::hle::Region;

namespace {

struct Formatted : ::testing::Test {
  // Declared before flash because members are built in order and flash takes this buffer's
  // address.
  std::vector<uint8_t> image = std::vector<uint8_t>(Flash::kSize, 0);
  Flash flash{image.data()};
  void SetUp() override {
    flash.format(Language::english, Region::other, velt::hle::Broadcast::ntsc, "00000Dreamcast  ");
  }
};

TEST_F(Formatted, ImageIsByteExact) {
  // The 00000 passed to format comes out as 00110, and the string is stored twice, 0xA0 bytes
  // apart.
  for (unsigned at : {0x1A000u, 0x1A0A0u})
    EXPECT_EQ(std::memcmp(&image[at], "00110Dreamcast  ", 16), 0) << std::hex << at;
  EXPECT_EQ(std::memcmp(&image[0x1C000], "KATANA_FLASH____", 16), 0);
  EXPECT_EQ(image[0x1C010], 2);
  EXPECT_EQ(image[0x1C011], 0);
  // Block 1 begins at 0x1C000 + 64 with its id, low byte first. The payload follows, so 0x1C047 is
  // payload byte 5, which read_block returns as out[5].
  EXPECT_EQ(image[0x1C040], 0x05);
  EXPECT_EQ(image[0x1C041], 0x00);
  EXPECT_EQ(image[0x1C047], 1);
  EXPECT_EQ(image[0x1C049], 1);
  EXPECT_EQ(image[0x1C07E], 0x60);
  EXPECT_EQ(image[0x1C07F], 0x18);
  EXPECT_EQ(image[0x1FFC0], 0x7F);
  EXPECT_EQ(image[0x10010], 3);
  EXPECT_EQ(image[0x00010], 4);
  // Partitions 3 and 4 are free everywhere, partitions 0 and 1 have no header.
  EXPECT_EQ(image[0x17FC0], 0xFF);
  EXPECT_EQ(image[0x0FF80], 0xFF);
  EXPECT_EQ(image[0x18000], 0xFF);
  EXPECT_EQ(image[0x1A010], 0xFF);
}

TEST_F(Formatted, BlockReadWriteAndLookup) {
  uint8_t out[60];
  ASSERT_TRUE(flash.read_block(2, 5, out));
  EXPECT_EQ(out[5], 1);
  EXPECT_EQ(out[7], 1);
  EXPECT_FALSE(flash.read_block(1, 5, out));
  EXPECT_FALSE(flash.read_block(5, 5, out));

  uint8_t d[60] = {};
  d[0] = 0xAB;
  ASSERT_TRUE(flash.write_block(2, 5, d));  // rewritten in place
  // A result of 0 can mean not found, since block 0 is the header.
  EXPECT_EQ(flash.lookup(0x1C000, 0x4000, 5), 1u);
  EXPECT_EQ(image[0x1FFC0], 0x7F);
  ASSERT_TRUE(flash.write_block(2, 6, d));  // takes block 2
  EXPECT_EQ(flash.lookup(0x1C000, 0x4000, 6), 2u);
  EXPECT_EQ(image[0x1FFC0], 0x3F);

  // A later copy of the same id shadows the earlier one.
  unsigned blk = flash.alloc(0x1C000, 0x4000);
  ASSERT_EQ(blk, 3u);
  image[0x1C000 + 3 * 64] = 6;
  image[0x1C000 + 3 * 64 + 1] = 0;
  EXPECT_EQ(flash.lookup(0x1C000, 0x4000, 6), 3u);
}

TEST_F(Formatted, FreeBlockEndsTheSearch) {
  uint8_t d[60] = {};
  ASSERT_TRUE(flash.write_block(3, 9, d));   // block 1
  ASSERT_TRUE(flash.write_block(3, 10, d));  // block 2
  // Free block 1 again: block 2 can no longer be found.
  image[0x10000 + (512 - 1) * 64] |= 0x80;
  // The bit of block 2 is still clear, but the search stops at block 1.
  EXPECT_EQ(flash.lookup(0x10000, 0x8000, 10), 0u);
}

TEST_F(Formatted, FullPartitionRefusesWrite) {
  uint8_t d[60] = {};
  unsigned n = Flash::user_blocks(0x4000);
  // Block 1 already holds id 5, so 254 - 1 = 253 new ids fill the partition.
  for (unsigned id = 100; id < 100 + n - 1; ++id) ASSERT_TRUE(flash.write_block(2, id, d)) << id;
  EXPECT_FALSE(flash.write_block(2, 9999, d));
}

TEST(Flash, TablesAndNames) {
  // 0x4000 / 64 = 256 blocks, less the header and one bitmap block. 0x10000 gives 1024 blocks,
  // whose bits need two bitmap blocks, so 1021 remain.
  EXPECT_EQ(Flash::user_blocks(0x4000), 254u);
  EXPECT_EQ(Flash::user_blocks(0x10000), 1021u);
  unsigned off = 7, size = 7;
  EXPECT_FALSE(Flash::partition(5, off, size));
  EXPECT_EQ(off, 7u);
  EXPECT_EQ(velt::hle::region_from_name("japan"), Region::other);
  EXPECT_EQ(velt::hle::region_from_name("Japan"), Region::japan);
  EXPECT_EQ(velt::hle::region_from_name("Europe"), Region::europe);
  EXPECT_EQ(velt::hle::language_from_name(""), Language::english);
  EXPECT_EQ(velt::hle::language_from_name("italian"), Language::italian);
  EXPECT_EQ(velt::hle::language_from_name("French"), Language::english);

  std::vector<uint8_t> image(Flash::kSize, 0x11);
  Flash f(image.data());
  f.erase_partition(5);
  EXPECT_EQ(image[0], 0x11);
}

}  // namespace
