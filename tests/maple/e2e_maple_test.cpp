// The program end to end with the Maple programs of the boot maker, run by the
// interpreter: --press reaching port A's buttons frame by frame, memory cards
// created, written, read back and refused, a full disk at the card's save.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/support/disc_builder.h"
#include "tests/support/e2e_fixture.h"

namespace velt::test::e2e {
namespace {

// Runs the built program on a generated boot image and judges it by exit code, stdout, stderr and
// the card files it leaves behind. The tests go through run_mode, which writes boot.bin and
// game.toml into dir_ before the start, while serial cuts the guest's own text out of the report.
// A missing boot image is passed on through skipped_, so a test has to look there after its first
// run, before it believes the Result. Files in dir_ outlive a single run, which lets a test start
// the program again on the card an earlier run made.
class MapleRun : public ::testing::Test {
 protected:
  // Runs the program on the Maple boot program of `mode` with --interpret;
  // `wrap` goes before the program (a command that runs it).
  Result run_mode(uint32_t mode, const std::vector<std::string>& args, const std::vector<std::string>& wrap = {}) {
    std::vector<uint8_t> boot;
    std::string why;
    if (!boot_image(E2E_BOOT_MAKER, mode, boot, why)) {
      // GTEST_SKIP returns without a value, so it cannot be used in a function that returns a
      // Result; the reason is stored for the test body to skip with.
      skipped_ = why;
      return {};
    }
    write_file(dir_ / "boot.bin", boot);
    write_text(dir_ / "game.toml", game_toml((dir_ / "boot.bin").string()));
    std::vector<std::string> all = wrap;
    all.push_back(QUORREL2_BIN);
    for (const std::string& a : {std::string("--config"), (dir_ / "game.toml").string(), std::string("--interpret")})
      all.push_back(a);
    all.insert(all.end(), args.begin(), args.end());
    // Whatever comes first is the executable: the program itself when wrap is empty, otherwise the
    // wrapper, with the program among its arguments. It is copied because the erase below destroys
    // the element.
    const std::string program = all.front();
    all.erase(all.begin());
    return run(program, all);
  }

  // Returns all that follows the header's line, so the exact comparisons also require the serial
  // text to be the last part of stdout. No header gives an empty string, which is how a guest that
  // never ran shows up.
  static std::string serial(const Result& r) {
    const size_t at = r.out.find("serial output (");
    if (at == std::string::npos) return {};
    return r.out.substr(r.out.find('\n', at) + 1);
  }

  // Cards live in a folder of their own, away from the boot file.
  std::string card(const std::string& name) const {
    // Only the cards folder is made here. For a name such as new/a1.bin the program has to create
    // the inner folder itself.
    std::filesystem::create_directories(dir_ / "cards");
    return (dir_ / "cards" / name).string();
  }

  std::string bytes_of(const std::string& path) const {
    const std::vector<uint8_t> b = read_file(path);
    return std::string(b.begin(), b.end());
  }

