// Runs of the program end to end, interpreted and as translated code: each
// stop condition with its reason and exit code, and the run's output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/disc_builder.h"
#include "tests/support/e2e_fixture.h"

namespace velt::test::e2e {
namespace {

struct Build {
  const char* name;
  const char* program;
  bool interpret;
};

class RunStops : public ::testing::TestWithParam<Build> {
 protected:
  // Runs the boot program in `mode`; the stop reason is read back from the
  // suggestion file, whose first line names it.
  Result run_mode(uint32_t mode, std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    std::vector<uint8_t> boot;
    std::string why;
    if (!boot_image(E2E_BOOT_MAKER, mode, boot, why)) {
      skipped_ = why;
      return {};
    }
    write_file(dir_ / "boot.bin", boot);
    write_text(dir_ / "game.toml", game_toml("boot.bin"));
    std::vector<std::string> all{"--config", (dir_ / "game.toml").string(), "--suggest-config",
                                 (dir_ / "suggest.toml").string()};
    if (GetParam().interpret) all.push_back("--interpret");
    all.insert(all.end(), args.begin(), args.end());
    std::filesystem::remove(dir_ / "suggest.toml");
    return run(GetParam().program, all, env);
  }

  std::string reason() const { return reason_from_suggestion(dir_ / "suggest.toml"); }

  TempDir dir_{"e2e-run"};
  std::string skipped_;
};

TEST_P(RunStops, EachStopConditionGivesItsReasonAndExitCode) {
  struct Case {
    const char* name;
    uint32_t mode;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* reason;
    int exit_code;
    const char* err;  // expected in standard error ("" = nothing asked)
  };
  const std::vector<Case> cases = {
      {"entry returns", kReturn, {}, {}, "returned from the entry function", 0, ""},
      {"frame limit", kSpin, {"--max-frames", "2"}, {}, "frame limit", 0, ""},
      {"frame limit wins over a time limit due together", kSpin, {"--max-frames", "1", "--max-seconds", "1"}, {},
       "frame limit", 0, ""},
      {"first unmapped access", kUnmapped, {}, {"VELT_STOP_ON_UNMAPPED=1"}, "first unmapped memory access", 0,
       "unmapped read32 of 0xb8000000 at frame 0: pc 0x8c01001c"},
      {"unmapped access noticed, run goes on", kUnmapped, {"--max-frames", "1"}, {}, "frame limit", 0,
       "first unmapped access by frame 0"},
      {"fault", kFault, {}, {}, "fault", 1, "fault: "},
      {"stop-on-ta without a display list", kReturn, {"--stop-on-ta"}, {}, "returned from the entry function", 1,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = run_mode(c.mode, c.args, c.env);
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(reason(), c.reason) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST_P(RunStops, TheUnmappedAccessIsReportedOnceWithTheRegisters) {
  const Result r = run_mode(kUnmapped, {}, {"VELT_STOP_ON_UNMAPPED=1"});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("  r0  00000002  r1  8c010070  r2  b8000000  r3  "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  guest call chain: not available on this platform\n"), std::string::npos);
  // The hook reported it; the watchdog stays silent.
  EXPECT_EQ(r.err.find("first unmapped access by frame"), std::string::npos) << r.err;
}

TEST_P(RunStops, ATimeLimitStopsAtThatManyGuestSeconds) {
  const Result r = run_mode(kSpin, {"--max-seconds", "1"});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(reason(), "time limit");
}

TEST_P(RunStops, TheGuestsSerialOutputAndWriteHashReachTheOutput) {
  const std::string hash = (dir_ / "hash.txt").string();
  const Result r = run_mode(kHello, {"--write-hash", hash});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(reason(), "returned from the entry function");
  EXPECT_NE(r.out.find("Hello from the guest\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("stop: returned from the entry function\n"), std::string::npos) << r.out;
  const std::vector<uint8_t> bytes = read_file(hash);
  const std::string text(bytes.begin(), bytes.end());
  // The boot program stores nothing to memory: one closing line at frame 0
  // with the run's own cycle count, an empty hash and no writes.
  const size_t at = r.out.find(" cycles), ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const size_t open = r.out.rfind('(', at);
  const std::string cycles = r.out.substr(open + 1, at - open - 1);
  EXPECT_EQ(text, "# frame cycles hash writes\n0 " + cycles + " 0000000000000000 0\n");
  EXPECT_NE(r.out.find("wrote " + hash + ": 0 writes hashed\n"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Builds, RunStops,
                         ::testing::Values(Build{"interpreted", QUORREL2_BIN, true},
                                           Build{"translated", QUORREL2_E2E_BIN, false}),
                         [](const ::testing::TestParamInfo<Build>& info) { return std::string(info.param.name); });

// The extension wiring through the real program: the command line rewritten
// before it is read, the extension's own option, the start, every vertical
// blank and the stop with its reason.
TEST(Extensions, TheEntryHandsTheRunToEachExtension) {
  std::vector<uint8_t> boot;
  std::string why;
  if (!boot_image(E2E_BOOT_MAKER, kSpin, boot, why)) GTEST_SKIP() << why;
  TempDir dir("e2e-ext");
  write_file(dir / "boot.bin", boot);
  write_text(dir / "game.toml", game_toml("boot.bin"));
  const Result r = run(QUORREL2_EXT_BIN,
                       {"--config", (dir / "game.toml").string(), "--test-frames", "3", "--test-word", "hi"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("ext: start at pc 0x8c010000, frame 0, word 'hi'\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("ext: stop (frame limit) after 3 vertical blanks, the last at frame 2\n"),
            std::string::npos)
      << r.out;

  EXPECT_LT(r.out.find("ext: stop"), r.out.find("stop: frame limit\n"));

  const Result help = run(QUORREL2_EXT_BIN, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("  --test-word W          the test extension's option\n"), std::string::npos);
}

}  // namespace
}  // namespace velt::test::e2e
