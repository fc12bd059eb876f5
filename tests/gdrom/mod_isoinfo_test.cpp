// The mod overlay read back by an independent reader: the overlay's user data
// of the high-density data track is dumped as an ISO image and listed and
// extracted with isoinfo.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runtime/gdrom/disc.h"
#include "runtime/gdrom/mod_disc.h"
#include "support/disc_builder.h"

namespace velt::gdrom {
namespace {

using test::TempDir;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// path -> (extent as recorded, size) of the files `isoinfo -l` lists.
std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> isoinfo_files(const fs::path& iso, std::uint32_t start,
                                                                             const fs::path& log) {
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> out;
  test::IsoListing listing;
  // A failed listing gives an empty map, which the test rejects before it looks up any path.
  if (!test::isoinfo_listing(iso, start, log, listing)) return out;
  for (const auto& [path, entry] : listing) {
    // Entries whose third field is set are directories and are left out.
    if (!std::get<2>(entry)) out[path] = {std::get<0>(entry), std::get<1>(entry)};
  }
  return out;
}

TEST(ModIsoinfo, ModsShowInPlaceAndRelocated) {
  if (test::iso_tool().empty()) GTEST_SKIP() << "neither genisoimage nor xorriso is installed";
  if (!test::have_tool("isoinfo")) GTEST_SKIP() << "isoinfo is not installed";
  TempDir work("mod-isoinfo");
  test::GdromFixture fx;
  std::string err;
  ASSERT_TRUE(test::make_gdrom_fixture(work / "disc", fx, err)) << err;
  auto disc = open_disc(fx.files.gdi, err);
  ASSERT_NE(disc, nullptr) << err;
  // The track is copied by value because the disc is moved into the overlay below, and the old end
  // of the track is needed afterwards.
  const Track hd_before = *disc->hd_track();

  // 1ST_READ.BIN 5000 -> 3000 bytes (in place); DATA/LEVEL1.DAT 70000 ->
  // 90000 bytes and MANY/FILE07.BIN 107 -> 4100 bytes (relocated).
  const fs::path mods = work / "mods";
  // The mod paths mix upper and lower case on purpose: they must still match the upper-case names
  // on the disc.
  const std::vector<std::pair<std::string, Bytes>> files = {{"1st_read.bin", test::pattern_bytes(3000, 501)},
                                                            {"DATA/LEVEL1.DAT", test::pattern_bytes(90000, 502)},
                                                            {"many/file07.bin", test::pattern_bytes(4100, 503)}};
  for (const auto& [path, bytes] : files) test::write_file(mods / path, bytes);
  std::string log;
  auto overlay = ModDisc::wrap(std::move(disc), {mods}, log);
  EXPECT_NE(log.find("(3000 bytes, in place)"), std::string::npos) << log;
  EXPECT_NE(log.find("(90000 bytes, relocated)"), std::string::npos) << log;
  EXPECT_NE(log.find("(4100 bytes, relocated)"), std::string::npos) << log;

  const Track* hd = overlay->hd_track();
  ASSERT_NE(hd, nullptr);
  // 90000 bytes need 44 sectors (43 hold only 88064) and 4100 bytes need 3 (2 hold 4096). The file
  // replaced in place adds none.
  EXPECT_EQ(hd->count, hd_before.count + 44 + 3);
  const fs::path dump = work / "overlay.iso";
  {
    // The enclosing block closes the stream, so the image is completely written before isoinfo
    // opens it.
    std::ofstream out(dump, std::ios::binary);
    std::uint8_t user[2048];
    // Sector 0 of the image is the track's first sector, while the extents in the directory
    // records are disc addresses. That is why isoinfo is given hd->start each time.
    for (std::uint32_t lba = hd->start; lba < hd->start + hd->count; ++lba) {
      ASSERT_TRUE(overlay->read_user(lba, user)) << lba;
      out.write(reinterpret_cast<const char*>(user), sizeof user);
    }
  }

  const auto listed = isoinfo_files(dump, hd->start, work / "isoinfo-l.log");
  ASSERT_FALSE(listed.empty());
  const std::uint32_t end_before = hd_before.start + hd_before.count;
  ASSERT_TRUE(listed.count("1ST_READ.BIN"));
  EXPECT_EQ(listed.at("1ST_READ.BIN").second, 3000u);
  // An extent below the old end of the track shows that the file was not moved.
  EXPECT_LT(listed.at("1ST_READ.BIN").first, end_before);
  ASSERT_TRUE(listed.count("DATA/LEVEL1.DAT"));
  ASSERT_TRUE(listed.count("MANY/FILE07.BIN"));
  EXPECT_EQ(listed.at("DATA/LEVEL1.DAT").second, 90000u);
  EXPECT_EQ(listed.at("MANY/FILE07.BIN").second, 4100u);
  // The relocated files follow each other past the old end of the track, in
  // the order the folder walk met them.
  const std::uint32_t level1 = listed.at("DATA/LEVEL1.DAT").first, file07 = listed.at("MANY/FILE07.BIN").first;
  // Folder iteration has no fixed order, so both layouts are accepted: the second file starts 44
  // sectors after the old end if LEVEL1.DAT came first, or 3 if FILE07.BIN did.
  EXPECT_TRUE((level1 == end_before && file07 == end_before + 44) || (file07 == end_before && level1 == end_before + 3))
      << level1 << " " << file07;
  // This file shares its directory with FILE07.BIN, so its size also shows that rewriting one
  // record left its neighbour alone.
  EXPECT_EQ(listed.at("MANY/FILE08.BIN").second, 108u);  // untouched

  for (const auto& [path, bytes] : files) {
    std::string upper = path;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const fs::path extracted = work / "extracted.bin";
    // isoinfo is asked for the name as recorded on the disc, in upper case and with its ";1"
    // version.
    ASSERT_EQ(test::run_tool({"isoinfo", "-N", std::to_string(hd->start), "-i", dump.string(), "-x",
                              "/" + upper + ";1"},
                             extracted),
              0);
    // Comparing whole files checks the length too, so sector padding must not show up in the
    // extracted data.
    EXPECT_EQ(test::read_file(extracted), bytes) << path;
  }
}

}  // namespace
}  // namespace velt::gdrom
