// CHD files written by chdman (MAME's CHD tool) with each codec, read through
// open_disc and compared sector by sector with the GDI and CUE/BIN images
// they were made from and with what chdman extracts from them again.
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "runtime/gdrom/cd_ecc.h"
#include "runtime/gdrom/disc.h"
#include "support/disc_builder.h"

namespace velt::gdrom {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

std::string describe(const Track& t) {
  return "track " + std::to_string(t.number) + " start " + std::to_string(t.start) + " count " +
         std::to_string(t.count) + " size " + std::to_string(t.sector_size) + (t.data ? " data" : " audio");
}

// Every sector that `got` holds reads the same as in `want`, raw and as user
// data, and both give the same table of contents.
void expect_same_sectors(Disc& want, Disc& got) {
  for (uint32_t area = 0; area < 2; ++area) {
    uint32_t a[kTocWords], b[kTocWords];
    want.toc(area, a);
    got.toc(area, b);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << "toc of area " << area;
  }
  uint8_t ra[2352], rb[2352], ua[2048], ub[2048];
  for (const Track& t : got.tracks) {
    uint32_t bad = 0;
    for (uint32_t lba = t.start; lba < t.start + t.count && bad < 3; ++lba) {
      const Track* w = want.track_for(lba);
      ASSERT_NE(w, nullptr) << "lba " << lba;
      ASSERT_EQ(w->sector_size, t.sector_size) << "lba " << lba;
      ASSERT_TRUE(want.read_raw(lba, ra)) << "lba " << lba;
      ASSERT_TRUE(got.read_raw(lba, rb)) << "lba " << lba;
      if (std::memcmp(ra, rb, t.sector_size) != 0) {
        ADD_FAILURE() << "raw sector " << lba << " differs (" << describe(t) << ")";
        ++bad;
      }
      ASSERT_TRUE(want.read_user(lba, ua));
      ASSERT_TRUE(got.read_user(lba, ub));
      if (std::memcmp(ua, ub, 2048) != 0) {
        ADD_FAILURE() << "user data of " << lba << " differs";
        ++bad;
      }
    }
  }
}

void expect_tracks(const Disc& d, const std::vector<Track>& want) {
  ASSERT_EQ(d.tracks.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(describe(d.tracks[i]), describe(want[i]));
}

class ChdTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::have_tool("chdman")) return;
    dir_ = new test::TempDir("chd-tools");
    std::string err;
    gd_ = new test::GdromFixture;
    cd_ = new test::CdFixture;
    if (!test::make_gdrom_fixture(*dir_ / "gd", *gd_, err) || !test::make_cd_fixture(*dir_ / "cd", *cd_, err))
      setup_error_ = new std::string(err);
  }
  static void TearDownTestSuite() {
    delete gd_;
    delete cd_;
    delete dir_;
    delete setup_error_;
    gd_ = nullptr;
    cd_ = nullptr;
    dir_ = nullptr;
    setup_error_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "chdman (Debian package mame-tools) is not installed";
    if (setup_error_) GTEST_SKIP() << "no ISO9660 fixture: " << *setup_error_;
  }

  // Runs chdman createcd on `input` with extra arguments; the CHD's path.
  static std::string create(const fs::path& input, const std::string& name, std::vector<std::string> extra = {}) {
    const std::string out = (*dir_ / name).string();
    std::vector<std::string> argv = {"chdman", "createcd", "-f", "-i", input.string(), "-o", out};
    argv.insert(argv.end(), extra.begin(), extra.end());
    EXPECT_EQ(test::run_tool(argv, *dir_ / (name + ".log")), 0) << name;
    return out;
  }

  static std::unique_ptr<Disc> open(const fs::path& path) {
    std::string err;
    auto d = open_disc(path, err);
    EXPECT_TRUE(d) << path << ": " << err;
    return d;
  }

  static test::TempDir* dir_;
  static test::GdromFixture* gd_;
  static test::CdFixture* cd_;
  static std::string* setup_error_;
};

test::TempDir* ChdTools::dir_ = nullptr;
test::GdromFixture* ChdTools::gd_ = nullptr;
test::CdFixture* ChdTools::cd_ = nullptr;
std::string* ChdTools::setup_error_ = nullptr;

