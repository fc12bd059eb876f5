/*
 * Checks the generators that turn a run's state into TOML for a game description: one lists
 * recorded call targets that lie in the image, the other finds image bytes that reappear in RAM
 * below the load address. The fixture tests fill a System's untranslated record and main RAM by
 * hand and compare the resulting text. An empty result means there is nothing to suggest. Later
 * tests write both results to a file and parse it back, so the output must stay valid input for
 * the parser, and compare the suggestions with the run report.
 */
#include "host/suggest.h"

#include <gtest/gtest.h>

#include <cstring>

#include "report_support.h"
#include "host/game_config.h"
#include "host/report.h"
#include "runtime/core/system.h"

namespace {

using velt::host::suggest_entries;
using velt::host::suggest_relocations;
using velt::test::read_file;
using velt::test::TempDir;

constexpr uint32_t kLink = 0x0C010000u;
// Offset of the load address from the start of main RAM: 0x8C010000 gives 0x010000. The relocation
// search stays below it.
constexpr uint32_t kLoadOffset = 0x010000u;


// Compared as exact text, so a change to the wording in suggest_entries has to be made here too.
const char* kHeader =
    "# Call targets this run reached that the translator had not found. Paste into the game's\n"
    "# TOML, rebuild, and run again: each one seeds discovery, which usually finds more than\n"
    "# the one function. Addresses are in link space, which is what [functions] expects.\n"
    "[functions]\n";

// GoogleTest builds a new fixture for each test, so RAM, call records and snapshot never carry
// over from one test to the next.
class SuggestTest : public ::testing::Test {
 protected:
  // Stands in for the guest's own copy loop. Offset 0x100 in RAM is guest address 0x8C000100, and
  // image offset 0x2000 is link address 0x0C012000. Nothing checks bounds.
  void copy_to_ram(uint32_t ram_offset, size_t image_offset, size_t length) {
    std::memcpy(system.memory.main_ram.get() + ram_offset, image.data() + image_offset, length);
  }
  velt::System system;
  // With 0x8000 bytes the image spans link addresses 0x0C010000 up to, but not including,
  // 0x0C018000.
  std::vector<char> image = velt::test::make_image(0x8000, 0x12345678u);
  std::vector<uint8_t> snapshot = std::vector<uint8_t>(0x8000, 0);
};

TEST_F(SuggestTest, EntriesListTargetsInsideTheImageNotYetListed) {
  EXPECT_EQ(suggest_entries(system, kLink, image.size(), {}), "");
  system.untranslated.record(0x8C010100u, 4, false);
  EXPECT_EQ(suggest_entries(system, kLink, image.size(), {}),
            std::string(kHeader) + "extra = [0x0C010100]  # called 1 time\n");

  // The same target recorded twice gives one entry with a count of 2. Its 0xAC segment bits are
  // dropped, and it is listed first although it was recorded later.
  system.untranslated.record(0xAC010040u, 4, false);
  system.untranslated.record(0xAC010040u, 4, false);
  system.untranslated.record(0x8C000100u, 4, false);  // below the image
  system.untranslated.record(0x8C018000u, 4, false);  // just past its end
  EXPECT_EQ(suggest_entries(system, kLink, image.size(), {}),
            std::string(kHeader) +
                "extra = [0x0C010040,  # called 2 times\n"
                "         0x0C010100]  # called 1 time\n");
  // Listed already, also with other segment bits.
  EXPECT_EQ(suggest_entries(system, kLink, image.size(), {0x8C010040u}),
            std::string(kHeader) + "extra = [0x0C010100]  # called 1 time\n");
  // When the list covers every target, the header is left out as well.
  EXPECT_EQ(suggest_entries(system, kLink, image.size(), {0xAC010040u, 0x0C010100u}), "");
}

TEST_F(SuggestTest, RelocationOfFortyEightBytesIsSuggestedFortySevenIsNot) {
  copy_to_ram(0x100, 0x2000, 48);
  copy_to_ram(0x400, 0x3000, 47);
  // 48 bytes is the shortest run reported. The source is written in link space, while dest keeps
  // the 0x8C form the program runs from.
  EXPECT_EQ(suggest_relocations(system, image, kLink, kLoadOffset, snapshot, {}),
            "  [[relocations]]  # RAM 0x8c000100 reproduces image 0x0c012000 for 48 bytes\n"
            "  source = 0x0C012000\n"
            "  size = 0x30\n"
            "  dest = 0x8C000100\n");
  // No RAM below the load address to search.
  EXPECT_EQ(suggest_relocations(system, image, kLink, 15, snapshot, {}), "");
}

TEST_F(SuggestTest, RelocationsSkipBootSetUpCopiesAndListedDestinations) {
  copy_to_ram(0x9000, 0x1000, 0x101);  // size rounds up to 0x104
  EXPECT_NE(suggest_relocations(system, image, kLink, kLoadOffset, snapshot, {}).find("size = 0x104\n"),
            std::string::npos);
  // Snapshot offset 0x1000 stands for RAM 0x9000, so the snapshot covers RAM from 0x8000 up to the
  // load offset. Bytes equal in both were there before the run and are not suggested.
  std::memcpy(snapshot.data() + 0x1000, system.memory.main_ram.get() + 0x9000, 0x101);
  EXPECT_EQ(suggest_relocations(system, image, kLink, kLoadOffset, snapshot, {}), "");

  // RAM 0x200 lies below the snapshot's range, so only the listed destination can hide this copy.
  // It is also the load offset of the last call, whose search therefore ends where the copy
  // begins.
  copy_to_ram(0x200, 0x4000, 64);
  velt::translator::Relocation listed;
  listed.source = kLink + 0x4000;
  listed.size = 0x40;
  listed.dest = 0x8C000200u;
  EXPECT_EQ(suggest_relocations(system, image, kLink, kLoadOffset, snapshot, {listed}), "");
  // Only RAM below the load offset is searched.
  EXPECT_EQ(suggest_relocations(system, image, kLink, 0x200, snapshot, {}), "");
}

TEST_F(SuggestTest, SuggestionFileParsesBackThroughTheGameDescription) {
  system.untranslated.record(0x8C010100u, 4, false);
  system.untranslated.record(0xAC010200u, 4, false);
  copy_to_ram(0x100, 0x2000, 0x80);
  copy_to_ram(0x400, 0x6000, 0x40);
  const std::string entries = suggest_entries(system, kLink, image.size(), {});
  const std::string relocations = suggest_relocations(system, image, kLink, kLoadOffset, snapshot, {});
  TempDir dir;
  const std::string path = dir.file("suggest.toml");
  EXPECT_EQ(velt::host::write_suggestion_file(path, "quorrel2", "frame limit", entries, relocations),
            "wrote " + path + ": config to paste into the game's TOML, then rebuild\n");
  const std::string text = read_file(path);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "# Suggested by quorrel2 from a run that stopped: frame limit.\n");
  EXPECT_NE(text.find("\n# Regions the program copied out of the image and ran from somewhere else.\n  [[relocations]]"),
            std::string::npos);

