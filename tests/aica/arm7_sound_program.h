// ARM programs shared by the sound CPU's tests: compiled C workloads that
// leave their results in result_buffer words 16-79, and a sound program that
// runs them on the sound chip, enables timer A's FIQ, counts FIQs and plays a
// looped tone on channel 0.
#pragma once

#include "support/arm_toolchain.h"

#include <gtest/gtest.h>

#include <string>

namespace velt::test {

// test_main: CRC, 64-bit multiply-accumulate, signed byte and halfword sums,
// block copies and a jump table; results in result_buffer[16..79].
inline constexpr char kWorkloads[] = R"(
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

struct block { u32 w[6]; };
__attribute__((noinline)) static void copy_blocks(struct block* d, const struct block* s, u32 n) {
  for (u32 i = 0; i < n; ++i) d[i] = s[n - 1 - i];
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
  copy_blocks((struct block*)dst, (const struct block*)src, 6);
  out[50] = crc32((const unsigned char*)dst, sizeof dst);
  u32 v = 7;
  for (u32 i = 0; i < 100; ++i) v = op(i * 5 + (v & 3), v, i);
  out[8] = v;
  out[9] = (u32)((i64)(int)src[1] * (int)src[2] >> 32);
}
)";

// For the sound chip: restarts timer A (prescale 0: one overflow per 256
// samples), clears its pending bit, enables its interrupt in SCIEB and clears
// F; writes a 64-sample PCM16 square wave at wave RAM 0x1000 and keys channel
// 0 on with it looped at full level with MVOL set; runs the workloads (as
// `workload`, interrupted by FIQs), then spins storing `fiq_count` into
// result_buffer[100].
inline constexpr char kSoundProgram[] = R"(
typedef unsigned int u32;
extern u32 result_buffer[];
void workload(void);
volatile u32 fiq_count;
#define REG(o) (*(volatile u32*)(0x800000u + (o)))

void test_main(void) {
  REG(0x2890) = 0;      /* timer A: count 0, prescale 0 */
  REG(0x28A4) = 0x40;   /* SCIRE: drop an overflow from before */
  REG(0x289C) = 0x40;   /* SCIEB: timer A */
  __asm__ volatile("mrs r0, cpsr\n bic r0, r0, #0x40\n msr cpsr_c, r0" ::: "r0", "memory");
  volatile u32* tone = (volatile u32*)0x1000;
  for (u32 i = 0; i < 32; ++i) tone[i] = i < 16 ? 0x40004000u : 0xC000C000u;
  REG(0x04) = 0x1000;   /* SA */
  REG(0x08) = 0;        /* LSA */
  REG(0x0C) = 64;       /* LEA */
  REG(0x10) = 31;       /* AR */
  REG(0x18) = 0;        /* OCT 0, FNS 0 */
  REG(0x24) = 0x0F00;   /* DISDL 15, centre */
  REG(0x28) = 0x20;     /* TL 0, filter off */
  REG(0x2800) = 0x0F;   /* MVOL */
  REG(0x00) = 0xC200;   /* KYONEX, KYONB, LPCTL, PCM16 */
  workload();
  for (;;) ((volatile u32*)result_buffer)[100] = fiq_count;
}
)";

// Vectors of the sound program: the FIQ handler at 0x1C clears timer A's
// pending bit (SCIRE), acknowledges (0x2D04), counts and returns.
inline constexpr char kSoundVectors[] = R"(
  .section .vectors, "ax"
  .arm
  b _start
  b .
  b .
  b .
  b .
  b .
  b .
  ldr r8, =0x008028A4
  mov r9, #0x40
  str r9, [r8]
  ldr r8, =0x00802D04
  mov r9, #1
  str r9, [r8]
  ldr r8, =fiq_count
  ldr r9, [r8]
  add r9, r9, #1
  str r9, [r8]
  subs pc, lr, #4
  .ltorg
)";

// Builds the sound program and the workloads alone, runs the latter under
// qemu-arm and leaves its result buffer in *reference. Call through
// ASSERT_NO_FATAL_FAILURE.
inline void build_sound_program(ArmProgram* sound, QemuResult* reference) {
  std::string error;
  ArmProgram workloads;
  ASSERT_TRUE(build_arm({kWorkloads}, {}, &workloads, &error)) << error;
  ASSERT_TRUE(build_arm({std::string("#define test_main workload\n") + kWorkloads, kSoundProgram}, {}, sound, &error,
                        kSoundVectors))
      << error;
  ASSERT_TRUE(run_qemu_arm(workloads, reference, &error)) << error;
  ASSERT_EQ(reference->out.size(), kArmResultBytes) << reference->err;
}

}  // namespace velt::test
