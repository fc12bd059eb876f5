// Disc images made with real tools: ISO9660 trees from genisoimage or
// xorriso, written as GDI and CUE/BIN, listed against isoinfo and xorriso.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <tuple>

#include "runtime/gdrom/cd_ecc.h"
#include "runtime/gdrom/disc.h"
#include "runtime/gdrom/iso9660.h"
#include "support/disc_builder.h"

namespace velt::gdrom {
namespace {

using test::TempDir;

using test::isoinfo_listing;
using Listing = test::IsoListing;

// Keying by path makes the comparison independent of the order in which a tool lists entries. The
// tuple order of LBA, size and directory flag has to stay as it is, because the xorriso check
// below reads the fields by index. If a path occurred twice, the later entry would win.
Listing listing_of(const std::vector<IsoEntry>& entries) {
  Listing l;
  for (const IsoEntry& e : entries) l[e.path] = {e.lba, e.size, e.is_dir};
  return l;
}


// GTEST_SKIP in SetUp keeps the test body from running, so each test may assume that an ISO
// builder exists. isoinfo is a separate tool and is looked for where it is used.
class ToolDisc : public testing::Test {
 protected:
  void SetUp() override {
    if (test::iso_tool().empty()) GTEST_SKIP() << "neither genisoimage nor xorriso is installed";
  }
};

TEST_F(ToolDisc, GdromAsGdiAndCueReadsTheSame) {
  TempDir dir("gdrom-tools");
  test::GdromFixture fx;
  std::string err;
  ASSERT_TRUE(test::make_gdrom_fixture(dir.path(), fx, err)) << err;
  auto gdi = open_disc(fx.files.gdi, err);
  ASSERT_NE(gdi, nullptr) << err;
  auto cue = open_disc(fx.files.cue, err);
  ASSERT_NE(cue, nullptr) << err;

  // Both readers are held against the fixture's own track table and not only against each other,
  // so a mistake they share still shows.
  for (Disc* d : {gdi.get(), cue.get()}) {
    ASSERT_EQ(d->tracks.size(), fx.files.tracks.size());
    for (std::size_t i = 0; i < d->tracks.size(); ++i) {
      EXPECT_EQ(d->tracks[i].number, fx.files.tracks[i].number);
      EXPECT_EQ(d->tracks[i].start, fx.files.tracks[i].start);
      EXPECT_EQ(d->tracks[i].count, fx.files.tracks[i].count);
      EXPECT_EQ(d->tracks[i].sector_size, fx.files.tracks[i].sector_size);
      EXPECT_EQ(d->tracks[i].data, fx.files.tracks[i].data);
    }
    EXPECT_EQ(d->disc_type, 0x80u);
    EXPECT_EQ(d->hd_track()->start, kHighDensityLba);
  }
  for (std::uint32_t area : {0u, 1u}) {
    // The arrays start uninitialised, so comparing them whole works only if toc() writes every one
    // of the kTocWords words, including those of unused entries.
    std::uint32_t a[kTocWords], b[kTocWords];
    gdi->toc(area, a);
    cue->toc(area, b);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a)) << area;
  }

  const std::vector<std::uint8_t> iso = test::read_file(fx.hd_iso);
  std::uint8_t ra[kRawSectorBytes], rb[kRawSectorBytes], user[kUserBytes];
  for (const Track& t : gdi->tracks) {
    for (std::uint32_t lba = t.start; lba < t.start + t.count; ++lba) {
      ASSERT_TRUE(gdi->read_raw(lba, ra)) << lba;
      ASSERT_TRUE(cue->read_raw(lba, rb)) << lba;
      // Only sector_size bytes are compared, because the buffers are never cleared and may hold
      // leftovers from an earlier sector beyond that point.
      ASSERT_EQ(0, std::memcmp(ra, rb, t.sector_size)) << lba;
      // Audio sectors hold nothing but samples, so the error correction check applies to data
      // tracks alone.
      if (t.data) {
        ASSERT_TRUE(cd_ecc_ok(ra)) << lba;
      }
      if (t.number == 3) {
        ASSERT_TRUE(gdi->read_user(lba, user));
        // Track 3 holds the ISO from its first sector on. Its third sector (lba - t.start = 2)
        // must therefore equal the 2048 bytes at offset 4096 of the ISO file.
        ASSERT_EQ(0, std::memcmp(user, &iso[(lba - t.start) * kUserBytes], kUserBytes)) << lba;
      }
    }
    // start + count is the first sector after the track. This check relies on the fixture leaving
    // a gap there, since a track beginning at that LBA would answer the read.
    EXPECT_FALSE(gdi->read_raw(t.start + t.count, ra));
  }
}

