// The shared disc services: track lookup, user data, table of contents, and
// the choice of reader by extension.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "runtime/gdrom/disc.h"
#include "support/disc_builder.h"

namespace velt::gdrom {
namespace {

using test::MemoryDisc;

using Toc = std::array<std::uint32_t, kTocWords>;

// The fill value is neither a valid expected word nor the empty marker, so an entry that toc()
// leaves unwritten fails the comparison instead of passing by chance.
Toc toc_of(const Disc& d, std::uint32_t area) {
  Toc t;
  t.fill(0x12345678);
  d.toc(area, t.data());
  return t;
}

// A word of all ones marks an unused entry. An area without tracks has it everywhere, in the
// first, last and lead-out words too.
bool all_ff(const Toc& t) {
  for (std::uint32_t w : t)
    if (w != 0xFFFFFFFF) return false;
  return true;
}

// Tracks 1 (data, LBA 0), 2 (audio) and 3 (data, LBA 45000), added out of order.
void gdrom_layout(MemoryDisc& d) {
  d.add_track(3, 45000, 1000, 2352, true);
  d.add_track(1, 0, 300, 2352, true);
  d.add_track(2, 450, 200, 2352, false);
  // finish() has to follow the last add_track(): the tests read the table in track order and the
  // final disc_type only after it. Before it, disc_type is still 0x10.
  d.finish();
}

TEST(Disc, EmptyTable) {
  MemoryDisc d;
  d.finish();
  // Without a track in the high-density area the type becomes 0x20, even when the table is empty.
  EXPECT_EQ(d.disc_type, 0x20u);
  EXPECT_EQ(d.track_for(0), nullptr);
  EXPECT_EQ(d.hd_track(), nullptr);
  EXPECT_EQ(d.leadout_lba(), 0u);
  std::uint8_t buf[2048];
  EXPECT_FALSE(d.read_user(0, buf));
  EXPECT_TRUE(all_ff(toc_of(d, 0)));
  EXPECT_TRUE(all_ff(toc_of(d, 1)));
}

TEST(Disc, NewDiscHasTypeTen) {
  MemoryDisc d;
  EXPECT_EQ(d.disc_type, 0x10u);
  EXPECT_TRUE(d.image_path.empty());
}

TEST(Disc, GdromTableLookupsAndToc) {
  MemoryDisc d;
  gdrom_layout(d);
  ASSERT_EQ(d.tracks.size(), 3u);
  EXPECT_EQ(d.tracks[0].number, 1u);
  EXPECT_EQ(d.tracks[2].number, 3u);
  EXPECT_EQ(d.disc_type, 0x80u);
  ASSERT_NE(d.hd_track(), nullptr);
  EXPECT_EQ(d.hd_track()->number, 3u);
  EXPECT_EQ(d.leadout_lba(), 46000u);
  EXPECT_EQ(d.track_for(299)->number, 1u);
  EXPECT_EQ(d.track_for(300), nullptr);  // start + count belongs to no track here
  EXPECT_EQ(d.track_for(450)->number, 2u);
  EXPECT_EQ(d.track_for(46000), nullptr);

  Toc a0 = toc_of(d, 0);
  // A track's word sits at index number - 1. Its top byte is 0x41 for data or 0x01 for audio, and
  // the low 24 bits hold the start LBA plus 150, so track 1 at LBA 0 gives 0x41000096.
  EXPECT_EQ(a0[0], 0x41000000u | 150);
  EXPECT_EQ(a0[1], 0x01000000u | (450 + 150));
  // Track 3 belongs to the high-density area, so area 0 leaves its entry unused.
  EXPECT_EQ(a0[2], 0xFFFFFFFFu);
  // Words 99 and 100 describe the first and last track of the area, with the track number in bits
  // 16 to 23; word 101 is the lead-out.
  EXPECT_EQ(a0[99], 0x41010000u);
  EXPECT_EQ(a0[100], 0x01020000u);
  // The lead-out of area 0 is the end of its own last track, 450 + 200 = 650, plus 150. It is not
  // the end of the disc.
  EXPECT_EQ(a0[101], 0x41000000u | (650 + 150));

  Toc a1 = toc_of(d, 1);
  EXPECT_EQ(a1[0], 0xFFFFFFFFu);
  EXPECT_EQ(a1[1], 0xFFFFFFFFu);
  // Entries keep their place by track number in area 1 as well: track 3 stays at index 2 and is
  // not moved to the front.
  EXPECT_EQ(a1[2], 0x41000000u | (45000 + 150));
  EXPECT_EQ(a1[3], 0xFFFFFFFFu);
  EXPECT_EQ(a1[99], 0x41030000u);
  EXPECT_EQ(a1[100], 0x41030000u);
  EXPECT_EQ(a1[101], 0x41000000u | (46000 + 150));

  Toc a2 = toc_of(d, 2);  // as area 0, lead-out from the last track
  EXPECT_EQ(a2[0], a0[0]);
  EXPECT_EQ(a2[1], a0[1]);
  EXPECT_EQ(a2[100], a0[100]);
  EXPECT_EQ(a2[101], 0x41000000u | (46000 + 150));
}

TEST(Disc, CdTableToc) {
  MemoryDisc d;
  d.add_track(2, 1000, 500, 2352, false);
  d.add_track(1, 0, 1000, 2352, true);
  d.add_track(3, 1500, 100, 2048, true);
  d.finish();
  EXPECT_EQ(d.disc_type, 0x20u);
  // Without a high-density area the lookup still gives a data track, and of the two here it is the
  // first.
  EXPECT_EQ(d.hd_track()->number, 1u);
  EXPECT_TRUE(all_ff(toc_of(d, 1)));
  Toc t = toc_of(d, 0);
  EXPECT_EQ(t[0], 0x41000096u);
  EXPECT_EQ(t[1], 0x01000000u | 1150);
  EXPECT_EQ(t[2], 0x41000000u | 1650);
  EXPECT_EQ(t[99], 0x41010000u);
  EXPECT_EQ(t[100], 0x41030000u);
  // The lead-out is counted in sectors, 1500 + 100 + 150 = 1750, so the smaller sector size of
  // track 3 has no influence.
  EXPECT_EQ(t[101], 0x41000000u | 1750);
}

TEST(Disc, GdromWithOnlyHighDensityTrack) {
  MemoryDisc d;
  d.add_track(1, 45000, 10, 2048, true);
  d.finish();
  EXPECT_EQ(d.disc_type, 0x80u);
  EXPECT_TRUE(all_ff(toc_of(d, 0)));
  // The start LBA alone makes this a GD-ROM, yet track number 1 at 45000 is listed in neither
  // area.
  EXPECT_TRUE(all_ff(toc_of(d, 1)));
}

TEST(Disc, TocHoldsAtMost99Tracks) {
  MemoryDisc d;
  for (std::uint32_t i = 0; i < 120; ++i) d.add_track(i + 1, i * 10, 10, 2352, false);
  d.finish();
  // Four extra words behind the table serve as guards that show a write past kTocWords.
  std::array<std::uint32_t, kTocWords + 4> buf;
  buf.fill(0xABABABAB);
  d.toc(0, buf.data());
  // Index 98 is track 99, the last one with an entry, which starts at 98 * 10 = 980.
  EXPECT_EQ(buf[98], 0x01000000u | (980 + 150));
  EXPECT_EQ(buf[99], 0x01010000u);
  // The last-track word still names track 120, giving 0x01780000, although only 99 tracks have
  // entries.
  EXPECT_EQ(buf[100], 0x01000000u | ((120u << 16) & 0xFFFFFF));
  // The lead-out carries 0x41 even after an audio track. It lies at the end of track 120, 1200 +
  // 150.
  EXPECT_EQ(buf[101], 0x41000000u | (1200 + 150));
  for (std::size_t i = kTocWords; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xABABABABu);
}

TEST(Disc, HdTrackWithoutDataTrackIsNull) {
  MemoryDisc d;
  d.add_track(1, 0, 10, 2352, false);
  d.finish();
  EXPECT_EQ(d.hd_track(), nullptr);
}

TEST(Disc, OverlappingRangesAnswerWithFirstTrack) {
  MemoryDisc d;
  d.add_track(1, 0, 100, 2352, true);
  d.add_track(2, 50, 50, 2352, false);
  d.finish();
  // LBA 60 lies in both ranges, and the earlier table entry decides.
  EXPECT_EQ(d.track_for(60)->number, 1u);
}

TEST(Disc, ReadUserBySectorSize) {
  MemoryDisc d;
  d.add_track(1, 0, 10, 2048, true);
  d.add_track(2, 10, 10, 2336, true);
  d.add_track(3, 20, 10, 2352, true);
  d.add_track(4, 30, 10, 2352, false);
  d.add_track(5, 40, 10, 1000, true);
  d.finish();
  const auto user = test::pattern_bytes(2048, 5);
  // LBAs 3, 13 and 23 fall into the tracks with 2048, 2336 and 2352-byte sectors, so the same user
  // data must come back from each stored form.
  for (std::uint32_t lba : {3u, 13u, 23u}) d.set_user(lba, user);
  std::uint8_t out[2048];
  for (std::uint32_t lba : {3u, 13u, 23u}) {
    ASSERT_TRUE(d.read_user(lba, out)) << lba;
    EXPECT_EQ(0, std::memcmp(out, user.data(), 2048)) << lba;
  }
  // Audio: bytes 16..2063 of the stored sector.
  const auto raw = test::pattern_bytes(2352, 6);
  d.set_raw(33, raw);
  ASSERT_TRUE(d.read_user(33, out));
  EXPECT_EQ(0, std::memcmp(out, raw.data() + 16, 2048));
  EXPECT_FALSE(d.read_user(43, out));  // unsupported sector size
  EXPECT_FALSE(d.read_user(50, out));  // outside every track
  // A sector listed in failing cannot be read although its track exists, and read_user has to pass
  // that failure on.
  d.failing.insert(4);
  EXPECT_FALSE(d.read_user(4, out));
}

TEST(Disc, ReadUserTrace) {
  MemoryDisc d;
  d.add_track(1, 0, 1, 2048, true);
  d.finish();
  std::uint8_t out[2048];
  ::setenv("VELT_GDROM_TRACE", "1", 1);
  testing::internal::CaptureStderr();
  d.read_user(0, out);
  // LBA 77 lies outside the only track, so the trace line has to appear even for a read that
  // fails.
  d.read_user(77, out);
  // If the whole test program runs in one process, earlier tests have already called read_user
  // with the variable unset. An implementation that remembered that first answer would leave this
  // text empty.
  const std::string text = testing::internal::GetCapturedStderr();
  ::unsetenv("VELT_GDROM_TRACE");
  EXPECT_EQ(text, "gd: lba 0\ngd: lba 77\n");
}

TEST(OpenDisc, RefusesUnknownExtensions) {
  struct Case {
    const char* path;
    const char* error;
  };
  // None of these paths exists, so the extension must be judged before the file is opened. The
  // message shows it in lower case, and .gdix shows that a known extension as a mere prefix is not
  // enough.
  for (const Case& c : {Case{"/nowhere/game.iso", "unsupported disc image type: .iso"},
                        Case{"/nowhere/game.ISO", "unsupported disc image type: .iso"},
                        Case{"/nowhere/game", "unsupported disc image type: "},
                        Case{"/nowhere/game.gdix", "unsupported disc image type: .gdix"},
                        Case{"/nowhere/game.bin", "unsupported disc image type: .bin"}}) {
    std::string error;
    EXPECT_EQ(open_disc(c.path, error), nullptr);
    EXPECT_EQ(error, c.error);
  }
}

TEST(OpenDisc, ChoosesReaderByExtensionInAnyCase) {
  struct Case {
    const char* path;
    const char* error;
  };
  // The extension is matched in any case, but the message repeats the path as given. An open
  // error, not a type error, shows that a reader was chosen.
  for (const Case& c : {Case{"/nowhere/a.GDI", "cannot open /nowhere/a.GDI"},
                        Case{"/nowhere/a.Cue", "cannot open /nowhere/a.Cue"}}) {
    std::string error;
    EXPECT_EQ(open_disc(c.path, error), nullptr);
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  EXPECT_EQ(open_disc("/nowhere/a.CHD", error), nullptr);
  // rfind with position 0 tests for a prefix; the rest of the CHD message is not fixed here.
  EXPECT_EQ(error.rfind("chd_open: ", 0), 0u) << error;
}

}  // namespace
}  // namespace velt::gdrom
