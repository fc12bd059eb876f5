// Texture hashes (against python3-xxhash and hash inputs built in Python), file
// names, and the replacer: packs, dumps, failed loads, the budget and stretching.
#include "runtime/render/texture_pack.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "support/temp_dir.h"

namespace velt::render {
namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Exercises three layers: hashing of texture bytes, the names that carry the hash, and the
// replacer that writes and reads PNG files by those names. Hash tests build video memory and a
// palette in memory, describe a texture with make(), and take expected values either from
// hand-worked sizes or from a Python script that reads the same bytes from a temporary folder.
// Replacer tests go through real files: set_dump_dir() before dump(), open_pack() before find(),
// then a look at the public counters and at captured stderr. Random data uses fixed seeds, so each
// run sees the same bytes and pixels.
const std::string kRef = "/usr/bin/python3 " VELT_SOURCE_DIR "/tests/render/texture_hash_ref.py ";

// Returns what the command printed, or an empty string if it could not be started. The exit status
// is dropped, so callers count the lines they parse to notice a script that failed.
std::string run(const std::string& command) {
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  ::pclose(p);
  return out;
}

// Binary mode and an explicit length keep zero and newline bytes as they are; an existing file is
// replaced.
void save(const fs::path& path, const void* data, size_t size) {
  std::ofstream f(path, std::ios::binary);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Sets twiddled and leaves stride at its default. Tests that need a linear or strided texture
// change those fields on the returned record.
TextureInfo make(PixelFormat f, uint32_t w, uint32_t h, uint32_t address, bool vq = false, bool mip = false,
                 uint32_t palette = 0) {
  TextureInfo i;
  i.format = f;
  i.width = w;
  i.height = h;
  i.address = address;
  i.twiddled = true;
  i.vq = vq;
  i.mipmapped = mip;
  i.palette = palette;
  return i;
}

TEST(TextureHash, Xxh64AgreesWithPython) {
  test::TempDir dir("xxh");
  std::vector<uint8_t> data(100000);
  std::mt19937 rng(3);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  save(dir / "data.bin", data.data(), data.size());
  std::istringstream lines(run(kRef + "xxh '" + dir.file("data.bin") + "'"));
  uint64_t n, seed, expected;
  int checked = 0;
  // Each line holds a length, a seed and the expected hash. The length selects a prefix of the
  // same random data, so one file serves all the cases.
  while (lines >> n >> seed >> expected) {
    EXPECT_EQ(xxh64(data.data(), n, seed), expected) << "length " << n << " seed " << seed;
    ++checked;
  }
  // The loop above passes on empty output, so this count of 210 is what fails when the script does
  // not run or stops early.
  EXPECT_EQ(checked, 2 * 105);
}

TEST(TextureHash, InputLayout) {
  std::vector<uint8_t> vram(0x10000);
  std::mt19937 rng(9);
  for (auto& b : vram) b = static_cast<uint8_t>(rng());
  std::vector<uint32_t> palette(1024);
  // The low bits of each colour are its own index, so a colour taken from the wrong entry shows
  // which one it was: entry 47 is 0xAB00002F.
  for (uint32_t i = 0; i < 1024; ++i) palette[i] = 0xAB000000u | i;

  // Pal4 using only indexes 0 and 15: header, bytes, two colours.
  const TextureInfo pal4 = make(PixelFormat::Pal4, 8, 8, 0x100, false, false, 32);
  // 8 x 8 texels of 4 bits are 32 bytes, and each 0xF0 byte holds the indexes 0 and 15.
  std::fill(vram.begin() + 0x100, vram.begin() + 0x120, 0xF0);
  std::vector<uint8_t> input = texture_hash_input(pal4, vram.data(), vram.size(), palette.data());
  ASSERT_EQ(input.size(), 20u + 32 + 8);
  // The header contains zero bytes, so it is compared by length; a string comparison would stop at
  // the first of them.
  EXPECT_EQ(std::memcmp(input.data(), "DCTX\x01\x00\x00\x00\x08\x00\x00\x00\x08\x00\x00\x00\x0D\x00\x00\x00", 20), 0);
  uint32_t colours[2];
  // The colours start at 20 + 32 = 52, lowest index first. With first entry 32, index 0 is entry
  // 32 and index 15 is entry 47.
  std::memcpy(colours, input.data() + 52, 8);
  EXPECT_EQ(colours[0], palette[32]);
  EXPECT_EQ(colours[1], palette[47]);
  uint64_t before = 0, after = 0;
  ASSERT_TRUE(texture_hash(pal4, vram.data(), vram.size(), palette.data(), before));
  // No texel uses index 7, so changing entry 39 must leave the hash alone. Index 15 is used, so
  // the change to entry 47 further down must show. This keeps a hash stable when a game alters
  // unrelated colours of the bank.
  palette[32 + 7] ^= 1;
  ASSERT_TRUE(texture_hash(pal4, vram.data(), vram.size(), palette.data(), after));
  EXPECT_EQ(before, after);
  palette[32 + 15] ^= 1;
  ASSERT_TRUE(texture_hash(pal4, vram.data(), vram.size(), palette.data(), after));
  EXPECT_NE(before, after);

  // Pal8 from entry 768 using index 255 takes entry 1023.
  const TextureInfo pal8 = make(PixelFormat::Pal8, 8, 8, 0x200, false, false, 768);
  std::fill(vram.begin() + 0x200, vram.begin() + 0x240, 0xFF);
  input = texture_hash_input(pal8, vram.data(), vram.size(), palette.data());
  ASSERT_EQ(input.size(), 20u + 64 + 4);
  uint32_t last;
  // One used index gives one colour, right after the 20 header bytes and 64 texel bytes.
  std::memcpy(&last, input.data() + 84, 4);
  EXPECT_EQ(last, palette[1023]);
  // An entry past 1023 gives colour 0.
  const TextureInfo past = make(PixelFormat::Pal8, 8, 8, 0x200, false, false, 800);
  // 800 + 255 = 1055 lies outside the 1024 entries. The colour still takes its four bytes in the
  // input, so its length does not depend on where the bank starts.
  input = texture_hash_input(past, vram.data(), vram.size(), palette.data());
  std::memcpy(&last, input.data() + 84, 4);
  EXPECT_EQ(last, 0u);

  // Where level 0 starts and how long it is.
  struct Case {
    const char* what;
    TextureInfo info;
    size_t from, length;  // bytes of video memory after the header
  };
  // Smaller levels come before level 0 and take (w * w - 1) / 3 + 3 texels. For 8 x 8 that is 21 +
  // 3 = 24 texels: 48 bytes at 16 bits, 24 for Pal8, 12 for Pal4. At width 1 only the 3 remain,
  // and Pal4 rounds down to offset 1 and length 0.
  const Case cases[] = {
      {"mipmapped 565", make(PixelFormat::RGB565, 8, 8, 0x400, false, true), 0x400 + 48, 128},
      {"mipmapped pal8", make(PixelFormat::Pal8, 8, 8, 0x400, false, true), 0x400 + 24, 64},
      {"mipmapped pal4", make(PixelFormat::Pal4, 8, 8, 0x400, false, true), 0x400 + 12, 32},
      {"1-wide mipmapped pal4", make(PixelFormat::Pal4, 1, 1, 0x400, false, true), 0x400 + 1, 0},
      {"1-wide mipmapped pal8", make(PixelFormat::Pal8, 1, 1, 0x400, false, true), 0x400 + 3, 1},
      {"1-wide mipmapped 1555", make(PixelFormat::ARGB1555, 1, 1, 0x400, false, true), 0x400 + 6, 2},
      {"plain 4444", make(PixelFormat::ARGB4444, 16, 8, 0x400), 0x400, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    input = texture_hash_input(c.info, vram.data(), vram.size(), palette.data());
    // A lower bound, because palettised textures have colours after the texels. It is an ASSERT
    // since the comparison below would otherwise read past the end of a short input.
    ASSERT_GE(input.size(), 20 + c.length);
    EXPECT_EQ(std::memcmp(input.data() + 20, vram.data() + c.from, c.length), 0);
    if (c.info.format != PixelFormat::Pal4 && c.info.format != PixelFormat::Pal8) {
      EXPECT_EQ(input.size(), 20 + c.length);
    }
  }
  // VQ: codebook, then (w/2)(h/2) index bytes after the smaller levels' 6; no colours.
  for (PixelFormat f : {PixelFormat::RGB565, PixelFormat::Pal4, PixelFormat::Pal8}) {
    // The 2048 bytes are the codebook. One index covers 2 x 2 texels, so 8 x 8 needs 16, and the
    // smaller levels take 5 + 1 = 6. The length is the same for Pal4 and Pal8 as for RGB565.
    const TextureInfo vq = make(f, 8, 8, 0x1000, true, true);
    input = texture_hash_input(vq, vram.data(), vram.size(), palette.data());
    ASSERT_EQ(input.size(), 20u + 2048 + 16);
    EXPECT_EQ(std::memcmp(input.data() + 20, vram.data() + 0x1000, 2048), 0);
    EXPECT_EQ(std::memcmp(input.data() + 20 + 2048, vram.data() + 0x1000 + 2048 + 6, 16), 0);
  }

  // Bounds: ending exactly at the end has a hash, one byte past has none.
  uint64_t hash = 0;
  EXPECT_TRUE(texture_hash(make(PixelFormat::RGB565, 8, 8, 0x10000 - 128), vram.data(), vram.size(), nullptr, hash));
  // A known value shows that a refused texture leaves the output hash untouched.
  hash = 42;
  EXPECT_FALSE(texture_hash(make(PixelFormat::RGB565, 8, 8, 0x10000 - 127), vram.data(), vram.size(), nullptr, hash));
  EXPECT_EQ(hash, 42u);
  EXPECT_FALSE(texture_hash(make(PixelFormat::Reserved, 8, 8, 0), vram.data(), vram.size(), nullptr, hash));
  EXPECT_FALSE(texture_hash(make(PixelFormat::RGB565, 8, 8, 0), nullptr, vram.size(), nullptr, hash));
  EXPECT_FALSE(texture_hash(pal8, vram.data(), vram.size(), nullptr, hash));
  // The codebook alone fits exactly in the last 2048 bytes; the indexes after it do not, so the
  // check must cover the whole range.
  EXPECT_FALSE(texture_hash(make(PixelFormat::RGB565, 8, 8, 0x10000 - 2048, true), vram.data(), vram.size(), nullptr,
                            hash));

  // The address does not take part; the stride flag does.
  std::memcpy(vram.data() + 0x3000, vram.data() + 0x2000, 128);
  uint64_t h1 = 0, h2 = 0;
  ASSERT_TRUE(texture_hash(make(PixelFormat::RGB565, 8, 8, 0x2000), vram.data(), vram.size(), nullptr, h1));
  ASSERT_TRUE(texture_hash(make(PixelFormat::RGB565, 8, 8, 0x3000), vram.data(), vram.size(), nullptr, h2));
  EXPECT_EQ(h1, h2);
  TextureInfo strided = make(PixelFormat::RGB565, 8, 8, 0x3000);
  strided.stride = true;
  ASSERT_TRUE(texture_hash(strided, vram.data(), vram.size(), nullptr, h2));
  EXPECT_NE(h1, h2);
}

// Both sides work from the same files: the memory, the palette and a list of records are written
// first, then the script answers each record with a hash, or with "none" where no hash can be
// made.
TEST(TextureHash, AgreesWithPythonBuiltInputs) {
  test::TempDir dir("texhash");
  std::vector<uint8_t> vram(0x20000);
  std::mt19937 rng(21);
  for (auto& b : vram) b = static_cast<uint8_t>(rng());
  std::vector<uint32_t> palette(1024);
  for (auto& c : palette) c = rng();
  save(dir / "vram.bin", vram.data(), vram.size());
  save(dir / "palette.bin", palette.data(), 4096);
  std::vector<TextureInfo> infos;
  for (uint32_t f = 0; f <= 7; ++f) {
    for (bool vq : {false, true}) {
      for (bool mip : {false, true}) {
        // Mipmapped records are square, hence height 32. The first palette entries are the highest
        // with a full bank: 1008 + 15 and 768 + 255 both end at 1023. Addresses are multiples of 8
        // and stay below 0x8000, so these textures fit in the 0x20000 bytes.
        infos.push_back(make(static_cast<PixelFormat>(f), 32, mip ? 32 : 16, (rng() % 0x1000) * 8, vq, mip,
                             f == 5 ? 1008 : f == 6 ? 768 : 0));
      }
    }
  }
  infos.push_back(make(PixelFormat::RGB565, 64, 64, 0x20000 - 8192));        // ends at the end
  infos.push_back(make(PixelFormat::RGB565, 64, 64, 0x20000 - 8191));        // one byte past
  infos.push_back(make(PixelFormat::Pal4, 1, 1, 0x100, false, true, 16));    // 1 wide
  infos.push_back(make(PixelFormat::Pal8, 16, 16, 0x100, false, false, 1000));  // entries past 1023
  TextureInfo linear = make(PixelFormat::ARGB4444, 40, 8, 0x800);
  linear.twiddled = false;
  linear.stride = true;
  infos.push_back(linear);
  {
    // The enclosing block closes the stream, which flushes it; the script starts afterwards and
    // would otherwise read a partial list.
    std::ofstream cases(dir / "cases.txt");
    for (size_t i = 0; i < infos.size(); ++i) {
      const TextureInfo& t = infos[i];
      cases << "t" << i << ' ' << static_cast<uint32_t>(t.format) << ' ' << t.width << ' ' << t.height << ' '
            << t.twiddled << ' ' << t.vq << ' ' << t.mipmapped << ' ' << t.stride << ' ' << t.address << ' '
            << t.palette << '\n';
    }
  }
  std::istringstream lines(run(kRef + "hash '" + dir.path().string() + "'"));
  std::string name, value;
  size_t checked = 0;
  while (lines >> name >> value) {
    // Names are "t" and the index into infos, so answers are matched by name and not by order.
    const TextureInfo& t = infos.at(std::stoul(name.substr(1)));
    SCOPED_TRACE(t.describe());
    uint64_t hash = 0;
    const bool ok = texture_hash(t, vram.data(), vram.size(), palette.data(), hash);
    if (value == "none") {
      EXPECT_FALSE(ok);
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(hash, std::stoull(value));
    }
    ++checked;
  }
  EXPECT_EQ(checked, infos.size());
}

// A name is built from size, format and 16 lower-case hex digits. Parsing is looser: any prefix,
// even an empty one, then an underscore, 16 hex digits and ".png", with letters of either case.
// The underscore is required, so a longer run of digits cannot be taken for a hash.
TEST(TextureHash, FileNames) {
  TextureInfo info = make(PixelFormat::ARGB4444, 256, 128, 0);
  EXPECT_EQ(texture_file_name(info, 0x00c0ffee12345678ull), "256x128_4444_00c0ffee12345678.png");
  EXPECT_EQ(texture_format_name(make(PixelFormat::RGB565, 8, 8, 0)), "565");
  EXPECT_EQ(texture_format_name(make(PixelFormat::ARGB1555, 8, 8, 0, true, true)), "vq1555mm");
  EXPECT_EQ(texture_format_name(make(PixelFormat::Pal8, 8, 8, 0, false, true)), "pal8mm");
  struct Case {
    const char* name;
    bool ok;
    uint64_t hash;
  };
  const Case cases[] = {
      {"256x128_4444_00c0ffee12345678.png", true, 0x00c0ffee12345678ull},
      {"_00C0FFEE12345678.PNG", true, 0x00c0ffee12345678ull},
      {"my-sky_00c0ffee12345678.pNg", true, 0x00c0ffee12345678ull},
      {"x_ffffffffffffffff.png", true, ~0ull},
      {"00c0ffee12345678.png", false, 0},
      {"a00c0ffee12345678.png", false, 0},
      {"_00c0ffee1234567g.png", false, 0},
      {"_00c0ffee12345678.jpg", false, 0},
      {"_00c0ffee12345678.png.tmp", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    // Starts at 7 so that a rejected name can be seen to leave the output as it was.
    uint64_t hash = 7;
    EXPECT_EQ(parse_texture_file_name(c.name, hash), c.ok) << c.name;
    EXPECT_EQ(hash, c.ok ? c.hash : 7u) << c.name;
  }
}

// Random pixels in all four channels, so a swapped channel or a shifted row cannot pass. The same
// seed gives the same picture again.
std::vector<uint32_t> picture(uint32_t w, uint32_t h, uint32_t seed) {
  std::vector<uint32_t> p(size_t{w} * h);
  std::mt19937 rng(seed);
  for (auto& v : p) v = rng();
  return p;
}

TEST(TextureReplacer, DumpsBecomeAPack) {
  test::TempDir dir("replacer");
  const fs::path dumps = dir / "dumps" / "deeper";
  TextureReplacer writer;
  std::string error;
  // Neither "dumps" nor "deeper" exists yet; set_dump_dir() has to create both.
  ASSERT_TRUE(writer.set_dump_dir(dumps, &error)) << error;
  const TextureInfo a = make(PixelFormat::RGB565, 64, 32, 0);
  const TextureInfo b = make(PixelFormat::Pal8, 16, 16, 0, false, true);
  const auto pa = picture(64, 32, 1), pb = picture(16, 16, 2);
  writer.dump(a, 0x1111, pa);
  writer.dump(a, 0x1111, pa);  // same texture again: written once
  writer.dump(b, 0xABCDEF0123456789ull, pb);
  writer.dump(b, 0x2222, std::vector<uint32_t>(10));  // too few pixels: nothing written
  EXPECT_EQ(writer.dumps_written, 2u);
  EXPECT_GE(writer.write_ms, 0.0);
  EXPECT_TRUE(fs::exists(dumps / "64x32_565_0000000000001111.png"));
  EXPECT_TRUE(fs::exists(dumps / "16x16_pal8mm_abcdef0123456789.png"));
  EXPECT_FALSE(fs::exists(dumps / "16x16_pal8mm_0000000000002222.png"));

  // A second run with the same folder does not write them again.
  TextureReplacer again;
  ASSERT_TRUE(again.set_dump_dir(dumps, &error));
  // This object has written nothing itself, so it can know 0x1111 only from the files in the
  // folder. 0x3333 is new and is the one write counted.
  again.dump(a, 0x1111, pa);
  again.dump(a, 0x3333, pa);
  EXPECT_EQ(again.dumps_written, 1u);

  TextureReplacer reader;
  // Opened one folder above the files, so the count of 3 also shows that subfolders are searched.
  ASSERT_TRUE(reader.open_pack(dir / "dumps", &error)) << error;
  EXPECT_EQ(reader.pack.size(), 3u);
  const png::Image* image = reader.find(a, 0x1111);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width, 64u);
  EXPECT_EQ(image->pixels, pa);
  EXPECT_EQ(reader.find(a, 0x1111), image);  // kept
  image = reader.find(b, 0xABCDEF0123456789ull);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->pixels, pb);
  EXPECT_EQ(reader.find(a, 0x9999), nullptr);
  // 4 * (2048 + 256) = 9216 bytes: the repeated find() of the first picture adds nothing. A hash
  // that is not in the pack is no load failure either.
  EXPECT_EQ(reader.loaded_bytes, 4u * (64 * 32 + 16 * 16));
  EXPECT_EQ(reader.load_failures, 0u);
}

TEST(TextureReplacer, PackIndexing) {
  test::TempDir dir("pack");
  const auto p = picture(8, 8, 3);
  fs::create_directories(dir / "sub" / "deep");
  ASSERT_TRUE(png::write_file(dir / "sub" / "deep" / "64x64_565_00C0FFEE12345678.PNG", p.data(), 8, 8));
  ASSERT_TRUE(png::write_file(dir / "a_0000000000000001.png", p.data(), 8, 8));
  // With these copies three files carry hash 1. One stays in the pack and the other two are
  // counted in the message; which one stays is not tested.
  fs::copy_file(dir / "a_0000000000000001.png", dir / "sub" / "b_0000000000000001.png");
  fs::copy_file(dir / "a_0000000000000001.png", dir / "sub" / "c_0000000000000001.png");
  save(dir / "notes.txt", "x", 1);
  fs::create_symlink(dir / "a_0000000000000001.png", dir / "link_0000000000000002.png");
  TextureReplacer r;
  std::string error;
  CaptureStderr();
  ASSERT_TRUE(r.open_pack(dir.path(), &error)) << error;
  EXPECT_EQ(GetCapturedStderr(), "texture pack: 2 files repeat a hash already in the pack; ignored\n");
  // The hashes 00c0ffee12345678, 1 and 2. The text file is passed over without a message.
  EXPECT_EQ(r.pack.size(), 3u);
  // The name's size and format do not matter, only the hash.
  const png::Image* image = r.find(make(PixelFormat::ARGB1555, 8, 8, 0), 0x00c0ffee12345678ull);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->pixels, p);
  EXPECT_NE(r.find(make(PixelFormat::ARGB1555, 8, 8, 0), 2), nullptr);  // through the link

  TextureReplacer missing;
  EXPECT_FALSE(missing.open_pack(dir / "none", &error));
  EXPECT_EQ(error, "not a directory: " + (dir / "none").string());
  EXPECT_FALSE(missing.open_pack(dir / "notes.txt", &error));
  EXPECT_EQ(error, "not a directory: " + (dir / "notes.txt").string());
  // A folder cannot be made beneath a regular file. After the failure dump_dir must stay empty.
  EXPECT_FALSE(missing.set_dump_dir(dir / "notes.txt" / "dumps", &error));
  EXPECT_EQ(error, "cannot create " + (dir / "notes.txt" / "dumps").string());
  EXPECT_TRUE(missing.dump_dir.empty());
}

TEST(TextureReplacer, FailedLoadsBudgetAndStretching) {
  test::TempDir dir("pack_edges");
  save(dir / "bad_0000000000000001.png", "not a png", 9);
  const auto big = picture(128, 64, 4), square = picture(64, 64, 5);
  ASSERT_TRUE(png::write_file(dir / "big_0000000000000002.png", big.data(), 128, 64));
  ASSERT_TRUE(png::write_file(dir / "sq_0000000000000003.png", square.data(), 64, 64));
  TextureReplacer r;
  std::string error;
  ASSERT_TRUE(r.open_pack(dir.path(), &error));
  const TextureInfo t = make(PixelFormat::RGB565, 64, 32, 0);

  CaptureStderr();
  EXPECT_EQ(r.find(t, 1), nullptr);
  EXPECT_EQ(r.find(t, 1), nullptr);  // not tried again
  EXPECT_EQ(GetCapturedStderr(), "texture pack: " + (dir / "bad_0000000000000001.png").string() +
                                     ": png: not a PNG file\n");
  EXPECT_EQ(r.load_failures, 1u);

  // Twice the size, same aspect: no message.
  CaptureStderr();
  EXPECT_NE(r.find(t, 2), nullptr);
  EXPECT_EQ(GetCapturedStderr(), "");
  // Another aspect: stretched, and used.
  r.budget = r.loaded_bytes + 100;  // the next picture does not fit
  CaptureStderr();
  const png::Image* over = r.find(t, 3);
  EXPECT_EQ(GetCapturedStderr(),
            "texture pack: sq_0000000000000003.png is 64x64, the original is 64x32; it will be stretched\n");
  // A picture over the budget is still returned, but in the single overflow slot and not among the
  // loaded ones. The next picture over the budget goes into the same slot, so the pointer should
  // not be kept.
  ASSERT_EQ(over, &r.overflow);
  EXPECT_EQ(over->pixels, square);
  EXPECT_EQ(r.loaded.count(3), 0u);
  const double before = r.load_ms;
  CaptureStderr();
  // Nothing was kept, so the file is decoded once more: the load time grows while the loaded bytes
  // stay at 32768.
  EXPECT_EQ(r.find(t, 3), &r.overflow);  // read again
  GetCapturedStderr();
  EXPECT_GT(r.load_ms, before);
  EXPECT_EQ(r.loaded_bytes, 4u * 128 * 64);

  // A dump that cannot be written is reported once and not retried.
  TextureReplacer w;
  ASSERT_TRUE(w.set_dump_dir(dir / "dumps", &error));
  // The folder is replaced after set_dump_dir() accepted it, so the failure comes from the write
  // itself.
  fs::remove_all(dir / "dumps");
  save(dir / "dumps", "x", 1);  // the folder is now a file
  CaptureStderr();
  w.dump(t, 5, picture(64, 32, 6));
  w.dump(t, 5, picture(64, 32, 6));
  EXPECT_EQ(GetCapturedStderr(), "texture dump: cannot write " + (dir / "dumps" / "64x32_565_0000000000000005.png").string() + "\n");
  EXPECT_EQ(w.dumps_written, 0u);
}

// A pack file of side x side transparent pixels; for 16384 about 1 MB that inflates
// to 1 GiB.
std::vector<uint8_t> huge_png(uint32_t side = 16384) {
  // Writes a DEFLATE bit stream, filling each byte from its lowest bit. put() sends numbers lowest
  // bit first and code() sends Huffman codes highest bit first, as the format requires. zeros()
  // only grows the vector, which avoids millions of single steps; it relies on bytes holding
  // exactly the used bits rounded up.
  struct Bits {
    std::vector<uint8_t> bytes;
    uint64_t used = 0;
    void put(uint32_t value, uint32_t n) {
      for (uint32_t i = 0; i < n; ++i, ++used) {
        if (used % 8 == 0) bytes.push_back(0);
        bytes.back() |= static_cast<uint8_t>(((value >> i) & 1) << (used % 8));
      }
    }
    void code(uint32_t value, uint32_t n) {
      for (uint32_t i = n; i-- > 0;) put((value >> i) & 1, 1);
    }
    void zeros(uint64_t n) {
      used += n;
      bytes.resize((used + 7) / 8, 0);
    }
  } b;
  // Each row is one filter byte and four bytes per pixel. 16384 rows give 1073758208 bytes.
  const uint64_t total = uint64_t{side} * (uint64_t{side} * 4 + 1);  // all zero: filter bytes and pixels
  // Dynamic block: literal/length 285 "0", 0 "10", 256 "11"; distance 0 "0".
  // Code-length code: 1 "00", 2 "01", 18 "10" (order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1).
  b.put(1, 1);
  b.put(2, 2);
  // The counts are stored less their minimum: 286 literal/length codes, one distance code and 18
  // code-length codes.
  b.put(286 - 257, 5);
  b.put(0, 5);
  b.put(18 - 4, 4);
  const uint32_t order_lengths[18] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
  for (uint32_t l : order_lengths) b.put(l, 3);
  b.code(1, 2);                   // symbol 0: length 2
  // Symbol 18 repeats zero 11 times plus its 7 extra bits, so 127 means 138. The runs must add up
  // to the 287 announced lengths: 1 + 138 + 117 + 1 + 28 + 1 + 1.
  b.code(2, 2), b.put(127, 7);    // 138 zeros
  b.code(2, 2), b.put(106, 7);    // 117 zeros (1-255)
  b.code(1, 2);                   // 256: length 2
  b.code(2, 2), b.put(17, 7);     // 28 zeros (257-284)
  b.code(0, 2);                   // 285: length 1
  b.code(0, 2);                   // distance 0: length 1
  // A match copies earlier output, so one real byte has to come first.
  b.code(2, 2);                   // one literal 0
  // A match is a length code and a distance code, two zero bits for 258 bytes. Side 16384 needs
  // 4161853 matches, about 1 MB, and the 133 bytes left over are written as literals.
  const uint64_t matches = (total - 1) / 258;
  b.zeros(2 * matches);
  for (uint64_t i = 0; i < total - 1 - 258 * matches; ++i) b.code(2, 2);
  b.code(3, 2);  // end of block
  std::vector<uint8_t> z = {0x78, 0x01};
  z.insert(z.end(), b.bytes.begin(), b.bytes.end());
  // Over zero bytes the low Adler-32 sum stays 1, and the high sum grows by 1 per byte, hence
  // total modulo 65521.
  const uint32_t adler = static_cast<uint32_t>((total % 65521) << 16 | 1);
  for (int s = 24; s >= 0; s -= 8) z.push_back(static_cast<uint8_t>(adler >> s));

  std::vector<uint8_t> file = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    for (int s = 24; s >= 0; s -= 8) file.push_back(static_cast<uint8_t>(n >> s));
    // The checksum covers the type and the data but not the length, so the position is taken after
    // the length is written.
    const size_t at = file.size();
    file.insert(file.end(), type, type + 4);
    file.insert(file.end(), data.begin(), data.end());
    const uint32_t crc = png::crc32(file.data() + at, 4 + data.size(), 0);
    for (int s = 24; s >= 0; s -= 8) file.push_back(static_cast<uint8_t>(crc >> s));
  };
  // Just the two low bytes of the side are stored, so it must be below 65536.
  const uint8_t hi = static_cast<uint8_t>(side >> 8), lo = static_cast<uint8_t>(side);
  chunk("IHDR", {0, 0, hi, lo, 0, 0, hi, lo, 8, 6, 0, 0, 0});
  chunk("IDAT", z);
  chunk("IEND", {});
  return file;
}

