// The interpreter's step trace (VELT_DEVINTERP_TRACE), in a program of its
// own because the budget is read once per process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/core/memory.h"
#include "runtime/interp/interpreter.h"

namespace velt::devinterp {
namespace {

const bool g_env_set = [] { return setenv("VELT_DEVINTERP_TRACE", "0x10", 1) == 0; }();

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

TEST(InterpreterTrace, TracesTheFirstStepsOfEachFreshRun) {
  ASSERT_TRUE(g_env_set);
  BareMemory mem;
  const uint32_t code = 0x8C010000;
  // 20 x add #1,r1; then bra to the stop address with a slot.
  uint32_t a = code;
  for (int i = 0; i < 20; ++i, a += 2) mem.write16(a, 0x7101);
  mem.write16(a, 0xA000);       // bra a + 4
  mem.write16(a + 2, 0xE2FF);   // mov #-1,r2
  sh4::Ctx ctx{};
  ctx.deadline = ~uint64_t(0);
  ctx.r[15] = 0x8C0FFFF0;
  ctx.pr = 0x12;
  for (int round = 0; round < 2; ++round) {
    ctx.pc = code;
    Stats stats;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(ctx, mem, a + 4, {}, &stats), kReachedStop);
    const auto lines = lines_of(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(stats.steps, 22u);
    char want[160];
    std::snprintf(want, sizeof want,
                  "  interp %08x  %04x  %-28s r0=%08x r15=%08x pr=%08x sr=%08x spc=%08x ssr=%08x",
                  code, 0x7101, "add #1,r1", 0u, 0x8C0FFFF0u, 0x12u, 0u, 0u, 0u);
    EXPECT_EQ(lines[0], want);
    EXPECT_EQ(lines[15].substr(0, 34), "  interp 8c01001e  7101  add #1,r1");
  }
  // A record that already counted past the budget traces nothing; one that
  // is just below it traces the rest, delay slot included.
  {
    ctx.pc = code;
    Stats past;
    past.steps = 0x10;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(ctx, mem, a + 4, {}, &past), kReachedStop);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(past.steps, 0x10u + 22);
  }
  ctx.pc = code + 36;  // two adds, the bra and its slot
  Stats stats;
  stats.steps = 12;
  testing::internal::CaptureStderr();
  run(ctx, mem, a + 4, {}, &stats);
  const auto lines = lines_of(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[2].find("bra 0x8c01002c"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("mov #-1,r2"), std::string::npos) << lines[3];
}

}  // namespace
}  // namespace velt::devinterp
