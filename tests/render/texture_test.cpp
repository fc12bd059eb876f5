// Texture description and decoding: the control-word fields, twiddled order,
// texel conversions, the covered range, bounds, and numpy reference decoders
// (tests/render/texture_ref.py) on random video memory.
#include "runtime/render/texture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velt::render {
namespace {

// Follows a texture from its control words to its pixels: describe_texture() fills a TextureInfo,
// the offset and size functions turn that into a byte range, and decode_texture() reads the range
// into 32-bit pixels. The first tests use tables worked out by hand and mostly fill the record
// themselves, so each step is checked apart from the one before it. The last test writes random
// memory, palettes and a list of records to a temporary folder, lets a Python script decode them,
// and compares every pixel. Palette unpacking is checked there too.
TEST(Texture, DescribeFromControlWords) {
  struct Case {
    uint32_t tcw, tsp, stride_width;
    bool ok;
    uint32_t address, width, height;
    PixelFormat format;
    bool twiddled, vq, mipmapped;
    uint32_t palette;
  };
  // The address field counts units of 8 bytes: 0x123 * 8 = 0x918. A side is 8 shifted by its
  // three-bit field, so 0x1A, with fields 3 and 2, is 64 x 32. Palette fields become first
  // entries: 0x3F * 16 = 1008 for Pal4 and 3 * 256 = 768 for Pal8.
  const Case cases[] = {
      // Linear 1555 (scan-order bit) 64 x 32.
      {0x04000123, 0x1A, 0, true, 0x918, 64, 32, PixelFormat::ARGB1555, false, false, false, 0},
      // Mipmapped 64 x 32 becomes square.
      {0x80000000 | (1u << 27), 0x1A, 0, true, 0, 64, 64, PixelFormat::RGB565, true, false, true, 0},
      // VQ stays twiddled whatever bit 26 says.
      {0x44000010 | (2u << 27), 0x00, 0, true, 0x80, 8, 8, PixelFormat::ARGB4444, true, true, false, 0},
      // Pal4: palette field bits 21-26, always twiddled.
      {(5u << 27) | (0x3Fu << 21), 0x09, 0, true, 0, 16, 16, PixelFormat::Pal4, true, false, false, 1008},
      // Pal8: bits 25-26 select the bank of 256; a stride width does not apply.
      {(6u << 27) | (3u << 25), 0x3F, 320, true, 0, 1024, 1024, PixelFormat::Pal8, true, false, false, 768},
      // Stride select: linear, width from the stride width.
      {(1u << 27) | (1u << 25), 0x12, 320, true, 0, 320, 32, PixelFormat::RGB565, false, false, false, 0},
      // Stride select without a stride width keeps the TSP width.
      {(1u << 27) | (1u << 25), 0x12, 0, true, 0, 32, 32, PixelFormat::RGB565, false, false, false, 0},
      // A stride width above 1024 fails.
      {(1u << 27) | (1u << 25), 0x12, 1025, false, 0, 0, 0, PixelFormat::RGB565, false, false, false, 0},
      // VQ with bit 25 set ignores the stride width.
      {(1u << 30) | (1u << 25), 0x12, 1025, true, 0, 32, 32, PixelFormat::ARGB1555, true, true, false, 0},
      // Reserved format.
      {7u << 27, 0, 0, false, 0, 0, 0, PixelFormat::Reserved, false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "tcw 0x" << c.tcw << " tsp 0x" << c.tsp);
    TextureInfo info;
    ASSERT_EQ(describe_texture(c.tcw, c.tsp, c.stride_width, info), c.ok);
    // The remaining columns of a refused row mean nothing and are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(info.address, c.address);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(info.twiddled, c.twiddled);
    EXPECT_EQ(info.vq, c.vq);
    EXPECT_EQ(info.mipmapped, c.mipmapped);
    EXPECT_EQ(info.palette, c.palette);
  }
}

TEST(Texture, DescribeLine) {
  TextureInfo info;
  ASSERT_TRUE(describe_texture(0xC0000000u | (1u << 27) | (0x100000 / 8), (5 << 3) | 5, 0, info));
  EXPECT_EQ(info.describe(), "256x256 565 twiddled vq mipmapped at 0x100000");
  // The record still holds the VQ mipmapped texture from above, so this also shows that every flag
  // in the line is set anew.
  ASSERT_TRUE(describe_texture(0x04000123, 0x1A, 0, info));
  EXPECT_EQ(info.describe(), "64x32 1555 linear at 0x000918");
}

TEST(Texture, TwiddleIndex) {
  struct Case { uint32_t x, y, w, h, index; };
  // The bits of y and x alternate, y in bit 0, for as many bits as the shorter side has; what is
  // left of the longer coordinate goes on top. In 4 x 16, y = 7 gives 1 + 4 from its low two bits
  // and 16 from the third: 21. In 16 x 4, x = 4 has only its third bit set, which gives 16.
  const Case cases[] = {
      {1, 0, 8, 8, 2}, {0, 1, 8, 8, 1}, {3, 3, 8, 8, 15}, {4, 0, 16, 4, 16},
      {7, 7, 8, 8, 63}, {0, 7, 4, 16, 21}, {3, 0, 4, 16, 10}, {1023, 1023, 1024, 1024, 1048575},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(twiddle_index(c.x, c.y, c.w, c.h), c.index) << c.x << "," << c.y << " in " << c.w << "x" << c.h;
  }
}

TEST(Texture, TopLevelOffsetAndSize) {
  struct Case {
    PixelFormat format;
    bool vq, mipmapped;
    uint32_t width, height;
    uint64_t offset;
    uint32_t size;
  };
  // The smaller levels take (w * w - 1) / 3 + 3 texels, for 8 x 8 that is 24: 48, 24 or 12 bytes
  // depending on the format. With VQ the same square has 5 + 1 = 6 index bytes before the top
  // level. The offset leaves out the 2048-byte codebook, while the size counts it: 2048 + 6 + 16.
  const Case cases[] = {
      {PixelFormat::RGB565, false, true, 8, 8, 48, 48 + 128},
      {PixelFormat::RGB565, false, false, 8, 8, 0, 128},
      {PixelFormat::Pal8, false, true, 8, 8, 24, 24 + 64},
      {PixelFormat::Pal4, false, true, 8, 8, 12, 12 + 32},
      {PixelFormat::Pal4, false, false, 16, 8, 0, 64},
      {PixelFormat::RGB565, true, true, 8, 8, 6, 2048 + 6 + 16},
      {PixelFormat::Pal8, true, true, 1024, 1024, 87381 + 1, 2048 + 87382 + 262144},
      {PixelFormat::ARGB4444, true, false, 64, 32, 0, 2048 + 512},
      {PixelFormat::ARGB1555, false, true, 1024, 1024, 2 * (349525 + 3), 2 * (349525 + 3 + 1048576)},
      {PixelFormat::Reserved, false, false, 8, 8, 0, 0},
  };
  for (const Case& c : cases) {
    TextureInfo info;
    info.format = c.format;
    info.vq = c.vq;
    info.mipmapped = c.mipmapped;
    info.width = c.width;
    info.height = c.height;
    info.twiddled = true;
    SCOPED_TRACE(info.describe());
    EXPECT_EQ(top_level_offset(info), c.offset);
    EXPECT_EQ(info.size_bytes(), c.size);
  }
}

// Single texels through the decoder: 16-bit conversions and YUV pairs.
TEST(Texture, TexelConversions) {
  struct Case {
    PixelFormat format;
    std::vector<uint16_t> texels;  // one row
    std::vector<uint32_t> pixels;
  };
  // Pixels hold red in the lowest byte and alpha in the highest. Narrow channels are widened by
  // repeating bits, so 4444 texel 0x8F21 gives alpha 0x88, red 0xFF, green 0x22 and blue 0x11. YUV
  // texels come in pairs: each high byte is a brightness, the low bytes are U and then V, and both
  // pixels share them.
  const Case cases[] = {
      {PixelFormat::ARGB1555, {0xFFFF, 0x7C00}, {0xFFFFFFFF, 0x000000FF}},
      {PixelFormat::RGB565, {0xF800, 0x07E0}, {0xFF0000FF, 0xFF00FF00}},
      {PixelFormat::ARGB4444, {0x8F21, 0x0000}, {0x881122FF, 0}},
      {PixelFormat::Bump, {0x8F21, 0x0000}, {0x881122FF, 0}},
      {PixelFormat::YUV422, {0x8080, 0x8080}, {0xFF808080, 0xFF808080}},
      // V 255 pushes red past 255.
      {PixelFormat::YUV422, {0xF080, 0xF0FF}, {0xFF000000u | 0xFF | (0x99u << 8) | (0xF0u << 16),
                                               0xFF000000u | 0xFF | (0x99u << 8) | (0xF0u << 16)}},
      // Odd last texel of a row stays 0.
      {PixelFormat::YUV422, {0x8080, 0x8080, 0x8080}, {0xFF808080, 0xFF808080, 0}},
  };
  for (const Case& c : cases) {
    TextureInfo info;
    info.format = c.format;
    info.width = static_cast<uint32_t>(c.texels.size());
    info.height = 1;
    std::vector<uint8_t> vram;
    for (uint16_t t : c.texels) {
      // Texels are stored low byte first.
      vram.push_back(t & 0xFF);
      vram.push_back(t >> 8);
    }
    std::vector<uint32_t> out;
    SCOPED_TRACE(info.describe());
    // No palette is passed: these formats must decode without one.
    ASSERT_TRUE(decode_texture(info, vram.data(), vram.size(), nullptr, out));
    EXPECT_EQ(out, c.pixels);
  }
  // A texture one texel wide has no YUV pairs.
  TextureInfo one;
  one.format = PixelFormat::YUV422;
  // Pairs are formed along a row and never across two rows, so both texels stay 0 although the
  // decode succeeds.
  one.width = 1;
  one.height = 2;
  const uint8_t two[4] = {0x80, 0x80, 0x80, 0x80};
  std::vector<uint32_t> out;
  ASSERT_TRUE(decode_texture(one, two, 4, nullptr, out));
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 0}));
}

