// Installing disc images made with real tools (genisoimage or xorriso, and
// chdman for CHD): the installed folder serves the same sectors as the image,
// holds the disc's files, and installs again to the same folder content.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install_test_iso.h"
#include "runtime/gdrom/install.h"
#include "runtime/gdrom/sparse_disc.h"

namespace velt::gdrom {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

class InstallRoundTrip : public testing::Test {
 protected:
  void SetUp() override {
    if (test::iso_tool().empty()) GTEST_SKIP() << "neither genisoimage nor xorriso is installed";
  }

  // Installs the image, checks the folder against it and installs the folder again.
  void round_trip(const fs::path& image, const std::vector<test::IsoFile>& files) {
    SCOPED_TRACE(image.filename().string());
    std::string err;
    auto disc = open_disc(image, err);
    ASSERT_NE(disc, nullptr) << err;
    const fs::path first = work_ / (image.filename().string() + "-installed");
    std::string summary;
    ASSERT_TRUE(install_disc(*disc, first, err, &summary)) << err;
    EXPECT_EQ(summary.rfind("installed ", 0), 0u);

    auto installed = open_sparse(first, err);
    ASSERT_NE(installed, nullptr) << err;
    test::expect_same_disc(*disc, *installed);
    for (const test::IsoFile& f : files) {
      if (f.data.empty()) {
        EXPECT_FALSE(fs::exists(first / "files" / f.path)) << f.path;
      } else {
        EXPECT_EQ(test::read_file(first / "files" / f.path), f.data) << f.path;
      }
    }

    const fs::path second = work_ / (image.filename().string() + "-again");
    std::string summary2;
    ASSERT_TRUE(install_disc(*installed, second, err, &summary2)) << err;
    EXPECT_EQ(summary2, summary);
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(first)) {
      if (e.is_regular_file()) names.push_back(fs::relative(e.path(), first).string());
    }
    EXPECT_GE(names.size(), 4u);
    // Where a data track's range covers an audio track (a CUE sheet with one
    // file for all tracks), every disc serves those sectors as data sectors,
    // so audio.bin of the second installation holds those data sectors.
    bool audio_under_data = false;
    for (const Track& t : disc->tracks) {
      if (!t.data && t.count && disc->track_for(t.start)->data) audio_under_data = true;
    }
    for (const std::string& name : names) {
      if (name == "audio.bin" && audio_under_data) continue;
      EXPECT_EQ(test::read_file(second / name), test::read_file(first / name)) << name;
    }
  }

  TempDir work_{"install-roundtrip"};
};

TEST_F(InstallRoundTrip, GdromAsGdiCueAndChd) {
  test::GdromFixture fx;
  std::string err;
  ASSERT_TRUE(test::make_gdrom_fixture(work_ / "gdrom", fx, err)) << err;
  round_trip(fx.files.gdi, fx.iso_files);
  round_trip(fx.files.cue, fx.iso_files);
  if (!test::have_tool("chdman")) GTEST_SKIP() << "chdman is not installed";
  const fs::path chd = work_ / "gdrom.chd";
  ASSERT_EQ(test::run_tool({"chdman", "createcd", "-f", "-i", fx.files.gdi.string(), "-o", chd.string()},
                           work_ / "chdman.log"),
            0);
  round_trip(chd, fx.iso_files);
}

TEST_F(InstallRoundTrip, CdAsCueAndChd) {
  test::CdFixture fx;
  std::string err;
  ASSERT_TRUE(test::make_cd_fixture(work_ / "cd", fx, err)) << err;
  round_trip(fx.files.cue, fx.iso_files);
  if (!test::have_tool("chdman")) GTEST_SKIP() << "chdman is not installed";
  const fs::path chd = work_ / "cd.chd";
  ASSERT_EQ(test::run_tool({"chdman", "createcd", "-f", "-i", fx.files.cue.string(), "-o", chd.string()},
                           work_ / "chdman.log"),
            0);
  round_trip(chd, fx.iso_files);
}

}  // namespace
}  // namespace velt::gdrom
