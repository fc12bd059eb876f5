// The ISO9660 lister and file reader on hand-made file systems: the LBA base,
// record walking, limits on hostile trees, and the boot file.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "runtime/gdrom/iso9660.h"
#include "support/disc_builder.h"

namespace velt::gdrom {
namespace {

using test::MemoryDisc;

// Stores the value twice, low byte first in bytes 0 to 3 and high byte first in bytes 4 to 7.
// 45100 is 0xB02C, so it becomes 2C B0 00 00 00 00 B0 2C.
void put_both32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    p[7 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

struct Rec {
  std::string id;  // "\0" and "\1" for the dot records
  std::uint32_t extent;
  std::uint32_t size;
  bool dir = false;
};

// Builds one directory record: 33 fixed bytes plus the identifier, padded to an even length. A dot
// record takes 34 bytes; "readme.txt;1" has 12 characters, so 45 rounds up to 46.
std::vector<std::uint8_t> record(const Rec& r) {
  std::size_t len = 33 + r.id.size();
  if (len & 1) ++len;
  std::vector<std::uint8_t> b(len, 0);
  b[0] = static_cast<std::uint8_t>(len);
  put_both32(&b[2], r.extent);
  put_both32(&b[10], r.size);
  b[25] = r.dir ? 2 : 0;
  b[32] = static_cast<std::uint8_t>(r.id.size());
  std::memcpy(&b[33], r.id.data(), r.id.size());
  return b;
}

// Writes records one after another into the sector at lba; returns their offsets.
std::vector<std::uint32_t> dir_sector(MemoryDisc& d, std::uint32_t lba, const std::vector<Rec>& recs) {
  std::vector<std::uint8_t>& s = *d.user(lba);
  std::vector<std::uint32_t> at;
  std::size_t pos = 0;
  // Nothing checks the running offset against the sector size, so callers must keep the records
  // within 2048 bytes. Bytes after the last record keep their old contents.
  for (const Rec& r : recs) {
    auto b = record(r);
    std::memcpy(&s[pos], b.data(), b.size());
    at.push_back(static_cast<std::uint32_t>(pos));
    pos += b.size();
  }
  return at;
}

void pvd(MemoryDisc& d, std::uint32_t lba, std::uint32_t root_extent, std::uint32_t root_size) {
  std::vector<std::uint8_t>& s = *d.user(lba);
  s[0] = 1;
  std::memcpy(&s[1], "CD001", 5);
  // The root's record has a one-byte identifier, hence exactly the 34 bytes copied to offset 156.
  auto root = record({std::string(1, '\0'), root_extent, root_size, true});
  std::memcpy(&s[156], root.data(), 34);
}

// The extent is a parameter of its own, so a test can record a value that differs from the sector
// the record is written to.
Rec dot(std::uint32_t extent, std::uint32_t size = 2048) { return {std::string(1, '\0'), extent, size, true}; }
Rec dotdot(std::uint32_t extent) { return {std::string(1, '\1'), extent, 2048, true}; }

// A data track at 45000 holding a small tree whose extents are disc LBAs.
struct Sample {
  MemoryDisc d;
  Sample() {
    d.add_track(1, 0, 100, 2352, true);
    d.add_track(2, 45000, 2000, 2048, true);
    d.finish();
    // The descriptor goes 16 sectors into the track, and its root record points at the directory
    // in 45020.
    pvd(d, 45016, 45020, 2048);
    dir_sector(d, 45020, {dot(45020), dotdot(45020), {"readme.txt;1", 45100, 5000},
                          {"DATA", 45021, 4096, true}, {"1ST_READ.BIN;1", 45110, 10},
                          {"EMPTY.BIN;1", 45120, 0}});
    // DATA claims 4096 bytes and so runs on into sector 45022. Two odd names are planted here: a
    // second "\1" record, which must not be listed, and a bare ";", whose name is empty once the
    // version is cut.
    dir_sector(d, 45021, {dot(45021, 4096), dotdot(45020), {"A", 45130, 1},
                          {std::string(1, '\1'), 45131, 1}, {";", 45132, 2}});
    // A continuation sector starts directly with an ordinary record; only a directory's first
    // sector has the dot records.
    dir_sector(d, 45022, {{"LAST.BIN;1", 45133, 3}});
    d.set_user_run(45100, test::pattern_bytes(5000, 9));
    d.set_user(45110, {'b', 'o', 'o', 't', '!', '!', '!', '!', '!', '!'});
    std::vector<std::uint8_t> ip(2048, 0);
    // The boot file's name sits at byte 96 of the track's first sector, padded with spaces to 16
    // bytes.
    std::memcpy(&ip[96], "1ST_READ.BIN    ", 16);
    d.set_user(45000, ip);
  }
};

TEST(Iso9660, ListsTreeInPreOrder) {
  Sample s;
  std::vector<IsoEntry> list;
  ASSERT_TRUE(list_iso9660(s.d, list));
  struct Want {
    const char* path;
    std::uint32_t lba, size;
    bool dir;
    std::uint32_t record_lba;
  };
  // DATA's children come right after DATA and before its later siblings. Names lose their ";1" but
  // keep their case, and "DATA/" is the record named ";".
  const Want want[] = {{"readme.txt", 45100, 5000, false, 45020}, {"DATA", 45021, 4096, true, 45020},
                       {"DATA/A", 45130, 1, false, 45021},       {"DATA/", 45132, 2, false, 45021},
                       {"DATA/LAST.BIN", 45133, 3, false, 45022}, {"1ST_READ.BIN", 45110, 10, false, 45020},
                       {"EMPTY.BIN", 45120, 0, false, 45020}};
  ASSERT_EQ(list.size(), std::size(want));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].path, want[i].path) << i;
    EXPECT_EQ(list[i].lba, want[i].lba) << i;
    EXPECT_EQ(list[i].size, want[i].size) << i;
    EXPECT_EQ(list[i].is_dir, want[i].dir) << i;
    EXPECT_EQ(list[i].record_lba, want[i].record_lba) << i;
  }
  EXPECT_EQ(list[0].record_offset, 68u);  // after the two 34-byte dot records
  // The records before EMPTY.BIN are readme.txt;1 (45 rounded to 46), DATA (37 to 38) and
  // 1ST_READ.BIN;1 (47 to 48), which puts it at byte 200.
  EXPECT_EQ(list[6].record_offset, 68u + 46 + 38 + 48);
  // Offsets count from the start of the sector in record_lba, not from the start of the directory:
  // LAST.BIN is first in DATA's second sector.
  EXPECT_EQ(list[4].record_offset, 0u);
}

