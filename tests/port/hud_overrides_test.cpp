// The HUD overrides file: its lines, the error message, matching, saving
// (including a full disk and an unwritable folder), and the extension loading
// the port's and the player's files at start-up.
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/core.h"
#include "port/hud.h"
#include "tests/port/port_test_env.h"
#include "tests/support/temp_dir.h"

namespace tandril::hud {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of Override. Without it a failed comparison would be shown in a far less readable form.
void PrintTo(const Override& o, std::ostream* out) {
  *out << "rect=" << o.x0 << "," << o.y0 << "," << o.x1 << "," << o.y1 << " anchor=" << name(o.anchor) << " tcw={";
  // The stream is put back to decimal after each word; left in hex, it would print later integers
  // of the same message in hex too.
  for (uint32_t w : o.tcw) *out << std::hex << "0x" << w << std::dec << ",";
  *out << "}" << (o.full ? " full" : "");
}
}  // namespace tandril::hud

namespace {

namespace fs = std::filesystem;
using tandril::hud::Anchor;
using tandril::hud::Override;
using tandril::hud::Overrides;

// The tail of the message for a bad line. Tests put the file's path, a colon and the line number
// before it, as in "hud_overrides.ini:3: expected rect=...".
constexpr const char* kExpected = ": expected rect=x0,y0,x1,y1 anchor=... [tcw=...] [full=1]";
// Compared byte for byte with what save writes ahead of the first override, so a change to the
// header in the port has to be made here as well.
constexpr const char* kHeader =
    "# tandril HUD overrides (docs/HUD.md): rect in the console's 640x480 coordinates\n"
    "# before correction, anchor left|center|right|stretch|auto, tcw = texture words of\n"
    "# the element's pieces (none: any). Later lines win. Edited with F1 in game.\n";

// Binary mode keeps carriage returns and byte-order marks as given. The temporary stream closes at
// the end of the statement, so the text is on disk before the next line loads it.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

using velt::test::slurp;

// The texture words come before the full flag, so a full override that takes any texture is
// written with {} in between.
Override make(float x0, float y0, float x1, float y1, Anchor anchor, std::vector<uint32_t> tcw = {},
              bool full = false) {
  Override o;
  o.x0 = x0, o.y0 = y0, o.x1 = x1, o.y1 = y1;
  o.anchor = anchor;
  o.tcw = std::move(tcw);
  o.full = full;
  return o;
}

// ok is the result wanted from load. expected is compared only when ok is true, so rejected rows
// leave it empty.
struct LineCase {
  const char* line;
  bool ok;
  std::vector<Override> expected;
};

TEST(HudOverridesFile, EachLineGivesItsOverrideOrIsRejected) {
  // A rect needs an anchor and an anchor needs a rect, but a line holding only full or tcw is
  // accepted and adds nothing. Empty tcw pieces are skipped and repeated words kept once. In the
  // long tcw case 0x38000000 gives 0, 0x10 gives 16, junk gives 0 again and 010 gives 8; the
  // second tcw then repeats 16 and 8, which leaves {0, 0x10, 8}.
  const std::vector<LineCase> cases = {
      {"rect=10,20,110,60 anchor=left", true, {make(10, 20, 110, 60, Anchor::Left)}},
      {"rect=10,20,110,60 anchor=LEFT", false, {}},
      {"rect=10,20,110 anchor=left", false, {}},
      {"rect=10,20,110,60", false, {}},
      {"anchor=right", false, {}},
      {"tcw=0x1234,,0x1234 rect=0,0,10,10 anchor=auto", true, {make(0, 0, 10, 10, Anchor::Auto, {0x1234})}},
      {"full=1", true, {}},
      {"tcw=0x10", true, {}},
      {"", true, {}},
      {"   \t  \r", true, {}},
      {"# rect=1,2,3,4", true, {}},
      {"rect=1,2,3,4 anchor=center # a comment anchor", true, {make(1, 2, 3, 4, Anchor::Center)}},
      {"\trect=-1.5,2,3e2,4\tanchor=stretch full=true\r", true, {make(-1.5f, 2, 300, 4, Anchor::Stretch, {}, true)}},
      {"rect=1,2,3,4 anchor", false, {}},
      {"rect=1,2,3,4 anchor=left size=3", false, {}},
      {"rect=1,2,3,4 anchor=left =3", false, {}},
      {"rect=1,2,3,4 anchor=left tcw=0x100000000", false, {}},
      {"rect=1,2,3,4 anchor=left tcw=-1", false, {}},
      {"rect=1,2,3,4 anchor=left tcw=99999999999999999999999", false, {}},
      {"rect=nan,2,3,4 anchor=left", false, {}},
      {"rect=1,2,3,4 anchor=left tcw=0xFFFFFFFF", true, {make(1, 2, 3, 4, Anchor::Left, {0})}},
      // Bits 27-29 all set read as 0; text that is no number reads as 0; a
      // leading 0 is octal; several tcw words add to one list.
      {"rect=0,0,1,1 anchor=left tcw=0x38000000,0x10,junk,010 tcw=16,8",
       true,
       {make(0, 0, 1, 1, Anchor::Left, {0, 0x10, 8})}},
      // Later words replace earlier ones; any value but 1 or true clears full.
      {"rect=0,0,1,1 anchor=left full=1 anchor=right full=yes rect=5,6,7,8",
       true,
       {make(5, 6, 7, 8, Anchor::Right)}},
  };
  velt::test::TempDir dir("hud-lines");
  const fs::path file = dir / "hud_overrides.ini";
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    write(file, std::string(c.line) + "\n");
    Overrides list;
    std::string error;
    EXPECT_EQ(list.load(file, &error), c.ok);
    if (c.ok) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(std::vector<Override>(list.begin(), list.end()), c.expected);
    } else {
      EXPECT_EQ(error, file.string() + ":1" + kExpected);
      EXPECT_TRUE(list.empty());
    }
  }
}

