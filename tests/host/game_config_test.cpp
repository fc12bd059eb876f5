/*
 * Feeds game descriptions in TOML to the parser and compares the resulting record or the exact
 * error text. The first tests parse strings held in memory and cover the keys, the defaults, the
 * accepted number forms, the order of the checks and the syntax errors. The fixture tests go
 * through real files, where the folder of the file becomes the base for relative paths and errors
 * begin with, or contain, the file's path. The last test loads a description from the source tree.
 */
#include "host/game_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using velt::translator::GameConfig;

// A complete description; the cases below edit it.
const std::string kFull = R"(
[game]
id = "demo_1-x"
title = "Demo"
region = "Europe"
product = "T-0000"

[disc]
sha1_1st_read = "A9993E364706816ABA3E25717850C26C9CD0D89D"
chd_sha1 = "00ff"
image = "disc/game.gdi"

[binary]
path = "1ST_READ.BIN"
load_address = 0x8c010000
link_address = 0x0c010000
entry = 0x8c010100

[[relocations]]
source = 0x8c0f0000
size = 0x40
dest = 0x8c000100
entry = 0x8c000100
entries = [0x8c000200, 0x8c000210]
no_fold = "yes"
overlay = 1

[[relocations]]
source = 1
size = 2
dest = 3

[functions]
extra = [0x8c020000, 12]
exclude = [0x8c030000]
symbols = "/abs/syms.txt"
pointers = 0
sweep = false

[hle]
0x8c0010f0 = "memcpy"

[hooks]
0x8c037134 = "project_camera"
12 = "decimal"
010 = "octal"
0X10 = "hex"
)";

// Holds just the required keys, so whatever else a record contains after parsing it is a default.
// Tests build variants by putting text before or after it.
const std::string kMinimal = R"(
[game]
id = "x"
title = "X"
[binary]
path = "boot.bin"
load_address = 0x8c010000
entry = 0x8c010000
)";

// Parses `text` with base folder base/dir.
bool parse(const std::string& text, GameConfig& config, std::string& error) {
  return velt::translator::parse_game_config(text, "base/dir", config, error);
}

TEST(GameConfig, ReadsEveryKey) {
  GameConfig c;
  std::string error;
  ASSERT_TRUE(parse(kFull, c, error)) << error;
  EXPECT_EQ(c.base_dir, fs::path("base/dir"));
  EXPECT_EQ(c.id, "demo_1-x");
  EXPECT_EQ(c.title, "Demo");
  EXPECT_EQ(c.region, "Europe");
  EXPECT_EQ(c.product, "T-0000");
  EXPECT_EQ(c.sha1_1st_read, "a9993e364706816aba3e25717850c26c9cd0d89d");  // compared in lower case
  EXPECT_EQ(c.chd_sha1, "00ff");
  // Must hold before the next line dereferences it; the same goes for `symbols` below.
  ASSERT_TRUE(c.image);
  EXPECT_EQ(*c.image, fs::path("base/dir/disc/game.gdi"));
  EXPECT_EQ(c.binary_path, fs::path("base/dir/1ST_READ.BIN"));
  EXPECT_EQ(c.load_address, 0x8c010000u);
  EXPECT_EQ(c.link_address, 0x0c010000u);
  EXPECT_EQ(c.entry, 0x8c010100u);
  // Asserted rather than expected, because the lines below index both elements.
  ASSERT_EQ(c.relocations.size(), 2u);
  EXPECT_EQ(c.relocations[0].source, 0x8c0f0000u);
  EXPECT_EQ(c.relocations[0].size, 0x40u);
  EXPECT_EQ(c.relocations[0].dest, 0x8c000100u);
  // The single `entry` comes first and the `entries` array follows in file order, giving one list
  // of three addresses.
  EXPECT_EQ(c.relocations[0].entries, (std::vector<uint32_t>{0x8c000100, 0x8c000200, 0x8c000210}));
  // The text gives `no_fold` the string "yes", and a string does not turn a flag on. A number does
  // count: `overlay = 1` reads as true and `pointers = 0` as false.
  EXPECT_FALSE(c.relocations[0].no_fold);
  EXPECT_TRUE(c.relocations[0].overlay);
  EXPECT_EQ(c.relocations[1].dest, 3u);
  // The second relocation names neither `entry` nor `entries`. Its list stays empty; the
  // destination is not added as an entry.
  EXPECT_TRUE(c.relocations[1].entries.empty());
  EXPECT_EQ(c.extra, (std::vector<uint32_t>{0x8c020000, 12}));
  EXPECT_EQ(c.exclude, (std::vector<uint32_t>{0x8c030000}));
  ASSERT_TRUE(c.symbols);
  // An absolute path is kept as it is, while the relative image and binary paths above were joined
  // to the base folder.
  EXPECT_EQ(*c.symbols, fs::path("/abs/syms.txt"));
  EXPECT_FALSE(c.pointers);
  EXPECT_FALSE(c.sweep);
  EXPECT_EQ(c.hle, (std::map<uint32_t, std::string>{{0x8c0010f0, "memcpy"}}));
  // The prefix of a key picks its base, as in C: 12 is decimal, 010 is octal and gives 8, and 0X10
  // is hexadecimal and gives 16, with a capital X allowed.
  EXPECT_EQ(c.hooks, (std::map<uint32_t, std::string>{
                         {0x8c037134, "project_camera"}, {12, "decimal"}, {8, "octal"}, {16, "hex"}}));
}

