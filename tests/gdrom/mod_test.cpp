// The mod overlay on a small GD-ROM held in memory: files replaced in place
// and relocated, directory records, the log, and the sectors it makes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "install_test_iso.h"
#include "runtime/gdrom/iso9660.h"
#include "runtime/gdrom/mod_disc.h"

namespace velt::gdrom {
namespace {

using test::TempDir;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

struct Wrapped {
  std::unique_ptr<Disc> disc;
  Disc* inner = nullptr;
  std::string log;
};

Wrapped wrap_small(std::unique_ptr<test::SmallGdrom>& g, const std::vector<fs::path>& dirs) {
  // The overlay owns the inner disc; SmallGdrom keeps its file contents.
  auto inner = std::make_unique<test::MemoryDisc>(std::move(g->d));
  Wrapped w;
  w.inner = inner.get();
  w.disc = ModDisc::wrap(std::move(inner), dirs, w.log);
  return w;
}

const IsoEntry* entry(const std::vector<IsoEntry>& list, const std::string& path) {
  for (const IsoEntry& e : list) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

Bytes user_of(Disc& d, std::uint32_t lba) {
  Bytes b(2048, 0xEE);
  EXPECT_TRUE(d.read_user(lba, b.data())) << lba;
  return b;
}

TEST(ModDisc, ReplacesInPlace) {
  struct Case {
    const char* disc_path;  // as listed
    const char* mod_path;   // as written in the mod folder
    std::size_t size;
    std::uint32_t lba;
    std::vector<std::uint32_t> zeroed;  // old sectors now reading as zeros
  };
  const Case cases[] = {
      {"A.BIN", "A.BIN", 5000, 45100, {}},                        // same size
      {"A.BIN", "a.bin", 3000, 45100, {45102}},                   // smaller, any case
      {"C.BIN", "C.BIN", 0, 45130, {45130, 45131, 45132}},        // empty
      {"DATA/B.BIN", "Data/b.Bin", 2000, 45110, {}},              // larger, same sector count
  };
  for (const Case& c : cases) {
    auto g = std::make_unique<test::SmallGdrom>();
    TempDir mods("mod-inplace");
    const Bytes bytes = test::pattern_bytes(c.size, 77);
    test::write_file(mods / c.mod_path, bytes);
    Wrapped w = wrap_small(g, {mods.path()});
    ASSERT_NE(w.disc.get(), w.inner) << c.mod_path;
    EXPECT_EQ(w.log, std::string("mods: ") + c.mod_path + " <- " + (mods / c.mod_path).string() + " (" +
                         std::to_string(c.size) + " bytes, in place)\n");
    EXPECT_EQ(w.disc->tracks[2].count, 200u);  // nothing relocated
    EXPECT_EQ(w.disc->disc_type, 0x80u);

    std::vector<IsoEntry> list;
    ASSERT_TRUE(list_iso9660(*w.disc, list));
    const IsoEntry* e = entry(list, c.disc_path);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->lba, c.lba);
    EXPECT_EQ(e->size, c.size);
    Bytes got;
    std::string found;
    ASSERT_TRUE(read_root_file(*w.disc, c.disc_path, got, &found));
    EXPECT_EQ(got, bytes) << c.mod_path;
    for (std::uint32_t lba : c.zeroed) EXPECT_EQ(user_of(*w.disc, lba), Bytes(2048, 0)) << lba;
    if (c.size > 2048) {  // the last sector's tail is zero
      Bytes last = user_of(*w.disc, c.lba + static_cast<std::uint32_t>(c.size / 2048));
      EXPECT_EQ(Bytes(last.begin() + c.size % 2048, last.end()), Bytes(2048 - c.size % 2048, 0));
    }
  }
}

TEST(ModDisc, RelocatesPastTheDiscAndExtendsTheDataTrack) {
  auto g = std::make_unique<test::SmallGdrom>();
  const Bytes old_a = g->a;
  TempDir m1("mod-reloc1"), m2("mod-reloc2");
  const Bytes a = test::pattern_bytes(7000, 81), b = test::pattern_bytes(5000, 82);
  test::write_file(m1 / "A.BIN", a);
  test::write_file(m2 / "data" / "b.bin", b);
  Wrapped w = wrap_small(g, {m1.path(), m2.path()});
  EXPECT_EQ(w.log, "mods: A.BIN <- " + (m1 / "A.BIN").string() + " (7000 bytes, relocated)\n" +
                       "mods: data/b.bin <- " + (m2 / "data" / "b.bin").string() + " (5000 bytes, relocated)\n");
  ASSERT_EQ(w.disc->tracks.size(), 3u);
  EXPECT_EQ(w.disc->tracks[2].start, 45000u);
  EXPECT_EQ(w.disc->tracks[2].count, 207u);  // 4 + 3 sectors after LBA 45200
  EXPECT_EQ(w.disc->tracks[1].count, 10u);

  std::vector<IsoEntry> list;
  ASSERT_TRUE(list_iso9660(*w.disc, list));
  EXPECT_EQ(entry(list, "A.BIN")->lba, 45200u);
  EXPECT_EQ(entry(list, "A.BIN")->size, 7000u);
  EXPECT_EQ(entry(list, "DATA/B.BIN")->lba, 45204u);
  EXPECT_EQ(entry(list, "DATA/B.BIN")->size, 5000u);
  Bytes got;
  ASSERT_TRUE(read_root_file(*w.disc, "A.BIN", got, nullptr));
  EXPECT_EQ(got, a);
  ASSERT_TRUE(read_root_file(*w.disc, "data/b.bin", got, nullptr));
  EXPECT_EQ(got, b);
  // The old sectors stay as they were.
  EXPECT_EQ(user_of(*w.disc, 45100), Bytes(old_a.begin(), old_a.begin() + 2048));
  // The directory record keeps both byte orders.
  Bytes root = user_of(*w.disc, 45020);
  const IsoEntry* e = entry(list, "A.BIN");
  const std::uint8_t* rec = root.data() + e->record_offset;
  EXPECT_EQ(Bytes(rec + 2, rec + 18), Bytes({0x90, 0xB0, 0, 0, 0, 0, 0xB0, 0x90, 0x58, 0x1B, 0, 0, 0, 0, 0x1B, 0x58}));
}

TEST(ModDisc, RelocatedFilesDoNotTakeATrackAfterTheDataTrack) {
  auto g = std::make_unique<test::SmallGdrom>();
  g->d.add_track(4, 45200, 10, 2352, false);
  g->d.finish();
  for (std::uint32_t i = 0; i < 10; ++i) g->d.set_raw(45200 + i, test::pattern_bytes(2352, 900 + i));
  TempDir m("mod-after");
  const Bytes a = test::pattern_bytes(7000, 83);
  test::write_file(m / "A.BIN", a);
  Wrapped w = wrap_small(g, {m.path()});
  ASSERT_EQ(w.disc->tracks.size(), 5u);
  EXPECT_EQ(w.disc->tracks[2].count, 200u);
  const Track& extra = w.disc->tracks[4];
  EXPECT_EQ(extra.number, 5u);
  EXPECT_EQ(extra.start, 45210u);
  EXPECT_EQ(extra.count, 4u);
  EXPECT_TRUE(extra.data);
  std::uint8_t raw[2352];
  for (std::uint32_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(w.disc->read_raw(45200 + i, raw));
    EXPECT_EQ(Bytes(raw, raw + 2352), test::pattern_bytes(2352, 900 + i));
  }
  Bytes got;
  ASSERT_TRUE(read_root_file(*w.disc, "A.BIN", got, nullptr));
  EXPECT_EQ(got, a);
}

TEST(ModDisc, FoldersKeysAndIgnoredFiles) {
  auto g = std::make_unique<test::SmallGdrom>();
  TempDir m1("mod-keys1"), m2("mod-keys2");
  test::write_file(m1 / "data" / "b.bin", test::pattern_bytes(10, 1));
  test::write_file(m2 / "DATA" / "B.BIN", test::pattern_bytes(20, 2));  // same key: skipped silently
  test::write_file(m2 / "NEW.BIN", {1});
  // A link to a regular file counts; a link to a folder is not followed.
  TempDir m4("mod-keys4"), elsewhere("mod-elsewhere");
  test::write_file(elsewhere / "c.bin", test::pattern_bytes(30, 3));
  test::write_file(elsewhere / "X.BIN", {1});
  fs::create_symlink(elsewhere / "c.bin", m4 / "C.BIN");
  fs::create_directory_symlink(elsewhere.path(), m4 / "sub");
  Wrapped w = wrap_small(g, {m1.path(), m1 / "missing", m2.path(), m4.path()});
  EXPECT_EQ(w.log, "mods: data/b.bin <- " + (m1 / "data" / "b.bin").string() + " (10 bytes, in place)\n" +
                       "mods: ignored NEW.BIN (not on the disc)\n" + "mods: C.BIN <- " + (m4 / "C.BIN").string() +
                       " (30 bytes, in place)\n");
  Bytes got;
  ASSERT_TRUE(read_root_file(*w.disc, "DATA/B.BIN", got, nullptr));
  EXPECT_EQ(got, test::pattern_bytes(10, 1));

  // Nothing applies: the inner disc comes back itself.
  auto g2 = std::make_unique<test::SmallGdrom>();
  TempDir m3("mod-none");
  test::write_file(m3 / "DATA", {1});  // a directory on the disc
  Wrapped none = wrap_small(g2, {m3.path()});
  EXPECT_EQ(none.disc.get(), none.inner);
  EXPECT_EQ(none.log, "mods: ignored DATA (not on the disc)\n");

  std::string log;
  EXPECT_EQ(ModDisc::wrap(nullptr, {m1.path()}, log), nullptr);
  auto g3 = std::make_unique<test::SmallGdrom>();
  Wrapped no_dirs = wrap_small(g3, {});
  EXPECT_EQ(no_dirs.disc.get(), no_dirs.inner);
  EXPECT_TRUE(no_dirs.log.empty());
}

// A disc whose root directory sector reads until the lister has read it
// `allowed` times, then fails: the overlay's own read of the record fails.
class FlakyDirectoryDisc : public test::MemoryDisc {
 public:
  bool read_raw(std::uint32_t lba, std::uint8_t* out) override {
    if (lba == 45020 && ++root_reads > allowed) return false;
    return MemoryDisc::read_raw(lba, out);
  }
  std::uint64_t allowed = ~std::uint64_t{0};
  std::uint64_t root_reads = 0;
};

// Mod files the overlay cannot take are ignored with one log line each; the
// disc's own file stays. ("cannot read its size" needs the file to vanish
// between two stat calls of the folder walk and is left to inspection.)
TEST(ModDisc, FilesItCannotTakeAreIgnoredWithTheirReason) {
  struct Case {
    const char* name;
    std::function<void(test::SmallGdrom&, FlakyDirectoryDisc&, const fs::path& mod)> setup;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"too large",
       [](test::SmallGdrom&, FlakyDirectoryDisc&, const fs::path& mod) {
         test::write_file(mod / "A.BIN", {1});
         fs::resize_file(mod / "A.BIN", std::uintmax_t{0xFFFFFFFFu} - 2046u);  // sparse
       },
       "too large"},
      {"no room on the disc",
       [](test::SmallGdrom&, FlakyDirectoryDisc& d, const fs::path& mod) {
         // A last track ending just below the highest sector address.
         d.tracks.clear();
         d.add_track(1, 0, 20, 2352, true);
         d.add_track(2, 20, 10, 2352, false);
         d.add_track(3, 45000, 200, 2352, true);
         d.add_track(4, 0xFFFFFF60u, 8, 2352, false);
         d.finish();
         test::write_file(mod / "A.BIN", test::pattern_bytes(7000, 9));  // needs 4 sectors, had 3
       },
       "no room on the disc"},
      {"cannot read its directory record",
       [](test::SmallGdrom&, FlakyDirectoryDisc& d, const fs::path& mod) {
         std::vector<IsoEntry> listing;
         ASSERT_TRUE(list_iso9660(d, listing));
         d.allowed = d.root_reads;  // the lister's reads succeed, the next fails
         d.root_reads = 0;
         test::write_file(mod / "A.BIN", test::pattern_bytes(100, 9));
       },
       "cannot read its directory record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SmallGdrom g;
    auto disc = std::make_unique<FlakyDirectoryDisc>();
    static_cast<test::MemoryDisc&>(*disc) = std::move(g.d);
    TempDir mod("mod-ignored");
    c.setup(g, *disc, mod.path());
    Disc* inner = disc.get();
    std::string log;
    std::unique_ptr<Disc> wrapped = ModDisc::wrap(std::move(disc), {mod.path()}, log);
    EXPECT_EQ(log, std::string("mods: ignored A.BIN (") + c.reason + ")\n");
    EXPECT_EQ(wrapped.get(), inner);  // nothing applied: the disc itself
  }
}

TEST(ModDisc, AFileRecordedPastTheDiscEndIsRelocated) {
  auto g = std::make_unique<test::SmallGdrom>();
  // C.BIN claims nearly 4 GB from LBA 45130: far past the disc's end.
  test::iso_dir(g->d, 45020, {{std::string(1, '\0'), 45020, 2048, true}, {std::string(1, '\1'), 45020, 2048, true},
                              {"A.BIN;1", 45100, 5000}, {"DATA", 45021, 2048, true}, {"EMPTY.BIN;1", 45120, 0},
                              {"C.BIN;1", 45130, 0xFFFFF000u}});
  TempDir m("mod-hostile");
  test::write_file(m / "C.BIN", {1, 2, 3});
  Wrapped w = wrap_small(g, {m.path()});
  EXPECT_EQ(w.log, "mods: C.BIN <- " + (m / "C.BIN").string() + " (3 bytes, relocated)\n");
  EXPECT_EQ(w.disc->tracks[2].count, 201u);
  Bytes got;
  ASSERT_TRUE(read_root_file(*w.disc, "C.BIN", got, nullptr));
  EXPECT_EQ(got, Bytes({1, 2, 3}));
}

TEST(ModDisc, MakesSectorsOfTheTrackSize) {
  ModDisc d;
  d.tracks = {{1, 0, 10, 2336, true}, {2, 10, 10, 2048, true}, {3, 449000, 1000, 2352, true}};
  const Bytes user = test::pattern_bytes(2048, 5);
  std::uint8_t out[2352];

  std::memset(out, 0xEE, sizeof out);
  d.make_raw(449850, user.data(), out);  // frame address 450000: exactly 100 minutes
  EXPECT_EQ(Bytes(out, out + 12), Bytes({0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}));
  EXPECT_EQ(Bytes(out + 12, out + 16), Bytes({0xA0, 0x00, 0x00, 0x01}));
  EXPECT_EQ(Bytes(out + 16, out + 2064), user);
  EXPECT_EQ(Bytes(out + 2064, out + 2352), Bytes(288, 0));  // no EDC or ECC

  std::memset(out, 0xEE, sizeof out);
  d.make_raw(5, user.data(), out);
  EXPECT_EQ(Bytes(out, out + 8), Bytes(8, 0));
  EXPECT_EQ(Bytes(out + 8, out + 2056), user);
  EXPECT_EQ(Bytes(out + 2056, out + 2336), Bytes(280, 0));
  EXPECT_EQ(out[2336], 0xEE);

  for (std::uint32_t lba : {15u, 5000u}) {  // a 2048-byte track, and no track
    std::memset(out, 0xEE, sizeof out);
    d.make_raw(lba, user.data(), out);
    EXPECT_EQ(Bytes(out, out + 2048), user);
    EXPECT_EQ(out[2048], 0xEE);
  }
}

TEST(ModDisc, AVanishedModFileFailsItsReadsUntilItReturns) {
  auto g = std::make_unique<test::SmallGdrom>(2048);
  TempDir m("mod-vanish");
  const Bytes a = test::pattern_bytes(5000, 9);
  test::write_file(m / "A.BIN", a);
  Wrapped w = wrap_small(g, {m.path()});
  std::uint8_t raw[2352];
  fs::rename(m / "A.BIN", m / "gone");
  EXPECT_FALSE(w.disc->read_raw(45100, raw));
  fs::rename(m / "gone", m / "A.BIN");
  ASSERT_TRUE(w.disc->read_raw(45100, raw));
  EXPECT_EQ(Bytes(raw, raw + 2048), Bytes(a.begin(), a.begin() + 2048));
  // A file that shrank after the overlay was made cannot fill its sectors.
  test::write_file(m / "A.BIN", Bytes(a.begin(), a.begin() + 3000));
  EXPECT_FALSE(w.disc->read_raw(45102, raw));
  // Sectors of no mod file come from the inner disc.
  ASSERT_TRUE(w.disc->read_raw(7, raw));
  EXPECT_EQ(Bytes(raw + 16, raw + 2064), test::pattern_bytes(2048, 7));
}

}  // namespace
}  // namespace velt::gdrom