TEST(HudOverridesFile, BadThirdLineKeepsTheFirstTwoAndStopsThere) {
  velt::test::TempDir dir("hud-bad");
  const fs::path file = dir / "hud_overrides.ini";
  write(file,
        "rect=0,0,10,10 anchor=left\r\n"
        "# a comment\n"
        "rect=1,1,2,2 anchor=right anchor\n"
        "rect=5,5,6,6 anchor=center\n");
  Overrides list;
  list.push_back(make(9, 9, 9, 9, Anchor::Stretch));  // loading appends
  std::string error;
  EXPECT_FALSE(list.load(file, &error));
  EXPECT_EQ(error, file.string() + ":3" + kExpected);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], make(9, 9, 9, 9, Anchor::Stretch));
  EXPECT_EQ(list[1], make(0, 0, 10, 10, Anchor::Left));
  // No error string wanted: still false.
  EXPECT_FALSE(Overrides().load(file, nullptr));
}

// A file saved by an editor that puts a UTF-8 byte-order mark first loads whole.
TEST(HudOverridesFile, ByteOrderMarkBeforeTheFirstLineIsSkipped) {
  velt::test::TempDir dir("hud-bom");
  const fs::path file = dir / "hud_overrides.ini";
  write(file, "\xEF\xBB\xBFrect=0,0,10,10 anchor=left\r\nrect=5,5,6,6 anchor=center\r\n");
  Overrides list;
  std::string error;
  EXPECT_TRUE(list.load(file, &error)) << error;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], make(0, 0, 10, 10, Anchor::Left));
  EXPECT_EQ(list[1], make(5, 5, 6, 6, Anchor::Center));
}

// Having no overrides file is an ordinary start, so load reports success with an empty error
// instead of a message.
TEST(HudOverridesFile, MissingFileIsEmpty) {
  velt::test::TempDir dir("hud-missing");
  Overrides list;
  std::string error;
  EXPECT_TRUE(list.load(dir / "absent.ini", &error));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(error, "");
}