  // The suggestion is appended to a complete description, as a user would paste it. The text
  // before it ends inside [binary], so the suggestion has to open its own tables.
  const std::string description =
      "[game]\nid = \"x\"\ntitle = \"X\"\n[binary]\npath = \"boot.bin\"\nload_address = 0x8c010000\n"
      "link_address = 0x0c010000\nentry = 0x8c010000\n";
  velt::translator::GameConfig config;
  std::string error;
  ASSERT_TRUE(velt::translator::parse_game_config(description + text, dir.path(), config, error)) << error;
  // The target recorded as 0xAC010200 comes back in link space.
  EXPECT_EQ(config.extra, (std::vector<uint32_t>{0x0C010100u, 0x0C010200u}));
  // Has to stop the test on a mismatch, because the lines below index both elements.
  ASSERT_EQ(config.relocations.size(), 2u);
  EXPECT_EQ(config.relocations[0].source, kLink + 0x2000);
  EXPECT_EQ(config.relocations[0].size, 0x80u);
  EXPECT_EQ(config.relocations[0].dest, 0x8C000100u);
  EXPECT_EQ(config.relocations[1].source, kLink + 0x6000);
  EXPECT_EQ(config.relocations[1].dest, 0x8C000400u);

  // With the description's lists, nothing is suggested again.
  EXPECT_EQ(suggest_entries(system, kLink, image.size(), config.extra), "");
  EXPECT_EQ(suggest_relocations(system, image, kLink, kLoadOffset, snapshot, config.relocations), "");
}