TEST(Iso9660, ChoosesLbaBase) {
  struct Case {
    std::uint32_t root_extent;  // as recorded
    std::int64_t base;          // where the root's "." record really is
  };
  // Every case puts the root in sector 45100: 45100 + 0, 45250 - 150, 100 + 45000 and 250 + 44850.
  // The recorded extent may thus count from the disc or from the track start, with or without an
  // extra 150.
  for (Case c : {Case{45100, 0}, Case{45250, -150}, Case{100, 45000}, Case{250, 44850}}) {
    MemoryDisc d;
    d.add_track(1, 45000, 500, 2048, true);
    d.finish();
    pvd(d, 45016, c.root_extent, 2048);
    const std::uint32_t at = static_cast<std::uint32_t>(c.root_extent + c.base);
    // The "." record repeats the extent as recorded, not the real sector, because that match is
    // what identifies the right base. F must then come out at 45105 in all four cases.
    dir_sector(d, at, {dot(c.root_extent), dotdot(c.root_extent), {"F", c.root_extent + 5, 1}});
    std::vector<IsoEntry> list;
    ASSERT_TRUE(list_iso9660(d, list)) << c.root_extent;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].lba, at + 5);
    EXPECT_EQ(list[0].record_lba, at);
  }
  // Both 0 and S pass: the earlier candidate wins.
  MemoryDisc d;
  d.add_track(1, 45000, 500, 2048, true);
  d.add_track(2, 90000, 500, 2048, true);
  d.finish();
  pvd(d, 45016, 45100, 2048);
  dir_sector(d, 45100, {dot(45100), {"ZERO", 1, 1}});
  // With S = 45000 the recorded extent 45100 also leads to sector 90100, whose "." record matches
  // just as well. The two file names tell which root was taken.
  dir_sector(d, 90100, {dot(45100), {"START", 1, 1}});
  std::vector<IsoEntry> list;
  ASSERT_TRUE(list_iso9660(d, list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, "ZERO");
}