// What is not an overrides file is refused with its reason, at once: a pipe
// does not block and a device or a huge file is not read whole.
TEST(HudOverridesFile, FileThatCannotBeReadIsRefusedWithItsReason) {
  velt::test::TempDir dir("hud-refused");
  // One byte over the limit. The text is a single comment line, which would load if it were
  // shorter, so only the size can be the reason for refusal.
  write(dir / "huge.ini", std::string(Overrides::kMaxFileBytes + 1, '#'));
  // The pipe has no writer, so an ordinary blocking open for reading would hang the test here.
  // Load has to find out what kind of file it is without waiting on it.
  ASSERT_EQ(::mkfifo((dir / "pipe.ini").c_str(), 0600), 0);
  const std::pair<fs::path, std::string> cases[] = {
      {dir.path(), "a folder, not a file"},
      {dir / "huge.ini", "larger than 1 MiB"},
      {dir / "pipe.ini", "not a regular file"},
      {"/dev/zero", "not a regular file"},
  };
  for (const auto& [path, reason] : cases) {
    Overrides list;
    std::string error;
    EXPECT_FALSE(list.load(path, &error)) << path;
    // Unlike a bad line, this message has no line number, because no line was reached.
    EXPECT_EQ(error, "cannot read " + path.string() + ": " + reason);
    EXPECT_TRUE(list.empty());
  }
}

TEST(HudOverridesFile, AnchorNames) {
  const char* names[] = {"auto", "left", "center", "right", "stretch"};
  for (unsigned v = 0; v < 5; ++v) {
    EXPECT_STREQ(tandril::hud::name(Anchor(v)), names[v]);
    // For the first four names this start value differs from the wanted one, so a parse that
    // returned true without storing its result would be caught.
    Anchor out = Anchor::Stretch;
    EXPECT_TRUE(tandril::hud::parse(names[v], out));
    EXPECT_EQ(out, Anchor(v));
  }
  // Values outside the five fall back to "auto". Saving relies on this: an override with such an
  // anchor still gives a line that loads.
  EXPECT_STREQ(tandril::hud::name(Anchor(9)), "auto");
  EXPECT_STREQ(tandril::hud::name(Anchor(255)), "auto");
  // Names are compared whole and with their case: a trailing blank or line feed is enough for
  // refusal. On refusal the output keeps its old value, so a caller can pass in its default.
  for (const char* bad : {"", "Left", "left ", "centre", "auto\n"}) {
    Anchor out = Anchor::Right;
    EXPECT_FALSE(tandril::hud::parse(bad, out)) << bad;
    EXPECT_EQ(out, Anchor::Right);
  }
}

TEST(HudOverridesFile, MatchTakesTheLastCoveringOverride) {
  Overrides list = {
      make(0, 0, 100, 100, Anchor::Left, {}, true),     // 0
      make(0, 0, 100, 100, Anchor::Right),              // 1
      make(50, 50, 60, 60, Anchor::Center, {0x20, 0x30}),  // 2: two texture words
      make(200, 0, 100, 100, Anchor::Left),             // 3: x0 > x1 never matches
  };
  // expected is an index into the list, or -1 when nothing covers the point. full_only leaves out
  // overrides without the full flag.
  struct Query {
    float x, y;
    uint32_t word;
    bool full_only;
    int expected;
  };
  // At 55,55 the word 0x30 is in entry 2's list and gives 2, while 0x31 is not and falls back to
  // entry 1. Asking for full ones only skips 2 and 1 and gives 0. Entries without texture words
  // match whatever word is asked for.
  const Query queries[] = {
      {10, 10, 0, false, 1},   {10, 10, 0, true, 0},    {55, 55, 0x30, false, 2}, {55, 55, 0x31, false, 1},
      {55, 55, 0x20, true, 0}, {60, 60, 0x20, false, 2},  // edges included
      {100, 100, 0, false, 1}, {100.01f, 50, 0, false, -1}, {150, 50, 0, false, -1},
      {-0.01f, 50, 0, false, -1},
  };
  for (const Query& q : queries) {
    EXPECT_EQ(list.match(q.x, q.y, q.word, q.full_only), q.expected) << q.x << "," << q.y << " " << q.word;
  }
  // 150 lies between this entry's swapped edges, so a covers that put the corners in order first
  // would wrongly accept it.
  EXPECT_FALSE(list[3].covers(150, 50, 0));
  // Comparisons with NaN are false, so a check written as "inside both edges" refuses it, while
  // one written as "not outside" would let it through.
  EXPECT_FALSE(list[0].covers(std::nanf(""), 50, 0));
  EXPECT_EQ(Overrides().match(0, 0, 0, false), -1);
}

