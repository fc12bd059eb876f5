// Single instructions of the sound CPU against fixed expectations: the shifter's
// amount rules, r15 as an operand, conditions, cycle costs, undefined
// encodings, unaligned and register (bit 23) accesses, write-back orders and
// block transfers, including every rule the qemu differential leaves out.
#include "aica/arm7_harness.h"
#include "support/arm_toolchain.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velt::test {
namespace {

// Runs one instruction at a time on a freshly reset processor and compares what it leaves behind
// with values worked out by hand. Most tests are tables of Case rows that run_case plays: it
// assembles the source, loads registers, flags and memory, steps once, then checks registers,
// flags, pc, cycles, memory and mode. The undefined-encoding and register-access tests keep their
// own loops, because they expect a mode change or a log of bus accesses instead. No state passes
// from one row to the next, so rows can be added or reordered freely.
void set_flags(aica::Arm7& arm, uint32_t nzcv) {
  arm.flag_n = nzcv & 8;
  arm.flag_z = nzcv & 4;
  arm.flag_c = nzcv & 2;
  arm.flag_v = nzcv & 1;
}
// Packs the flags in the same bit order that set_flags unpacks, so a mismatch prints as one NZCV
// number: N and C set give 8 + 2 = 10.
uint32_t flags_of(const aica::Arm7& arm) {
  return (arm.flag_n ? 8u : 0) | (arm.flag_z ? 4u : 0) | (arm.flag_c ? 2u : 0) | (arm.flag_v ? 1u : 0);
}

using Regs = std::vector<std::pair<int, uint32_t>>;
using Words = std::vector<std::pair<uint32_t, uint32_t>>;

// One instruction with its state before and after. The rows fill it by position, so a new field
// belongs at the end with a default, or the existing rows shift.
struct Case {
  const char* name;
  uint32_t base;
  const char* source;
  // Registers not listed keep their reset values: r0 to r12 are zero and r13 is 0x03007F00, which
  // the stack row relies on. An entry for r15 would have no effect, since the rig's step
  // overwrites it with pc + 8.
  Regs in;
  uint32_t flags_in;             // NZCV
  // Only the listed registers are compared; a row that must prove a register untouched has to list
  // it with its old value.
  Regs out;
  // Left empty, the flags go unchecked, as in the load, store and block rows. A plain 0 is
  // different: it demands that all four flags end up clear.
  std::optional<uint32_t> flags_out;
  std::optional<uint32_t> pc;    // default: base + 4
  // The whole cost of the instruction, measured as the growth of the processor's cycle balance
  // over the step.
  int cycles;
  // Pairs of word address and value. The bus helpers drop the low two address bits, so write
  // aligned addresses even where the instruction uses an unaligned one.
  Words mem_in = {};
  Words mem_out = {};
};

// Plays one row. The expectations are non-fatal and carry the row's name through the trace, so one
// run reports every mismatch in a row and still goes on to the following rows.
void run_case(const Case& c) {
  SCOPED_TRACE(c.name);
  ArmRig rig;
  // A source that fails to assemble ends this row here, before stale memory could be executed.
  // Placing the code also points pc at the base.
  ASSERT_NO_FATAL_FAILURE(place(rig, c.base, c.source));
  for (auto [r, v] : c.in) rig.arm.regs[r] = v;
  set_flags(rig.arm, c.flags_in);
  // Written after the code, so a row whose data overlapped its own instruction would replace it;
  // the rows keep data away from the base.
  for (auto [a, v] : c.mem_in) rig.bus.put32(a, v);
  const int cycles = rig.step();
  for (auto [r, v] : c.out) EXPECT_EQ(rig.arm.regs[r], v) << "r" << r;
  if (c.flags_out) {
    EXPECT_EQ(flags_of(rig.arm), *c.flags_out) << "NZCV";
  }
  // Rows without a pc expect plain fall-through. That is also how the "no branch" loads into r15
  // are proved: pc must be base + 4 and not the loaded word.
  EXPECT_EQ(rig.arm.pc, c.pc.value_or(c.base + 4));
  EXPECT_EQ(cycles, c.cycles);
  for (auto [a, v] : c.mem_out) EXPECT_EQ(rig.bus.get32(a), v) << std::hex << "word at 0x" << a;
  // An encoding wrongly treated as undefined would end in undefined mode, so this catches it even
  // when the row lists few results.
  EXPECT_EQ(rig.arm.mode, aica::kArmSupervisor);
}

// Bit values shared with set_flags and flags_of; the three must change together.
constexpr uint32_t N = 8, Z = 4, C = 2, V = 1;

TEST(Arm7Instructions, DataProcessingShifterAndTiming) {
  SKIP_WITHOUT_AS();
  // Plain operations cost 6 and a shift by register 7. Only the low byte of a register amount
  // counts, so 0x100 shifts by nothing and keeps C. With a register shift, pc reads as +12 for Rn
  // and Rm: 0x10C + (1 << 4) = 0x11C. Multiplies cost 8 + m, plus 1 to accumulate, where m is the
  // number of further bytes the multiplier needs: 0x1234 gives 9, and MLA by 0x40000000 gives 8 +
  // 3 + 1 = 12. Leading ones are skipped too, except in UMULL, where 0xFFFFFF00 costs 11.
  const Case cases[] = {
      {"cond NV never runs", 0x100, ".word 0xF3A00001", {{0, 5}}, 0, {{0, 5}}, 0, {}, 6},
      {"AL runs with any flags", 0x100, "mov r0, #1", {}, N | Z | C | V, {{0, 1}}, N | Z | C | V, {}, 6},
      {"EQ fails with Z clear", 0x100, "moveq r0, #1", {{0, 9}}, 0, {{0, 9}}, 0, {}, 6},
      {"LSL #0 keeps C", 0x100, "movs r0, r1, lsl #0", {{1, 0x80000000u}}, C, {{0, 0x80000000u}}, N | C, {}, 6},
      {"LSR #0 means 32", 0x100, "movs r0, r1, lsr #32", {{1, 0x80000001u}}, 0, {{0, 0}}, Z | C, {}, 6},
      {"ASR #0 means 32", 0x100, "movs r0, r1, asr #32", {{1, 0x80000000u}}, 0, {{0, 0xFFFFFFFFu}}, N | C, {}, 6},
      {"ROR #0 is RRX", 0x100, "movs r0, r1, rrx", {{1, 3}}, C, {{0, 0x80000001u}}, N | C, {}, 6},
      {"LSR r2=0x100 is 0", 0x100, "movs r0, r1, lsr r2", {{1, 0x80000000u}, {2, 0x100}}, 0, {{0, 0x80000000u}}, N, {}, 7},
      {"LSR r2=32", 0x100, "movs r0, r1, lsr r2", {{1, 0x80000000u}, {2, 32}}, 0, {{0, 0}}, Z | C, {}, 7},
      {"LSR r2=33", 0x100, "movs r0, r1, lsr r2", {{1, 0x80000000u}, {2, 33}}, C, {{0, 0}}, Z, {}, 7},
      {"LSL r2=32", 0x100, "movs r0, r1, lsl r2", {{1, 1}, {2, 32}}, 0, {{0, 0}}, Z | C, {}, 7},
      {"LSL r2=33", 0x100, "movs r0, r1, lsl r2", {{1, 1}, {2, 33}}, C, {{0, 0}}, Z, {}, 7},
      {"ASR r2=40", 0x100, "movs r0, r1, asr r2", {{1, 0x80000000u}, {2, 40}}, 0, {{0, 0xFFFFFFFFu}}, N | C, {}, 7},
      {"ROR r2=0", 0x100, "movs r0, r1, ror r2", {{1, 0x80000000u}, {2, 0}}, C, {{0, 0x80000000u}}, N | C, {}, 7},
      {"ROR r2=32", 0x100, "movs r0, r1, ror r2", {{1, 0x80000000u}, {2, 32}}, 0, {{0, 0x80000000u}}, N | C, {}, 7},
      {"ROR r2=36", 0x100, "movs r0, r1, ror r2", {{1, 0x10}, {2, 36}}, 0, {{0, 1}}, 0, {}, 7},
      {"rotated immediate sets C", 0x100, "movs r0, #0x80000000", {}, 0, {{0, 0x80000000u}}, N | C, {}, 6},
      {"ADD pc operand +8", 0x100, "add r0, pc, #0", {}, 0, {{0, 0x108}}, 0, {}, 6},
      {"ADD pc under register shift +12", 0x100, ".word 0xE08F0211", {{1, 1}, {2, 4}}, 0, {{0, 0x11C}}, 0, {}, 7},
      {"Rm = pc under register shift +12", 0x100, ".word 0xE081021F", {{1, 0}, {2, 0}}, 0, {{0, 0x10C}}, 0, {}, 7},
      {"Rs = pc stays +8", 0x100, ".word 0xE1A00F11", {{1, 1}}, 0, {{0, 1u << 8}}, 0, {}, 7},
      {"SUBS borrow clears C", 0x100, "subs r0, r1, r2", {{1, 1}, {2, 2}}, C, {{0, 0xFFFFFFFFu}}, N, {}, 6},
      {"ADDS overflow", 0x100, "adds r0, r1, r2", {{1, 0x7FFFFFFFu}, {2, 1}}, 0, {{0, 0x80000000u}}, N | V, {}, 6},
      {"ADCS carry in and out", 0x100, "adcs r0, r1, r2", {{1, 0xFFFFFFFFu}, {2, 0}}, C, {{0, 0}}, Z | C, {}, 6},
      {"SBC with C clear", 0x100, "sbc r0, r1, r2", {{1, 5}, {2, 2}}, 0, {{0, 2}}, 0, {}, 6},
      {"RSCS", 0x100, "rscs r0, r1, r2", {{1, 2}, {2, 5}}, C, {{0, 3}}, C, {}, 6},
      {"TEQ keeps V", 0x100, "teq r1, r2", {{1, 5}, {2, 5}}, V, {}, Z | V, {}, 6},
      {"CMN", 0x100, "cmn r1, #1", {{1, 0xFFFFFFFFu}}, 0, {}, Z | C, {}, 6},
      {"BIC", 0x100, "bic r0, r1, #0xFF", {{1, 0x1234}}, 0, {{0, 0x1200}}, 0, {}, 6},
      {"MVN", 0x100, "mvn r0, #0", {}, 0, {{0, 0xFFFFFFFFu}}, 0, {}, 6},
      {"MOV pc, r1 clears low bits", 0x100, "mov pc, r1", {{1, 0x103}}, 0, {}, 0, 0x100, 6},
      {"MOV pc, r14 costs 6", 0x100, "mov pc, r14", {{14, 0x400}}, 0, {}, 0, 0x400, 6},
      {"MUL by 0xFFFFFF00 costs 8", 0x100, "mul r0, r1, r2", {{1, 3}, {2, 0xFFFFFF00u}}, 0, {{0, 0xFFFFFD00u}}, 0, {}, 8},
      {"MUL m=1", 0x100, "mul r0, r1, r2", {{1, 3}, {2, 0x1234}}, 0, {{0, 0x369C}}, 0, {}, 9},
      {"MLA m=3", 0x100, "mla r0, r1, r2, r3", {{1, 1}, {2, 0x40000000u}, {3, 5}}, 0, {{0, 0x40000005u}}, 0, {}, 12},
      {"MULS zero keeps C and V", 0x100, "muls r0, r1, r2", {{1, 0}, {2, 7}}, N | C | V, {{0, 0}}, Z | C | V, {}, 8},
      {"UMULL by 0xFFFFFF00 costs 11", 0x100, "umull r0, r1, r2, r3", {{2, 2}, {3, 0xFFFFFF00u}}, 0, {{0, 0xFFFFFE00u}, {1, 1}}, 0, {}, 11},
      {"SMULL negative", 0x100, "smull r0, r1, r2, r3", {{2, 0xFFFFFFFEu}, {3, 3}}, 0, {{0, 0xFFFFFFFAu}, {1, 0xFFFFFFFFu}}, 0, {}, 8},
      {"UMLAL accumulates", 0x100, "umlal r0, r1, r2, r3", {{0, 0xFFFFFFFFu}, {1, 1}, {2, 1}, {3, 1}}, 0, {{0, 0}, {1, 2}}, 0, {}, 9},
      {"SMLALS sets N from bit 63", 0x100, "smlals r0, r1, r2, r3", {{0, 0}, {1, 0}, {2, 0xFFFFFFFFu}, {3, 1}}, C, {{0, 0xFFFFFFFFu}, {1, 0xFFFFFFFFu}}, N | C, {}, 9},
      {"UMULL RdHi = RdLo keeps the high word", 0x100, ".word 0xE0800392", {{2, 0x10000}, {3, 0x30000}}, 0, {{0, 3}}, 0, {}, 10},
      {"B backwards", 0x200, "b . - 8", {}, 0, {}, 0, 0x1F8, 9},
      {"BL offset 0xFFFFFE", 0x200, ".word 0xEBFFFFFE", {}, 0, {{14, 0x204}}, 0, 0x200, 9},
      // Fields the architecture asks to be zero are ignored (qemu refuses them).
      {"TST with an Rd field of 5", 0x100, ".word 0xE1115002", {{1, 1}, {2, 2}, {5, 9}}, 0, {{5, 9}}, Z, {}, 6},
      {"MOV with an Rn field of 3", 0x100, ".word 0xE1A30001", {{1, 7}, {3, 9}}, 0, {{0, 7}, {3, 9}}, 0, {}, 6},
      {"MUL with an Rn field of 5", 0x100, ".word 0xE0005291", {{1, 3}, {2, 4}, {5, 100}}, 0, {{0, 12}, {5, 100}}, 0, {}, 8},
      {"MRS CPSR in supervisor", 0x100, "mrs r0, cpsr", {}, N | C, {{0, 0xA0000053u}}, N | C, {}, 6},
  };
  for (const Case& c : cases) run_case(c);
}

TEST(Arm7Instructions, LoadsStoresAndSwaps) {
  SKIP_WITHOUT_AS();
  // Loads cost 10, or 12 when they branch, stores 9 and swaps 6. An unaligned word load rotates
  // the aligned word: 0x44332211 read at offset 2 gives 0x22114433. When Rd is also the base, a
  // load's value beats the write-back, a pre-indexed store writes the updated address and a
  // post-indexed store the old one. Addresses wrap at 2 MB, so 0xFF601000 reaches 0x1000.
  const Case cases[] = {
      {"LDR unaligned rotates", 0x100, "ldr r0, [r1]", {{1, 0x1002}}, 0, {{0, 0x22114433u}}, {}, {}, 10, {{0x1000, 0x44332211u}}},
      {"LDR pre-indexed write-back Rd = Rn", 0x100, "ldr r1, [r1, #4]!", {{1, 0x1000}}, 0, {{1, 0xABCD}}, {}, {}, 10, {{0x1004, 0xABCD}}},
      {"LDR post-indexed register offset", 0x100, "ldr r0, [r1], r2, lsl #2", {{1, 0x1000}, {2, 3}}, 0, {{0, 7}, {1, 0x100C}}, {}, {}, 10, {{0x1000, 7}}},
      {"LDR offset LSR #32 is 0", 0x100, "ldr r0, [r1, r2, lsr #32]", {{1, 0x1000}, {2, 0xFFFFFFFFu}}, 0, {{0, 9}}, {}, {}, 10, {{0x1000, 9}}},
      {"LDR pc branches, 12 cycles", 0x100, "ldr pc, [r0]", {{0, 0x1000}}, 0, {}, {}, 0x2000, 12, {{0x1000, 0x2003}}},
      {"LDR pc post W immediate: no branch", 0x100, ".word 0xE4B0F004", {{0, 0x1000}}, 0, {{0, 0x1004}}, {}, {}, 10, {{0x1000, 0x2000}}},
      {"LDRB pc: no branch", 0x100, ".word 0xE5D0F000", {{0, 0x1000}}, 0, {}, {}, {}, 10, {{0x1000, 0x2000}}},
      {"LDRSB pc: no branch", 0x100, ".word 0xE1D0F0D0", {{0, 0x1000}}, 0, {}, {}, {}, 10, {{0x1000, 0x2000}}},
      {"LDRSB sign-extends", 0x100, "ldrsb r0, [r1, #1]", {{1, 0x1000}}, 0, {{0, 0xFFFFFF80u}}, {}, {}, 10, {{0x1000, 0x8000u}}},
      {"LDRSH unaligned reads the halfword below", 0x100, "ldrsh r0, [r1]", {{1, 0x201}}, 0, {{0, 0xFFFF8001u}}, {}, {}, 10, {{0x200, 0x12348001u}}},
      {"LDRSH register offset write-back", 0x100, "ldrsh r0, [r1, -r2]!", {{1, 0x1004}, {2, 2}}, 0, {{0, 0x1234}, {1, 0x1002}}, {}, {}, 10, {{0x1000, 0x12340000u}}},
      {"STR pc stores +8", 0x100, "str pc, [r0]", {{0, 0x1000}}, 0, {}, {}, {}, 9, {}, {{0x1000, 0x108}}},
      {"STR pre W Rd = Rn stores the new address", 0x100, "str r1, [r1, #4]!", {{1, 0x1000}}, 0, {{1, 0x1004}}, {}, {}, 9, {}, {{0x1004, 0x1004}}},
      {"STR post Rd = Rn stores the old value", 0x100, "str r1, [r1], #4", {{1, 0x1000}}, 0, {{1, 0x1004}}, {}, {}, 9, {}, {{0x1000, 0x1000}}},
      {"STR unaligned ignores low bits", 0x100, "str r0, [r1]", {{0, 0xAABBCCDDu}, {1, 0x1003}}, 0, {}, {}, {}, 9, {}, {{0x1000, 0xAABBCCDDu}}},
      {"STRB", 0x100, "strb r0, [r1, #-1]", {{0, 0x1FF}, {1, 0x1004}}, 0, {}, {}, {}, 9, {{0x1000, 0x11223344u}}, {{0x1000, 0xFF223344u}}},
      {"SWP unaligned reads rotated", 0x100, "swp r0, r2, [r1]", {{1, 0x1001}, {2, 5}}, 0, {{0, 0x44112233u}}, {}, {}, 6, {{0x1000, 0x11223344u}}, {{0x1000, 5}}},
      {"SWPB Rd = Rm", 0x100, "swpb r0, r0, [r1]", {{0, 0x1AB}, {1, 0x1000}}, 0, {{0, 0x44}}, {}, {}, 6, {{0x1000, 0x11223344u}}, {{0x1000, 0x112233ABu}}},
      {"wave RAM repeats above 2 MB", 0x100, "ldr r0, [r1]", {{1, 0xFF601000u}}, 0, {{0, 0x55}}, {}, {}, 10, {{0x1000, 0x55}}},
      {"stack at 0x03007F00 lands at 0x7F00", 0x100, "str r0, [sp]", {{0, 0x77}}, 0, {}, {}, {}, 9, {}, {{0x7F00, 0x77}}},
  };
  for (const Case& c : cases) run_case(c);
}

TEST(Arm7Instructions, BlockTransfers) {
  SKIP_WITHOUT_AS();
  // The cost is 8 plus 2 per register, plus 1 when pc is loaded: five registers with pc give 8 +
  // 10 + 1 = 19, and an empty list 8 with the base unchanged. A stored base is the old value if it
  // is the lowest register in the list, otherwise the final one. An unaligned base is rounded down
  // for the transfers but not for write-back, so 0x1003 reads 0x1000 and becomes 0x1007.
  const Case cases[] = {
      {"LDM r4-r7 costs 16", 0x100, "ldmia r0, {r4-r7}", {{0, 0x1000}}, 0, {{4, 1}, {5, 2}, {6, 3}, {7, 4}}, {}, {}, 16,
       {{0x1000, 1}, {0x1004, 2}, {0x1008, 3}, {0x100C, 4}}},
      {"LDM r4-r7, pc costs 19", 0x100, "ldmia r0, {r4-r7, pc}", {{0, 0x1000}}, 0, {{4, 1}}, {}, 0x2000, 19,
       {{0x1000, 1}, {0x1010, 0x2002}}},
      {"STM of five costs 18", 0x100, "stmia r0, {r4-r7, r8}", {{0, 0x1000}, {8, 9}}, 0, {}, {}, {}, 18, {}, {{0x1010, 9}}},
      {"LDMIA r13!, {r0, r13}: loaded r13 stays", 0x100, "ldmia r13!, {r0, r13}", {{13, 0x1000}}, 0, {{0, 1}, {13, 0x5000}}, {}, {}, 12,
       {{0x1000, 1}, {0x1004, 0x5000}}},
      {"STMDB r13!, {r0, r13}: final base", 0x100, "stmdb r13!, {r0, r13}", {{0, 1}, {13, 0x1008}}, 0, {{13, 0x1000}}, {}, {}, 12, {},
       {{0x1000, 1}, {0x1004, 0x1000}}},
      {"STMDB r13!, {r13, r14}: old base", 0x100, "stmdb r13!, {r13, r14}", {{13, 0x1008}, {14, 2}}, 0, {{13, 0x1000}}, {}, {}, 12, {},
       {{0x1000, 0x1008}, {0x1004, 2}}},
      {"STMIA r0, {pc} stores +12", 0x100, "stmia r0, {pc}", {{0, 0x1000}}, 0, {}, {}, {}, 10, {}, {{0x1000, 0x10C}}},
      {"empty list", 0x100, ".word 0xE8B00000", {{0, 0x1000}}, 0, {{0, 0x1000}}, {}, {}, 8},
      {"unaligned base transfers whole words", 0x100, "ldmia r0!, {r1}", {{0, 0x1003}}, 0, {{1, 0x11223344u}, {0, 0x1007}}, {}, {}, 10,
       {{0x1000, 0x11223344u}}},
      {"LDMDA", 0x100, "ldmda r0!, {r1, r2}", {{0, 0x1004}}, 0, {{1, 1}, {2, 2}, {0, 0xFFC}}, {}, {}, 12, {{0x1000, 1}, {0x1004, 2}}},
      {"STMIB", 0x100, "stmib r0, {r1, r2}", {{0, 0x1000}, {1, 1}, {2, 2}}, 0, {}, {}, {}, 12, {}, {{0x1004, 1}, {0x1008, 2}}},
  };
  for (const Case& c : cases) run_case(c);
}

// These need their own loop because run_case insists on supervisor mode. An undefined encoding
// must have no effect other than the exception entry.
TEST(Arm7Instructions, UndefinedEncodingsEnterUndefinedMode) {
  SKIP_WITHOUT_AS();
  const std::pair<const char*, const char*> cases[] = {
      {"LDRH", "ldrh r0, [r1]"},   {"STRH", "strh r0, [r1]"},      {"BX", ".word 0xE12FFF11"},
      {"CDP", ".word 0xEE000000"}, {"LDC", ".word 0xED900000"},   {"MCR", ".word 0xEE000010"},
      {"0x30", ".word 0xE3000000"}, {"0x34", ".word 0xE3400000"}, {"register-shift load", ".word 0xE7900011"},
      {"halfword group, bit 20 clear", ".word 0xE1C000D0"},       {"0x12 other", ".word 0xE1200070"},
  };
  for (auto [name, source] : cases) {
    SCOPED_TRACE(name);
    ArmRig rig;
    place(rig, 0x100, source);
    // Operands that would make a wrongly executed instruction visible: LDRH would put 0xBEEF into
    // r0, and STRH would put 0x1234 into the word at 0x1000.
    rig.arm.regs[0] = 0x1234;
    rig.arm.regs[1] = 0x1000;
    rig.bus.put32(0x1000, 0xBEEF);
    EXPECT_EQ(rig.step(), 6);
    EXPECT_EQ(rig.arm.mode, aica::kArmUndefined);
    EXPECT_EQ(rig.arm.pc, 0x04u);
    // The undefined mode's own r14 holds the address of the next instruction, 0x100 + 4.
    EXPECT_EQ(rig.arm.regs[14], 0x104u);
    EXPECT_EQ(rig.arm.regs[0], 0x1234u);
    // The status before the exception: supervisor mode (0x13) with the FIQ mask (0x40) still set
    // from reset and IRQs allowed. The entry then masks IRQs, as the next check shows.
    EXPECT_EQ(rig.arm.spsr, 0x53u);
    EXPECT_FALSE(rig.arm.irq_enabled);
    EXPECT_EQ(rig.arm.undefined_count, 1u);
    EXPECT_EQ(rig.bus.get32(0x1000), 0xBEEFu);
  }
}

// An address with bit 23 set goes to the bus's register calls instead of wave RAM, with only its
// low 15 bits: 0x00802D05 arrives as 0x2D05.
TEST(Arm7Instructions, RegisterAccessesThroughBit23) {
  SKIP_WITHOUT_AS();
  struct RegCase {
    const char* name;
    const char* source;
    Regs in;
    // The expected calls in order, as write flag, address, value and size. The test bus logs reads
    // with value 0, whatever it returned.
    std::vector<RegAccess> log;
    Regs out;
  };
  // Every read returns 0x87654321, so the results show what the processor does with it: an
  // unaligned LDR does not rotate it, a byte load keeps 0x21. Single transfers pass the low
  // address bits on, whereas block transfers clear them, so 0x102 becomes 0x100 and then 0x104.
  const RegCase cases[] = {
      {"LDR unrotated", "ldr r0, [r1]", {{1, 0x00800102u}}, {{false, 0x102, 0, 4}}, {{0, 0x87654321u}}},
      {"LDRB low byte", "ldrb r0, [r1]", {{1, 0x00802891u}}, {{false, 0x2891, 0, 1}}, {{0, 0x21}}},
      {"LDRSH size 2", "ldrsh r0, [r1]", {{1, 0xFF808000u}}, {{false, 0, 0, 2}}, {{0, 0x4321}}},
      {"LDRSB sign", "ldrsb r0, [r1]", {{1, 0x00800001u}}, {{false, 1, 0, 1}}, {{0, 0x21}}},
      {"STR full low 15 bits", "str r0, [r1]", {{0, 0xAB}, {1, 0x00802D05u}}, {{true, 0x2D05, 0xAB, 4}}, {}},
      {"STRB", "strb r0, [r1]", {{0, 0x1AB}, {1, 0x00802C00u}}, {{true, 0x2C00, 0xAB, 1}}, {}},
      {"SWP read then write", "swp r0, r2, [r1]", {{1, 0x00802890u}, {2, 7}}, {{false, 0x2890, 0, 4}, {true, 0x2890, 7, 4}}, {{0, 0x87654321u}}},
      {"LDM aligned words", "ldmia r1, {r2, r3}", {{1, 0x00800102u}}, {{false, 0x100, 0, 4}, {false, 0x104, 0, 4}}, {{2, 0x87654321u}}},
      {"STM aligned words", "stmia r1, {r2, r3}", {{1, 0x00800006u}, {2, 1}, {3, 2}}, {{true, 4, 1, 4}, {true, 8, 2, 4}}, {}},
  };
  for (const RegCase& c : cases) {
    SCOPED_TRACE(c.name);
    ArmRig rig;
    place(rig, 0x100, c.source);
    for (auto [r, v] : c.in) rig.arm.regs[r] = v;
    rig.step();
    // Comparing the whole log also catches extra, missing or swapped accesses, such as a SWP that
    // writes before it reads.
    EXPECT_EQ(rig.bus.log, c.log);
    for (auto [r, v] : c.out) EXPECT_EQ(rig.arm.regs[r], v) << "r" << r;
  }
  // Instructions are fetched from wave RAM whatever bit 23 says.
  ArmRig rig;
  place(rig, 0x100, "mov r0, #3");
  // Overrides the pc set by place with an alias of 0x100 that has bit 23 set; the instruction
  // itself still lies at 0x100.
  rig.arm.pc = 0x00800100u;
  rig.step();
  EXPECT_EQ(rig.arm.regs[0], 3u);
  // A fetch routed to the registers would have left a read in the log.
  EXPECT_TRUE(rig.bus.log.empty());
}

}  // namespace
}  // namespace velt::test