TEST_F(ChdTools, GdRomFromCueWithEachCodec) {
  auto cue = open(gd_->files.cue);
  ASSERT_TRUE(cue);
  const std::vector<std::vector<std::string>> variants = {
      {"-c", "cdlz"}, {"-c", "cdzl"}, {"-c", "cdfl"}, {"-c", "none"},
      {"-c", "zlib"}, {"-c", "lzma"}, {"-hs", "9792"},
      // Hunks of 64 KiB and more: compressed lengths take three bytes in the map.
      {"-hs", "78336"}};
  // chdman runs side by side; the files are checked one by one.
  std::vector<std::future<std::string>> made;
  for (const auto& args : variants)
    made.push_back(std::async(std::launch::async, [&args] { return create(gd_->files.cue, "gd" + args[1] + ".chd", args); }));
  for (size_t i = 0; i < variants.size(); ++i) {
    const auto& args = variants[i];
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto chd = open(made[i].get());
    ASSERT_TRUE(chd);
    EXPECT_EQ(chd->disc_type, 0x80u);
    expect_tracks(*chd, cue->tracks);
    expect_same_sectors(*cue, *chd);
  }
}

TEST_F(ChdTools, GdRomFromGdi) {
  // chdman takes each GDI track file whole (it ignores the offset column), as
  // GDI files from disc dumps store them: the audio track's file begins with
  // its pregap, so that track starts 150 sectors earlier.
  const fs::path gdi = *dir_ / "gd" / "dump.gdi";
  const Track t2 = gd_->files.tracks[1];
  const std::string text = "3\r\n1 0 4 2352 \"gdrom (Track 1).bin\" 0\r\n2 " + std::to_string(t2.start - 150) +
                           " 0 2352 \"gdrom (Track 2).bin\" 0\r\n3 45000 4 2352 \"gdrom (Track 3).bin\" 0\r\n";
  test::write_file(gdi, Bytes(text.begin(), text.end()));
  auto want = open(gdi);
  auto chd = open(create(gdi, "gdi.chd", {"-c", "cdlz,cdzl,cdfl"}));
  ASSERT_TRUE(want && chd);
  expect_tracks(*chd, want->tracks);
  expect_same_sectors(*want, *chd);
}

TEST_F(ChdTools, CdWithStoredPregapMatchesItsCueSheet) {
  // One BIN, audio track with INDEX 00 two seconds before INDEX 01: chdman
  // keeps those frames as a stored pregap ("PGTYPE:VAUDIO"). The CHD places
  // the track where the cue sheet does; only the cue's first track, which
  // runs on to the end of the shared file, is longer.
  auto cue = open(cd_->files.cue);
  ASSERT_TRUE(cue);
  std::vector<Track> want = cue->tracks;
  ASSERT_EQ(want.size(), 2u);
  want[0].count = want[1].start - 150 - want[0].start;
  for (const char* codec : {"cdlz,cdzl,cdfl", "cdfl", "none"}) {
    SCOPED_TRACE(codec);
    auto chd = open(create(cd_->files.cue, std::string("cd-") + codec + ".chd", {"-c", codec}));
    ASSERT_TRUE(chd);
    EXPECT_EQ(chd->disc_type, 0x20u);
    expect_tracks(*chd, want);
    expect_same_sectors(*cue, *chd);
    uint8_t out[2352];
    EXPECT_FALSE(chd->read_raw(want[1].start - 1, out));  // inside the stored pregap
  }
}

TEST_F(ChdTools, SameAsWhatChdmanExtracts) {
  const std::string gd = create(gd_->files.cue, "x-gd.chd");
  ASSERT_EQ(test::run_tool({"chdman", "extractcd", "-f", "-i", gd, "-o", (*dir_ / "x-gd.gdi").string()}), 0);
  auto chd = open(gd), gdi = open(*dir_ / "x-gd.gdi");
  ASSERT_TRUE(chd && gdi);
  expect_tracks(*chd, gdi->tracks);
  expect_same_sectors(*gdi, *chd);

  const std::string cd = create(cd_->files.cue, "x-cd.chd", {"-hs", "9792"});
  ASSERT_EQ(test::run_tool({"chdman", "extractcd", "-f", "-i", cd, "-o", (*dir_ / "x-cd.cue").string(), "-ob",
                            (*dir_ / "x-cd.bin").string()}),
            0);
  auto chd2 = open(cd), cue = open(*dir_ / "x-cd.cue");
  ASSERT_TRUE(chd2 && cue);
  expect_same_sectors(*cue, *chd2);
}