TEST(Iso9660, FailsWithoutVolumeOrRoot) {
  MemoryDisc d;
  d.add_track(1, 0, 100, 2048, true);
  d.finish();
  // The stale entry shows that a failed call empties the list instead of leaving old results in
  // it.
  std::vector<IsoEntry> list{{"stale", 1, 1, false, 1, 1}};
  EXPECT_FALSE(list_iso9660(d, list));  // no CD001
  EXPECT_TRUE(list.empty());
  pvd(d, 16, 20, 2048);
  EXPECT_FALSE(list_iso9660(d, list));  // no "." record anywhere
  dir_sector(d, 20, {{std::string(1, '\0'), 21, 2048, true}});
  EXPECT_FALSE(list_iso9660(d, list));  // "." points elsewhere

  MemoryDisc audio;
  audio.add_track(1, 0, 100, 2352, false);
  audio.finish();
  EXPECT_FALSE(list_iso9660(audio, list));
}

TEST(Iso9660, EmptyRootListsNothing) {
  MemoryDisc d;
  d.add_track(1, 0, 100, 2048, true);
  d.finish();
  pvd(d, 16, 20, 0);
  // The "." record is written although the root claims no bytes, since without it the root would
  // not be found and the call would fail.
  dir_sector(d, 20, {dot(20, 0)});
  std::vector<IsoEntry> list;
  EXPECT_TRUE(list_iso9660(d, list));
  EXPECT_TRUE(list.empty());
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(read_root_file(d, "ANY", out, nullptr));
}

TEST(Iso9660, RecordsPastByte2014AreNotRead) {
  MemoryDisc d;
  d.add_track(1, 0, 100, 2048, true);
  d.finish();
  pvd(d, 16, 20, 2048);
  dir_sector(d, 20, {dot(20)});
  std::vector<std::uint8_t>& s = *d.user(20);
  // Records of 250 bytes from 34, one of 231 to reach 2015, then one more.
  auto raw_record = [&](std::size_t pos, std::size_t len, char fill) {
    s[pos] = static_cast<std::uint8_t>(len);
    s[pos + 32] = 20;
    // The size check matters for the record at 2015: its identifier would start at 2048, just past
    // the sector, so nothing is filled in.
    for (std::size_t i = pos + 33; i < pos + 53 && i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(fill);
  };
  std::size_t pos = 34;
  for (int i = 0; i < 7; ++i, pos += 250) raw_record(pos, 250, static_cast<char>('A' + i));
  // Seven records of 250 bytes from 34 end at 1784, and 231 more reach 2015. The 33 fixed bytes of
  // the next record would still fit exactly, yet it must not be listed.
  raw_record(pos, 231, 'Q');
  raw_record(2015, 33, 'L');
  std::vector<IsoEntry> list;
  ASSERT_TRUE(list_iso9660(d, list));
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list.back().path, std::string(20, 'Q'));
  EXPECT_EQ(list.back().record_offset, 1784u);
}

