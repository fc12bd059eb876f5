// The disc installer on a small GD-ROM held in memory: the folder it writes,
// the round trip through the installed-data reader, and its failures.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "install_test_iso.h"
#include "runtime/gdrom/install.h"
#include "runtime/gdrom/sparse_disc.h"

namespace velt::gdrom {
namespace {

using test::TempDir;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// The bytes are taken over unchanged, so comparing the manifest as text also checks its line ends.
std::string text_of(const fs::path& p) {
  const Bytes b = test::read_file(p);
  return std::string(b.begin(), b.end());
}

TEST(Install, WritesTheFolderAndReadsBack) {
  test::SmallGdrom g;
  TempDir dir("install-small");
  // Neither folder exists yet, so the installer has to create the whole chain of parents.
  const fs::path out = dir / "nested" / "game";
  // The marker text shows that a successful installation leaves err alone, so callers must go by
  // the return value.
  std::string err = "untouched", summary;
  ASSERT_TRUE(install_disc(g.d, out, err, &summary)) << err;
  EXPECT_EQ(err, "untouched");

  // Track 1: sectors 3-5 and 7-8 kept; track 3: IP.BIN, the volume
  // descriptors and the two directory sectors.
  EXPECT_EQ(text_of(out / "manifest.txt"),
            "sparse-disc 1\ntype 128\n"
            "track 1 0 20 2352 data\n"
            "track 2 20 10 2352 audio\naudiooffset 1 0\n"
            "track 3 45000 200 2352 data\n"
            "meta 3 3 0\nmeta 7 2 6144\nmeta 45000 1 10240\nmeta 45016 1 12288\nmeta 45020 2 14336\n"
            "file 45100 5000 A.BIN\nfile 45110 100 DATA/B.BIN\nfile 45130 6000 C.BIN\n");
  // The five entries are the three files with content, the empty file and the DATA folder. The
  // files add up to 5000 + 100 + 6000 = 11100 bytes, the nine metadata sectors to 9 * 2048 =
  // 18432, and the ten audio sectors to 10 * 2352 = 23520.
  EXPECT_EQ(summary,
            "installed 5 entries, 11100 bytes of files, 18432 bytes of metadata, 23520 bytes of audio");
  EXPECT_EQ(test::read_file(out / "files" / "A.BIN"), g.a);
  EXPECT_EQ(test::read_file(out / "files" / "DATA" / "B.BIN"), g.b);
  EXPECT_EQ(test::read_file(out / "files" / "C.BIN"), g.c);
  // An empty file has no sectors to serve, so it gets neither a file in the folder nor a manifest
  // line, though the summary counts it.
  EXPECT_FALSE(fs::exists(out / "files" / "EMPTY.BIN"));
  // No partly written manifest may be left beside the finished one.
  EXPECT_FALSE(fs::exists(out / "manifest.txt.partial"));
  EXPECT_EQ(fs::file_size(out / "audio.bin"), 23520u);

  std::string open_err;
  auto installed = open_sparse(out, open_err);
  ASSERT_NE(installed, nullptr) << open_err;
  test::expect_same_disc(g.d, *installed);

  // Installing from the installed folder gives the same folder.
  const fs::path again = dir / "again";
  std::string summary2;
  ASSERT_TRUE(install_disc(*installed, again, err, &summary2)) << err;
  // Equal summaries mean five entries again, so the empty file must be found through the stored
  // directory sectors, as the folder holds no file for it.
  EXPECT_EQ(summary2, summary);
  for (const char* name : {"manifest.txt", "meta.bin", "audio.bin", "files/A.BIN", "files/DATA/B.BIN", "files/C.BIN"})
    EXPECT_EQ(test::read_file(again / name), test::read_file(out / name)) << name;
}

// Progress counts every sector of the disc once: raw audio sectors at 2352
// bytes, data sectors at 2048; it never falls and ends at all.
TEST(Install, ProgressCountsTheDiscOnce) {
  test::SmallGdrom g;
  TempDir dir("install-progress");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  std::string err, summary;
  ASSERT_TRUE(install_disc(g.d, dir / "game", err, &summary,
                           [&calls](std::uint64_t done, std::uint64_t all) { calls.emplace_back(done, all); }))
      << err;
  // This is 40960 + 23520 + 409600 = 474080 bytes, and each call has to report it as the total,
  // including the first.
  const std::uint64_t all = 20 * 2048 + 10 * 2352 + 200 * 2048;
  // Without this check an installer that never reported progress would pass the loop, and
  // calls.back() would be undefined on an empty vector.
  ASSERT_GE(calls.size(), 3u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].second, all);
    EXPECT_LE(calls[i].first, all);
    if (i > 0) {
      // Equal neighbours are allowed; only a step backwards is an error.
      EXPECT_GE(calls[i].first, calls[i - 1].first);
    }
  }
  // Data sectors that are neither metadata nor part of a file are not stored, but they still have
  // to be counted, or the last call would fall short of the total.
  EXPECT_EQ(calls.back().first, all);
}

