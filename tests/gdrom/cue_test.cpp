// CUE sheets with BIN files: keywords, file and track positions, INDEX 01,
// the high-density area, and refusal of broken sheets.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/gdrom/disc.h"
#include "support/disc_builder.h"

namespace velt::gdrom {
namespace {

using test::TempDir;

// Checks how open_disc turns CUE sheets into track tables and how read_raw maps disc sectors back
// to file bytes. Each test writes BIN files and a sheet into its own temporary directory, opens
// the sheet, then compares the tracks, the bytes read or the exact error text. The BIN helper
// stamps sectors with their index and a per-file tag, so two bytes of a read show which file and
// which sector it came from. The last test feeds altered sheets to a shared fuzz helper instead.
void write_text(const std::filesystem::path& p, const std::string& text) {
  test::write_file(p, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// A file of `sectors` sectors of `size` bytes; sector i begins with i and tag.
void write_bin(const std::filesystem::path& p, std::uint32_t sectors, std::uint32_t size,
               std::uint8_t tag) {
  // Widening before the multiplication keeps the product out of 32-bit arithmetic.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(sectors) * size, 0);
  for (std::uint32_t i = 0; i < sectors; ++i) {
    // The stamp keeps only the low eight bits, so sector 256 carries 0 again and sector 299
    // carries 43. Tests that read back a sector therefore pick indexes below 256.
    bytes[static_cast<std::size_t>(i) * size] = static_cast<std::uint8_t>(i);
    bytes[static_cast<std::size_t>(i) * size + 1] = tag;
  }
  test::write_file(p, bytes);
}

std::unique_ptr<Disc> open(const std::filesystem::path& p, std::string& error) {
  // Clearing first means that text found afterwards comes from this call, even if the caller
  // reuses the string.
  error.clear();
  return open_disc(p, error);
}

void expect_track(const Disc& d, std::size_t i, Track t) {
  // A failed ASSERT returns from this helper only, which is enough to keep the indexing below in
  // range; the calling test goes on.
  ASSERT_LT(i, d.tracks.size());
  EXPECT_EQ(d.tracks[i].number, t.number) << i;
  EXPECT_EQ(d.tracks[i].start, t.start) << i;
  EXPECT_EQ(d.tracks[i].count, t.count) << i;
  EXPECT_EQ(d.tracks[i].sector_size, t.sector_size) << i;
  EXPECT_EQ(d.tracks[i].data, t.data) << i;
}

TEST(Cue, GdromSheetWithHighDensityArea) {
  TempDir dir("cue");
  write_bin(dir / "t1.bin", 300, 2352, 1);
  write_bin(dir / "t2 audio.bin", 225, 2352, 2);
  write_bin(dir / "t3.bin", 50, 2352, 3);
  write_text(dir / "g.cue",
             "REM SINGLE-DENSITY AREA\r\n"
             "FILE \"t1.bin\" BINARY\r\n"
             "  TRACK 01 MODE1/2352\r\n"
             "    INDEX 01 00:00:00\r\n"
             "FILE \"t2 audio.bin\" BINARY\r\n"
             "  TRACK 02 AUDIO\r\n"
             "    INDEX 00 00:00:00\r\n"
             "    INDEX 01 00:02:00\r\n"
             "REM HIGH-DENSITY AREA\r\n"
             "FILE \"t3.bin\" BINARY\r\n"
             "  TRACK 03 MODE1/2352\r\n"
             "    INDEX 01 00:00:10\r\n");
  std::string error;
  auto d = open(dir / "g.cue", error);
  ASSERT_NE(d, nullptr) << error;
  EXPECT_EQ(d->image_path, (dir / "g.cue").string());
  ASSERT_EQ(d->tracks.size(), 3u);
  expect_track(*d, 0, {1, 0, 300, 2352, true});
  // The second file follows the 300 sectors of the first, and INDEX 01 at 00:02:00 is 2 x 75 = 150
  // sectors in: start 300 + 150 = 450, count 225 - 150 = 75.
  expect_track(*d, 1, {2, 450, 75, 2352, false});
  // The high-density remark moves the base to 45000, whatever the earlier files add up to. INDEX
  // 01 is 10 sectors in, so 40 of the file's 50 remain.
  expect_track(*d, 2, {3, 45010, 40, 2352, true});
  EXPECT_EQ(d->disc_type, 0x80u);
  std::uint8_t out[2352];
  ASSERT_TRUE(d->read_raw(450, out));  // byte 150 x 2352 of its file
  EXPECT_EQ(out[0], 150);
  EXPECT_EQ(out[1], 2);
  ASSERT_TRUE(d->read_raw(45010, out));
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(out[1], 3);
  EXPECT_FALSE(d->read_raw(449, out));  // the pregap belongs to no track
}

TEST(Cue, LowerCaseKeywordsAndModes) {
  TempDir dir("cue");
  write_bin(dir / "one.bin", 100, 2352, 1);
  write_bin(dir / "two.iso", 30, 2048, 2);
  write_text(dir / "a.cue",
             "\tfile one.bin binary\n"
             "  track 1 mode2/2352\n"
             "  index 1 00:00:00\n"
             "  Track 2 audio\n"
             "  index 01 00:00:50\n"
             "\n"
             "rem this line changes nothing\n"
             "CATALOG 0000000000000\n"
             "File two.iso BINARY\n"
             "  TRACK 3 MODE1/2048\n");  // no INDEX 01: starts at its file
  std::string error;
  auto d = open(dir / "a.cue", error);
  ASSERT_NE(d, nullptr) << error;
  ASSERT_EQ(d->tracks.size(), 3u);
  // A track runs to the end of its file, not to the next track's index, so tracks 1 and 2 overlap
  // from sector 50 on.
  expect_track(*d, 0, {1, 0, 100, 2352, true});
  expect_track(*d, 1, {2, 50, 50, 2352, true});   // "audio" in lower case is data
  // The running LBA grows by file size / 2352 whatever the sector size.
  expect_track(*d, 2, {3, 100, 30, 2048, true});
  EXPECT_EQ(d->disc_type, 0x20u);
  std::uint8_t out[2352];
  ASSERT_TRUE(d->read_raw(60, out));  // held by track 1 first: same file, same size
  EXPECT_EQ(out[0], 60);
  // The last sector of the second file: 129 - 100 = 29, found at byte 29 x 2048, so the track's
  // own sector size must set the offset.
  ASSERT_TRUE(d->read_raw(129, out));
  EXPECT_EQ(out[0], 29);
  EXPECT_EQ(out[1], 2);
}

TEST(Cue, Mode2With2336ByteSectors) {
  TempDir dir("cue");
  write_bin(dir / "m2.bin", 40, 2336, 7);
  write_text(dir / "m2.cue", "FILE m2.bin BINARY\n  TRACK 01 MODE2/2336\n    INDEX 01 00:00:00\n");
  std::string error;
  auto d = open(dir / "m2.cue", error);
  ASSERT_NE(d, nullptr) << error;
  // The count comes from dividing the file by 2336; dividing by 2352 would give 39 whole sectors
  // and lose the last one read below.
  expect_track(*d, 0, {1, 0, 40, 2336, true});
  std::uint8_t raw[2352];
  ASSERT_TRUE(d->read_raw(39, raw));
  EXPECT_EQ(raw[0], 39);
  EXPECT_EQ(raw[1], 7);
}

TEST(Cue, RefusesBrokenSheets) {
  TempDir dir("cue");
  write_bin(dir / "t.bin", 10, 2352, 0);
  const std::string p = dir.path().string();
  struct Case {
    const char* text;
    std::string error;
  };
  // Index 11 in a 10-sector file is just past the limit. The huge one is 99999999 x 60 x 75 =
  // 449,999,995,500 sectors, more than 32 bits hold, and must still be reported as past the end.
  // Refused names are quoted as the sheet wrote them, while the other file errors give the full
  // path.
  const Case cases[] = {
      {"", "cue lists no tracks"},
      {"FILE t.bin BINARY\n", "cue lists no tracks"},
      {"FILE gone.bin BINARY\nTRACK 1 AUDIO\n", "cue track file missing: " + p + "/gone.bin"},
      {"TRACK 1 MODE1/2352\nINDEX 01 00:00:00\n", "cue track 1 comes before any FILE line"},
      {"FILE t.bin BINARY\nTRACK 1 AUDIO\nINDEX 01 00:00:11\n",
       "cue INDEX 01 of track 1 lies past the end of " + p + "/t.bin"},
      {"FILE t.bin BINARY\nTRACK 1 AUDIO\nINDEX 01 99999999:00:00\n",
       "cue INDEX 01 of track 1 lies past the end of " + p + "/t.bin"},
      {"FILE \"../t.bin\" BINARY\nTRACK 1 AUDIO\n", "cue track file name not allowed: ../t.bin"},
      {"FILE /etc/passwd BINARY\nTRACK 1 AUDIO\n", "cue track file name not allowed: /etc/passwd"},
  };
  for (const Case& c : cases) {
    write_text(dir / "a.cue", c.text);
    std::string error;
    EXPECT_EQ(open(dir / "a.cue", error), nullptr) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  std::string error;
  EXPECT_EQ(open(dir / "none.cue", error), nullptr);
  EXPECT_EQ(error, "cannot open " + p + "/none.cue");
}

// An index equal to the file's length is accepted and leaves 10 - 10 = 0 sectors; one sector
// further is refused in the test above.
TEST(Cue, IndexAtEndOfFileGivesEmptyTrack) {
  TempDir dir("cue");
  write_bin(dir / "t.bin", 10, 2352, 0);
  write_text(dir / "a.cue", "FILE t.bin BINARY\nTRACK 1 AUDIO\nINDEX 01 00:00:10\n");
  std::string error;
  auto d = open(dir / "a.cue", error);
  ASSERT_NE(d, nullptr) << error;
  expect_track(*d, 0, {1, 10, 0, 2352, false});
}

TEST(Cue, FuzzedSheetsFailCleanly) {
  TempDir dir("cue");
  write_bin(dir / "a.bin", 20, 2352, 1);
  write_bin(dir / "b b.bin", 5, 2048, 2);
  const std::string good =
      "FILE a.bin BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n"
      "  TRACK 02 AUDIO\r\n    INDEX 00 00:00:05\r\n    INDEX 01 00:00:10\r\n"
      "REM HIGH-DENSITY AREA\r\nFILE \"b b.bin\" BINARY\r\n  TRACK 03 MODE1/2048\r\n"
      "    INDEX 01 00:00:01\r\n";
  const test::FuzzOutcome r = test::fuzz_disc_description(
      dir / "f.cue", good, "0123456789 \t\r\n\":./\\-AUDIOTRACKINDEXFILE", 4321, 600);
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // list.
  EXPECT_TRUE(r.bad.empty()) << r.bad.front();
  // Guards against a run that proves little because no altered sheet opened at all.
  EXPECT_GT(r.opened, 0);
}

}  // namespace
}  // namespace velt::gdrom
