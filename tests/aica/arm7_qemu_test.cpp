// The sound CPU against qemu-arm's SA-1110: compiled C workloads and a seeded
// random differential of single instructions, both linked twice from one
// source (wave RAM for Arm7, a static Linux program for qemu).
#include "aica/arm7_harness.h"
#include "aica/arm7_sound_program.h"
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


// ---- Random differential ------------------------------------------------------

// Generates straight-line random instructions (as .word) with the set-up
// they need, starting from random registers and flags. Left out, because
// the core and qemu differ there or qemu cannot run them in user mode: r15 as
// Rn or Rm under a register-specified shift, STM of r15, STM with write-back
// and the base in the list but not lowest, pre-indexed STR with write-back
// and Rd = Rn, LDRH/STRH, unaligned accesses, SWI, BX, coprocessor and other
// undefined encodings, writes to r15, LDM/STM with the S bit, MSR control
// bits, MRS mode bits and register addresses (bit 23). Those have tables in
// arm7_instructions_test.cpp.
class RandomProgram {
 public:
  explicit RandomProgram(uint32_t seed) : rng_(seed) {}

  std::string generate(int count) {
    out_ << "  .text\n  .global test_main\ntest_main:\n";
    // Scratch memory (result_buffer words 16-255) filled with a pattern.
    out_ << "  ldr r0, =result_buffer + 64\n  ldr r1, =" << word() << "\n  mov r2, #240\n"
         << "1: str r1, [r0], #4\n  eor r1, r1, r1, lsl #13\n  eor r1, r1, r1, lsr #17\n"
         << "  eor r1, r1, r1, lsl #5\n  subs r2, r2, #1\n  bne 1b\n";
    for (int r = 0; r <= 14; ++r) set(r, value());
    flags();
    for (int i = 0; i < count; ++i) {
      switch (pick(0, 15)) {
        case 0: case 1: case 2: dp_shift_imm(); break;
        case 3: case 4: dp_shift_reg(); break;
        case 5: case 6: dp_immediate(); break;
        case 7: multiply(); break;
        case 8: multiply_long(); break;
        case 9: case 10: single(); break;
        case 11: signed_load(); break;
        case 12: swap(); break;
        case 13: case 14: block(); break;
        default:
          if (pick(0, 1)) mrs(); else msr_flags();
      }
      if (i % 40 == 39) out_ << "  b 2f\n  .ltorg\n2:\n";
    }
    out_ << "  b result_store\n  .ltorg\n";
    return out_.str();
  }

