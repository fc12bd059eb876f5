// A small GD-ROM held in memory for the installer, installed-data and mod
// overlay tests: a single-density data track, an audio track and a
// high-density data track with a hand-made ISO9660 tree.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/disc_builder.h"

namespace velt::test {

inline void iso_both32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    p[7 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

struct IsoRec {
  std::string id;  // "\0" and "\1" for the dot records
  std::uint32_t extent = 0;
  std::uint32_t size = 0;
  bool dir = false;
};

// Writes directory records one after another into the sector at lba.
inline void iso_dir(MemoryDisc& d, std::uint32_t lba, const std::vector<IsoRec>& recs) {
  std::vector<std::uint8_t>& s = *d.user(lba);
  std::size_t pos = 0;
  for (const IsoRec& r : recs) {
    std::size_t len = 33 + r.id.size();
    if (len & 1) ++len;
    std::uint8_t* b = &s[pos];
    std::memset(b, 0, len);
    b[0] = static_cast<std::uint8_t>(len);
    iso_both32(b + 2, r.extent);
    iso_both32(b + 10, r.size);
    b[25] = r.dir ? 2 : 0;
    b[32] = static_cast<std::uint8_t>(r.id.size());
    std::memcpy(b + 33, r.id.data(), r.id.size());
    pos += len;
  }
}

inline void iso_pvd(MemoryDisc& d, std::uint32_t lba, std::uint32_t root_extent, std::uint32_t root_size) {
  std::vector<std::uint8_t>& s = *d.user(lba);
  s[0] = 1;
  std::memcpy(&s[1], "CD001", 5);
  s[156] = 34;
  iso_both32(&s[158], root_extent);
  iso_both32(&s[166], root_size);
  s[181] = 2;
  s[188] = 1;
}

// Tracks: 1 data (LBA 0, 20 sectors), 2 audio (LBA 20, 10 sectors), 3 data
// at 45000 (200 sectors, of hd_size bytes each). The tree of track 3:
//   /A.BIN (5000 bytes at 45100)  /DATA/B.BIN (100 at 45110)
//   /EMPTY.BIN (0 at 45120)       /C.BIN (6000 at 45130)
// Track 1 holds a few non-zero sectors: 3, 4, 5, then 7, 8.
struct SmallGdrom {
  MemoryDisc d;
  std::vector<std::uint8_t> a, b, c;
  explicit SmallGdrom(std::uint32_t hd_size = 2352) {
    d.add_track(1, 0, 20, 2352, true);
    d.add_track(2, 20, 10, 2352, false);
    d.add_track(3, 45000, 200, hd_size, true);
    d.finish();
    for (std::uint32_t lba : {3u, 4u, 5u, 7u, 8u}) d.set_user(lba, pattern_bytes(2048, lba));
    for (std::uint32_t i = 0; i < 10; ++i) d.set_raw(20 + i, pattern_bytes(2352, 500 + i));
    std::vector<std::uint8_t> ip(2048, 0);
    std::memcpy(&ip[96], "A.BIN           ", 16);
    d.set_user(45000, ip);
    iso_pvd(d, 45016, 45020, 2048);
    iso_dir(d, 45020, {{std::string(1, '\0'), 45020, 2048, true}, {std::string(1, '\1'), 45020, 2048, true},
                       {"A.BIN;1", 45100, 5000}, {"DATA", 45021, 2048, true}, {"EMPTY.BIN;1", 45120, 0},
                       {"C.BIN;1", 45130, 6000}});
    iso_dir(d, 45021, {{std::string(1, '\0'), 45021, 2048, true}, {std::string(1, '\1'), 45020, 2048, true},
                       {"B.BIN;1", 45110, 100}});
    a = pattern_bytes(5000, 1);
    b = pattern_bytes(100, 2);
    c = pattern_bytes(6000, 3);
    d.set_user_run(45100, a);
    d.set_user_run(45110, b);
    d.set_user_run(45130, c);
  }
};

// Every user-data sector of every track and every raw audio sector agree.
inline void expect_same_disc(gdrom::Disc& want, gdrom::Disc& got) {
  ASSERT_EQ(want.tracks.size(), got.tracks.size());
  EXPECT_EQ(want.disc_type, got.disc_type);
  std::uint8_t a[2352], b[2352];
  for (std::size_t i = 0; i < want.tracks.size(); ++i) {
    const gdrom::Track& t = want.tracks[i];
    EXPECT_EQ(t.number, got.tracks[i].number);
    EXPECT_EQ(t.start, got.tracks[i].start);
    EXPECT_EQ(t.count, got.tracks[i].count);
    EXPECT_EQ(t.sector_size, got.tracks[i].sector_size);
    EXPECT_EQ(t.data, got.tracks[i].data);
    for (std::uint32_t lba = t.start; lba < t.start + t.count; ++lba) {
      const gdrom::Track* owner = want.track_for(lba);
      if (owner->data) {
        ASSERT_TRUE(want.read_user(lba, a)) << lba;
        ASSERT_TRUE(got.read_user(lba, b)) << lba;
        ASSERT_EQ(std::vector<std::uint8_t>(a, a + 2048), std::vector<std::uint8_t>(b, b + 2048)) << "user data of " << lba;
      } else {
        ASSERT_TRUE(want.read_raw(lba, a)) << lba;
        ASSERT_TRUE(got.read_raw(lba, b)) << lba;
        ASSERT_EQ(std::vector<std::uint8_t>(a, a + 2352), std::vector<std::uint8_t>(b, b + 2352)) << "audio of " << lba;
      }
    }
  }
}

}  // namespace velt::test