TEST(SuggestionFile, NothingToAddAndUnwritablePath) {
  TempDir dir;
  const std::string path = dir.file("s.toml");
  EXPECT_EQ(velt::host::write_suggestion_file(path, "prog", "returned from the entry function", "", ""),
            "wrote " + path + ": nothing to add\n");
  EXPECT_EQ(read_file(path),
            "# Suggested by prog from a run that stopped: returned from the entry function.\n"
            "# Nothing to add: every call target this run reached was already translated.\n");
  FILE* err = std::tmpfile();
  // The path before "/x" is by now a regular file, so nothing can be created beneath it and the
  // open fails whatever the permissions. The failure shows as an empty return value, with the
  // reason sent to err.
  EXPECT_EQ(velt::host::write_suggestion_file(path + "/x", "prog", "fault", "", "", err), "");
  const std::string text = velt::test::drain(err);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // text between the prefix and the ending checked next is left open.
  EXPECT_EQ(text.rfind("cannot write " + path + "/x", 0), 0u) << text;
  EXPECT_NE(text.find("; the suggestions are not saved\n"), std::string::npos) << text;
  std::fclose(err);
}

// The title's own description gives its link address in segment P1
// (0x8C010000); the suggestion and the report's image search both compare in
// link-space (physical) form, so either way of writing it finds the target.
TEST(SuggestForTheTitle, EntriesAndImageSearchAgreeForEveryFormOfTheLinkAddress) {
  velt::translator::GameConfig config;
  std::string error;
  const std::string file = std::string(VELT_SOURCE_DIR) + "/games/quorrel2/quorrel2.toml";
  ASSERT_TRUE(velt::translator::load_game_config(file, config, error)) << error;
  // The loop relies on this: if the title gave the 0x0C form, its first two passes would be the
  // same.
  ASSERT_EQ(config.link_address, 0x8C010000u);
  const std::vector<char> image = velt::test::make_image(0x8000, 0x2468ACE0u);
  // All three forms give 0x0C010000 once the top three bits are masked off.
  for (uint32_t link : {config.link_address, 0x0C010000u, 0xAC010000u}) {
    SCOPED_TRACE(link);
    // A new System for each pass keeps the count at 1.
    velt::System system;
    // The mask keeps the low 24 bits, the offset within 16 MiB of main RAM.
    std::memcpy(system.memory.main_ram.get() + (config.load_address & 0xFFFFFFu), image.data(), image.size());
    system.untranslated.record(0x8C010100u, 4, false);  // as the guest calls it
    system.untranslated.record(0x8C018000u, 4, false);  // just past the image
    // Uses the title's own list, so the expected text also depends on that list not naming
    // 0x0C010100.
    EXPECT_EQ(suggest_entries(system, link, image.size(), config.extra),
              std::string(kHeader) + "extra = [0x0C010100]  # called 1 time\n");
    const std::string report =
        velt::host::report_text(system, {}, "frame limit", 0, image, link);
    // The report prints the address as the guest called it, unlike the suggestion.
    EXPECT_NE(report.find("  0x8c010100: in the image, "), std::string::npos) << report;
    EXPECT_NE(report.find("but discovery never reached it (add to [functions] extra)\n"), std::string::npos);
  }
}

}  // namespace