TEST(Iso9660, IdentifierRunningPastSectorIsCut) {
  MemoryDisc d;
  d.add_track(1, 0, 100, 2048, true);
  d.finish();
  pvd(d, 16, 20, 2048);
  dir_sector(d, 20, {dot(20)});
  std::vector<std::uint8_t>& s = *d.user(20);
  // Records of 250 bytes from 34 and one of 216 lead to 2000, where a record
  // claims a 200-byte identifier; 15 bytes remain in the sector.
  for (std::size_t pos = 34; pos < 2000; pos += s[pos]) {
    s[pos] = static_cast<std::uint8_t>(pos + 250 <= 2000 ? 250 : 2000 - pos);
    s[pos + 32] = 1;
    s[pos + 33] = 'P';
  }
  s[2000] = 250;
  s[2000 + 32] = 200;
  // The identifier starts at 2033, so 15 of its claimed 200 bytes lie inside the sector, and those
  // 15 make up the name.
  std::memset(&s[2033], 'Z', 15);
  std::vector<IsoEntry> list;
  ASSERT_TRUE(list_iso9660(d, list));
  ASSERT_EQ(list.size(), 9u);
  EXPECT_EQ(list[8].path, std::string(15, 'Z'));
  EXPECT_EQ(list[8].record_offset, 2000u);
}

TEST(Iso9660, NestingDeeperThan16Fails) {
  for (std::uint32_t depth : {16u, 17u}) {
    MemoryDisc d;
    d.add_track(1, 0, 100, 2048, true);
    d.finish();
    pvd(d, 16, 20, 2048);
    // Each directory holds one subdirectory D in the next sector, so a chain of `depth` levels
    // hangs below the root.
    for (std::uint32_t i = 0; i < depth; ++i) dir_sector(d, 20 + i, {dot(20 + i), {"D", 21 + i, 2048, true}});
    dir_sector(d, 20 + depth, {dot(20 + depth)});
    std::vector<IsoEntry> list;
    EXPECT_EQ(list_iso9660(d, list), depth == 16) << depth;
    // The entry that goes too deep is still listed before the walk fails: 17 entries come back
    // along with false.
    EXPECT_EQ(list.size(), depth);
  }
}

TEST(Iso9660, HostileTreesAreBounded) {
  // Every directory record points back at the root: the walk ends on its limits.
  MemoryDisc d;
  d.add_track(1, 0, 100, 2048, true);
  d.finish();
  pvd(d, 16, 20, 2048);
  std::vector<Rec> recs{dot(20)};
  // The 41 records take 1474 bytes and fit in one sector. Unlimited, the walk would grow fortyfold
  // with each level.
  for (int i = 0; i < 40; ++i) recs.push_back({"L" + std::to_string(i), 20, 2048, true});
  dir_sector(d, 20, recs);
  std::vector<IsoEntry> list;
  EXPECT_FALSE(list_iso9660(d, list));
  EXPECT_LE(list.size(), kMaxIsoEntries);

  // A directory claiming 4 GB is refused before its sectors are read.
  MemoryDisc big;
  big.add_track(1, 0, 100, 2048, true);
  big.finish();
  pvd(big, 16, 20, 2048);
  dir_sector(big, 20, {dot(20), {"HUGE", 21, 0xFFFFFFFF, true}});
  // The counter is cleared so that it covers this call alone; walking the claimed size would take
  // about two million reads.
  big.reads = 0;
  EXPECT_FALSE(list_iso9660(big, list));
  EXPECT_LT(big.reads, 10u);

  // A file claiming 4 GB is refused before anything is allocated.
  dir_sector(big, 20, {dot(20), {"HUGE.BIN", 21, 0xFFFFFFF0}});
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(read_root_file(big, "HUGE.BIN", out, nullptr));
  EXPECT_TRUE(out.empty());
}

TEST(Iso9660, ReadsBootFileNamedByIpBin) {
  // The name field may be padded with spaces or with zero bytes. The copy below takes a fixed 16
  // bytes because a string copy would stop at the first zero.
  for (const char* field : {"1ST_READ.BIN    ", "1ST_READ.BIN\0\0\0\0"}) {
    Sample s;
    std::memcpy(s.d.user(45000)->data() + 96, field, 16);
    std::vector<std::uint8_t> out;
    std::string found = "unchanged";
    ASSERT_TRUE(read_root_file(s.d, "", out, &found));
    EXPECT_EQ(found, "1ST_READ.BIN");
    // Only the ten bytes given by the record are returned, not the whole sector.
    EXPECT_EQ(std::string(out.begin(), out.end()), "boot!!!!!!");
  }
}