TEST(Install, TrackLayoutsAndDiscsWithoutAudio) {
  // A 2048-byte high-density track and no audio: an empty audio.bin.
  test::SmallGdrom g(2048);
  // After the constructor the table is in track order, so index 1 is audio track 2. Tracks 1 and 3
  // keep their numbers, which leaves a gap the installer has to accept.
  g.d.tracks.erase(g.d.tracks.begin() + 1);
  TempDir dir("install-2048");
  std::string err, summary;
  ASSERT_TRUE(install_disc(g.d, dir.path(), err, &summary)) << err;
  // file_size throws when the file is missing, so this also shows that audio.bin is created
  // without any audio.
  EXPECT_EQ(fs::file_size(dir / "audio.bin"), 0u);
  EXPECT_EQ(text_of(dir / "manifest.txt").find("audiooffset"), std::string::npos);
  auto installed = open_sparse(dir.path(), err);
  ASSERT_NE(installed, nullptr) << err;
  test::expect_same_disc(g.d, *installed);
}

TEST(Install, RefusesUnsafePathsKeepingWhatCameBefore) {
  // The names cover two dots inside a longer name, a colon and a leading backslash. Each is
  // refused even though it does not climb out of the folder as a plain ../ would.
  for (const char* name : {"A..B;1", "C:D;1", "\\E;1"}) {
    test::SmallGdrom g;
    // ISO9660 names a directory's own record with byte 0 and its parent's with byte 1. The count
    // constructor is needed for the first, because the literal "\0" converts to an empty string.
    // The bad name stands between two good files so that the order of work can be checked.
    test::iso_dir(g.d, 45020, {{std::string(1, '\0'), 45020, 2048, true}, {std::string(1, '\1'), 45020, 2048, true},
                               {"A.BIN;1", 45100, 5000}, {name, 45110, 100}, {"C.BIN;1", 45130, 6000}});
    TempDir dir("install-unsafe");
    std::string err, summary = "untouched";
    // The message shows the name without its version suffix, so the last two characters go:
    // "A..B;1" becomes "A..B".
    const std::string path = std::string(name).substr(0, std::string(name).size() - 2);
    EXPECT_FALSE(install_disc(g.d, dir.path(), err, &summary)) << name;
    EXPECT_EQ(err, "refusing an unsafe path: " + path);
    EXPECT_EQ(summary, "untouched");
    EXPECT_TRUE(fs::exists(dir / "files" / "A.BIN"));  // listed before it
    // Work stops at the refused name, so the file listed after it is never written.
    EXPECT_FALSE(fs::exists(dir / "files" / "C.BIN"));
    EXPECT_FALSE(fs::exists(dir / "manifest.txt"));
  }
}