TEST_F(ToolDisc, GdromListingMatchesIsoinfoAndFilesMatchTheirSources) {
  TempDir dir("gdrom-tools");
  test::GdromFixture fx;
  std::string err;
  ASSERT_TRUE(test::make_gdrom_fixture(dir.path(), fx, err)) << err;
  auto disc = open_disc(fx.files.cue, err);
  ASSERT_NE(disc, nullptr) << err;
  std::vector<IsoEntry> entries;
  ASSERT_TRUE(list_iso9660(*disc, entries));
  // A lower bound catches a listing that stops early, even on a machine without isoinfo.
  EXPECT_GT(entries.size(), 60u);

  if (test::have_tool("isoinfo")) {
    Listing want;
    // Sector 0 of the ISO file is LBA kHighDensityLba on the disc, so the helper needs that start
    // to make the two listings comparable. The CD test passes 0.
    ASSERT_TRUE(isoinfo_listing(fx.hd_iso, kHighDensityLba, dir / "isoinfo.txt", want));
    EXPECT_EQ(listing_of(entries), want);
  }

  std::vector<std::uint8_t> out;
  std::string found;
  ASSERT_TRUE(read_root_file(*disc, "", out, &found));
  EXPECT_EQ(found, "1ST_READ.BIN");
  // This ties the fixture's order to the test: the file reported as 1ST_READ.BIN has to be the
  // first in iso_files.
  EXPECT_EQ(out, fx.iso_files[0].data);
  for (const test::IsoFile& f : fx.iso_files) {
    // The same vector is reused for each file, so read_root_file has to replace its content and
    // not append to it.
    ASSERT_TRUE(read_root_file(*disc, f.path, out, nullptr)) << f.path;
    EXPECT_EQ(out, f.data) << f.path;
  }
}

TEST_F(ToolDisc, CdInOneBinMatchesXorrisoAndIsoinfo) {
  TempDir dir("cd-tools");
  test::CdFixture fx;
  std::string err;
  ASSERT_TRUE(test::make_cd_fixture(dir.path(), fx, err)) << err;
  auto disc = open_disc(fx.files.cue, err);
  ASSERT_NE(disc, nullptr) << err;
  EXPECT_EQ(disc->disc_type, 0x20u);
  ASSERT_EQ(disc->tracks.size(), 2u);
  EXPECT_EQ(disc->tracks[1].start, fx.files.tracks[1].start);
  std::vector<IsoEntry> entries;
  ASSERT_TRUE(list_iso9660(*disc, entries));

  if (test::have_tool("isoinfo")) {
    Listing want;
    ASSERT_TRUE(isoinfo_listing(fx.iso, 0, dir / "isoinfo.txt", want));
    EXPECT_EQ(listing_of(entries), want);
  }
  if (test::have_tool("xorriso")) {
    const auto log = dir / "xorriso.txt";
    ASSERT_EQ(0, test::run_tool({"xorriso", "-indev", fx.iso.string(), "-find", "/", "-exec",
                                 "report_lba", "--"},
                                log));
    std::ifstream in(log);
    // The groups are start LBA, size in bytes and path. A line "File data lba: 0 , 30 , 1 , 100 ,
    // '/A.BIN'" gives 30, 100 and A.BIN; the leading slash stays outside the group because the
    // listing's keys have none.
    const std::regex line_re(R"(^File data lba:\s*\d+\s*,\s*(\d+)\s*,\s*\d+\s*,\s*(\d+)\s*,\s*'/(.*)'\s*$)");
    std::string line;
    std::smatch m;
    int files = 0;
    Listing got = listing_of(entries);
    while (std::getline(in, line)) {
      if (!std::regex_match(line, m, line_re)) continue;
      ++files;
      // The presence check has to come first, because operator[] on a map would insert an empty
      // entry for an unknown path.
      ASSERT_TRUE(got.count(m[3])) << m[3];
      EXPECT_EQ(std::get<0>(got[m[3]]), std::stoul(m[1])) << m[3];
      EXPECT_EQ(std::get<1>(got[m[3]]), std::stoul(m[2])) << m[3];
    }
    // Lines that do not match are skipped silently, so without this count a change in xorriso's
    // output format would let the test pass with nothing compared.
    EXPECT_EQ(files, 2);
  }

  std::vector<std::uint8_t> out;
  ASSERT_TRUE(read_root_file(*disc, "", out, nullptr));
  EXPECT_EQ(out, fx.iso_files[0].data);
  // The audio track's samples come back as written, from its INDEX 01 on.
  const auto bin = test::read_file(fx.files.cue.parent_path() / "cd image.bin");
  std::uint8_t raw[kRawSectorBytes];
  const Track& audio = disc->tracks[1];
  ASSERT_TRUE(disc->read_raw(audio.start, raw));
  // All tracks share one BIN of 2352-byte sectors, so an LBA is also the sector index in the file:
  // LBA 1000 would sit at byte 2352000.
  EXPECT_EQ(0, std::memcmp(raw, &bin[std::size_t{audio.start} * 2352], 2352));
}

