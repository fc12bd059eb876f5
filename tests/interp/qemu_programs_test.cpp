// Compiled C programs (literal pools, jump tables, delay slots, FPSCR.PR
// switches, libgcc calls) run to completion in the interpreter and under
// qemu-sh4, with the same output and exit status.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "guest_program.h"
#include "support/sh4_toolchain.h"

namespace velt::test {
namespace {

std::string program_dir() { return std::string(VELT_SOURCE_DIR) + "/tests/interp/programs"; }

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class CompiledProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(CompiledProgram, InterpreterAgreesWithQemu) {
  if (auto m = sh4_gcc_missing(); !m.empty()) GTEST_SKIP() << m;
  if (auto m = qemu_sh4_missing(); !m.empty()) GTEST_SKIP() << m;
  const std::string name = GetParam();
  const std::string source = slurp(program_dir() + "/" + name + ".c");
  ASSERT_FALSE(source.empty()) << name;
  Sh4Program program;
  std::string error;
  ASSERT_TRUE(compile_sh4_c(source, 0x0C010000, &program, &error, {"-I" + program_dir()},
                            {slurp(program_dir() + "/start.s")}))
      << error;
  QemuResult q;
  ASSERT_TRUE(run_qemu_sh4(program, &q, &error)) << error;
  ASSERT_FALSE(q.timed_out);
  ASSERT_GE(q.exit_code, 0) << q.err;
  GuestRun ours;
  ASSERT_TRUE(run_in_interpreter(program, &ours, &error, 200'000'000)) << error;
  EXPECT_EQ(ours.exit_code, q.exit_code);
  EXPECT_EQ(ours.out, q.out);
  EXPECT_FALSE(q.out.empty());
  EXPECT_GT(ours.stats.steps, 1000u);
}

INSTANTIATE_TEST_SUITE_P(Programs, CompiledProgram,
                         ::testing::Values("sort", "vm", "fp", "wide"));

}  // namespace
}  // namespace velt::test