TEST(HudOverridesFile, SaveWritesTheFormatAndLoadsBackEqual) {
  velt::test::TempDir dir("hud-save");
  const fs::path file = dir / "deeper" / "still" / "hud_overrides.ini";  // folders are made
  const Overrides example = {make(0, 400, 120, 480, Anchor::Left, {}, true)};
  std::string error;
  ASSERT_TRUE(example.save(file, &error)) << error;
  EXPECT_EQ(slurp(file), std::string(kHeader) + "rect=0,400,120,480 anchor=left full=1\n");
  // A leftover temporary file beside the saved one would mean the save had not finished its last
  // step.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  // Absurd coordinates are written whole and read back the same.
  const Overrides list = {
      make(1e30f, -3.4e38f, 3.4e38f, -1e30f, Anchor::Stretch, {0x12345678, 0, 0xFFFF}, true),
      make(-0.0f, 0, 640, 480, Anchor::Auto),
      make(10, 20, 30, 40, Anchor::Right, {0x1}),
      make(-16777216.0f, 123456792.0f, 5, 6, Anchor::Center),
  };
  ASSERT_TRUE(list.save(file, &error)) << error;
  const std::string text = slurp(file);
  // The line feed in front pins the match to the start of a line. Texture words are padded to
  // eight hex digits, so 1 becomes 0x00000001.
  EXPECT_NE(text.find("\nrect=10,20,30,40 anchor=right tcw=0x00000001\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" anchor=stretch tcw=0x12345678,0x00000000,0x0000ffff full=1\n"), std::string::npos);
  Overrides back;
  ASSERT_TRUE(back.load(file, &error)) << error;
  // The round trip is exact because the coordinates are whole numbers already: a float of 2^23 or
  // more has no fraction to lose, which covers 123456792 as well as 3.4e38.
  EXPECT_EQ(back, list);

  // Fractions come back whole; an anchor outside the five is written "auto".
  Overrides odd = {make(10.4f, 0.5f, 99.6f, 1.5f, Anchor(7))};
  ASSERT_TRUE(odd.save(file, &error));
  // Halves go to the even neighbour: 0.5 becomes 0 and 1.5 becomes 2, while 10.4 and 99.6 go to 10
  // and 100.
  EXPECT_EQ(slurp(file), std::string(kHeader) + "rect=10,0,100,2 anchor=auto\n");
  // Loading appends, so the list has to be emptied before it is used again.
  back.clear();
  ASSERT_TRUE(back.load(file, &error));
  EXPECT_EQ(back, Overrides({make(10, 0, 100, 2, Anchor::Auto)}));

  // An empty list is the header alone.
  ASSERT_TRUE(Overrides().save(file, &error));
  EXPECT_EQ(slurp(file), kHeader);
}

TEST(HudOverridesFile, SaveUnderARegularFileFails) {
  velt::test::TempDir dir("hud-blocked");
  write(dir / "plain", "x");
  const fs::path file = dir / "plain" / "hud_overrides.ini";
  std::string error;
  EXPECT_FALSE(Overrides({make(0, 0, 1, 1, Anchor::Left)}).save(file, &error));
  // The parent of the target is a plain file, so its folder cannot be made. The reason is the
  // system's own text for that error.
  EXPECT_EQ(error, "cannot write " + file.string() + ": Not a directory");
  EXPECT_EQ(slurp(dir / "plain"), "x");
  EXPECT_FALSE(Overrides().save(file, nullptr));
}

// A full disk shows at the flush or the close: the save fails naming the file
// and the old file stays.
TEST(HudOverridesFile, FullDiskKeepsTheOldFile) {
  velt::test::TempDir dir("hud-full");
  const fs::path file = dir / "hud_overrides.ini";
  write(file, "rect=1,2,3,4 anchor=left\n");
  Overrides list;
  // Fifty lines with a texture word each, well past the size limit set below.
  for (int i = 0; i < 50; ++i) list.push_back(make(float(i), 0, float(i + 1), 1, Anchor::Right, {uint32_t(i)}));
  // The size limit and the ignored signal hold for a whole process, so they are set in a child and
  // leave the other tests alone.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The header alone is longer than 200 bytes, so the write must fail. Passing the limit would
    // raise SIGXFSZ and kill the child; with the signal ignored, the write returns an error
    // instead, as on a full disk.
    struct rlimit limit = {200, 200};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string error;
    const bool saved = list.save(file, &error);
    // Only the start of the message is checked, since the reason after it is the system's. The
    // verdict travels as an exit status because expectations in the child would not reach the
    // parent's results, and _exit runs no destructors or exit handlers on the child's copies.
    const bool named = error.rfind("cannot write " + file.string() + ": ", 0) == 0;
    ::_exit(!saved && named ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal is caught here, before its exit status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(file), "rect=1,2,3,4 anchor=left\n");
  Overrides back;
  EXPECT_TRUE(back.load(file, nullptr));
  EXPECT_EQ(back.size(), 1u);
}

// Mangled lines: every load either succeeds or names the line it stopped at.
TEST(HudOverridesFile, MangledFilesLoadOrNameTheirLine) {
  velt::test::TempDir dir("hud-fuzz");
  const fs::path file = dir / "hud_overrides.ini";
  // Both lines are valid and between them use all four keys, a list and a trailing comment, so a
  // few edits reach most of the parser's branches.
  const std::string seed =
      "rect=10,20,110,60 anchor=left tcw=0x1234,0x20 full=1 # note\n"
      "rect=0,0,640,480 anchor=stretch\n";
  const char alphabet[] = "=,#x0123456789.-e \t\r\nrectanchorlefttcwfull\x01\xff";
  // The fixed seed gives the same 1500 texts on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  for (int round = 0; round < 1500; ++round) {
    std::string text = seed;
    const int edits = 1 + int(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      // The position may be one past the end. That is valid for an insertion, while erasing and
      // overwriting check for it first.
      const size_t at = rng() % (text.size() + 1);
      switch (rng() % 3) {
        // The size less one leaves out the literal's closing zero, so no NUL byte is put into the
        // text.
        case 0: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        case 1:
          if (at < text.size()) text.erase(at, 1 + rng() % 4);
          break;
        default:
          if (at < text.size()) text[at] = alphabet[rng() % (sizeof alphabet - 1)];
      }
    }
    write(file, text);
    Overrides list;
    std::string error;
    if (list.load(file, &error)) {
      EXPECT_EQ(error, "");
    } else {
      const std::string prefix = file.string() + ":";
      // The message must be the path, a colon, at least one digit and then the fixed tail.
      ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
      const std::string rest = error.substr(prefix.size());
      const size_t digits = rest.find_first_not_of("0123456789");
      ASSERT_GT(digits, 0u) << error;
      EXPECT_EQ(rest.substr(digits), kExpected);
      EXPECT_EQ(error.find('\n'), std::string::npos);
    }
    // What loaded saves and loads back the same.
    std::string save_error;
    // This runs after a failed load too: the lines before the bad one are still in the list and
    // have to survive saving.
    ASSERT_TRUE(list.save(dir / "again.ini", &save_error)) << save_error;
    Overrides back;
    ASSERT_TRUE(back.load(dir / "again.ini", &save_error)) << save_error << "\n" << text;
    // The loaded list is rounded in the same way as saving rounds, halves to even, so that the two
    // can be compared.
    for (Override& o : list) {
      // Loading reads coordinates as given; saving writes them whole.
      for (float* f : {&o.x0, &o.y0, &o.x1, &o.y1}) *f = std::nearbyint(*f);
    }
    EXPECT_EQ(back, list) << text;
  }
}

// Core::load_hud_overrides: the port's lines first, then the player's; a bad
// line is reported and the rest of that file skipped.
class LoadHudOverrides : public ::testing::Test {
 protected:
  velt::test::TempDir dir_{"hud-core"};
  // GoogleTest builds a new fixture for each test, so no lists or paths carry over from one test
  // to the next.
  tandril::Core core_;
};

TEST_F(LoadHudOverrides, JoinsThePortsAndThePlayersFiles) {
  core_.port_overrides_path = dir_ / "game" / "hud_overrides.ini";
  core_.player_overrides_path = dir_ / "hud_overrides.ini";
  fs::create_directories(dir_ / "game");
  write(core_.port_overrides_path, "rect=0,0,10,10 anchor=left\nrect=0,0,20,20 anchor=right tcw=5\n");
  write(core_.player_overrides_path, "rect=1,1,2,2 anchor=stretch\nanchor=wide\nrect=3,3,4,4 anchor=left\n");
  core_.overrides.push_back(make(7, 7, 7, 7, Anchor::Left));  // replaced
  core_.player_overrides.push_back(make(7, 7, 7, 7, Anchor::Left));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  core_.load_hud_overrides();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, "tandril: " + core_.player_overrides_path.string() + ":2" + kExpected + "\n");
  EXPECT_EQ(out, "tandril: HUD overrides: 2 from the port, 1 from the player\n");
  EXPECT_EQ(core_.port_overrides,
            Overrides({make(0, 0, 10, 10, Anchor::Left), make(0, 0, 20, 20, Anchor::Right, {5})}));
  EXPECT_EQ(core_.player_overrides, Overrides({make(1, 1, 2, 2, Anchor::Stretch)}));
  // The order carries meaning: match takes the last covering entry, so putting the player's lines
  // after the port's lets the player override the port.
  EXPECT_EQ(core_.overrides, Overrides({make(0, 0, 10, 10, Anchor::Left), make(0, 0, 20, 20, Anchor::Right, {5}),
                                        make(1, 1, 2, 2, Anchor::Stretch)}));

  // A bad port file still lets the player's be read, each with its message.
  write(core_.port_overrides_path, "bad\n");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The same Core loads again. All three lists are rebuilt, so the two port lines of the first
  // load are gone and only the player's one remains.
  core_.load_hud_overrides();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tandril: " + core_.port_overrides_path.string() + ":1" + kExpected + "\n" + "tandril: " +
                core_.player_overrides_path.string() + ":2" + kExpected + "\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "tandril: HUD overrides: 0 from the port, 1 from the player\n");
  EXPECT_EQ(core_.overrides.size(), 1u);
}

