// GDI images: the track list, file names, offsets, reading, and refusal of
// broken descriptions.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sys/stat.h>

#include "runtime/gdrom/disc.h"
#include "support/disc_builder.h"

namespace velt::gdrom {
namespace {

using test::TempDir;

void write_text(const std::filesystem::path& p, const std::string& text) {
  test::write_file(p, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// A track file whose sector i of size `size` starts with the bytes of i + tag.
void write_track(const std::filesystem::path& p, std::uint32_t sectors, std::uint32_t size,
                 std::uint8_t tag, std::uint64_t lead = 0) {
  std::vector<std::uint8_t> bytes(lead + static_cast<std::uint64_t>(sectors) * size, 0xEE);
  for (std::uint32_t i = 0; i < sectors; ++i) {
    std::uint8_t* s = bytes.data() + lead + static_cast<std::uint64_t>(i) * size;
    std::memset(s, 0, size);
    s[0] = static_cast<std::uint8_t>(i);
    s[1] = tag;
    s[size - 1] = tag;
  }
  test::write_file(p, bytes);
}

std::unique_ptr<Disc> open(const std::filesystem::path& p, std::string& error) {
  error.clear();
  return open_disc(p, error);
}

TEST(Gdi, ReadsTrackTableAndSectors) {
  TempDir dir("gdi");
  write_track(dir / "track01.bin", 4, 2352, 1);
  write_track(dir / "two words.raw", 3, 2352, 2, 2352 * 2);
  write_track(dir / "sub" / "track03.iso", 5, 2048, 3);
  // CR LF lines, tabs, an empty line, a quoted name with a space, a name
  // with a folder part, a line without offset; the count line says 4.
  write_text(dir / "game.gdi",
             "4\r\n"
             "1 0 4 2352 track01.bin 0\r\n"
             "\r\n"
             "\t2  600 0 2352 \"two words.raw\" 4704\r\n"
             "3 45000 4 2048 sub/track03.iso\r\n");
  std::string error;
  auto d = open(dir / "game.gdi", error);
  ASSERT_NE(d, nullptr) << error;
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(d->image_path, (dir / "game.gdi").string());
  ASSERT_EQ(d->tracks.size(), 3u);
  const Track expect[] = {{1, 0, 4, 2352, true}, {2, 600, 3, 2352, false}, {3, 45000, 5, 2048, true}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(d->tracks[i].number, expect[i].number);
    EXPECT_EQ(d->tracks[i].start, expect[i].start);
    EXPECT_EQ(d->tracks[i].count, expect[i].count);
    EXPECT_EQ(d->tracks[i].sector_size, expect[i].sector_size);
    EXPECT_EQ(d->tracks[i].data, expect[i].data);
  }
  EXPECT_EQ(d->disc_type, 0x80u);
  std::uint8_t out[2352];
  ASSERT_TRUE(d->read_raw(2, out));
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 1);
  ASSERT_TRUE(d->read_raw(602, out));  // offset skips the two lead sectors
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(out[2351], 2);
  ASSERT_TRUE(d->read_raw(45004, out));
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[2047], 3);
  std::uint8_t user[2048];
  ASSERT_TRUE(d->read_user(45004, user));
  EXPECT_EQ(user[0], 4);
  EXPECT_FALSE(d->read_raw(4, out));
  EXPECT_FALSE(d->read_raw(45005, out));
}

TEST(Gdi, ControlValueGivesDataFlag) {
  TempDir dir("gdi");
  write_track(dir / "t.bin", 1, 2352, 0);
  write_text(dir / "a.gdi", "3\n1 0 0 2352 t.bin 0\n2 10 4 2352 t.bin 0\n3 20 5 2352 t.bin 0\n");
  std::string error;
  auto d = open(dir / "a.gdi", error);
  ASSERT_NE(d, nullptr) << error;
  EXPECT_FALSE(d->tracks[0].data);
  EXPECT_TRUE(d->tracks[1].data);
  EXPECT_FALSE(d->tracks[2].data);
  EXPECT_EQ(d->disc_type, 0x20u);
}

TEST(Gdi, ShortFileGivesWholeSectorsAndShortReadFails) {
  TempDir dir("gdi");
  std::vector<std::uint8_t> bytes(2352 * 2 + 100, 7);
  test::write_file(dir / "t.bin", bytes);
  write_text(dir / "a.gdi", "1\n1 0 4 2352 t.bin 0\n");
  std::string error;
  auto d = open(dir / "a.gdi", error);
  ASSERT_NE(d, nullptr) << error;
  EXPECT_EQ(d->tracks[0].count, 2u);
  // The file shrinks after opening: the read past its end fails.
  bytes.resize(2352 + 10);
  test::write_file(dir / "t.bin", bytes);
  std::uint8_t out[2352];
  EXPECT_TRUE(d->read_raw(0, out));
  EXPECT_FALSE(d->read_raw(1, out));
}

TEST(Gdi, RefusesBrokenDescriptions) {
  TempDir dir("gdi");
  write_track(dir / "t.bin", 2, 2352, 0);
  std::filesystem::create_directories(dir / "folder.bin");
  const std::string p = (dir.path()).string();
  struct Case {
    const char* text;
    std::string error;
  };
  const Case cases[] = {
      {"", "empty GDI"},
      {"1\n", "GDI lists no tracks"},
      {"1\nthis is no track\n1 0 4\n", "GDI lists no tracks"},
      {"1\n1 0 4 2352\n", "GDI track file missing: " + p + "/"},
      {"1\n1 0 4 2352 missing.bin 0\n", "GDI track file missing: " + p + "/missing.bin"},
      {"1\n1 0 4 2352 folder.bin 0\n", "GDI track file missing: " + p + "/folder.bin"},
      {"1\n1 0 4 0 t.bin 0\n", "GDI track 1 has unsupported sector size 0"},
      {"1\n1 0 4 4096 t.bin 0\n", "GDI track 1 has unsupported sector size 4096"},
      {"1\n1 0 4 2352 t.bin 4705\n", "GDI track 1 offset 4705 lies past the end of " + p + "/t.bin"},
      {"1\n1 0 4 2352 ../t.bin 0\n", "GDI track file name not allowed: ../t.bin"},
      {"1\n1 0 4 2352 \"sub/../../t.bin\" 0\n", "GDI track file name not allowed: sub/../../t.bin"},
      {"1\n1 0 4 2352 ..\\t.bin 0\n", "GDI track file name not allowed: ..\\t.bin"},
      {"1\n1 0 4 2352 /etc/passwd 0\n", "GDI track file name not allowed: /etc/passwd"},
      {"1\n1 0 4 2352 C:\\t.bin 0\n", "GDI track file name not allowed: C:\\t.bin"},
  };
  for (const Case& c : cases) {
    write_text(dir / "a.gdi", c.text);
    std::string error;
    EXPECT_EQ(open(dir / "a.gdi", error), nullptr) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  std::string error;
  EXPECT_EQ(open(dir / "none.gdi", error), nullptr);
  EXPECT_EQ(error, "cannot open " + p + "/none.gdi");
  // A pipe with an image's name is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((dir / "pipe.gdi").c_str(), 0600), 0);
  EXPECT_EQ(open(dir / "pipe.gdi", error), nullptr);
  EXPECT_EQ(error, "cannot open " + p + "/pipe.gdi: not a regular file");
  // A sheet far larger than 99 tracks can need is no sheet: it is not read whole.
  {
    std::ofstream big(dir / "big.gdi", std::ios::binary);
    big << "1\n";
    big.seekp((1 << 20) + 10);
    big << '\n';
  }
  EXPECT_EQ(open(dir / "big.gdi", error), nullptr);
  EXPECT_EQ(error, p + "/big.gdi is larger than 1 MiB: not a disc description");
}

TEST(Gdi, OffsetAtEndOfFileGivesEmptyTrack) {
  TempDir dir("gdi");
  write_track(dir / "t.bin", 2, 2352, 0);
  write_text(dir / "a.gdi", "1\n1 0 4 2352 t.bin 4704\n");
  std::string error;
  auto d = open(dir / "a.gdi", error);
  ASSERT_NE(d, nullptr) << error;
  EXPECT_EQ(d->tracks[0].count, 0u);
}

TEST(Gdi, UserDataOfEverySectorForm) {
  TempDir dir("gdi");
  // Files of 2048 or 2336-byte sectors move a CUE's next file by size / 2352
  // sectors only, so each such track is followed by a pregap or the
  // high-density area.
  std::vector<test::TrackImage> tracks(4);
  tracks[0].bytes = test::pattern_bytes(2048 * 6, 4);
  tracks[1].sector_size = 2336;
  tracks[1].bytes = test::pattern_bytes(2048 * 4, 2);
  tracks[2].data = false;
  tracks[2].pregap = 150;
  tracks[2].bytes = test::audio_samples(3, 3);
  tracks[3].sector_size = 2048;
  tracks[3].bytes = test::pattern_bytes(2048 * 5, 1);
  tracks[3].high_density = true;
  test::DiscFiles files;
  std::string error;
  ASSERT_TRUE(test::write_disc(dir.path(), "forms", tracks, false, files, error)) << error;
  auto d = open(files.gdi, error);
  ASSERT_NE(d, nullptr) << error;
  ASSERT_EQ(d->tracks.size(), 4u);
  std::uint8_t user[2048], raw[2352];
  for (std::size_t i = 0; i < 4; ++i) {
    const Track& t = d->tracks[i];
    EXPECT_EQ(t.start, files.tracks[i].start) << i;
    EXPECT_EQ(t.count, files.tracks[i].count) << i;
    EXPECT_EQ(t.sector_size, tracks[i].sector_size) << i;
    for (std::uint32_t s = 0; s < t.count; ++s) {
      if (t.data) {
        ASSERT_TRUE(d->read_user(t.start + s, user));
        EXPECT_EQ(0, std::memcmp(user, &tracks[i].bytes[s * 2048], 2048)) << i << " " << s;
      } else {
        ASSERT_TRUE(d->read_raw(t.start + s, raw));
        EXPECT_EQ(0, std::memcmp(raw, &tracks[i].bytes[s * 2352], 2352)) << s;
      }
    }
  }
  EXPECT_EQ(d->tracks[3].start, kHighDensityLba);
}

// Random damage to a valid description: every outcome is a disc or one line
// of reason, and every sector of an opened disc reads without fault.
TEST(Gdi, FuzzedDescriptionsFailCleanly) {
  TempDir dir("gdi");
  write_track(dir / "a.bin", 3, 2352, 1);
  write_track(dir / "b b.bin", 2, 2048, 2);
  const std::string good = "2\r\n1 0 4 2352 a.bin 0\r\n2 45000 0 2048 \"b b.bin\" 2048\r\n";
  const test::FuzzOutcome r = test::fuzz_disc_description(
      dir / "f.gdi", good, "0123456789 \t\r\n\"./\\-abAB:", 1234, 600);
  EXPECT_TRUE(r.bad.empty()) << r.bad.front();
  EXPECT_GT(r.opened, 0);
}

}  // namespace
}  // namespace velt::gdrom