TEST(GameConfig, DefaultsOfAMinimalFileAndReparsing) {
  GameConfig c;
  std::string error;
  ASSERT_TRUE(parse(kFull, c, error)) << error;
  ASSERT_TRUE(parse(kMinimal, c, error)) << error;  // a second parse starts from the defaults
  // The minimal text has no `link_address`, so it takes the value of `load_address`, not the
  // 0x0c010000 left by the first parse.
  EXPECT_EQ(c.link_address, 0x8c010000u);
  EXPECT_TRUE(c.region.empty());
  EXPECT_TRUE(c.sha1_1st_read.empty());
  EXPECT_FALSE(c.image);
  EXPECT_FALSE(c.symbols);
  EXPECT_TRUE(c.relocations.empty());
  EXPECT_TRUE(c.extra.empty());
  EXPECT_TRUE(c.pointers);
  EXPECT_TRUE(c.sweep);
  EXPECT_TRUE(c.hooks.empty());

  // Sections that are not tables count as missing, a non-array relocations is ignored.
  ASSERT_TRUE(parse(kMinimal + "relocations = 5\n", c, error)) << error;
  // The two keys stand before the minimal text because a bare key after a table header would
  // belong to that table instead of the top level.
  ASSERT_TRUE(parse("disc = 1\nfunctions = \"x\"\n" + kMinimal, c, error)) << error;
  // An empty image leaves it absent.
  ASSERT_TRUE(parse("[disc]\nimage = \"\"\n" + kMinimal, c, error)) << error;
  EXPECT_FALSE(c.image);
}

TEST(GameConfig, AddressForms) {
  struct Case {
    const char* value;
    bool ok;
    uint32_t address;
  };
  // A float is taken when it is whole and in range: 2348875776.0 is 0x8c010000, and 1.5 is
  // refused. A boolean counts as 0 or 1. The largest accepted value here is 4294967294 and not
  // 4294967295, because an odd address would fail the separate evenness check; 4294967296 is 2^32,
  // one past the range. Strings are refused even when they spell an address, unlike the keys of
  // the hook tables.
  const Case cases[] = {
      {"2348875776.0", true, 0x8c010000}, {"-0.0", true, 0},   {"4294967294", true, 0xfffffffe},
      {"false", true, 0},                 {"-1", false, 0},    {"1.5", false, 0},
      {"4294967296", false, 0},           {"inf", false, 0},   {"nan", false, 0},
      {"\"0x8c010000\"", false, 0},       {"[2]", false, 0},   {"1979-05-27", false, 0},
  };
  for (const Case& c : cases) {
    // The value is pasted in without quotes, so each case reaches the parser with its own TOML
    // type. Entry 0 is even, and the link address follows the load address, so only the value
    // under test can fail.
    std::string text = "[game]\nid=\"x\"\ntitle=\"X\"\n[binary]\npath=\"b\"\nentry=0\nload_address=" +
                       std::string(c.value) + "\n";
    GameConfig config;
    std::string error;
    EXPECT_EQ(parse(text, config, error), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(config.load_address, c.address) << c.value;
    } else {
      EXPECT_EQ(error, "binary.load_address must be an unsigned 32-bit integer") << c.value;
    }
  }
}