// A name with a control character would forge lines of the line-based
// manifest: it is refused, named in one printable line, and no manifest is
// written.
TEST(Install, RefusesNamesWithControlCharacters) {
  const struct {
    std::string name;
    // A control byte is shown as a backslash, an x and two lower-case hex digits: a line feed
    // becomes \x0a and byte 0x7f becomes \x7f. The version suffix is dropped here too.
    const char* shown;
  } cases[] = {
      {"A\nBIN;1", "A\\x0aBIN"},
      {"B\nfile 45100 5000 X.BIN;1", "B\\x0afile 45100 5000 X.BIN"},
      {std::string("T\tAB;1"), "T\\x09AB"},
      {"D\x7f;1", "D\\x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    test::SmallGdrom g;
    test::iso_dir(g.d, 45020, {{std::string(1, '\0'), 45020, 2048, true}, {std::string(1, '\1'), 45020, 2048, true},
                               {"A.BIN;1", 45100, 5000}, {c.name, 45110, 100}});
    TempDir dir("install-control");
    std::string err, summary = "untouched";
    EXPECT_FALSE(install_disc(g.d, dir.path(), err, &summary));
    EXPECT_EQ(err, std::string("refusing a file name with a control character: ") + c.shown);
    EXPECT_EQ(err.find('\n'), std::string::npos);
    EXPECT_EQ(summary, "untouched");
    EXPECT_FALSE(fs::exists(dir / "manifest.txt"));
  }
}

// A name with a space goes into the manifest whole and is read back whole.
TEST(Install, ANameWithASpaceRoundTrips) {
  test::SmallGdrom g;
  // The name is the last field of its manifest line, so the reader has to take everything up to
  // the line end. Stopping at the space would make it look for a file called TWO.
  test::iso_dir(g.d, 45020, {{std::string(1, '\0'), 45020, 2048, true}, {std::string(1, '\1'), 45020, 2048, true},
                             {"A.BIN;1", 45100, 5000}, {"TWO WORDS.BIN;1", 45110, 100}});
  TempDir dir("install-space");
  std::string err, summary;
  ASSERT_TRUE(install_disc(g.d, dir.path(), err, &summary)) << err;
  auto installed = open_sparse(dir.path(), err);
  ASSERT_NE(installed, nullptr) << err;
  std::uint8_t sector[2048];
  ASSERT_TRUE(installed->read_user(45110, sector));
  // The file is 100 bytes long, so only that part of its sector is compared.
  EXPECT_EQ(std::vector<std::uint8_t>(sector, sector + 100), g.b);
}

TEST(Install, FailuresAreReportedAndLeaveNoManifest) {
  struct Case {
    const char* what;
    // Runs just before the installation and spoils either the disc in memory or the target folder.
    std::function<void(test::SmallGdrom&, const fs::path&)> prepare;
    std::string error;  // "@" stands for the folder
  };
  // The unreadable sectors each hit a different stage: 4 lies in the metadata run 3 to 5, 25 in
  // the audio track, and 45131 is the second of C.BIN's three sectors, so that read fails with the
  // file already begun.
  const std::vector<Case> cases = {
      {"no file system", [](test::SmallGdrom& g, const fs::path&) { g.d.user(45016)->assign(2048, 0); },
       "the disc has no readable ISO9660 filesystem"},
      {"unreadable metadata sector", [](test::SmallGdrom& g, const fs::path&) { g.d.failing.insert(4); },
       "cannot read sector 4 of the disc"},
      {"unreadable audio sector", [](test::SmallGdrom& g, const fs::path&) { g.d.failing.insert(25); },
       "cannot read sector 25 of the disc"},
      {"unreadable file sector", [](test::SmallGdrom& g, const fs::path&) { g.d.failing.insert(45131); },
       "cannot read sector 45131 of the disc"},
      {"audio.bin is a folder", [](test::SmallGdrom&, const fs::path& d) { fs::create_directories(d / "audio.bin"); },
       "cannot write audio.bin"},
      {"audio.bin on a full device",
       [](test::SmallGdrom&, const fs::path& d) { fs::create_symlink("/dev/full", d / "audio.bin"); },
       "cannot write audio.bin"},
      {"a file on a full device",
       [](test::SmallGdrom&, const fs::path& d) {
         fs::create_directories(d / "files");
         // /dev/full opens normally and refuses the data with a no-space error, so the installer
         // has to check the outcome of writing and not just that of opening.
         fs::create_symlink("/dev/full", d / "files" / "C.BIN");
       },
       "cannot write @/files/C.BIN"},
      {"meta.bin is a folder", [](test::SmallGdrom&, const fs::path& d) { fs::create_directories(d / "meta.bin"); },
       "cannot write meta.bin"},
      {"a file is a folder", [](test::SmallGdrom&, const fs::path& d) { fs::create_directories(d / "files/C.BIN"); },
       "cannot write @/files/C.BIN"},
      {"files/ cannot be made", [](test::SmallGdrom&, const fs::path& d) { test::write_file(d / "files", {1}); },
       "cannot create @/files: "},
  };
  for (const Case& c : cases) {
    // The device does not exist on every system. The case is recognised by its description, so a
    // new case that uses it has to contain the words "full device".
    if (std::string(c.what).find("full device") != std::string::npos && !fs::exists("/dev/full")) continue;
    test::SmallGdrom g;
    TempDir dir("install-fail");
    // An earlier installation's manifest must not outlive a failed one.
    test::write_file(dir / "manifest.txt", {'x'});
    // This has to follow the writing of the old manifest, so that the installer meets both the
    // earlier installation and the obstacle.
    c.prepare(g, dir.path());
    std::string err;
    EXPECT_FALSE(install_disc(g.d, dir.path(), err, nullptr)) << c.what;
    std::string want = c.error;
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, dir.path().string());
    // A trailing space in the expected text means that only the beginning is fixed, so a message
    // to be matched in full must not end with one.
    if (want.back() == ' ') {
      EXPECT_EQ(err.substr(0, want.size()), want) << c.what;
      EXPECT_GT(err.size(), want.size()) << c.what;  // the system's text follows
    } else {
      EXPECT_EQ(err, want) << c.what;
    }
    // Before anything is written the earlier installation stays whole.
    const bool nothing_new = c.error.rfind("the disc", 0) == 0 || c.error.rfind("cannot create", 0) == 0;
    // Failures that begin with "the disc" or "cannot create" come before the old manifest is
    // removed, so it must still exist. The read and write errors come later, and then it must be
    // gone.
    EXPECT_EQ(fs::exists(dir / "manifest.txt"), nothing_new) << c.what;
  }

  // A folder below a regular file cannot be made at all.
  test::SmallGdrom g;
  TempDir dir("install-blocked");
  test::write_file(dir / "plain", {1});
  std::string err;
  EXPECT_FALSE(install_disc(g.d, dir / "plain" / "game", err, nullptr));
  // The message names the files folder that was wanted, although the obstacle is the regular file
  // two levels above it.
  EXPECT_EQ(err.rfind("cannot create " + (dir / "plain" / "game" / "files").string() + ": ", 0), 0u) << err;
}

TEST(Install, RefusesToWriteOverItsOwnSource) {
  test::SmallGdrom g;
  TempDir dir("install-self");
  std::string err;
  ASSERT_TRUE(install_disc(g.d, dir.path(), err, nullptr)) << err;
  auto installed = open_sparse(dir.path(), err);
  ASSERT_NE(installed, nullptr) << err;
  const Bytes before = test::read_file(dir / "files" / "A.BIN");
  // The target is the source folder spelled differently, so the two must be compared as resolved
  // locations and not as strings. The detour through files works because the first installation
  // created that folder.
  EXPECT_FALSE(install_disc(*installed, dir / "." / "files" / "..", err, nullptr));
  EXPECT_EQ(err.rfind("refusing to install into ", 0), 0u) << err;
  EXPECT_EQ(test::read_file(dir / "files" / "A.BIN"), before);
  // A normal installation drops the old manifest early, so the refusal has to come before that
  // step or the source would lose it.
  EXPECT_TRUE(fs::exists(dir / "manifest.txt"));
}

}  // namespace
}  // namespace velt::gdrom
