// The sound CPU on the real sound chip: a compiled program released through
// 0x2C00 runs the workloads (results equal to qemu-arm's), takes timer A's FIQ
// through SCIEB, acknowledges it through SCIRE and 0x2D04, and keys on a
// channel that the mixer plays.
#include "aica/arm7_sound_program.h"
#include "runtime/aica/aica.h"
#include "runtime/core/system.h"
#include "support/arm_toolchain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace velt::test {
namespace {

TEST(Arm7OnTheSoundChip, WorkloadsFiqsAndATone) {
  if (std::string m = arm_tools_missing(); !m.empty()) GTEST_SKIP() << m;
  if (std::string m = qemu_arm_missing(); !m.empty()) GTEST_SKIP() << m;
  ArmProgram sound;
  QemuResult q;
  ASSERT_NO_FATAL_FAILURE(build_sound_program(&sound, &q));

  auto system = std::make_unique<System>();
  aica::Aica chip(system->scheduler, system->holly_intc, system->memory);
  uint8_t* wave = system->memory.wave_ram.get();
  std::memcpy(wave, sound.image.data(), sound.image.size());
  chip.write(0x702C00u, 0, 4);  // release the sound CPU
  ASSERT_TRUE(chip.arm.enabled);

  // Tick until the program has enabled timer A's interrupt, then count the
  // timer's overflows from there.
  int ticks = 0;
  while (chip.get16(0x289C) != 0x40 && ticks < 20000) {
    chip.sample_tick();
    ++ticks;
  }
  ASSERT_EQ(chip.get16(0x289C), 0x40u) << "the program never enabled timer A";
  uint64_t overflows = 0;
  bool last_overflowed = false;
  for (int i = 0; i < 256 * 20 + 77; ++i) {
    const uint32_t before = chip.get16(0x2890) & 0xFF;
    chip.sample_tick();
    last_overflowed = (chip.get16(0x2890) & 0xFF) < before;
    overflows += last_overflowed;
  }
  ASSERT_GE(overflows, 19u);
  // An overflow of the last tick is latched but taken only by the next run.
  const uint64_t taken = overflows - (last_overflowed ? 1 : 0);
  EXPECT_EQ(chip.arm.fiq_count, taken);
  uint32_t guest_count;
  std::memcpy(&guest_count, wave + kArmResultAddress + 400, 4);
  EXPECT_EQ(guest_count, taken);
  EXPECT_TRUE(chip.arm.enabled);
  EXPECT_EQ(chip.arm.undefined_count, 0u);
  EXPECT_EQ(chip.arm.mode, aica::kArmSupervisor);

  // The workloads' results (words 16-79) equal qemu's.
  EXPECT_EQ(std::memcmp(wave + kArmResultAddress + 64, q.out.data() + 64, 64 * 4), 0);

  // The channel plays the tone.
  EXPECT_EQ(chip.mixer.key_ons, 1u);
  EXPECT_GT(chip.mixer.nonzero_samples, 1000u);
  EXPECT_NE(chip.last_left, 0);
}

}  // namespace
}  // namespace velt::test