 private:
  uint32_t pick(uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng_); }
  uint32_t word() { return static_cast<uint32_t>(rng_()); }
  uint32_t value() {
    static const uint32_t kPool[] = {0, 1, 2, 31, 32, 33, 0xFF, 0x100, 0x7FFFFFFF, 0x80000000u,
                                     0xFFFFFFFFu, 0xFFFFFF00u, 0x12345678, 0x80000001u, 0xFFFF};
    return pick(0, 2) ? word() : kPool[pick(0, std::size(kPool) - 1)];
  }
  uint32_t cond() { return pick(0, 3) ? 0xE : pick(0, 14); }
  uint32_t reg() { return pick(0, 14); }
  void emit(uint32_t w) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "  .word 0x%08x\n", w);
    out_ << buf;
  }
  void set(uint32_t r, uint32_t v) { out_ << "  ldr r" << r << ", =" << v << "\n"; }
  void flags() { out_ << "  msr cpsr_f, #0x" << std::hex << (pick(0, 15) << 28) << std::dec << "\n"; }
  // An address inside the scratch words with room for `bytes`, aligned to `align`.
  uint32_t scratch_address(uint32_t bytes, uint32_t align) {
    const uint32_t lo = 64, hi = kArmResultBytes - bytes;
    return (pick(lo, hi) & ~(align - 1)) + kArmResultAddress;
  }

  void dp_shift_imm() {
    const uint32_t op = pick(0, 15);
    const bool test = op >= 8 && op <= 11;
    const uint32_t s = test ? 1 : pick(0, 1);
    // qemu takes a non-zero Rd of a test or Rn of MOV/MVN as undefined.
    const uint32_t rd = test ? 0 : reg();
    const uint32_t rn = (op == 13 || op == 15) ? 0 : pick(0, 15);
    emit(cond() << 28 | op << 21 | s << 20 | rn << 16 | rd << 12 | pick(0, 31) << 7 |
         pick(0, 3) << 5 | pick(0, 15));
  }
  void dp_shift_reg() {
    const uint32_t op = pick(0, 15);
    const bool test = op >= 8 && op <= 11;
    const uint32_t s = test ? 1 : pick(0, 1);
    // qemu takes a non-zero Rd of a test or Rn of MOV/MVN as undefined.
    const uint32_t rd = test ? 0 : reg();
    const uint32_t rn = (op == 13 || op == 15) ? 0 : pick(0, 15);
    const uint32_t rs = reg();
    if (pick(0, 1)) {
      static const uint32_t kAmounts[] = {0, 1, 7, 31, 32, 33, 63, 64, 255, 256, 0x120, 0xFFFFFF20u};
      set(rs, kAmounts[pick(0, std::size(kAmounts) - 1)]);
    }
    emit(cond() << 28 | op << 21 | s << 20 | (rn == 15 ? 14 : rn) << 16 | rd << 12 | rs << 8 | pick(0, 3) << 5 |
         1u << 4 | reg());
  }
  void dp_immediate() {
    const uint32_t op = pick(0, 15);
    const bool test = op >= 8 && op <= 11;
    const uint32_t s = test ? 1 : pick(0, 1);
    // qemu takes a non-zero Rd of a test or Rn of MOV/MVN as undefined.
    const uint32_t rd = test ? 0 : reg();
    const uint32_t rn = (op == 13 || op == 15) ? 0 : pick(0, 15);
    emit(cond() << 28 | 1u << 25 | op << 21 | s << 20 | rn << 16 | rd << 12 |
         pick(0, 15) << 8 | pick(0, 255));
  }
  void multiply() {
    // qemu takes MUL with a non-zero Rn field as undefined.
    const uint32_t accumulate = pick(0, 1);
    emit(cond() << 28 | accumulate << 21 | pick(0, 1) << 20 | reg() << 16 | (accumulate ? reg() : 0) << 12 |
         reg() << 8 | 0x90 | reg());
  }
  void multiply_long() {
    emit(cond() << 28 | 1u << 23 | pick(0, 7) << 20 | reg() << 16 | reg() << 12 | reg() << 8 |
         0x90 | reg());
  }
  void mrs() {
    const uint32_t rd = reg();
    emit(cond() << 28 | 0x010F0000u | rd << 12);
    out_ << "  and r" << rd << ", r" << rd << ", #0xF0000000\n";
  }
  void msr_flags() {
    if (pick(0, 1)) emit(cond() << 28 | 0x0328F000u | pick(0, 15) << 8 | pick(0, 255));
    else emit(cond() << 28 | 0x0128F000u | reg());
  }
  // The base register is set so that the access lands on `address`.
  void single() {
    const bool byte = pick(0, 1), load = pick(0, 1), pre = pick(0, 1), up = pick(0, 1);
    bool wb = pick(0, 1);
    const uint32_t address = scratch_address(4, byte ? 1 : 4);
    const uint32_t rn = reg();
    uint32_t rd = load ? reg() : pick(0, 15);
    if (!load && pre && wb && rd == rn) wb = false;
    uint32_t offset, field;
    const bool reg_offset = pick(0, 1);
    uint32_t rm = 0;
    if (reg_offset) {
      do rm = reg(); while (rm == rn);
      const uint32_t kind = pick(0, 3), amount = pick(0, 31);
      const uint32_t rm_value = pick(0, 1) ? pick(0, 300) : value();
      switch (kind) {
        case 0: offset = amount ? rm_value << amount : rm_value; break;
        case 1: offset = amount ? rm_value >> amount : 0; break;
        case 2: offset = static_cast<uint32_t>(static_cast<int32_t>(rm_value) >> (amount ? amount : 31)); break;
        default:
          if (amount) {
            offset = (rm_value >> amount) | (rm_value << (32 - amount));
          } else {
            // RRX shifts the carry in: clear it first.
            out_ << "  msr cpsr_f, #0\n";
            offset = rm_value >> 1;
          }
          break;
      }
      set(rm, rm_value);
      field = 1u << 25 | amount << 7 | kind << 5 | rm;
    } else {
      offset = pick(0, 0xFFF);
      field = offset;
    }
    const uint32_t base = pre ? (up ? address - offset : address + offset) : address;
    set(rn, base);
    emit(cond() << 28 | 1u << 26 | field | uint32_t{pre} << 24 | uint32_t{up} << 23 |
         uint32_t{byte} << 22 | uint32_t{wb} << 21 | uint32_t{load} << 20 | rn << 16 | rd << 12);
  }
  void signed_load() {
    const bool half = pick(0, 1), pre = pick(0, 1), up = pick(0, 1), wb = pick(0, 1);
    const uint32_t address = scratch_address(2, half ? 2 : 1);
    const uint32_t rn = reg(), rd = reg();
    uint32_t offset, field;
    if (pick(0, 1)) {
      offset = pick(0, 255);
      field = 1u << 22 | (offset & 0xF0u) << 4 | (offset & 15u);
    } else {
      uint32_t rm;
      do rm = reg(); while (rm == rn);
      offset = pick(0, 1) ? pick(0, 400) : value();
      set(rm, offset);
      field = rm;
    }
    set(rn, pre ? (up ? address - offset : address + offset) : address);
    emit(cond() << 28 | field | uint32_t{pre} << 24 | uint32_t{up} << 23 | uint32_t{wb} << 21 |
         1u << 20 | rn << 16 | rd << 12 | (half ? 0xF0u : 0xD0u));
  }
  void swap() {
    const bool byte = pick(0, 1);
    const uint32_t rn = reg();
    uint32_t rd, rm;
    do rd = reg(); while (rd == rn);
    do rm = reg(); while (rm == rn);
    set(rn, scratch_address(4, byte ? 1 : 4));
    emit(cond() << 28 | 0x01000090u | uint32_t{byte} << 22 | rn << 16 | rd << 12 | rm);
  }
  void block() {
    const bool pre = pick(0, 1), up = pick(0, 1), load = pick(0, 1);
    bool wb = pick(0, 1);
    const uint32_t rn = reg();
    uint32_t list = pick(1, 0x7FFF);
    const uint32_t n = static_cast<uint32_t>(__builtin_popcount(list));
    if (!load && wb && (list & (1u << rn)) && (list & ((1u << rn) - 1))) wb = false;
    const uint32_t start = scratch_address(4 * n, 4);
    uint32_t base;
    if (up) base = pre ? start - 4 : start;
    else base = pre ? start + 4 * n : start + 4 * n - 4;
    set(rn, base);
    emit(cond() << 28 | 1u << 27 | uint32_t{pre} << 24 | uint32_t{up} << 23 | uint32_t{wb} << 21 |
         uint32_t{load} << 20 | rn << 16 | list);
  }

  std::mt19937 rng_;
  std::ostringstream out_;
};

class Arm7RandomDifferential : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Arm7RandomDifferential, MatchesQemu) {
  SKIP_WITHOUT_TOOLS();
  std::string error;
  RandomProgram gen(GetParam());
  const std::string source = gen.generate(400);
  ArmProgram program;
  ASSERT_TRUE(build_arm({}, {source}, &program, &error)) << error;
  // VELT_ARM7_DIFF_KEEP=DIR keeps each seed's source and Linux program.
  if (const char* keep = std::getenv("VELT_ARM7_DIFF_KEEP")) {
    const std::string stem = std::string(keep) + "/seed" + std::to_string(GetParam());
    write_file(stem + ".s", source.data(), source.size(), &error);
    write_file(stem + ".elf", program.elf.data(), program.elf.size(), &error);
  }
  expect_same_as_qemu(program, "seed " + std::to_string(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Seeds, Arm7RandomDifferential, ::testing::Range<uint32_t>(1, 25));

}  // namespace
}  // namespace velt::test
