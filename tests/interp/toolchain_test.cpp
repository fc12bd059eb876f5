// The SH-4 cross-tool helper: assembling, compiling and running under qemu.
#include <gtest/gtest.h>

#include "support/sh4_toolchain.h"

namespace velt::test {
namespace {

TEST(Sh4Toolchain, AssemblesAtBaseAndReportsSymbols) {
  if (auto m = sh4_binutils_missing(); !m.empty()) GTEST_SKIP() << m;
  Sh4Program p;
  std::string error;
  ASSERT_TRUE(assemble_sh4(".text\n.global _start\n_start:\n nop\nlabel:\n rts\n mov #1,r0\n",
                           0x8C010000, &p, &error))
      << error;
  ASSERT_EQ(p.image.size(), 6u);
  EXPECT_EQ(p.image[0], 0x09);  // nop = 0x0009, little-endian
  EXPECT_EQ(p.image[1], 0x00);
  EXPECT_EQ(p.symbol("_start"), 0x8C010000u);
  EXPECT_EQ(p.symbol("label"), 0x8C010002u);
  EXPECT_EQ(p.symbol("absent"), 0u);
}

TEST(Sh4Toolchain, AssemblerErrorIsReported) {
  if (auto m = sh4_binutils_missing(); !m.empty()) GTEST_SKIP() << m;
  Sh4Program p;
  std::string error;
  EXPECT_FALSE(assemble_sh4("_start:\n frobnicate r1\n", 0x8C010000, &p, &error));
  EXPECT_NE(error.find("sh4-linux-gnu-as"), std::string::npos) << error;
}

TEST(Sh4Toolchain, CompiledProgramRunsUnderQemu) {
  if (auto m = sh4_gcc_missing(); !m.empty()) GTEST_SKIP() << m;
  if (auto m = qemu_sh4_missing(); !m.empty()) GTEST_SKIP() << m;
  const char* start =
      ".text\n.global _start\n_start:\n"
      " mov.l 1f,r0\n jsr @r0\n nop\n"
      " mov r0,r4\n mov #1,r3\n trapa #0x13\n"
      ".align 2\n1: .long main\n";
  const char* c =
      "static long sys3(long n, long a, long b, long c) {\n"
      "  register long r3 asm(\"r3\") = n; register long r4 asm(\"r4\") = a;\n"
      "  register long r5 asm(\"r5\") = b; register long r6 asm(\"r6\") = c;\n"
      "  asm volatile(\"trapa #0x13\" : \"+r\"(r3) : \"r\"(r4), \"r\"(r5), \"r\"(r6) : \"memory\");\n"
      "  return r3; }\n"
      "int main(void) { sys3(4, 1, (long)\"hello\\n\", 6); return 7; }\n";
  Sh4Program p;
  std::string error;
  ASSERT_TRUE(compile_sh4_c(c, 0x0C010000, &p, &error, {}, {start})) << error;
  EXPECT_EQ(p.base, 0x0C010000u);
  EXPECT_NE(p.symbol("main"), 0u);
  QemuResult r;
  ASSERT_TRUE(run_qemu_sh4(p, &r, &error)) << error;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 7) << r.err;
  EXPECT_EQ(r.out, "hello\n");
}

}  // namespace
}  // namespace velt::test