#if !defined(__SANITIZE_ADDRESS__)
// Under ASan the allocator reports instead of throwing, so this runs in the plain build:
// a child limited to 256 MB of address space loads the picture and carries on.
TEST(TextureReplacer, OutOfMemoryIsALoadFailure) {
  test::TempDir dir("pack_huge");
  const auto file = huge_png();
  save(dir / "huge_0000000000000001.png", file.data(), file.size());
  const auto small = picture(8, 8, 7);
  ASSERT_TRUE(png::write_file(dir / "small_0000000000000002.png", small.data(), 8, 8));
  const std::string log = dir.file("stderr.txt");
  // Text still buffered at the fork would be written by both processes.
  std::fflush(stderr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::freopen(log.c_str(), "w", stderr);
    // Set in the child only, since the limit would stay in force for the tests that follow. 256 MB
    // cannot hold the 1 GiB of pixels.
    struct rlimit limit = {256u << 20, 256u << 20};
    ::setrlimit(RLIMIT_AS, &limit);
    TextureReplacer r;
    // The child reports through its exit code, a different one for each step, because a test
    // failure recorded there would not reach the parent. _exit() also skips destructors, so the
    // child does not clean up the folder the parent still uses.
    if (!r.open_pack(dir.path(), nullptr)) ::_exit(10);
    const TextureInfo t = make(PixelFormat::RGB565, 8, 8, 0);
    if (r.find(t, 1) != nullptr) ::_exit(11);
    if (r.find(t, 1) != nullptr || r.load_failures != 1) ::_exit(12);
    // The failed load must leave the replacer usable: another picture still loads within the same
    // limit.
    const png::Image* image = r.find(t, 2);
    if (!image || image->pixels != small) ::_exit(13);
    // _exit() does not flush the stream, and the parent compares this text.
    std::fflush(stderr);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // One message for two calls of find(), so the failed file was not tried again.
  EXPECT_EQ(text, "texture pack: " + (dir / "huge_0000000000000001.png").string() + ": png: out of memory\n");
}
#endif

// The generator makes valid pictures (checked at a size that is cheap to decode).
TEST(TextureReplacer, HugeFixtureIsAValidPicture) {
  EXPECT_LT(huge_png().size(), 1200000u);
  // At side 1024 the pixels take 4 MiB, and the picture goes through the same generator steps as
  // the big one.
  const auto file = huge_png(1024);
  png::Image image;
  std::string error;
  ASSERT_TRUE(png::decode(file.data(), file.size(), image, &error)) << error;
  EXPECT_EQ(image.width, 1024u);
  EXPECT_EQ(image.pixels, std::vector<uint32_t>(1024 * 1024, 0u));
}

}  // namespace
}  // namespace velt::render
