// The sound CPU against qemu-arm's SA-1110: compiled C workloads and a seeded
// random differential of single instructions, both linked twice from one
// source (wave RAM for Arm7, a static Linux program for qemu).
#include "aica/arm7_harness.h"
#include "support/arm_toolchain.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>

namespace velt::test {
namespace {

#define SKIP_WITHOUT_TOOLS()                                              \
  do {                                                                    \
    if (std::string m = arm_tools_missing(); !m.empty()) GTEST_SKIP() << m; \
    if (std::string m = qemu_arm_missing(); !m.empty()) GTEST_SKIP() << m;  \
  } while (0)

// Runs the wave-RAM link on Arm7 until the SWI vector and returns the result
// buffer; the count of executed instructions goes to *instructions.
std::vector<uint8_t> run_on_arm7(const ArmProgram& program, uint64_t* instructions = nullptr) {
  ArmRig rig;
  rig.bus.load(0, program.image);
  EXPECT_TRUE(rig.run_until(kArmSwiVector, 200000)) << "pc " << std::hex << rig.arm.pc;
  if (instructions) *instructions = rig.arm.instruction_count;
  const uint32_t at = program.symbol("result_buffer");
  return std::vector<uint8_t>(rig.bus.ram.begin() + at, rig.bus.ram.begin() + at + kArmResultBytes);
}

std::string word_diff(const std::vector<uint8_t>& ours, const std::string& theirs) {
  std::ostringstream out;
  if (theirs.size() != ours.size()) {
    out << "qemu wrote " << theirs.size() << " bytes, expected " << ours.size();
    return out.str();
  }
  int shown = 0;
  for (size_t i = 0; i + 4 <= ours.size() && shown < 8; i += 4) {
    uint32_t a, b;
    std::memcpy(&a, &ours[i], 4);
    std::memcpy(&b, theirs.data() + i, 4);
    if (a != b) {
      char line[96];
      std::snprintf(line, sizeof line, " word %zu: arm7 %08x qemu %08x;", i / 4, a, b);
      out << line;
      ++shown;
    }
  }
  return out.str();
}

void expect_same_as_qemu(const ArmProgram& program, const std::string& what) {
  std::string error;
  QemuResult q;
  ASSERT_TRUE(run_qemu_arm(program, &q, &error)) << error;
  ASSERT_EQ(q.exit_code, 0) << what << ": qemu: " << q.err;
  const std::vector<uint8_t> ours = run_on_arm7(program);
  const std::string diff = word_diff(ours, q.out);
  EXPECT_TRUE(diff.empty()) << what << ":" << diff;
}

// ---- Compiled workloads ------------------------------------------------------

const char kWorkloads[] = R"(
typedef unsigned int u32;
typedef unsigned long long u64;
typedef long long i64;
extern u32 result_buffer[];

static signed char bytes[64];
__attribute__((noinline)) static int half_sum(const short* p, int n) { int s = 0; for (int i = 0; i < n; ++i) s += p[i]; return s; }
__attribute__((noinline)) static int byte_sum(const signed char* p, int n) { int s = 0; for (int i = 0; i < n; ++i) s += p[i]; return s; }
static const short halves[64] = {713, 14225, -28967, 28262, -125, -25972, -12210, -17930, 15963, 28713, -450, 17138, -19403, -88, -31050, -4361, 20729, 3864, -8903, 18276, -11849, -23340, -14580, 25537, -16162, -15435, -32536, -32072, -5315, -4525, -11029, -10947, 5151, 8342, -6700, -5928, -8957, -6963, 17461, 6394, -29941, 14573, 21614, -11016, -13671, 1810, -24231, 10728, 6731, -32325, 11520, -24115, 7858, 13808, 7348, 30244, 8623, -8550, 30306, 29168, -9684, -25297, 810, -29771};
static u32 src[40], dst[40];

static u32 crc32(const unsigned char* p, u32 n) {
  u32 crc = 0xFFFFFFFFu;
  for (u32 i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & -(crc & 1));
  }
  return ~crc;
}

static u32 op(u32 k, u32 a, u32 b) {
  switch (k & 7) {
    case 0: return a + b;
    case 1: return a - b;
    case 2: return a ^ (b << 3);
    case 3: return (a >> 5) | b;
    case 4: return a * b;
    case 5: return (u32)((int)a >> (b & 31));
    case 6: return a & ~b;
    default: return ~a;
  }
}

__attribute__((noinline)) static void copy_words(u32* d, const u32* s, u32 n) {
  while (n >= 4) { d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; d[3] = s[3]; d += 4; s += 4; n -= 4; }
  while (n--) *d++ = *s++;
}

void test_main(void) {
  u32* out = result_buffer + 16;
  u32 seed = 0x12345678u;
  for (int i = 0; i < 40; ++i) { seed = seed * 1664525u + 1013904223u; src[i] = seed; }
  out[0] = crc32((const unsigned char*)src, sizeof src);
  u64 acc = 0x0123456789ABCDEFull;
  i64 sacc = -5;
  for (int i = 0; i < 40; ++i) {
    acc += (u64)src[i] * src[(i + 7) % 40];
    sacc += (i64)(int)src[i] * (int)src[(i + 3) % 40];
  }
  out[1] = (u32)acc; out[2] = (u32)(acc >> 32);
  out[3] = (u32)sacc; out[4] = (u32)((u64)sacc >> 32);
  for (int i = 0; i < 64; ++i) { bytes[i] = (signed char)(src[i % 40] >> 5); }
  int bsum = byte_sum(bytes, 64), hsum = half_sum(halves, 64);
  out[5] = (u32)bsum; out[6] = (u32)hsum;
  copy_words(dst, src + 3, 37);
  copy_words(out + 10, src, 40);
  out[7] = crc32((const unsigned char*)dst, sizeof dst);
  u32 v = 7;
  for (u32 i = 0; i < 100; ++i) v = op(i * 5 + (v & 3), v, i);
  out[8] = v;
  out[9] = (u32)((i64)(int)src[1] * (int)src[2] >> 32);
}
)";

TEST(Arm7Qemu, CompiledWorkloadsMatch) {
  SKIP_WITHOUT_TOOLS();
  ArmProgram program;
  std::string error;
  ASSERT_TRUE(build_arm({kWorkloads}, {}, &program, &error)) << error;
  expect_same_as_qemu(program, "workloads");
  // The results are not trivially zero.
  const std::vector<uint8_t> ours = run_on_arm7(program);
  uint32_t crc;
  std::memcpy(&crc, &ours[64], 4);
  EXPECT_NE(crc, 0u);
}

TEST(Arm7Qemu, HelperRefusesInstructionsTheCoreDoesNotExecute) {
  SKIP_WITHOUT_TOOLS();
  ArmProgram program;
  std::string error;
  const char* c = "extern unsigned result_buffer[];\n"
                  "static volatile unsigned short h[4] = {1, 2, 3, 4};\n"
                  "void test_main(void) { result_buffer[16] = h[1]; h[2] = 7; }\n";
  EXPECT_FALSE(build_arm({c}, {}, &program, &error));
  EXPECT_NE(error.find("ldrh"), std::string::npos) << error;
  EXPECT_EQ(arm_forbidden_line("   10000:\te12fff1e \tbx\tlr\n"), "   10000:\te12fff1e \tbx\tlr");
  EXPECT_NE(arm_forbidden_line("  10:\te16f0f11 \tclz\tr0, r1\n"), "");
  EXPECT_EQ(arm_forbidden_line("  10:\te1a0f00e \tmov\tpc, lr\n"), "");
}

}  // namespace
}  // namespace velt::test
