// The sound chip's register block, timers, interrupts towards both
// processors, the sample tick and its rate, on the real machine core.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "runtime/aica/aica.h"
#include "runtime/core/dc_memory.h"
#include "runtime/core/holly/intc.h"
#include "runtime/core/system.h"

namespace velt::test {
namespace {

using aica::Aica;

struct AicaRig {
  System system;
  Aica chip{system.scheduler, system.holly_intc, system.memory};

  uint32_t rd(uint32_t offset, uint32_t size = 2) { return chip.read(Aica::kBase + offset, size); }
  void wr(uint32_t offset, uint32_t value, uint32_t size = 2) { chip.write(Aica::kBase + offset, value, size); }
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) system.scheduler.advance_to(system.scheduler.now + Aica::kSampleCycles);
  }
  void put32(uint32_t address, uint32_t word) {
    uint8_t* ram = system.memory.wave_ram.get();
    for (int b = 0; b < 4; ++b) ram[address + b] = static_cast<uint8_t>(word >> (8 * b));
  }
};

TEST(AicaRegs, PowerOnState) {
  AicaRig rig;
  EXPECT_EQ(rig.rd(0x2C00), 1u) << "sound CPU held";
  EXPECT_FALSE(rig.chip.arm.enabled);
  EXPECT_EQ(rig.chip.mixer.active_channels(), 0);
  const size_t id = static_cast<size_t>(rig.chip.sample_event);
  EXPECT_EQ(rig.system.scheduler.events[id].name, "aica.sample");
  EXPECT_EQ(rig.system.scheduler.deadlines[id], Aica::kSampleCycles);
}

TEST(AicaRegs, WideChannelWriteStoresLowHalfAsHalfword) {
  AicaRig rig;
  rig.wr(0x80 + 0x18, 0xABCD0000u | (2u << 11) | 0x200, 4);
  EXPECT_EQ(rig.rd(0x80 + 0x18), (2u << 11) | 0x200);
  EXPECT_EQ(rig.rd(0x80 + 0x1A), 0u);
  EXPECT_EQ(rig.chip.mixer.channels[1].step(), 0x600u << 2);
  EXPECT_EQ(rig.chip.channel_writes, 1u);
  EXPECT_EQ(rig.chip.sh4_reg_writes, 1u);
  EXPECT_EQ(rig.rd(0x80 + 0x18, 4), (2u << 11) | 0x200) << "a 32-bit read gives the halfword";
}

TEST(AicaRegs, DspAreaBitOneAndWorkRegisters) {
  AicaRig rig;
  rig.wr(0x3002, 0x1234);
  EXPECT_EQ(rig.rd(0x3002), 0u);
  EXPECT_EQ(rig.chip.dsp_writes, 0u);
  rig.wr(0x3000, 0x1234);
  EXPECT_EQ(rig.rd(0x3000), 0x1234u);
  EXPECT_EQ(rig.chip.dsp_writes, 1u);
  rig.chip.mixer.temp[0] = 0x123456;
  EXPECT_EQ(rig.rd(0x4004), 0x1234u);
  EXPECT_EQ(rig.rd(0x4000), 0x56u);
  EXPECT_EQ(rig.rd(0x4006), 0u);
  rig.wr(0x4004, 0xFFFF);
  rig.wr(0x4000, 0x12);
  EXPECT_EQ(rig.chip.mixer.temp[0], -238);
  EXPECT_EQ(rig.chip.mixer.dsp_state_writes, 2u);
  EXPECT_EQ(rig.chip.dsp_writes, 1u) << "work registers are not stored writes";
  // MPRO marks the program; the next sample decodes it.
  rig.wr(0x3400 + 12, 0x0080);
  EXPECT_TRUE(rig.chip.mixer.dsp_dirty);
  rig.tick();
  EXPECT_FALSE(rig.chip.mixer.dsp_idle);
  // The program's machine code (where the machine runs it) holds COEF,
  // MADRS and the ring: a write to any of them has it made anew.
  for (const uint32_t offset : {0x3000u, 0x33FCu, 0x2804u}) {
    rig.tick(aica::Mixer::kDspCodeSettle);
    EXPECT_EQ(rig.chip.mixer.dsp_compiled(), aica::Mixer::compiled_dsp_supported()) << offset;
    rig.wr(offset, 0x10);
    EXPECT_FALSE(rig.chip.mixer.dsp_compiled()) << offset;
  }
  // RBP/RBL reach the ring.
  rig.wr(0x2804, (1 << 13) | 3);
  EXPECT_EQ(rig.chip.mixer.ring_mask, 0x3FFFu);
  EXPECT_EQ(rig.chip.mixer.ring_base, 3u << 11);
}

