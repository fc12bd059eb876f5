// Assembled SH-4 programs, run by the interpreter on the booted machine, call
// the BIOS through its system vectors: system information, the flash, and a
// GD-ROM read that they poll until the sectors have arrived on guest time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/core/system.h"
#include "runtime/gdrom/disc.h"
#include "runtime/hle/bios.h"
#include "runtime/interp/interpreter.h"
#include "support/sh4_toolchain.h"

namespace velt::hle {
namespace {

constexpr uint32_t kBase = 0x8C010000u;
constexpr uint32_t kDest = 0x8C020000u;

// One high-density data track of 2048-byte sectors whose bytes are a
// function of the LBA.
class PatternDisc : public gdrom::Disc {
 public:
  PatternDisc() {
    tracks.push_back({1, 0, 300, 2048, true});
    tracks.push_back({2, 45000, 500, 2048, true});
    finish_tracks();
  }
  static uint8_t at(uint32_t lba, uint32_t i) { return uint8_t(lba * 7 + i * 13 + (i >> 8)); }
  bool read_raw(uint32_t lba, uint8_t* out) override {
    if (!track_for(lba)) return false;
    for (uint32_t i = 0; i < 2048; ++i) out[i] = at(lba, i);
    return true;
  }
};

// Results land at `results`: +0 system information (r7 3), +4/+8 partition
// 2's offset and size, +12 the request id, +16 the status that ended the
// poll loop, +20 the number of polls, +32.. the four result words.
constexpr char kProgram[] = R"(
  .text
  .global _start
_start:
  sts.l   pr,@-r15
  mov.l   r8,@-r15
  mov.l   r9,@-r15
  mov.l   r10,@-r15
  mov.l   results,r8

  mov.l   vsys,r0
  mov.l   @r0,r0
  jsr     @r0
  mov     #3,r7
  mov.l   r0,@r8

  mov.l   vflash,r0
  mov.l   @r0,r0
  mov     #2,r4
  mov     r8,r5
  add     #4,r5
  jsr     @r0
  mov     #0,r7

  mov.l   vgd,r9
  mov.l   @r9,r9
  mov     #16,r4
  mova    params,r0
  mov     r0,r5
  mov     #0,r6
  jsr     @r9
  mov     #0,r7
  mov.l   r0,@(12,r8)
  mov     #0,r10

poll:
  add     #1,r10
  mov     #0,r6
  jsr     @r9
  mov     #2,r7
  mov.l   @(12,r8),r4
  mov     r8,r5
  add     #32,r5
  mov     #0,r6
  jsr     @r9
  mov     #1,r7
  cmp/eq  #1,r0
  bt      poll

  mov.l   r0,@(16,r8)
  mov.l   r10,@(20,r8)
  mov.l   @r15+,r10
  mov.l   @r15+,r9
  mov.l   @r15+,r8
  lds.l   @r15+,pr
  rts
  nop

  .align 2
vsys:    .long 0x8C0000B0
vflash:  .long 0x8C0000B8
vgd:     .long 0x8C0000BC
results: .long 0x8C030000
params:  .long 45150, 7, 0x8C020000, 0
)";

TEST(BiosGuest, ProgramCallsTheBiosThroughItsVectors) {
  if (auto m = test::sh4_binutils_missing(); !m.empty()) GTEST_SKIP() << m;
  test::Sh4Program program;
  std::string error;
  ASSERT_TRUE(test::assemble_sh4(kProgram, kBase, &program, &error)) << error;

  System sys;
  Bios bios(sys);
  PatternDisc disc;
  bios.disc = &disc;
  sys.install();
  bios.setup_boot(kBase);
  std::memcpy(sys.memory.main_ram.get() + (kBase & 0xFFFFFF), program.image.data(), program.image.size());

  devinterp::Options options;
  options.lo = kStubSystem;
  options.hi = kStubGd2 + 2;
  const uint32_t stop = sys.ctx.pr;
  ASSERT_EQ(devinterp::run(sys.ctx, sys.memory, stop, options, nullptr), devinterp::kReachedStop);

  auto word = [&](uint32_t a) { return sys.memory.read32(a); };
  EXPECT_EQ(word(0x8C030000u), kIdentityArea);
  EXPECT_EQ(word(0x8C030004u), 0x1C000u);
  EXPECT_EQ(word(0x8C030008u), 0x4000u);
  EXPECT_EQ(word(0x8C03000Cu), 1u);
  EXPECT_EQ(word(0x8C030010u), 2u);
  EXPECT_GT(word(0x8C030014u), 100u);  // it polled while the read ran on guest time
  EXPECT_EQ(word(0x8C030020u + 8), 7u * 2048);

  for (uint32_t s = 0; s < 7; ++s)
    for (uint32_t i = 0; i < 2048; i += 97)
      ASSERT_EQ(sys.memory.read8(kDest + 2048 * s + i), PatternDisc::at(45000 + s, i)) << s << " " << i;
  EXPECT_EQ(sys.memory.read8(kDest + 7 * 2048), 0u);
  EXPECT_TRUE(sys.holly_intc.raised(holly::kIrqGdromDone));
  EXPECT_EQ(bios.sectors_read, 7u);
  EXPECT_GE(sys.ctx.cycles, 1000000u + 2 * 4096);
  EXPECT_EQ(bios.counters["sysinfo"], 2u);  // setup_boot's own call and the program's
  EXPECT_EQ(bios.counters["flashrom"], 1u);

  // IP.BIN came from the high-density track.
  EXPECT_EQ(sys.memory.read8(kIpBinAddress + 5), PatternDisc::at(45000, 5));
  EXPECT_EQ(sys.memory.read8(kIpBinAddress + 15 * 2048 + 9), PatternDisc::at(45015, 9));
}

}  // namespace
}  // namespace velt::hle