TEST(Texture, BoundsAndRefusals) {
  // No byte here is zero, and neither is the palette, so zero pixels in a refused texture come
  // from clearing and not from the memory.
  std::vector<uint8_t> vram(0x10000, 0xFF);
  std::vector<uint32_t> palette(1024, 0x12345678);
  struct Case {
    const char* what;
    TextureInfo info;
    // Passed as the size of video memory. Cutting it short moves the end to the byte while the
    // buffer itself stays the same.
    size_t size;
    bool ok;
  };
  auto make = [](PixelFormat f, uint32_t w, uint32_t h, bool twiddled, bool vq, bool mip, uint32_t address) {
    TextureInfo i;
    i.format = f;
    i.width = w;
    i.height = h;
    i.twiddled = twiddled;
    i.vq = vq;
    i.mipmapped = mip;
    i.address = address;
    return i;
  };
  // The limits come in pairs around the last byte needed: 0x100 + 128 = 0x180, mipmapped 48 + 128
  // = 176, Pal8 24 + 64 = 88. For 40 x 40 with VQ the 400 indexes would fit, but a side of 20
  // indexes is no power of two and cannot be twiddled.
  const Case cases[] = {
      {"16-bit ends at the end", make(PixelFormat::RGB565, 8, 8, true, false, false, 0x100), 0x180, true},
      {"16-bit one byte past", make(PixelFormat::RGB565, 8, 8, true, false, false, 0x100), 0x17F, false},
      {"mipmapped 16-bit ends at the end", make(PixelFormat::RGB565, 8, 8, true, false, true, 0), 176, true},
      {"mipmapped 16-bit one byte past", make(PixelFormat::RGB565, 8, 8, true, false, true, 0), 175, false},
      {"pal4 ends at the end", make(PixelFormat::Pal4, 8, 8, true, false, false, 0), 32, true},
      {"pal4 one byte past", make(PixelFormat::Pal4, 8, 8, true, false, false, 0), 31, false},
      {"pal8 one byte past", make(PixelFormat::Pal8, 8, 8, true, false, true, 0), 87, false},
      {"vq codebook short", make(PixelFormat::RGB565, 8, 8, true, true, false, 0), 2047, false},
      {"vq indexes end at the end", make(PixelFormat::RGB565, 8, 8, true, true, true, 0), 2048 + 6 + 16, true},
      {"vq indexes one byte past", make(PixelFormat::RGB565, 8, 8, true, true, true, 0), 2048 + 6 + 15, false},
      {"vq pal4 indexes", make(PixelFormat::Pal4, 8, 8, true, true, false, 0), 2048 + 4, true},
      {"vq pal4 one byte past", make(PixelFormat::Pal4, 8, 8, true, true, false, 0), 2048 + 3, false},
      {"twiddled side not a power of two", make(PixelFormat::RGB565, 12, 8, true, false, false, 0), 0x10000, false},
      {"linear side not a power of two", make(PixelFormat::RGB565, 12, 8, false, false, false, 0), 0x10000, true},
      // VQ indexes are read twiddled even when the record says linear.
      {"vq marked linear, 40x40", make(PixelFormat::RGB565, 40, 40, false, true, false, 0), 2048 + 400, false},
      {"vq marked linear, 48x8", make(PixelFormat::RGB565, 48, 8, false, true, false, 0), 0x10000, false},
      {"vq pal8 marked linear, 24x8", make(PixelFormat::Pal8, 24, 8, false, true, false, 0), 0x10000, false},
      {"vq marked linear, 16x8", make(PixelFormat::RGB565, 16, 8, false, true, false, 0), 2048 + 32, true},
      {"address near 4 GiB", make(PixelFormat::RGB565, 1024, 1024, false, false, false, 0xFFFFFF00u), 0x10000, false},
      {"reserved", make(PixelFormat::Reserved, 8, 8, true, false, false, 0), 0x10000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with a wrong size and non-zero contents. The decoder has to resize the output to
    // width x height and clear it even when it refuses, so a caller gets a blank picture and no
    // old pixels.
    std::vector<uint32_t> out(3, 7);
    EXPECT_EQ(decode_texture(c.info, vram.data(), c.size, palette.data(), out), c.ok);
    ASSERT_EQ(out.size(), size_t{c.info.width} * c.info.height);
    if (!c.ok) {
      EXPECT_EQ(out, std::vector<uint32_t>(out.size(), 0u));
    }
  }
  // Palettised textures need a palette, and a first entry that leaves room for the bank.
  TextureInfo pal = make(PixelFormat::Pal8, 8, 8, true, false, false, 0);
  std::vector<uint32_t> out;
  EXPECT_FALSE(decode_texture(pal, vram.data(), vram.size(), nullptr, out));
  // 769 + 255 = 1024 is one past the last entry. The decoder refuses such a bank whatever the
  // texels are, while texture_hash() accepts it and uses colour 0.
  pal.palette = 769;
  EXPECT_FALSE(decode_texture(pal, vram.data(), vram.size(), palette.data(), out));
}

// Random video memory decoded by numpy's reference decoders.
TEST(Texture, AgreesWithNumpyReference) {
  test::TempDir dir("texture_ref");
  std::mt19937 rng(12345);
  std::vector<uint8_t> vram(0x100000);
  for (auto& b : vram) b = static_cast<uint8_t>(rng());
  // palette holds finished colours for the decoder; palram holds raw words and is used only for
  // the unpacking check at the end.
  std::vector<uint32_t> palette(1024), palram(1024);
  for (auto& c : palette) c = rng();
  for (auto& c : palram) c = rng();
  auto write = [&](const std::string& name, const void* data, size_t size) {
    std::ofstream f(dir.file(name), std::ios::binary);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  };
  write("vram.bin", vram.data(), vram.size());
  write("palette.bin", palette.data(), palette.size() * 4);
  write("palram.bin", palram.data(), palram.size() * 4);

  std::vector<std::pair<std::string, TextureInfo>> cases;
  const uint32_t sizes[][2] = {{64, 64}, {32, 8}, {8, 128}};
  // Format 7 is left out, since the decoder refuses it and there would be no pixels to compare.
  for (uint32_t f = 0; f <= 6; ++f) {
    for (int vq = 0; vq < 2; ++vq) {
      for (const auto& s : sizes) {
        for (int mip = 0; mip < 2; ++mip) {
          for (int tw = 0; tw < 2; ++tw) {
            const bool palettised = f == 5 || f == 6;
            if (!tw && (vq || palettised)) continue;  // those are always twiddled
            if (mip && s[0] != s[1]) continue;        // mipmaps are square
            TextureInfo info;
            info.format = static_cast<PixelFormat>(f);
            info.width = s[0];
            info.height = s[1];
            info.twiddled = tw;
            info.vq = vq;
            info.mipmapped = mip;
            // Multiples of 8 below 0x8000. The largest texture here, 64 x 64 mipmapped at 16 bits,
            // takes 10928 bytes, so each one ends well inside the 1 MiB.
            info.address = (rng() % 0x1000) * 8;
            // Banks start at multiples of 16 or 256, the last at 1008 or 768, so no index reaches
            // past entry 1023.
            info.palette = f == 5 ? (rng() % 64) * 16 : f == 6 ? (rng() % 4) * 256 : 0;
            // The running number makes the name unique, and the script's result file is found by
            // that name.
            cases.emplace_back("c" + std::to_string(cases.size()), info);
          }
        }
      }
    }
  }
  // A linear YUV texture of odd width, from a stride width.
  TextureInfo odd;
  // The width 37 comes from the stride width and 0x12 gives height 32. The last texel of each row
  // has no partner.
  ASSERT_TRUE(describe_texture((3u << 27) | (1u << 25) | 0x40, 0x12, 37, odd));
  cases.emplace_back("odd", odd);
  {
    // The block ends before the script is started, so the list is closed and complete by then.
    std::ofstream list(dir.file("cases.txt"));
    for (const auto& [name, i] : cases) {
      list << name << ' ' << static_cast<uint32_t>(i.format) << ' ' << i.width << ' ' << i.height << ' '
           << i.twiddled << ' ' << i.vq << ' ' << i.mipmapped << ' ' << i.address << ' ' << i.palette << '\n';
    }
  }
  const std::string command =
      "/usr/bin/python3 " VELT_SOURCE_DIR "/tests/render/texture_ref.py '" + dir.path().string() + "'";
  // Stops the test here if the script fails, because the comparisons below need its files.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  // A file that does not exist gives an empty vector, which the size comparison below reports.
  auto read = [&](const std::string& name) {
    std::ifstream f(dir.file(name), std::ios::binary);
    std::vector<uint32_t> words;
    uint32_t w;
    while (f.read(reinterpret_cast<char*>(&w), 4)) words.push_back(w);
    return words;
  };
  for (const auto& [name, info] : cases) {
    SCOPED_TRACE(info.describe() + " palette " + std::to_string(info.palette));
    std::vector<uint32_t> out;
    ASSERT_TRUE(decode_texture(info, vram.data(), vram.size(), palette.data(), out));
    std::vector<uint32_t> expected = read(name + ".bin");
    ASSERT_EQ(out.size(), expected.size());
    // Counting the differences gives one failure per texture; a check per pixel could print
    // thousands of lines for a single decoding mistake.
    size_t wrong = 0;
    for (size_t i = 0; i < out.size(); ++i) wrong += out[i] != expected[i];
    EXPECT_EQ(wrong, 0u);
  }
  for (uint32_t f = 0; f < 4; ++f) {
    std::vector<uint32_t> out(1024);
    // The same 1024 raw words are unpacked in each of the four palette formats, and each result
    // has its own reference file.
    unpack_palette(palram.data(), static_cast<PaletteFormat>(f), out.data());
    EXPECT_EQ(out, read("pal_" + std::to_string(f) + ".bin")) << "palette format " << f;
  }
}

}  // namespace
}  // namespace velt::render