TEST_F(ChdTools, Mode2TrackKeeps2336BytesAFrame) {
  // A MODE2/2336 track: 8-byte subheader, 2048 data bytes, EDC and parity.
  const uint32_t n = 100;
  Bytes bin;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t s[2352] = {};
    std::memcpy(s, kCdSync, 12);
    s[15] = 2;
    s[18] = s[22] = 8;  // form 1 submode, in both copies of the subheader
    for (int k = 24; k < 2072; ++k) s[k] = uint8_t((i * 7 + k) % 11);
    cd_write_mode2_form1_edc_ecc(s);
    bin.insert(bin.end(), s + 16, s + 2352);
  }
  test::write_file(*dir_ / "m2.bin", bin);
  const std::string cue = "FILE \"m2.bin\" BINARY\n  TRACK 01 MODE2/2336\n    INDEX 01 00:00:00\n";
  test::write_file(*dir_ / "m2.cue", Bytes(cue.begin(), cue.end()));
  auto chd = open(create(*dir_ / "m2.cue", "m2.chd"));
  ASSERT_TRUE(chd);
  ASSERT_EQ(chd->tracks.size(), 1u);
  EXPECT_EQ(describe(chd->tracks[0]), "track 1 start 0 count 100 size 2336 data");
  uint8_t raw[2352], user[2048];
  for (uint32_t lba = 0; lba < n; ++lba) {
    ASSERT_TRUE(chd->read_raw(lba, raw));
    ASSERT_EQ(std::memcmp(raw, &bin[size_t(lba) * 2336], 2336), 0) << lba;
    ASSERT_TRUE(chd->read_user(lba, user));
    ASSERT_EQ(std::memcmp(user, &bin[size_t(lba) * 2336 + 8], 2048), 0) << lba;
  }
}

TEST_F(ChdTools, ChdmanStripsTheParityWeWrite) {
  // chdman drops a sector's sync and parity only when the parity checks out
  // (the reader regenerates it), so valid parity makes a much smaller file.
  auto make = [&](const std::string& stem, bool spoil) {
    Bytes bin;
    uint8_t user[2048], raw[2352];
    for (uint32_t lba = 0; lba < 200; ++lba) {
      for (int i = 0; i < 2048; ++i) user[i] = uint8_t((lba + i * 3) % 5);
      cd_build_mode1_sector(lba, user, raw);
      if (spoil) raw[2300] ^= 0x55;
      bin.insert(bin.end(), raw, raw + 2352);
    }
    test::write_file(*dir_ / (stem + ".bin"), bin);
    const std::string cue = "FILE \"" + stem + ".bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n";
    test::write_file(*dir_ / (stem + ".cue"), Bytes(cue.begin(), cue.end()));
    const std::string chd = create(*dir_ / (stem + ".cue"), stem + ".chd", {"-c", "cdzl"});
    auto disc = open(chd);
    EXPECT_TRUE(disc);
    if (disc) {
      auto want = open(*dir_ / (stem + ".cue"));
      expect_same_sectors(*want, *disc);
    }
    return fs::file_size(chd);
  };
  const auto good = make("ecc-good", false), spoilt = make("ecc-spoilt", true);
  EXPECT_LT(good * 2, spoilt);
}

TEST_F(ChdTools, RefusedFiles) {
  std::string err;
  // A child CHD that needs its parent.
  const std::string parent = create(cd_->files.cue, "parent.chd");
  const std::string child = create(cd_->files.cue, "child.chd", {"-op", parent});
  EXPECT_FALSE(open_disc(child, err));
  EXPECT_EQ(err, "chd_open: CHD needs a parent CHD (delta images are not supported)");
  // Codecs this reader does not decode.
  const std::string huff = create(cd_->files.cue, "huff.chd", {"-c", "huff"});
  EXPECT_FALSE(open_disc(huff, err));
  EXPECT_EQ(err, "chd_open: unsupported CHD codec 'huff'");
  // Truncated files: one line, whatever the cut.
  const Bytes whole = test::read_file(create(gd_->files.cue, "cut.chd"));
  for (size_t keep : {size_t(0), size_t(10), size_t(124), size_t(200), whole.size() / 2, whole.size() - 1}) {
    test::write_file(*dir_ / "cut.chd", Bytes(whole.begin(), whole.begin() + keep));
    EXPECT_FALSE(open_disc(*dir_ / "cut.chd", err)) << keep;
    EXPECT_EQ(err.rfind("chd_open: ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace velt::gdrom
