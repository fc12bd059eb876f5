/*
 * Exercises velt::read_file and velt::size_text on real file system objects made in a temporary
 * folder. A read gets a path, a byte limit, an output string and an optional error string, and the
 * tests compare the returned status, the text and the exact message. Paths that must be refused
 * run on a second thread with a time limit on the wait.
 */
#include "runtime/core/file_read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace {

using velt::ReadStatus;

TEST(FileRead, ReadsRegularFilesAndLinksToThem) {
  velt::test::TempDir dir("file_read");
  { std::ofstream(dir.file("a.ini"), std::ios::binary) << "key = value\n"; }
  // The link target is relative, so it resolves from the link's own folder, whatever the working
  // directory is.
  std::filesystem::create_symlink("a.ini", dir / "link.ini");
  for (const char* name : {"a.ini", "link.ini"}) {
    std::string text, error;
    EXPECT_EQ(velt::read_file(dir.file(name), 64, text, &error), ReadStatus::ok) << name << ": " << error;
    EXPECT_EQ(text, "key = value\n");
  }
  // The text starts non-empty to prove that a missing file clears it. The null error pointer shows
  // that the message is optional.
  std::string text = "stale";
  EXPECT_EQ(velt::read_file(dir.file("none.ini"), 64, text, nullptr), ReadStatus::missing);
  EXPECT_TRUE(text.empty());
}

// What a wrong name must not do: block the start (a pipe), fill the memory (a
// device that never ends, a huge file), or read a folder.
TEST(FileRead, RefusesWhatIsNotABoundedRegularFile) {
  velt::test::TempDir dir("file_read");
  // Nothing ever opens this pipe for writing, so an ordinary blocking open for reading would wait
  // without end.
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  { std::ofstream(dir.file("exact"), std::ios::binary) << std::string(1024, 'x'); }
  { std::ofstream(dir.file("over"), std::ios::binary) << std::string(1025, 'x'); }
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    std::string path;
    ReadStatus status;
    std::string error;
  };
  // The limit is 1024 bytes: a file of exactly 1024 passes and one of 1025 fails, so the bound is
  // inclusive.
  const Case cases[] = {
      {dir.file("exact"), ReadStatus::ok, ""},
      {dir.file("over"), ReadStatus::too_large, "larger than 1 KiB"},
      {"/dev/zero", ReadStatus::refused, "not a regular file"},
      {dir.file("pipe"), ReadStatus::refused, "not a regular file"},
      {dir.file("folder"), ReadStatus::refused, "a folder, not a file"},
      {dir.file("exact") + "/below", ReadStatus::refused, "Not a directory"},
  };
  for (const Case& c : cases) {
    // Run aside, so that a read that blocks fails the test instead of hanging it.
    auto result = std::async(std::launch::async, [&c] {
      std::string text, error;
      const ReadStatus status = velt::read_file(c.path, 1024, text, &error);
      return std::make_tuple(status, error, text.size());
    });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.path << " blocked";
    const auto [status, error, size] = result.get();
    EXPECT_EQ(status, c.status) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
    // On a refusal the text must be empty, with no partial contents from the oversized file.
    EXPECT_EQ(size, c.status == ReadStatus::ok ? 1024u : 0u) << c.path;
  }
}

TEST(FileRead, SizeTextNamesTheBound) {
  EXPECT_EQ(velt::size_text(4u << 20), "4 MiB");
  // 131072 bytes is 128 whole KiB but no whole MiB; 1000 divides into neither and stays in bytes.
  EXPECT_EQ(velt::size_text(128u << 10), "128 KiB");
  EXPECT_EQ(velt::size_text(1000), "1000 bytes");
}

}  // namespace