  TempDir dir_{"e2e-maple"};
  std::string skipped_;
};

// Buttons are active low: A clears bit 2 (fffb) and Start clears bit 3 (fff7). A pressed at 3
// covers frames 3 and 4, Start covers 5 and 6, and 7 is back to ffff. A hold of three frames would
// overlap and print fff3 at frame 5.
TEST_F(MapleRun, PressesHoldButtonsForTwoFrames) {
  const Result r = run_mode(kPad, {"--press", "a@3,start@5", "--max-frames", "10"});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(serial(r),
            "frame 0 buttons ffff\n"
            "frame 3 buttons fffb\n"
            "frame 5 buttons fff7\n"
            "frame 7 buttons ffff\n\n");
  EXPECT_NE(r.out.find("maple: 10 transfers, 10 frames, 0 to empty ports, 10 pad polls\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("maple frames by recipient: 20:10\nmaple frames by command: 09:10\n"), std::string::npos);
}

// The expected content of the block the guest writes; it has to agree with the boot program. The
// cast wraps modulo 256: offset 36 gives 255, offset 37 gives 262 - 256 = 6.
uint8_t pattern_byte(size_t offset) { return static_cast<uint8_t>(offset * 7 + 3); }

TEST_F(MapleRun, CardIsCreatedWrittenAndReadBack) {
  const std::string path = card("new/a1.bin");
  Result r = run_mode(kCard, {"--vmu", path});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("memory card " + path + ": created, formatted and empty\n"), std::string::npos) << r.out;
  EXPECT_EQ(serial(r), "card ok\nports ffffffff ffffffff ffffffff\n\n");
  EXPECT_NE(r.out.find("memory card 1: 2 block reads, 4 block writes, 0 media-info reads, 0 screen writes\n"),
            std::string::npos)
      << r.out;
  const std::string image = bytes_of(path);
  // Fatal on a wrong size, because the loop below indexes the image directly.
  ASSERT_EQ(image.size(), 131072u);
  for (size_t i = 0; i < 512; ++i) ASSERT_EQ(static_cast<uint8_t>(image[7 * 512 + i]), pattern_byte(i)) << i;
  // Block 255 starts at byte 130560. Its run of 0x55 marks a formatted card and must survive the
  // save of block 7.
  EXPECT_EQ(image.substr(255 * 512, 16), std::string(16, '\x55'));

  // The second run has to take the existing file as it is, so the message no longer says created.
  r = run_mode(kCard, {"--vmu", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("memory card " + path + ": formatted\n"), std::string::npos) << r.out;
  EXPECT_EQ(serial(r), "card ok\nports ffffffff ffffffff ffffffff\n\n");
}

// Under a file-size limit the first save fails: by SIGXFSZ, or with the
// signal ignored by the save's error, reported once; the card stays as it was.
TEST_F(MapleRun, FullDiskAtTheFirstSaveKeepsTheCard) {
  const std::string path = card("a1.bin");
  Result r = run_mode(kCard, {"--vmu", path});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Make the card differ from what the program writes.
  {
    std::string image = bytes_of(path);
    // Block 7 would otherwise already hold the pattern, and a save that got through would leave
    // the same bytes. With zeros its first byte would turn from 0 to 3.
    for (size_t i = 0; i < 512; ++i) image[7 * 512 + i] = 0;
    write_file(path, std::vector<uint8_t>(image.begin(), image.end()));
  }
  const std::string before = bytes_of(path);
  if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit (util-linux) is missing";

  // 65536 is half of the 131072-byte image, so writing a whole card runs into the limit. The core
  // limit of 0 keeps the killed process from leaving a core file.
  r = run_mode(kCard, {"--vmu", path}, {"/usr/bin/prlimit", "--fsize=65536", "--core=0"});
  EXPECT_EQ(r.exit_code, -1) << r.out << r.err;  // killed by SIGXFSZ
  // Holds even though the process died during the save, so the card itself must not be overwritten
  // in place.
  EXPECT_EQ(bytes_of(path), before);

  // An ignored signal stays ignored across exec, so the write returns an error instead of killing
  // the process. The last "sh" fills $0; without it the program's path would be lost from "$@".
  r = run_mode(kCard, {"--vmu", path},
               {"/bin/sh", "-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=65536 --core=0 \"$@\"", "sh"});
  // A failed save does not end the run: the guest sees its write refused and prints that itself.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("memory card " + path + ": cannot save: "), std::string::npos) << r.err;
  EXPECT_EQ(serial(r), "card bad write\n\n");
  EXPECT_EQ(bytes_of(path), before);
  // A leftover under another extension is tolerated, since the killed run had no chance to tidy
  // up, but none may look like a second card.
  for (auto& e : std::filesystem::directory_iterator(dir_ / "cards")) {
    if (e.path().string() != path) {
      EXPECT_NE(e.path().extension(), ".bin") << e.path();
    }
  }
}

// A card the player made read-only (no write bit, which holds even for root) is
// never replaced: the guest's writes are refused and one line names the file.
TEST_F(MapleRun, ReadOnlyCardIsNeverReplaced) {
  const std::string path = card("ro/a1.bin");
  Result r = run_mode(kCard, {"--vmu", path});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  {
    std::string image = bytes_of(path);
    for (size_t i = 0; i < 512; ++i) image[7 * 512 + i] = 0;
    write_file(path, std::vector<uint8_t>(image.begin(), image.end()));
  }
  const std::string before = bytes_of(path);
  // Comes after the zeroing above, which still needs a writable file.
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  r = run_mode(kCard, {"--vmu", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(serial(r), "card bad write\n\n");
  EXPECT_NE(r.err.find("memory card " + path + ": cannot save: " + path + " is read-only\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(bytes_of(path), before);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A card swapped for a new file could carry the right bytes with other permissions, so the mode
  // is compared too.
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  // The card is the only entry in its folder, so the refused save left no temporary file either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(card("ro")), std::filesystem::directory_iterator()), 1);
}

TEST_F(MapleRun, CardsThatCannotBeUsedEndTheStart) {
  // One byte under and one byte over the exact size, to pin both sides of the check.
  write_file(card("short.bin"), std::vector<uint8_t>(131071, 1));
  write_file(card("long.bin"), std::vector<uint8_t>(131073, 1));
  std::filesystem::create_directories(card("folder.bin"));
  // A regular file where a folder is needed, which makes plain/a.bin impossible to create.
  write_file(card("plain"), std::vector<uint8_t>(3, 0));
  write_file(card("good.bin"), std::vector<uint8_t>(131072, 0));
  std::filesystem::create_hard_link(card("good.bin"), card("hard.bin"));
  // A plain open of a FIFO for reading waits for a writer, and none comes here, so the program has
  // to refuse it by its type for the run to end.
  ASSERT_EQ(::mkfifo(card("pipe.bin").c_str(), 0600), 0);
  // err is a fragment looked for in stderr, not the full text. The path with "." keeps that dot,
  // so it differs as a string from the first one and only a comparison of the files themselves
  // finds the duplicate.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--vmu", card("short.bin")}, card("short.bin") + " is not a memory card image: a card is exactly 131072 bytes.\n"},
      {{"--vmu", card("long.bin")}, card("long.bin") + " is not a memory card image"},
      {{"--vmu", card("folder.bin")}, "cannot read the memory card image " + card("folder.bin") + ": a folder, not a file\n"},
      {{"--vmu", card("pipe.bin")}, "cannot read the memory card image " + card("pipe.bin") + ": not a regular file\n"},
      {{"--vmu", card("missing.bin"), "--no-create-vmu"},
       "no memory card at " + card("missing.bin") + " (drop --no-create-vmu to make one)\n"},
      {{"--vmu", card("plain/a.bin")}, "cannot create a memory card at " + card("plain/a.bin") + "\n"},
      {{"--vmu", card("good.bin"), "--vmu", (dir_ / "cards" / "." / "good.bin").string()},
       (dir_ / "cards" / "." / "good.bin").string() + " is already the memory card of port A\n"},
      // A hard link is the same card under another name.
      {{"--vmu", card("hard.bin"), "--vmu", card("good.bin")}, card("good.bin") + " is already the memory card of port A\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const Result r = run_mode(kCard, c.args);
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(serial(r), "");
  }
  // Checked after all the cases, as they share these files: a refused start must leave its cards
  // untouched.
  EXPECT_EQ(bytes_of(card("short.bin")), std::string(131071, '\1'));
  EXPECT_EQ(bytes_of(card("long.bin")), std::string(131073, '\1'));
  EXPECT_EQ(bytes_of(card("good.bin")), std::string(131072, '\0'));
  // Replacing either name with a new file would split the link, even with equal bytes.
  EXPECT_TRUE(std::filesystem::equivalent(card("good.bin"), card("hard.bin")));
  EXPECT_FALSE(std::filesystem::exists(card("missing.bin")));
}

// The three words printed are for ports B, C and D; the card in A is the one the guest tests. With
// three cards D stays empty and reads ffffffff.
TEST_F(MapleRun, CardsGoToPortsAToD) {
  Result r = run_mode(kCard, {"--vmu", card("a.bin"), "--vmu", card("b.bin"), "--vmu", card("c.bin")});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(serial(r), "card ok\nports 1c230005 1c230005 ffffffff\n\n");

  r = run_mode(kCard, {"--vmu", card("a.bin"), "--vmu", card("b.bin"), "--vmu", card("c.bin"), "--vmu",
                       card("d.bin"), "--vmu", card("e.bin")});
  // A surplus card is a warning, not a refused start, and its file is not created.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(serial(r), "card ok\nports 1c230005 1c230005 1c230005\n\n");
  EXPECT_NE(r.out.find("memory card 4: "), std::string::npos);
  EXPECT_EQ(r.out.find("memory card 5: "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(card("e.bin")));
  // The fifth card is not dropped without a word.
  EXPECT_NE(r.err.find("memory card " + card("e.bin") + ": not used: the console has four ports, A to D\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace velt::test::e2e