TEST(AicaTimers, PrescaleAndOverflow) {
  AicaRig rig;
  rig.wr(0x2890, (2 << 8) | 0);  // period 4
  EXPECT_EQ(rig.chip.timer_period[0], 4u);
  rig.tick(3);
  EXPECT_EQ(rig.chip.timer_countdown[0], 1u);
  rig.wr(0x2890, (2 << 8) | 0);  // same prescale: countdown kept
  EXPECT_EQ(rig.chip.timer_countdown[0], 1u);
  rig.wr(0x2890, (3 << 8) | 0);  // another: restarted
  EXPECT_EQ(rig.chip.timer_countdown[0], 8u);
  // A byte write to the prescale byte stores it but keeps the period.
  rig.wr(0x2891, 1, 1);
  EXPECT_EQ(rig.rd(0x2890) >> 8, 1u);
  EXPECT_EQ(rig.chip.timer_period[0], 8u);
  // Count 0xFF, prescale 0: pending on the next tick.
  rig.wr(0x2894, 0xFF);
  rig.tick();
  EXPECT_EQ(rig.rd(0x28A0) & 0x80, 0x80u);
  EXPECT_EQ(rig.rd(0x28B8) & 0x80, 0x80u);
  EXPECT_EQ(rig.rd(0x2894) & 0xFF, 0u);
  EXPECT_EQ(rig.chip.timer_irqs, 1u);
  // Timer C at period 1 overflows every 256 ticks.
  rig.tick(256 * 3);
  EXPECT_EQ(rig.chip.timer_irqs, 1u + 3 + 3) << "timer B and C, three overflows each";
}

TEST(AicaInterrupts, SoundCpuSide) {
  AicaRig rig;
  rig.wr(0x28A0, 0x0040);
  EXPECT_EQ(rig.rd(0x28A0) & 0x40, 0u) << "only bit 5 is honoured";
  EXPECT_EQ(rig.chip.sh4_to_arm_irqs, 0u);
  rig.wr(0x28A0, 0x0020);
  EXPECT_EQ(rig.rd(0x28A0), 0x20u);
  EXPECT_EQ(rig.chip.sh4_to_arm_irqs, 1u);
  // Levels: SCILV0-2 bit 6 give 5, bit 7 gives 2.
  rig.wr(0x28A8, 0x40);
  rig.wr(0x28B0, 0x40);
  rig.wr(0x28AC, 0x80);
  rig.wr(0x28A4, 0x7FF);
  rig.chip.regs[0x28A0] = 0x40;
  rig.chip.regs[0x28A1] = 0x04;  // bits 6 and 10
  rig.wr(0x289C, 0x440);
  EXPECT_TRUE(rig.chip.arm.fiq_line);
  EXPECT_EQ(rig.chip.arm.line_level, 5u);
  rig.wr(0x28A4, 0x40);
  EXPECT_EQ(rig.chip.arm.line_level, 2u) << "bit 10 shares bit 7's level";
  rig.wr(0x28A4, 0x400);
  EXPECT_FALSE(rig.chip.arm.fiq_line);
  // A byte write to SCIEB's high byte stores bits unmasked, no update.
  rig.wr(0x289D, 0xFF, 1);
  EXPECT_EQ(rig.rd(0x289C), 0xFF40u);
  // The sound CPU reads its latched level at 0x2D00 and 0 at 0x2D04; the
  // SH-4 sees both as plain registers.
  rig.chip.arm.fiq_level = 6;
  EXPECT_EQ(rig.chip.arm_reg_read(0x2D00, 4), 6u);
  EXPECT_EQ(rig.chip.arm_reg_read(0x2D04, 4), 0u);
  rig.wr(0x2D04, 0x77);
  EXPECT_EQ(rig.rd(0x2D04), 0x77u);
  const uint64_t writes = rig.chip.arm_reg_writes;
  rig.chip.arm_reg_write(0x2D00, 1, 4);
  rig.chip.arm_reg_write(0x2D04, 0, 4);
  EXPECT_EQ(rig.chip.arm_reg_writes, writes) << "0x2D00/0x2D04 are not counted";
}

