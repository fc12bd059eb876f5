// The real program, interpreting an SH-4 boot file that copies the compiled
// sound program into wave RAM and releases the sound CPU through 0x2C00: the
// workloads' results in --dump-aram equal qemu-arm's, the FIQ count follows
// timer A's overflows, the report's sound line shows the running sound CPU,
// the pc histogram points into the program and --wav holds the tone.
#include "aica/arm7_sound_program.h"
#include "support/arm_toolchain.h"
#include "support/e2e_fixture.h"
#include "support/sh4_toolchain.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace velt::test {
namespace {

uint32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t v;
  std::memcpy(&v, &bytes[at], 4);
  return v;
}

TEST(Arm7EndToEnd, SoundProgramRunsUnderTheRealProgram) {
  if (std::string m = arm_tools_missing(); !m.empty()) GTEST_SKIP() << m;
  if (std::string m = qemu_arm_missing(); !m.empty()) GTEST_SKIP() << m;
  if (std::string m = sh4_binutils_missing(); !m.empty()) GTEST_SKIP() << m;
  ArmProgram sound;
  QemuResult q;
  ASSERT_NO_FATAL_FAILURE(build_sound_program(&sound, &q));
  std::string error;

  TempDir dir("e2e-arm7");
  const std::string image_path = dir.file("sound.bin");
  ASSERT_TRUE(write_file(image_path, sound.image.data(), sound.image.size(), &error)) << error;
  const size_t words = (sound.image.size() + 3) / 4;
  const std::string boot_source =
      "  .text\n  .global _start\n_start:\n"
      "  mov.l src_addr, r0\n  mov.l dst_addr, r1\n  mov.l word_count, r2\n"
      "1:\n  mov.l @r0+, r3\n  mov.l r3, @r1\n  dt r2\n  bf/s 1b\n  add #4, r1\n"
      "  mov.l reset_reg, r1\n  mov #0, r0\n  mov.l r0, @r1\n"
      "2:\n  bra 2b\n  nop\n"
      "  .align 2\nsrc_addr: .long image\ndst_addr: .long 0xA0800000\nword_count: .long " +
      std::to_string(words) + "\nreset_reg: .long 0xA0702C00\n  .align 4\nimage:\n  .incbin \"" + image_path +
      "\"\n  .align 4\n";
  Sh4Program boot;
  ASSERT_TRUE(assemble_sh4(boot_source, e2e::kEntry, &boot, &error)) << error;
  ASSERT_TRUE(write_file(dir.file("boot.bin"), boot.image.data(), boot.image.size(), &error)) << error;
  e2e::write_text(dir / "game.toml", e2e::game_toml("boot.bin"));

  const std::string aram = dir.file("aram.bin"), wav = dir.file("out.wav");
  const e2e::Result r = e2e::run(QUORREL2_BIN, {"--config", dir.file("game.toml"), "--interpret", "--max-seconds", "1",
                                                "--dump-aram", aram, "--wav", wav, "--dump", "0xA0702890:4"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // The report's sound line: running, and its counters.
  const size_t line_at = r.out.find("AICA: arm7 ");
  ASSERT_NE(line_at, std::string::npos) << r.out;
  const std::string line = r.out.substr(line_at, r.out.find('\n', line_at) - line_at);
  unsigned pc = 0;
  unsigned long long samples = 0, instructions = 0, fiqs = 0, swis = 0, undefined = 0;
  ASSERT_EQ(std::sscanf(line.c_str(),
                        "AICA: arm7 running at pc 0x%x, %llu samples, %llu ARM instructions, %llu FIQs, %llu SWIs, "
                        "%llu undefined",
                        &pc, &samples, &instructions, &fiqs, &swis, &undefined),
            6)
      << line;
  EXPECT_GE(samples, 44000u);
  EXPECT_GT(instructions, 1'000'000u);
  EXPECT_EQ(swis, 0u);
  EXPECT_EQ(undefined, 0u);

  // The workloads' results equal qemu's; the guest's own FIQ count equals the
  // report's.
  std::vector<uint8_t> ram;
  ASSERT_TRUE(read_file(aram, &ram, &error)) << error;
  ASSERT_EQ(ram.size(), 0x200000u);
  EXPECT_EQ(std::memcmp(&ram[kArmResultAddress + 64], q.out.data() + 64, 64 * 4), 0);
  EXPECT_EQ(le32(ram, kArmResultAddress + 400), fiqs);

  // One FIQ per 256 samples since timer A was restarted (early in the run):
  // the timer's count byte gives the samples since its last overflow. An
  // overflow in the very last tick is latched but not yet taken.
  const size_t dump_at = r.out.find("a0702890: ");
  ASSERT_NE(dump_at, std::string::npos) << r.out;
  const unsigned long long count = std::stoul(r.out.substr(dump_at + 10, 8), nullptr, 16) & 0xFF;
  const unsigned long long expected = (samples - count) / 256 - (count == 0 ? 1 : 0);
  EXPECT_EQ(fiqs, expected) << "count byte " << count << " of " << samples << " samples";

  // The histogram's hottest address lies in the sound program's code.
  const size_t hist_at = r.out.find("ARM7 pc histogram (per sample tick): ");
  ASSERT_NE(hist_at, std::string::npos) << r.out;
  const uint32_t hot = static_cast<uint32_t>(std::stoul(r.out.substr(hist_at + 37, 8), nullptr, 16));
  EXPECT_GE(hot, kArmCodeBase);
  EXPECT_LT(hot, kArmCodeBase + sound.image.size());

  // The recording holds the 64-sample square wave: two sign changes a period.
  std::vector<uint8_t> w;
  ASSERT_TRUE(read_file(wav, &w, &error)) << error;
  ASSERT_GT(w.size(), 44u);
  const size_t frames = (w.size() - 44) / 4;
  EXPECT_EQ(frames, samples);
  size_t changes = 0, loud = 0;
  int16_t previous = 0;
  for (size_t i = 0; i < frames; ++i) {
    int16_t left;
    std::memcpy(&left, &w[44 + 4 * i], 2);
    if (left > 1000 || left < -1000) ++loud;
    if ((left < 0) != (previous < 0) && i > 0) ++changes;
    previous = left;
  }
  EXPECT_GT(loud, frames * 9 / 10);
  EXPECT_NEAR(static_cast<double>(changes), 2.0 * static_cast<double>(frames) / 64.0, frames / 64.0 * 0.1);
}

}  // namespace
}  // namespace velt::test