TEST(GameConfig, ErrorsInCheckOrder) {
  struct Case {
    std::string text;
    std::string error;
  };
  // These two pieces are valid together, so in the cases that use both the error comes from what
  // the case adds.
  const std::string game = "[game]\nid = \"x\"\ntitle = \"X\"\n";
  const std::string binary = "[binary]\npath = \"b\"\nload_address = 0x8c010000\nentry = 0x8c010000\n";
  // Only the first failing check is reported, and some texts break two rules to fix the order.
  // With an empty id and `image = 4`, the image's type is reported before the id's pattern; with a
  // bad key in both tables, `hle` comes before `hooks`. Load 0x8c010000 with link 0x8c020000 is
  // refused, while the full text passes with 0x0c010000, which differs only in the top bits.
  // `true` becomes 1 and so fails as odd. Key 09 fails because a leading zero means octal, and
  // 0x100000000 needs 33 bits.
  const Case cases[] = {
      {"", "game.id is required"},
      {"game = 3\n", "game.id is required"},
      {"[game]\nid = \"x\"\n", "game.title is required"},
      {"[game]\nid = 5\n", "game.id must be a string"},
      {"[game]\nid = \"\"\ntitle = \"X\"\n[disc]\nimage = 4\n", "disc.image must be a string"},
      {"[game]\nid = \"\"\ntitle = \"X\"\n", "game.id must be [A-Za-z0-9_-]+"},
      {"[game]\nid = \"a b\"\ntitle = \"X\"\n", "game.id must be [A-Za-z0-9_-]+"},
      {game, "binary.path is required"},
      {game + "[binary]\npath = \"b\"\nentry = 0\n", "binary.load_address is required"},
      {game + "[binary]\npath = \"b\"\nload_address = 0\n", "binary.entry is required"},
      {game + "[binary]\npath = \"b\"\nload_address = 0x8c010000\nlink_address = 0x8c020000\nentry = 0\n",
       "binary.load_address and binary.link_address must alias the same RAM"},
      {game + "[binary]\npath = \"b\"\nload_address = true\nentry = 0\n", "binary addresses must be even"},
      {game + "[binary]\npath = \"b\"\nload_address = 0\nentry = 0x8c010001\n", "binary addresses must be even"},
      {"relocations = [1, 2]\n" + game + binary, "relocations entries must be tables"},
      {game + binary + "[[relocations]]\nsource = 1\ndest = 2\n", "relocations.size is required"},
      {game + binary + "[[relocations]]\nsource = 1\nsize = 1\ndest = 2\nentry = -4\n",
       "relocations.entry must be an unsigned 32-bit integer"},
      {game + binary + "[[relocations]]\nsource = 1\nsize = 1\ndest = 2\nentries = 4\n",
       "relocations.entries must be an array of addresses"},
      {game + binary + "[functions]\nextra = 5\n", "functions.extra must be an array of addresses"},
      {game + binary + "[functions]\nextra = [1, \"2\"]\n", "functions.extra entries must be unsigned 32-bit integers"},
      {game + binary + "[functions]\nsymbols = 1\n", "functions.symbols must be a string"},
      {"hle = 1\n" + game + binary, "hle must be a table of \"0xADDRESS\" = \"name\""},
      {"hooks = 1\n" + game + binary, "hooks must be a table of \"0xADDRESS\" = \"name\""},
      {game + binary + "[hooks]\n0x12g = \"a\"\n", "hooks: key 0x12g must be an address and the value a name"},
      {game + binary + "[hooks]\n0x12 = 1\n", "hooks: key 0x12 must be an address and the value a name"},
      {game + binary + "[hooks]\n09 = \"a\"\n", "hooks: key 09 must be an address and the value a name"},
      {game + binary + "[hooks]\n0x = \"a\"\n", "hooks: key 0x must be an address and the value a name"},
      {game + binary + "[hooks]\n\"\" = \"a\"\n", "hooks: key  must be an address and the value a name"},
      {game + binary + "[hooks]\n\" 12\" = \"a\"\n", "hooks: key  12 must be an address and the value a name"},
      {game + binary + "[hooks]\n0x100000000 = \"a\"\n",
       "hooks: key 0x100000000 must be an address and the value a name"},
      {game + binary + "[hle]\nx = \"a\"\n[hooks]\ny = \"b\"\n", "hle: key x must be an address and the value a name"},
  };
  for (const Case& c : cases) {
    GameConfig config;
    std::string error;
    EXPECT_FALSE(parse(c.text, config, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(GameConfig, LaterKeyWinsForOneAddress) {
  GameConfig c;
  std::string error;
  // All three keys mean address 16. "020" is last in the file, yet "decimal" is the name that
  // stays, so the order of the sorted keys decides and not the order of the lines.
  ASSERT_TRUE(parse(kMinimal + "[hooks]\n0x10 = \"hex\"\n16 = \"decimal\"\n020 = \"octal\"\n", c, error)) << error;
  // Byte-wise key order: "020" < "0x10" < "16".
  EXPECT_EQ(c.hooks, (std::map<uint32_t, std::string>{{16, "decimal"}}));
}

TEST(GameConfig, SyntaxErrorLeavesTheRecordAlone) {
  GameConfig c;
  // A successful parse starts by resetting the record, so this title would be lost if the reset
  // happened before the syntax was checked.
  c.title = "untouched";
  std::string error;
  EXPECT_FALSE(parse("[game]\nid = \n", c, error));
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(error.rfind("TOML parse error: ", 0), 0u) << error;
  EXPECT_EQ(c.title, "untouched");
}

// Texts found by fuzzing: non-ASCII characters where the TOML library looks
// for whitespace or the end of a value are a parse error on their line (the
// library's whitespace test had no answer for many of them), and stay
// readable in strings and comments.
TEST(GameConfig, NonAsciiOutsideStringsIsASyntaxError) {
  const std::string binary = "[binary]\npath = \"b.bin\"\nload_address = 0x8c010000\nentry = 0x8c010000\n";
  struct {
    std::string text;
    int line;  // of the parse error; 0: the text parses
  } cases[] = {
      {"\xEF\xB5\xBF?\"\x1B", 1},
      {"[game]\nid = \"t\"\ntitle = \"T\"\nentry = 0x8\xC4\xB0\x1A", 4},
      {"[gamentrye]\nid = 979-05hde----------'-\xCD\x8D" "ce = 0x8C0\"=\\\\\\\\b\"#20000\nsizet\nsour'ce ", 2},
      {"a = \"x\" \xC3\xA9\n", 1},
      {"\n\xE3\x80\x81 = 1\n", 2},
      {"a = 1\n\n\xE3\x80\x80\xEF\xBB\xBE\n", 3},
      {"a = \"\"\"x\\  \n\n  \xC3\xA9\"\"\"\n", 0},
      {"[game]\nid = \"x\"\ntitle = \"Caf\xC3\xA9 \xE3\x80\x82 \xEF\xB5\xBF\" # \xC3\xA9\n"
       "region = 'd\xC3\xA9j\xC3\xA0'\n" + binary,
       0},
  };
  for (const auto& c : cases) {
    GameConfig config;
    std::string error;
    const bool ok = parse(c.text, config, error);
    if (c.line == 0) {
      EXPECT_TRUE(ok || error.rfind("TOML parse error: ", 0) != 0) << error;
    } else {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_EQ(error.rfind("TOML parse error: ", 0), 0u) << error;
      EXPECT_NE(error.find(" at line " + std::to_string(c.line)), std::string::npos) << error;
    }
  }
}

// Gives each test a fresh folder tree named after the process id, so that test processes running
// side by side do not share files. The folder is also cleared before use, in case an earlier
// process with the same id ended without its teardown.
class GameConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("game_config_test_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "games" / "x");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Every call writes the same path and replaces the earlier text. The temporary stream is closed
  // at the end of its statement, so the bytes are in the file before the path is returned. Binary
  // mode keeps the length exact, which the size limit test relies on.
  fs::path write(const std::string& text) {
    fs::path file = dir_ / "games" / "x" / "x.toml";
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  fs::path dir_;
};

TEST_F(GameConfigFile, PathsAreTakenInsideTheFilesFolder) {
  fs::path file = write("[disc]\nimage = \"disc/game.gdi\"\n" + kMinimal);
  GameConfig c;
  std::string error;
  ASSERT_TRUE(velt::translator::load_game_config(file, c, error)) << error;
  EXPECT_EQ(c.base_dir, dir_ / "games" / "x");
  EXPECT_EQ(*c.image, dir_ / "games" / "x" / "disc" / "game.gdi");
  EXPECT_EQ(c.binary_path, dir_ / "games" / "x" / "boot.bin");

  file = write("[disc]\nimage = \"/elsewhere/game.cue\"\n" + kMinimal);
  ASSERT_TRUE(velt::translator::load_game_config(file, c, error)) << error;
  EXPECT_EQ(*c.image, fs::path("/elsewhere/game.cue"));
}

TEST_F(GameConfigFile, FailuresNameTheFile) {
  GameConfig c;
  std::string error;
  fs::path missing = dir_ / "missing.toml";
  EXPECT_FALSE(velt::translator::load_game_config(missing, c, error));
  // A missing file is reported by its path alone; the refusals below add a reason after it.
  EXPECT_EQ(error, "cannot open " + missing.string());

  // A path under a regular file cannot be opened, whoever runs the test.
  fs::path file = write(kMinimal);
  fs::path under = file / "y.toml";
  EXPECT_FALSE(velt::translator::load_game_config(under, c, error));
  EXPECT_EQ(error, "cannot open " + under.string() + ": Not a directory");

  EXPECT_FALSE(velt::translator::load_game_config(dir_, c, error));
  EXPECT_EQ(error, "cannot open " + dir_.string() + ": a folder, not a file");

  // A pipe is refused at once rather than waited on.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.toml").c_str(), 0600), 0);
  // Nothing opens the other end of the pipe, so an ordinary blocking open for reading would hang
  // the test here.
  EXPECT_FALSE(velt::translator::load_game_config(dir_ / "pipe.toml", c, error));
  EXPECT_EQ(error, "cannot open " + (dir_ / "pipe.toml").string() + ": not a regular file");

  file = write("# one\n[game]\nid = \"x\"\ntitle = \"X\"\n\n\nload_address = = 3\n");
  EXPECT_FALSE(velt::translator::load_game_config(file, c, error));
  EXPECT_EQ(error.rfind(file.string() + ": TOML parse error: ", 0), 0u) << error;
  EXPECT_EQ(error.substr(error.size() - 10), " at line 7") << error;

  file = write("[game]\nid = \"x\"\n");
  EXPECT_FALSE(velt::translator::load_game_config(file, c, error));
  // Errors found after the syntax check carry the file's path in front too.
  EXPECT_EQ(error, file.string() + ": game.title is required");
}

// The file is read with a bound: an endless device or a file over 4 MiB is
// refused in one line without being held in memory; 4 MiB itself is read.
TEST_F(GameConfigFile, ALargerFileThanFourMebibytesIsRefused) {
  GameConfig c;
  std::string error;
  EXPECT_FALSE(velt::translator::load_game_config("/dev/zero", c, error));
  EXPECT_EQ(error, "cannot open /dev/zero: not a regular file");

  std::string text = std::string(kMinimal);
  // The padding is one TOML comment, so the text stays valid at any length. The 2 taken off are
  // the "#" and the final line break, which makes the total exactly the limit.
  const std::string at_limit = text + "#" + std::string(velt::translator::kMaxGameConfigBytes - text.size() - 2, 'x') + "\n";
  ASSERT_EQ(at_limit.size(), velt::translator::kMaxGameConfigBytes);
  fs::path file = write(at_limit);
  EXPECT_TRUE(velt::translator::load_game_config(file, c, error)) << error;
  // One more line break is still valid TOML, so only the size, now one byte over, can cause the
  // refusal.
  file = write(at_limit + "\n");
  EXPECT_FALSE(velt::translator::load_game_config(file, c, error));
  EXPECT_EQ(error, file.string() + ": larger than 4 MiB; not a game description");
}

TEST(GameConfigTitle, TheTitlesDescriptionLoads) {
  GameConfig c;
  std::string error;
  // This reads the real description from the source tree, so a change there to the id, the
  // addresses or the number of hooks has to be matched in the values below.
  fs::path file = fs::path(VELT_SOURCE_DIR) / "games" / "quorrel2" / "quorrel2.toml";
  ASSERT_TRUE(velt::translator::load_game_config(file, c, error)) << error;
  EXPECT_EQ(c.id, "quorrel2");
  EXPECT_EQ(c.load_address, 0x8c010000u);
  EXPECT_EQ(c.entry, 0x8c010000u);
  EXPECT_EQ(c.binary_path, file.parent_path() / "1ST_READ.BIN");
  EXPECT_EQ(c.hooks.size(), 8u);
  EXPECT_EQ(c.hooks.at(0x8c037134), "project_camera");
}

}  // namespace
