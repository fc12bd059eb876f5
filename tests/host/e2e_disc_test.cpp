// The program end to end on disc images built here (GDI, CUE/BIN, CHD): the
// boot file is read off the disc and checked against the description's SHA-1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "runtime/core/sha1.h"
#include "tests/support/disc_builder.h"
#include "tests/support/e2e_fixture.h"

namespace velt::test::e2e {
namespace {

// Runs the whole program on disc images made from a small boot file and judges it by exit code and
// output. SetUp builds the boot file and its SHA-1, and skips the test when the boot file or an
// ISO tool is not available. Each test then makes an image, writes a game.toml that points to it
// and starts the program with that description. The tests cover the boot file read from the disc,
// one given by path, and a disc installed to a folder and run from there.
class DiscRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!boot_image(E2E_BOOT_MAKER, kHello, boot_, why)) GTEST_SKIP() << why;
    if (iso_tool().empty()) GTEST_SKIP() << "neither genisoimage nor xorriso is installed";
    sha1_ = sha1_hex(boot_);
  }

  // A description without a usable boot-file path, so the disc's copy is taken.
  Result run_disc(const fs::path& image, const std::string& sha1, std::vector<std::string> args = {}) {
    // Nothing creates absent.bin in dir_. The description is written anew on every call, so one
    // test can run several images in turn.
    write_text(dir_ / "game.toml", game_toml("absent.bin", sha1, image.string()));
    std::vector<std::string> all{"--config", (dir_ / "game.toml").string(), "--interpret"};
    all.insert(all.end(), args.begin(), args.end());
    return run(QUORREL2_BIN, all);
  }

  TempDir dir_{"e2e-disc"};
  std::vector<uint8_t> boot_;
  std::string sha1_;
};

TEST_F(DiscRuns, TheBootFileComesOffEveryImageForm) {
  std::string upper = sha1_;
  // The parameter is unsigned char because toupper is undefined for negative values other than
  // EOF. Only the letters change, as in 3fa0 to 3FA0, so the program must compare digests without
  // regard to case.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  struct Case {
    const char* name;
    DiscForm form;
    std::string sha1;
  };
  const std::vector<Case> cases = {
      {"gdi", DiscForm::gdi, sha1_},
      {"cue", DiscForm::cue, ""},
      {"chd, SHA-1 in upper case", DiscForm::chd, upper},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path image;
    std::string err;
    if (!make_disc(dir_ / c.name, boot_, c.form, image, err)) {
      // Only a CHD image may be passed over, and only when chdman is not installed. Any other
      // failure to build an image ends the test through FAIL, which returns at once.
      if (c.form == DiscForm::chd && !have_tool("chdman")) continue;
      FAIL() << err;
    }
    const Result r = run_disc(image, c.sha1);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Hello from the guest\n"), std::string::npos) << r.out << r.err;
  }
}

TEST_F(DiscRuns, ABootFileOfAnotherReleaseIsRefusedWithExitCode3) {
  fs::path image;
  std::string err;
  ASSERT_TRUE(make_disc(dir_ / "gdi", boot_, DiscForm::gdi, image, err)) << err;
  // Forty characters is the length of a SHA-1 in hex, so the refusal comes from the comparison and
  // not from a malformed value.
  const std::string other(40, '0');
  const Result r = run_disc(image, other);
  EXPECT_EQ(r.exit_code, 3);
  // The whole of stderr is compared, so one extra line of output would fail this too.
  EXPECT_EQ(r.err, "disc: 1ST_READ.BIN has SHA-1 " + sha1_ + ", but this build was made from " + other +
                       ".\nThis is a different release or revision of the game; it cannot run here.\n");
}

TEST_F(DiscRuns, ABootFileGivenByPathIsNeverCheckedAgainstTheSha1) {
  fs::path image;
  std::string err;
  ASSERT_TRUE(make_disc(dir_ / "gdi", boot_, DiscForm::gdi, image, err)) << err;
  write_file(dir_ / "boot.bin", boot_);
  // A digest that does not match the boot file leads to exit code 3 when that file comes off the
  // disc. Here the file is named by path, and the run must succeed.
  write_text(dir_ / "game.toml", game_toml("boot.bin", std::string(40, '0'), image.string()));
  const Result r = run(QUORREL2_BIN, {"--config", (dir_ / "game.toml").string(), "--interpret"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(DiscRuns, InstallCopiesTheDiscAndDataRunsFromTheCopy) {
  fs::path image;
  std::string err;
  ASSERT_TRUE(make_disc(dir_ / "gdi", boot_, DiscForm::gdi, image, err)) << err;
  const std::string installed = (dir_ / "installed").string();
  write_text(dir_ / "game.toml", game_toml("absent.bin", sha1_, image.string()));
  const Result install = run(QUORREL2_BIN, {"--config", (dir_ / "game.toml").string(), "--install", installed});
  ASSERT_EQ(install.exit_code, 0) << install.err;
  // Standard output is no terminal here: the summary lines and no progress.
  EXPECT_EQ(install.out.rfind("installed ", 0), 0u) << install.out;
  EXPECT_NE(install.out.find("installed into " + installed + "; the disc image is no longer needed (use --data " +
                             installed + ")\n"),
            std::string::npos)
      << install.out;
  EXPECT_EQ(install.out.find('\r'), std::string::npos);

  // On a terminal (script(1) gives it one) the progress comes first, on one
  // line rewritten in place and ended before the summary.
  if (fs::exists("/usr/bin/script")) {
    const std::string again = (dir_ / "again").string();
    // script hands this text to a shell without quotes, so the paths in it must hold no spaces.
    const std::string command =
        std::string(QUORREL2_BIN) + " --config " + (dir_ / "game.toml").string() + " --install " + again;
    // Option -e makes script return the command's own exit code, without which the next check
    // would say nothing about the install. The typescript goes to /dev/null.
    const Result tty = run("/usr/bin/script", {"-qec", command, "/dev/null"});
    ASSERT_EQ(tty.exit_code, 0) << tty.out << tty.err;
    EXPECT_EQ(tty.out.rfind("\rinstall: ", 0), 0u) << tty.out;
    // The progress text starts with "install: ", which does not contain "installed ", so the first
    // match is the summary.
    const size_t summary = tty.out.find("installed ");
    ASSERT_NE(summary, std::string::npos) << tty.out;
    const std::string progress = tty.out.substr(0, summary);
    // The first newline must also be the last character: in a progress text of 80 characters it
    // has to sit at index 79.
    EXPECT_EQ(progress.find('\n'), progress.size() - 1) << progress;  // one line, ended once
    EXPECT_NE(progress.find(" MB, "), std::string::npos) << progress;
    EXPECT_NE(progress.find(" MB/s"), std::string::npos) << progress;
  }
  const Result r =
      run(QUORREL2_BIN, {"--config", (dir_ / "game.toml").string(), "--interpret", "--data", installed});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The description still names the disc image, so this first line of output is what shows that
  // the installed copy was used.
  EXPECT_EQ(r.out.rfind("data: " + installed + "\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Hello from the guest\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace velt::test::e2e
