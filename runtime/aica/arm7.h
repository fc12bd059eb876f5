// The sound chip's ARM7 processor: an interpreter of the 32-bit ARM
// instruction set (architecture version 4 with the long multiplies), ARM state
// only, clocked in whole instructions against a per-sample cycle budget.
#pragma once

#include <cstdint>
#include <cstring>

namespace velt::aica {

// The sound CPU's only way out. An address with bit 23 set reaches the sound
// chip's registers (its low 15 bits, size 1, 2 or 4); every other address the
// 2 MB of wave RAM that aram() returns. Instructions always come from wave RAM.
class ArmBus {
 public:
  virtual ~ArmBus() = default;
  virtual uint8_t* aram() = 0;
  virtual uint32_t arm_reg_read(uint32_t address, uint32_t size) = 0;
  virtual void arm_reg_write(uint32_t address, uint32_t value, uint32_t size) = 0;
};

// Registers a mode keeps while another mode is current.
struct ArmBank {
  uint32_t r13 = 0;
  uint32_t r14 = 0;
  uint32_t spsr = 0;
};
struct ArmUserBank {
  uint32_t r13 = 0;
  uint32_t r14 = 0;
};
struct ArmFiqBank {
  uint32_t r8_12[5] = {};  // the set of r8-r12 not in use
  uint32_t r13 = 0;
  uint32_t r14 = 0;
  uint32_t spsr = 0;
};

// Mode numbers (CPSR bits 4-0).
inline constexpr uint32_t kArmUser = 0x10;
inline constexpr uint32_t kArmFiq = 0x11;
inline constexpr uint32_t kArmIrq = 0x12;
inline constexpr uint32_t kArmSupervisor = 0x13;
inline constexpr uint32_t kArmAbort = 0x17;
inline constexpr uint32_t kArmUndefined = 0x1B;
inline constexpr uint32_t kArmSystem = 0x1F;

// Cycles the sound chip grants per sample tick.
inline constexpr int kArmCyclesPerSample = 512;

// The processor. The sound chip owns one, holds or releases it, drives its FIQ
// input and calls run(512) once per sample. Fields are public: the chip reads
// fiq_level, the runner the pc, the state and the counters.
class Arm7 {
 public:
  uint64_t instruction_count = 0;  // instructions started (condition passed or not)
  uint64_t fiq_count = 0;          // FIQs taken
  uint64_t swi_count = 0;          // SWI instructions executed
  uint64_t undefined_count = 0;    // undefined-instruction exceptions taken
  ArmBus& bus;                     // not owned
  uint32_t regs[16] = {};          // r0-r15 of the current mode; r15 = instruction + 8
  uint32_t cpsr_word = 0;          // CPSR as last packed or written
  uint32_t spsr = 0;               // the current mode's SPSR
  ArmBank irq_bank;
  ArmUserBank usr_bank;
  ArmBank svc_bank;
  ArmBank abt_bank;
  ArmBank und_bank;
  ArmFiqBank fiq_bank;
  uint32_t pc = 0;                 // address of the next instruction
  bool fiq_ready = false;          // fiq_latched && fiq_enabled
  bool flag_n = false;
  bool flag_z = false;
  bool flag_c = false;
  bool flag_v = false;
  bool irq_enabled = true;         // CPSR I clear
  bool fiq_enabled = false;        // CPSR F clear
  bool enabled = false;            // released (runs) rather than held
  uint32_t mode = kArmSupervisor;
  int32_t cycle_balance = 0;       // executed minus granted; negative while cycles remain
  bool fiq_line = false;           // the chip's request line as last reported
  bool fiq_latched = false;        // a FIQ request is latched
  uint32_t line_level = 0;         // level given with the line's latest assertion
  uint32_t fiq_level = 0;          // level latched with the current request

  explicit Arm7(ArmBus& bus);
  Arm7(const Arm7&) = delete;
  Arm7& operator=(const Arm7&) = delete;

  // Applies the power-on state and leaves the processor held.
  void reset();
  // Releasing a held processor applies the power-on state first; holding keeps
  // every register.
  void set_enabled(bool on);
  // The chip's request line (non-zero = asserted) and the request's level.
  void interrupt_change(uint32_t line, uint32_t level);
  // The processor's acknowledge of the latched request.
  void accept_interrupt();
  // Executes whole instructions for the granted cycles, carrying the last
  // instruction's overshoot into the next call.
  void run(int cycles);
  // Executes the instruction at pc (r15 must hold pc + 8).
  void step();
  // Changes mode, moving the banked registers; `entering` for exception entry.
  void switch_mode(int new_mode, bool entering);
  // Exception entries.
  void swi();
  void undefined();
  void fiq();

  // Bus accesses (bit 23: sound-chip registers, else wave RAM).
  uint32_t read(uint32_t address) {
    if (address & 0x800000u) return bus.arm_reg_read(address & 0x7FFFu, 4);
    uint32_t word;
    std::memcpy(&word, bus.aram() + (address & 0x1FFFFCu), 4);
    const uint32_t r = 8 * (address & 3u);
    return r ? (word >> r) | (word << (32 - r)) : word;
  }
  void write(uint32_t address, uint32_t value) {
    if (address & 0x800000u) {
      bus.arm_reg_write(address & 0x7FFFu, value, 4);
      return;
    }
    std::memcpy(bus.aram() + (address & 0x1FFFFCu), &value, 4);
  }
  uint32_t fetch(uint32_t address) {
    uint32_t word;
    std::memcpy(&word, bus.aram() + (address & 0x1FFFFCu), 4);
    return word;
  }
  uint32_t read8(uint32_t address) {
    if (address & 0x800000u) return bus.arm_reg_read(address & 0x7FFFu, 1) & 0xFFu;
    return bus.aram()[address & 0x1FFFFFu];
  }
  uint32_t read16(uint32_t address) {
    if (address & 0x800000u) return bus.arm_reg_read(address & 0x7FFFu, 2) & 0xFFFFu;
    uint16_t half;
    std::memcpy(&half, bus.aram() + (address & 0x1FFFFEu), 2);
    return half;
  }
  void write8(uint32_t address, uint32_t value) {
    if (address & 0x800000u) {
      bus.arm_reg_write(address & 0x7FFFu, value & 0xFFu, 1);
      return;
    }
    bus.aram()[address & 0x1FFFFFu] = static_cast<uint8_t>(value);
  }
  // Block transfers move whole words without rotation.
  uint32_t read_aligned(uint32_t address) {
    if (address & 0x800000u) return bus.arm_reg_read(address & 0x7FFCu, 4);
    return fetch(address);
  }

  // CPSR packing: N Z C V in 31-28, I in 7, F in 6, mode in 4-0.
  uint32_t cpsr();
  void update_cpsr();
  // Unpacks flags and masks from cpsr_word and derives fiq_ready again.
  void update_flags();
  // Derives fiq_ready from the latch and the F mask.
  void update_intc();
};

}  // namespace velt::aica