TEST(AicaInterrupts, Sh4SideRaisedOnce) {
  AicaRig rig;
  rig.wr(0x28B4, 0x400);  // per-sample interrupt
  EXPECT_FALSE(rig.system.holly_intc.raised(holly::kIrqAica));
  rig.tick(5);
  EXPECT_TRUE(rig.system.holly_intc.raised(holly::kIrqAica));
  EXPECT_EQ(rig.chip.sh4_irq_raises, 1u);
  rig.wr(0x28BC, 0x400);
  EXPECT_FALSE(rig.system.holly_intc.raised(holly::kIrqAica));
  rig.tick();
  EXPECT_EQ(rig.chip.sh4_irq_raises, 2u);
  rig.wr(0x28B4, 0);
  EXPECT_FALSE(rig.system.holly_intc.raised(holly::kIrqAica));
  rig.wr(0x28B8, 0x20);
  EXPECT_EQ(rig.chip.arm_to_sh4_irqs, 1u);
  EXPECT_EQ(rig.rd(0x28B8) & 0x20, 0x20u);
}

TEST(AicaArm, ResetRegisterHoldsAndReleases) {
  AicaRig rig;
  rig.wr(0x2C01, 0x01, 1);
  EXPECT_EQ(rig.rd(0x2C00), 0x0101u);
  EXPECT_FALSE(rig.chip.arm.enabled);
  rig.wr(0x2C00, 0xFF02);
  EXPECT_EQ(rig.rd(0x2C00), 0xFF00u) << "bits 1-7 dropped";
  EXPECT_TRUE(rig.chip.arm.enabled);
  rig.wr(0x2C00, 1);
  EXPECT_FALSE(rig.chip.arm.enabled);
}

TEST(AicaArm, SoundCpuWritesChannelRegistersThroughBit23) {
  AicaRig rig;
  rig.put32(0x0, 0xE3A00502);  // mov r0, #0x800000
  rig.put32(0x4, 0xE3A01055);  // mov r1, #0x55
  rig.put32(0x8, 0xE5801018);  // str r1, [r0, #0x18]
  rig.put32(0xC, 0xEAFFFFFE);  // b .
  rig.tick();
  EXPECT_EQ(rig.chip.arm_reg_writes, 0u) << "held";
  rig.wr(0x2C00, 0);
  rig.tick();
  EXPECT_EQ(rig.chip.arm_reg_writes, 1u);
  EXPECT_EQ(rig.chip.channel_writes, 1u);
  EXPECT_EQ(rig.rd(0x18), 0x55u);
  EXPECT_EQ(rig.chip.arm.pc, 0xCu);
}

// The tick fires at its deadline, so the sample count follows the clock
// exactly whatever steps the scheduler takes.
TEST(AicaRate, SamplesFollowGuestCyclesExactly) {
  AicaRig rig;
  std::mt19937_64 rng(7);
  const uint64_t end = 60ull * 200000000ull;
  uint64_t now = 0;
  uint64_t outputs = 0;
  rig.chip.output = [&](short, short) { ++outputs; };
  while (now < end) {
    now = std::min(end, now + 1 + rng() % 20000);
    rig.system.scheduler.advance_to(now);
    ASSERT_EQ(rig.chip.samples, now / Aica::kSampleCycles);
  }
  EXPECT_EQ(rig.chip.samples, 2646085u) << "44,101.4 samples per guest second";
  EXPECT_EQ(outputs, rig.chip.samples);
  EXPECT_EQ(rig.chip.mixer.samples, rig.chip.samples);
}

// Random writes to every channel and common register while mixing: the
// sanitizer build must stay quiet.
TEST(AicaFuzz, RandomRegisterWritesWhileMixing) {
  AicaRig rig;
  std::mt19937 rng(12345);
  uint8_t* ram = rig.system.memory.wave_ram.get();
  for (uint32_t i = 0; i < 0x200000; ++i) ram[i] = static_cast<uint8_t>(rng());
  bool clip = true;
  rig.chip.mixer.soft_clip = &clip;
  for (int round = 0; round < 3000; ++round) {
    for (int w = 0; w < 40; ++w) {
      const uint32_t kind = rng() % 10;
      uint32_t offset;
      if (kind < 6)
        offset = rng() % 0x2000;  // channels
      else if (kind < 8)
        offset = 0x2000 + rng() % 0x1000;  // common registers
      else
        offset = 0x3000 + rng() % 0x1600;  // DSP
      if (offset == 0x2C00 || offset == 0x2C01) continue;  // keep the sound CPU held
      const uint32_t size = 1u << (rng() % 3);
      uint32_t value = rng();
      if (offset < 0x2000 && (offset & 0x7F) < 2 && rng() % 4 == 0) value |= 0xC000;  // key on often
      rig.wr(offset & ~(size - 1), value, size);
      (void)rig.rd(rng() % 0x8000 & ~1u, 2);
    }
    rig.tick(20);
  }
  EXPECT_GT(rig.chip.mixer.key_ons, 0u);
  EXPECT_EQ(rig.chip.samples, 60000u);
}

}  // namespace
}  // namespace velt::test