TEST(Iso9660, ReadsFilesByPathInAnyCase) {
  Sample s;
  std::vector<std::uint8_t> out;
  std::string found;
  ASSERT_TRUE(read_root_file(s.d, "ReadMe.txt", out, &found));
  EXPECT_EQ(found, "README.TXT");
  EXPECT_EQ(out, test::pattern_bytes(5000, 9));  // three sectors, the last 904 bytes
  ASSERT_TRUE(read_root_file(s.d, "data/last.bin", out, nullptr));
  EXPECT_EQ(out.size(), 3u);
  EXPECT_FALSE(read_root_file(s.d, "LAST.BIN", out, nullptr));  // not in the root
  EXPECT_FALSE(read_root_file(s.d, "DATA", out, nullptr));      // directories never match
  // Old contents in the buffer show that reading an empty file clears it.
  out.assign(7, 1);
  ASSERT_TRUE(read_root_file(s.d, "empty.bin", out, nullptr));
  EXPECT_TRUE(out.empty());

  // A failing sector: false, out sized, found_name untouched.
  s.d.failing.insert(45102);
  found = "unchanged";
  EXPECT_FALSE(read_root_file(s.d, "README.TXT", out, &found));
  EXPECT_EQ(out.size(), 5000u);
  EXPECT_EQ(found, "unchanged");
}

TEST(Iso9660, FileBeatsDirectoryAndFirstOfCaseTwinsWins) {
  MemoryDisc d;
  d.add_track(1, 0, 100, 2048, true);
  d.finish();
  pvd(d, 16, 20, 2048);
  // The lookup for "X" must pass over the directory and then take "x" at 30, although the later
  // record matches the case exactly.
  dir_sector(d, 20, {dot(20), {"X", 21, 0, true}, {"x", 30, 1}, {"X", 31, 1}});
  d.set_user(30, {'a'});
  d.set_user(31, {'b'});
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(read_root_file(d, "X", out, nullptr));
  EXPECT_EQ(out, std::vector<std::uint8_t>{'a'});
}

TEST(Iso9660, BootFileFailures) {
  MemoryDisc none;
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(read_root_file(none, "", out, nullptr));
  Sample s;
  s.d.failing.insert(45000);
  EXPECT_FALSE(read_root_file(s.d, "", out, nullptr));  // IP.BIN unreadable
  Sample blank;
  // A field of nothing but spaces leaves no name to look for.
  std::memset(blank.d.user(45000)->data() + 96, ' ', 16);
  EXPECT_FALSE(read_root_file(blank.d, "", out, nullptr));
}

// Random damage to the volume descriptor and directory sectors: the lister
// and the reader return, never read outside their buffers.
TEST(Iso9660, FuzzedFileSystemsFailCleanly) {
  // The fixed seed repeats the same damage on every run, so a failing round can be reproduced.
  std::mt19937 rng(99);
  const std::uint32_t sectors[] = {45016, 45020, 45021, 45022, 45000};
  for (int round = 0; round < 800; ++round) {
    Sample s;
    const int edits = 1 + static_cast<int>(rng() % 12);
    for (int e = 0; e < edits; ++e) {
      std::vector<std::uint8_t>& sec = *s.d.user(sectors[rng() % std::size(sectors)]);
      // A quarter of the edits fall on bytes 150 to 179, around the root record at 156 in the
      // descriptor. The rest hit bytes 0 to 199, which hold the first directory records and the
      // boot name at 96.
      const std::size_t at = (rng() % 4 == 0) ? 150 + rng() % 30 : rng() % 200;
      sec[at] = static_cast<std::uint8_t>(rng());
    }
    std::vector<IsoEntry> list;
    // The result is ignored because some edits leave the file system readable; only returning and
    // the entry limit are checked.
    list_iso9660(s.d, list);
    ASSERT_LE(list.size(), kMaxIsoEntries);
    std::vector<std::uint8_t> out;
    read_root_file(s.d, "", out, nullptr);
    read_root_file(s.d, "README.TXT", out, nullptr);
  }
}

}  // namespace
}  // namespace velt::gdrom