TEST_F(ToolDisc, DamagedImagesFailWithOneLine) {
  TempDir dir("damaged");
  test::GdromFixture fx;
  std::string err;
  ASSERT_TRUE(test::make_gdrom_fixture(dir.path(), fx, err)) << err;
  const auto track3 = dir / "gdrom (Track 3).bin";
  const auto bytes = test::read_file(track3);

  // Track 3 cut in half: the disc opens smaller; reads beyond the cut fail.
  std::vector<std::uint8_t> half(bytes.begin(), bytes.begin() + bytes.size() / 2 + 100);
  test::write_file(track3, half);
  for (const auto& path : {fx.files.gdi, fx.files.cue}) {
    auto d = open_disc(path, err);
    ASSERT_NE(d, nullptr) << err;
    const Track* hd = d->hd_track();
    // The cut plus 100 bytes never ends on a sector boundary: an even sector count leaves 100
    // bytes over, an odd one 1276. The reader has to round down to whole sectors.
    EXPECT_EQ(hd->count, half.size() / 2352);
    std::uint8_t raw[kRawSectorBytes];
    EXPECT_FALSE(d->read_raw(hd->start + hd->count, raw));
    std::vector<IsoEntry> entries;
    list_iso9660(*d, entries);  // may fail; must not fault
  }

  // Each description cut at every tenth byte: a disc or one line of reason.
  for (const auto& path : {fx.files.gdi, fx.files.cue}) {
    const auto text = test::read_file(path);
    for (std::size_t cut = 0; cut < text.size(); cut += 10) {
      const auto cut_path = dir / ("cut" + path.extension().string());
      // The shortened copy lies beside the track files, so relative names still resolve, and it
      // keeps the extension, so open_disc picks the same reader.
      test::write_file(cut_path, std::vector<std::uint8_t>(text.begin(), text.begin() + cut));
      std::string error;
      auto d = open_disc(cut_path, error);
      // Success is accepted without further checks, since a cut can fall where the remaining text
      // still describes a disc with fewer tracks.
      if (!d) {
        EXPECT_FALSE(error.empty()) << cut;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
      }
    }
  }

  // A missing track file.
  std::filesystem::remove(track3);
  std::string error;
  // The missing file has to be noticed when the disc is opened, not at the first read of track 3.
  EXPECT_EQ(open_disc(fx.files.gdi, error), nullptr);
  EXPECT_EQ(error, "GDI track file missing: " + track3.string());
  EXPECT_EQ(open_disc(fx.files.cue, error), nullptr);
  EXPECT_EQ(error, "cue track file missing: " + track3.string());
}

}  // namespace
}  // namespace velt::gdrom