TEST_F(LoadHudOverrides, NoFilesNoLines) {
  core_.overrides.push_back(make(7, 7, 7, 7, Anchor::Left));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  core_.load_hud_overrides();  // both paths empty
  core_.port_overrides_path = dir_ / "absent.ini";
  core_.player_overrides_path = dir_ / "absent2.ini";
  core_.load_hud_overrides();
  // The capture spans both calls: neither empty paths nor absent files may print an error, and the
  // summary line is left out when there is nothing to count.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(core_.overrides.empty());
}

// The launch-argument builder names both files and loads them.
TEST_F(LoadHudOverrides, LaunchArgumentsLoadBothFiles) {
  const fs::path program = dir_ / "prog";
  const fs::path settings_file = dir_ / "cfg" / "settings.ini";
  fs::create_directories(program);
  fs::create_directories(settings_file.parent_path());
  // The port's file is looked for beside the game description and the player's beside the settings
  // file, so the two folders differ here.
  write(program / "hud_overrides.ini", "rect=0,0,10,10 anchor=left\n");
  write(settings_file.parent_path() / "hud_overrides.ini", "rect=0,0,5,5 anchor=center full=1\n");
  write(program / "game.toml", "");
  std::vector<std::string> args = {"prog", "--settings", settings_file.string(), "--config",
                                   (program / "game.toml").string()};
  testing::internal::CaptureStdout();
  core_.adjust_args(args, program);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tandril: HUD overrides: 1 from the port, 1 from the player\n"), std::string::npos) << out;
  EXPECT_EQ(core_.overrides,
            Overrides({make(0, 0, 10, 10, Anchor::Left), make(0, 0, 5, 5, Anchor::Center, {}, true)}));
}

}  // namespace
