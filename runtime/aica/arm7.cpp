/*
 * Interprets ARM instructions for the sound CPU, whole instructions at a time, until the granted
 * cycles are used up. `run` takes a ready FIQ, sets r15 to pc + 8 and calls `step`, which fetches,
 * checks the condition and jumps through a 4096-entry table to a handler specialised at compile
 * time. Handlers work directly on the processor's public fields, and those that change mode go
 * through `switch_mode`, which keeps the banked registers and the unpacked flags consistent. Time
 * is held in `cycle_balance`: `step` adds a base cost of 6 and handlers add their extras. A
 * handler finds `pc` already at the following instruction, so it branches simply by overwriting
 * it.
 */
#include "runtime/aica/arm7.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace velt::aica {

namespace {

// Number of set bits of each byte value; block transfers count their list
// with two look-ups.
constexpr std::array<uint8_t, 256> make_bits_set() {
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned n = 0;
    for (unsigned b = i; b; b >>= 1) n += b & 1u;
    t[i] = static_cast<uint8_t>(n);
  }
  return t;
}

}  // namespace

constexpr std::array<uint8_t, 256> kBitsSet = make_bits_set();

Arm7::Arm7(ArmBus& bus) : bus(bus) {}

void Arm7::reset() {
  enabled = false;
  fiq_line = false;
  fiq_latched = false;
  line_level = 0;
  fiq_level = 0;
  for (uint32_t& r : regs) r = 0;
  cpsr_word = 0;
  spsr = 0;
  irq_bank = {};
  usr_bank = {};
  svc_bank = {};
  abt_bank = {};
  und_bank = {};
  fiq_bank = {};
  pc = 0;
  fiq_ready = false;
  regs[13] = 0x03007F00u;
  irq_bank.r13 = 0x03007FA0u;
  irq_enabled = true;
  fiq_enabled = false;
  cpsr_word = 0x53u;
  flag_n = flag_z = flag_c = flag_v = false;
  mode = kArmSupervisor;
  cycle_balance = 0;
}

void Arm7::set_enabled(bool on) {
  // `reset` clears `enabled`, so it has to run before the assignment below. Releasing a processor
  // that already runs does not restart it.
  if (on && !enabled) reset();
  enabled = on;
}

// The separate flags, masks and `mode` are the live state; this packs them and refreshes
// `cpsr_word` as a side effect. Bits 27-8 and bit 5 read as zero. With Z set, F masked and
// supervisor mode, the result is 0x40000053.
uint32_t Arm7::cpsr() {
  cpsr_word = (flag_n ? 1u << 31 : 0) | (flag_z ? 1u << 30 : 0) | (flag_c ? 1u << 29 : 0) |
              (flag_v ? 1u << 28 : 0) | (irq_enabled ? 0 : 0x80u) | (fiq_enabled ? 0 : 0x40u) |
              (mode & 0x1Fu);
  return cpsr_word;
}

void Arm7::update_cpsr() { cpsr(); }

// `mode` is not taken from `cpsr_word`, so a caller that changes the mode bits must go through
// `switch_mode`. Ends by deriving `fiq_ready`, since clearing F can make an already latched
// request deliverable.
void Arm7::update_flags() {
  flag_n = (cpsr_word >> 31) & 1u;
  flag_z = (cpsr_word >> 30) & 1u;
  flag_c = (cpsr_word >> 29) & 1u;
  flag_v = (cpsr_word >> 28) & 1u;
  irq_enabled = !(cpsr_word & 0x80u);
  fiq_enabled = !(cpsr_word & 0x40u);
  update_intc();
}

void Arm7::update_intc() { fiq_ready = fiq_latched && fiq_enabled; }

namespace {

// Null for user, system and FIQ, which `switch_mode` handles separately, and for numbers that name
// no mode.
ArmBank* bank_of(Arm7& c, uint32_t mode) {
  switch (mode) {
    case kArmIrq: return &c.irq_bank;
    case kArmSupervisor: return &c.svc_bank;
    case kArmAbort: return &c.abt_bank;
    case kArmUndefined: return &c.und_bank;
    default: return nullptr;
  }
}

// Its own inverse: the bank holds whichever r8-r12 set is not in use. Leaving FIQ and entering it
// both call this, so a change from FIQ to FIQ swaps twice and alters nothing.
void swap_fiq_low(Arm7& c) {
  for (unsigned i = 0; i < 5; ++i) std::swap(c.regs[8 + i], c.fiq_bank.r8_12[i]);
}

}  // namespace

// Saves the outgoing r13, r14 and SPSR, loads the incoming ones, then rebuilds the CPSR. On
// exception entry the new SPSR receives the old CPSR, and flags and masks carry over. Otherwise,
// leaving a mode that has an SPSR restores flags and masks from it, which is how an exception
// return works; from user or system mode they stay as they were. r14 is replaced here, so
// exception entries write their return address only after this call.
void Arm7::switch_mode(int new_mode_number, bool entering) {
  const uint32_t new_mode = static_cast<uint32_t>(new_mode_number);
  const uint32_t old = cpsr();
  // Put the current mode's registers away.
  uint32_t status = old;
  if (mode == kArmFiq) {
    swap_fiq_low(*this);
    fiq_bank.r13 = regs[13];
    fiq_bank.r14 = regs[14];
    fiq_bank.spsr = spsr;
    if (!entering) status = spsr;
  } else if (ArmBank* b = bank_of(*this, mode)) {
    b->r13 = regs[13];
    b->r14 = regs[14];
    b->spsr = spsr;
    if (!entering) status = spsr;
  } else {
    usr_bank.r13 = regs[13];
    usr_bank.r14 = regs[14];
    spsr = old;
  }
  // Bring the new mode's registers in.
  if (new_mode == kArmUser || new_mode == kArmSystem) {
    regs[13] = usr_bank.r13;
    regs[14] = usr_bank.r14;
  } else if (new_mode == kArmFiq) {
    swap_fiq_low(*this);
    regs[13] = fiq_bank.r13;
    regs[14] = fiq_bank.r14;
    spsr = entering ? old : fiq_bank.spsr;
  } else if (ArmBank* b = bank_of(*this, new_mode)) {
    regs[13] = b->r13;
    regs[14] = b->r14;
    spsr = entering ? old : b->spsr;
  } else {
    // Names no mode: the processor stops until the chip releases it again.
    enabled = false;
  }
  mode = new_mode;
  cpsr_word = (status & 0xF00000C0u) | new_mode;
  update_flags();
}

void Arm7::undefined() {
  const uint32_t address = pc - 4;
  ++undefined_count;
  switch_mode(kArmUndefined, true);
  regs[14] = address + 4;
  irq_enabled = false;
  pc = 0x04;
}

// `step` has already advanced `pc`, so r14 ends up as the address after the SWI and `MOVS pc, r14`
// resumes there. F is left as it was, so a FIQ can still interrupt the handler.
void Arm7::swi() {
  const uint32_t address = pc - 4;
  ++swi_count;
  switch_mode(kArmSupervisor, true);
  regs[14] = address + 4;
  irq_enabled = false;
  pc = 0x08;
}

// Taken between instructions, so `pc` is the instruction not yet run. r14 is set 4 beyond it to
// suit the usual return `SUBS pc, r14, #4`. `fiq_latched` stays set: if the handler restores a
// clear F before the request is acknowledged, `update_intc` makes the FIQ ready again and it is
// taken once more.
void Arm7::fiq() {
  const uint32_t next = pc;
  ++fiq_count;
  switch_mode(kArmFiq, true);
  regs[14] = next + 4;
  irq_enabled = false;
  fiq_enabled = false;
  pc = 0x1C;
  fiq_ready = false;
}

// Dropping the line does not withdraw a latched request; only `accept_interrupt` or `reset` clears
// the latch. While one is latched, a new level goes to `line_level` alone. With level 2 latched
// and level 5 reported next, `fiq_level` stays 2 until the acknowledge and then becomes 5.
void Arm7::interrupt_change(uint32_t line, uint32_t level) {
  fiq_line = line != 0;
  if (!fiq_line) return;
  line_level = level;
  if (!fiq_latched) {
    fiq_latched = true;
    fiq_level = level;
    fiq_ready = fiq_enabled;
  }
}

// With the line still asserted, the acknowledge latches the request again at once with the newest
// level, so a source that remains active is not lost.
void Arm7::accept_interrupt() {
  if (!fiq_line) {
    fiq_latched = false;
    fiq_ready = false;
    return;
  }
  fiq_latched = true;
  fiq_level = line_level;
  fiq_ready = fiq_enabled;
}

namespace {

// VELT_ARM7_WATCH="ADDRESS[,LINES]": print the registers each time the
// instruction at ADDRESS is about to run, at most LINES times (8 by default).
struct Watch {
  uint32_t address = 0xFFFFFFFFu;
  int lines = 0;
};

Watch read_watch() {
  Watch w;
  const char* text = std::getenv("VELT_ARM7_WATCH");
  if (!text) return w;
  w.address = static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
  const char* comma = std::strchr(text, ',');
  w.lines = comma ? std::atoi(comma + 1) : 8;
  return w;
}

}  // namespace

// The balance counts up from minus the grant to zero or above. Starting from 0 with 512 granted
// and 6-cycle instructions, 86 of them run and leave +4, so the next grant of 512 starts at -508.
// A held processor returns before the subtraction and therefore saves up no cycles.
void Arm7::run(int cycles) {
  if (!enabled) return;
  // The environment is read once, at the first run of a released processor, and the remaining line
  // count is shared by all instances. Without the variable, `lines` is 0 and nothing is printed.
  static Watch watch = read_watch();
  cycle_balance -= cycles;
  if (cycle_balance >= 0) return;
  for (;;) {
    // Checked before each instruction because the previous one may have stopped the processor, for
    // example through a mode number `switch_mode` does not know.
    if (!enabled) return;
    // Must come before r15 is set, as FIQ entry moves `pc` to the vector.
    if (fiq_ready) fiq();
    if (pc == watch.address && watch.lines > 0) {
      --watch.lines;
      std::fprintf(stderr, "arm7 @%08x:", pc);
      for (int r = 0; r < 15; ++r) std::fprintf(stderr, " r%d=%08x", r, regs[r]);
      std::fprintf(stderr, " mode=%02x\n", mode);
    }
    ++instruction_count;
    regs[15] = pc + 8;
    step();
    if (cycle_balance >= 0) return;
  }
}

// ---- Instructions ------------------------------------------------------------

namespace {

using Handler = void (*)(Arm7&, uint32_t);

// Shift kinds of bits 6-5.
constexpr unsigned kLsl = 0, kLsr = 1, kAsr = 2, kRor = 3;

// Needs n below 32. Zero is a separate case because shifting a 32-bit value by 32 is undefined in
// C++.
inline uint32_t rotr(uint32_t v, unsigned n) { return n ? (v >> n) | (v << (32 - n)) : v; }

// Register shifted by an immediate amount n (0-31); `carry` holds C on entry
// and the shifter's carry out on return.
template <unsigned Kind>
inline uint32_t shift_by_immediate(uint32_t v, unsigned n, bool& carry) {
  if constexpr (Kind == kLsl) {
    if (n == 0) return v;
    carry = (v >> (32 - n)) & 1u;
    return v << n;
  } else if constexpr (Kind == kLsr) {
    // The encoding has no use for a right shift by 0, so amount 0 means 32: LSR gives 0, ASR gives
    // 32 copies of the sign, and both carry out bit 31.
    if (n == 0) {
      carry = v >> 31;
      return 0;
    }
    carry = (v >> (n - 1)) & 1u;
    return v >> n;
  } else if constexpr (Kind == kAsr) {
    if (n == 0) {
      carry = v >> 31;
      return static_cast<uint32_t>(static_cast<int32_t>(v) >> 31);
    }
    carry = (v >> (n - 1)) & 1u;
    return static_cast<uint32_t>(static_cast<int32_t>(v) >> n);
  } else {
    if (n == 0) {  // RRX
      const bool out = v & 1u;
      v = (carry ? 1u << 31 : 0) | (v >> 1);
      carry = out;
      return v;
    }
    carry = (v >> (n - 1)) & 1u;
    return rotr(v, n);
  }
}

// Register shifted by a register amount a (0-255); amounts of 32 and more
// are explicit cases.
template <unsigned Kind>
inline uint32_t shift_by_register(uint32_t v, unsigned a, bool& carry) {
  // Unlike the immediate form, an amount of 0 here really means no shift, and the carry stays as
  // it was.
  if (a == 0) return v;
  if constexpr (Kind == kLsl) {
    if (a < 32) {
      carry = (v >> (32 - a)) & 1u;
      return v << a;
    }
    carry = a == 32 ? (v & 1u) : false;
    return 0;
  } else if constexpr (Kind == kLsr) {
    if (a < 32) {
      carry = (v >> (a - 1)) & 1u;
      return v >> a;
    }
    carry = a == 32 ? (v >> 31) != 0 : false;
    return 0;
  } else if constexpr (Kind == kAsr) {
    if (a < 32) {
      carry = (v >> (a - 1)) & 1u;
      return static_cast<uint32_t>(static_cast<int32_t>(v) >> a);
    }
    carry = v >> 31;
    return static_cast<uint32_t>(static_cast<int32_t>(v) >> 31);
  } else {
    // Rotation repeats every 32, but a non-zero multiple of 32 still sets the carry from bit 31
    // while leaving the value alone.
    const unsigned r = a & 31u;
    if (r == 0) {
      carry = v >> 31;
      return v;
    }
    carry = (v >> (r - 1)) & 1u;
    return rotr(v, r);
  }
}

// Operand forms of data processing.
constexpr unsigned kImmediate = 0, kShiftImm = 1, kShiftReg = 2;

inline void set_nz(Arm7& c, uint32_t r) {
  c.flag_n = r >> 31;
  c.flag_z = r == 0;
}

template <unsigned Op, bool S, unsigned Form, unsigned Kind>
void data_processing(Arm7& c, uint32_t op) {
  constexpr bool kLogical = Op <= 1 || (Op >= 8 && Op <= 9) || Op >= 12;
  constexpr bool kTest = Op >= 8 && Op <= 11;
  const unsigned rn = (op >> 16) & 15u;
  const unsigned rd = (op >> 12) & 15u;
  bool carry = c.flag_c;
  uint32_t op2;
  uint32_t a = c.regs[rn];
  if constexpr (Form == kImmediate) {
    // The 4-bit rotate field counts in steps of two, so shifting by 7 rather than 8 doubles it. An
    // operand field of 0x4FF rotates 0xFF right by 8, giving 0xFF000000 with carry set; a rotation
    // of 0 keeps the old carry.
    const unsigned rot = (op >> 7) & 30u;
    op2 = rotr(op & 0xFFu, rot);
    if (rot) carry = op2 >> 31;
  } else if constexpr (Form == kShiftImm) {
    op2 = shift_by_immediate<Kind>(c.regs[op & 15u], (op >> 7) & 31u, carry);
  } else {
    // Under a register-specified shift, r15 as Rn or Rm reads 4 further on.
    const unsigned rm = op & 15u;
    const uint32_t v = c.regs[rm] + (rm == 15 ? 4u : 0u);
    if (rn == 15) a += 4;
    op2 = shift_by_register<Kind>(v, c.regs[(op >> 8) & 15u] & 0xFFu, carry);
  }
  uint32_t r;
  bool cout = carry, vout = c.flag_v;
  if constexpr (Op == 0 || Op == 8) r = a & op2;
  else if constexpr (Op == 1 || Op == 9) r = a ^ op2;
  else if constexpr (Op == 12) r = a | op2;
  else if constexpr (Op == 13) r = op2;
  else if constexpr (Op == 14) r = a & ~op2;
  else if constexpr (Op == 15) r = ~op2;
  else {
    uint32_t x, y, cin;
    bool sub;
    if constexpr (Op == 2 || Op == 10) { x = a; y = op2; cin = 1; sub = true; }
    else if constexpr (Op == 3) { x = op2; y = a; cin = 1; sub = true; }
    else if constexpr (Op == 4 || Op == 11) { x = a; y = op2; cin = 0; sub = false; }
    else if constexpr (Op == 5) { x = a; y = op2; cin = c.flag_c; sub = false; }
    else if constexpr (Op == 6) { x = a; y = op2; cin = c.flag_c; sub = true; }
    else { x = op2; y = a; cin = c.flag_c; sub = true; }
    // Subtraction is addition of the complement with carry in (borrow = !C).
    const uint32_t yy = sub ? ~y : y;
    // 5 - 3 becomes 5 + 0xFFFFFFFC + 1 = 0x100000002: result 2, carry set, no borrow. 3 - 5 gives
    // 0xFFFFFFFE with carry clear. Overflow means both addends share a sign that the result lacks,
    // as in 0x7FFFFFFF + 1.
    const uint64_t sum = uint64_t{x} + yy + cin;
    r = static_cast<uint32_t>(sum);
    cout = (sum >> 32) != 0;
    vout = ((~(x ^ yy) & (x ^ r)) >> 31) != 0;
  }
  int extra = Form == kShiftReg ? 1 : 0;
  if constexpr (kTest) {
    set_nz(c, r);
    c.flag_c = cout;
    if constexpr (!kLogical) c.flag_v = vout;
    if (rd == 15) {
      // Flags first, then the CPSR from the SPSR; the next instruction is skipped.
      c.switch_mode(static_cast<int>(c.spsr & 0x1Fu), false);
      c.pc = c.regs[15] + (Form == kShiftReg ? 4u : 0u);
      ++extra;
    }
  } else {
    if (rd == 15) {
      // The exception return. `r` was computed before the switch because the operand is typically
      // the banked r14 of the mode being left. Flags come from the SPSR, not from the result.
      if constexpr (S) {
        c.switch_mode(static_cast<int>(c.spsr & 0x1Fu), false);
        ++extra;
      }
      c.pc = r & ~3u;
      c.regs[15] = r;
    } else {
      c.regs[rd] = r;
      if constexpr (S) {
        set_nz(c, r);
        c.flag_c = cout;
        if constexpr (!kLogical) c.flag_v = vout;
      }
    }
  }
  c.cycle_balance += extra;
}

void undefined_instruction(Arm7& c, uint32_t) { c.undefined(); }

template <bool Spsr>
void mrs(Arm7& c, uint32_t op) {
  c.regs[(op >> 12) & 15u] = Spsr ? c.spsr : c.cpsr();
}

template <bool Spsr, bool Immediate>
void msr(Arm7& c, uint32_t op) {
  const uint32_t operand = Immediate ? rotr(op & 0xFFu, (op >> 7) & 30u) : c.regs[op & 15u];
  const uint32_t fields = (op >> 16) & 15u;
  if constexpr (Spsr) {
    // User and system mode have no SPSR, so the write is ignored there.
    if (c.mode < 0x11 || c.mode > 0x1E) return;
    for (unsigned f = 0; f < 4; ++f) {
      if (fields & (1u << f)) {
        const uint32_t mask = 0xFFu << (8 * f);
        c.spsr = (c.spsr & ~mask) | (operand & mask);
      }
    }
  } else {
    uint32_t value = c.cpsr();
    // User mode may change only the flag byte; the mode and mask bits need a privileged mode.
    if (c.mode > kArmUser && (fields & 1u)) value = (value & ~0xFFu) | (operand & 0xFFu);
    if (fields & 8u) value = (value & 0x00FFFFFFu) | (operand & 0xFF000000u);
    c.switch_mode(static_cast<int>((value & 0x1Fu) | 0x10u), false);
    // `switch_mode` may have loaded flags and masks from the old mode's SPSR, so the value written
    // by the instruction is put in place afterwards. If it clears F while a request is latched,
    // the FIQ is taken before the next instruction.
    c.cpsr_word = value | 0x10u;
    c.update_flags();
  }
}

// The multiplier's cost term from the value examined.
inline int multiply_m(uint32_t x) {
  return x <= 0xFFu ? 0 : x <= 0xFFFFu ? 1 : x <= 0xFFFFFFu ? 2 : 3;
}
// Inverts negative values so that small ones count as cheap: -2 becomes 1 and adds no extra cycles
// in `multiply_m`.
inline uint32_t signed_magnitude(uint32_t rs) {
  return rs ^ static_cast<uint32_t>(static_cast<int32_t>(rs) >> 31);
}

template <bool Accumulate, bool S>
void multiply(Arm7& c, uint32_t op) {
  const uint32_t rm = c.regs[op & 15u];
  const uint32_t rs = c.regs[(op >> 8) & 15u];
  const uint32_t rn = c.regs[(op >> 12) & 15u];
  const uint32_t r = rm * rs + (Accumulate ? rn : 0u);
  c.regs[(op >> 16) & 15u] = r;
  if constexpr (S) set_nz(c, r);
  c.cycle_balance += 2 + (Accumulate ? 1 : 0) + multiply_m(signed_magnitude(rs));
}

template <bool Signed, bool Accumulate, bool S>
void multiply_long(Arm7& c, uint32_t op) {
  const unsigned hi = (op >> 16) & 15u, lo = (op >> 12) & 15u;
  const uint32_t rm = c.regs[op & 15u];
  const uint32_t rs = c.regs[(op >> 8) & 15u];
  uint64_t r;
  if constexpr (Signed) {
    r = static_cast<uint64_t>(int64_t{static_cast<int32_t>(rm)} * int64_t{static_cast<int32_t>(rs)});
  } else {
    r = uint64_t{rm} * rs;
  }
  // The 64-bit accumulator is read from both registers before either is overwritten.
  if constexpr (Accumulate) r += (uint64_t{c.regs[hi]} << 32) | c.regs[lo];
  c.regs[lo] = static_cast<uint32_t>(r);
  c.regs[hi] = static_cast<uint32_t>(r >> 32);
  if constexpr (S) {
    c.flag_n = r >> 63;
    c.flag_z = r == 0;
  }
  c.cycle_balance += 2 + (Accumulate ? 1 : 0) + multiply_m(Signed ? signed_magnitude(rs) : rs);
}

template <bool Link>
void branch(Arm7& c, uint32_t op) {
  // Moving bit 23 up to the sign bit and shifting back by 6 sign-extends the offset and multiplies
  // it by 4 in one go. An offset field of 0xFFFFFE yields -8, which from r15 = instruction + 8 is
  // a branch to itself.
  const uint32_t offset = static_cast<uint32_t>(static_cast<int32_t>(op << 8) >> 6);
  if constexpr (Link) c.regs[14] = c.pc;
  c.pc = c.regs[15] + offset;
  c.cycle_balance += 3;
}

void software_interrupt(Arm7& c, uint32_t) {
  c.swi();
  c.cycle_balance += 3;
}

// ---- Loads and stores ------------------------------------------------------

template <bool RegOffset, bool P, bool U, bool Byte, bool W, bool Load, unsigned Kind>
void single_transfer(Arm7& c, uint32_t op) {
  const unsigned rn = (op >> 16) & 15u, rd = (op >> 12) & 15u;
  uint32_t offset;
  if constexpr (RegOffset) {
    // Supplies C for the RRX form; the shifter's carry out is dropped, as transfers leave the
    // flags alone.
    bool carry = c.flag_c;
    offset = shift_by_immediate<Kind>(c.regs[op & 15u], (op >> 7) & 31u, carry);
  } else {
    offset = op & 0xFFFu;
  }
  const uint32_t base = c.regs[rn];
  const uint32_t address = U ? base + offset : base - offset;
  const uint32_t access = P ? address : base;
  if constexpr (Load) {
    const uint32_t value = Byte ? c.read8(access) : c.read(access);
    // Post-indexed forms always write the base back. This happens before the loaded value is
    // stored, so the load wins when `rd` is also the base.
    if (!P || W) c.regs[rn] = address;
    c.regs[rd] = value;
    if constexpr (!Byte && !(!P && W && !RegOffset)) {
      if (rd == 15) {
        c.pc = value & ~3u;
        c.cycle_balance += 2;
      }
    }
    c.cycle_balance += 4;
  } else {
    if constexpr (P && W) c.regs[rn] = address;
    const uint32_t value = rd == 15 ? c.pc + 4 : c.regs[rd];
    if constexpr (Byte) c.write8(access, value);
    else c.write(access, value);
    if constexpr (!P) c.regs[rn] = address;
    c.cycle_balance += 3;
  }
}

template <bool P, bool U, bool Immediate, bool W, bool Half>
void signed_load(Arm7& c, uint32_t op) {
  const unsigned rn = (op >> 16) & 15u, rd = (op >> 12) & 15u;
  // The 8-bit immediate is split around the opcode bits: high half in bits 11-8, low half in bits
  // 3-0.
  const uint32_t offset = Immediate ? ((op >> 4) & 0xF0u) | (op & 15u) : c.regs[op & 15u];
  const uint32_t base = c.regs[rn];
  const uint32_t address = U ? base + offset : base - offset;
  const uint32_t access = P ? address : base;
  uint32_t value;
  if constexpr (Half) value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(c.read16(access))));
  else value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c.read8(access))));
  if (!P || W) c.regs[rn] = address;
  c.regs[rd] = value;
  c.cycle_balance += 4;
}

template <bool Byte>
void swap(Arm7& c, uint32_t op) {
  const uint32_t address = c.regs[(op >> 16) & 15u];
  const uint32_t source = c.regs[op & 15u];
  uint32_t old;
  if constexpr (Byte) {
    old = c.read8(address);
    c.write8(address, source);
  } else {
    old = c.read(address);
    c.write(address, source);
  }
  c.regs[(op >> 12) & 15u] = old;
}

// The user-mode copy of register i as seen from the current mode.
inline uint32_t& user_register(Arm7& c, unsigned i) {
  if (i >= 13 && i <= 14 && c.mode != kArmUser && c.mode != kArmSystem) {
    return i == 13 ? c.usr_bank.r13 : c.usr_bank.r14;
  }
  if (i >= 8 && i <= 12 && c.mode == kArmFiq) return c.fiq_bank.r8_12[i - 8];
  return c.regs[i];
}

template <bool P, bool U, bool S, bool W, bool Load>
void block_transfer(Arm7& c, uint32_t op) {
  const unsigned rn = (op >> 16) & 15u;
  const uint32_t list = op & 0xFFFFu;
  const uint32_t n = kBitsSet[list & 0xFFu] + kBitsSet[list >> 8];
  c.cycle_balance += 2;
  if (n == 0) return;
  const uint32_t base = c.regs[rn];
  const uint32_t final_base = U ? base + 4 * n : base - 4 * n;
  // The lowest register always uses the lowest address, so descending forms start at the bottom
  // and still count up. With base 0x1000 and three registers, decrement-before covers 0xFF4-0xFFC
  // and decrement-after 0xFF8-0x1000; both write back 0xFF4.
  uint32_t address = U ? (P ? base + 4 : base) : (P ? base - 4 * n : base - 4 * n + 4);
  c.cycle_balance += static_cast<int32_t>(2 * n);
  if constexpr (Load) {
    const bool loads_pc = list & 0x8000u;
    const bool user = S && !loads_pc;
    for (uint32_t rest = list; rest; rest &= rest - 1) {
      const unsigned i = static_cast<unsigned>(__builtin_ctz(rest));
      const uint32_t value = c.read_aligned(address);
      address += 4;
      if (user) user_register(c, i) = value;
      else c.regs[i] = value;
    }
    // A base that is in the list keeps its loaded value.
    if (W && !(list & (1u << rn))) c.regs[rn] = final_base;
    if (loads_pc) {
      c.cycle_balance += 1;
      c.pc = c.regs[15] & ~3u;
      // Comes last, so the listed registers and the written-back base land in the mode being left
      // before its bank is put away.
      if constexpr (S) c.switch_mode(static_cast<int>(c.spsr & 0x1Fu), false);
    }
  } else {
    const unsigned lowest = static_cast<unsigned>(__builtin_ctz(list));
    const bool rn_banked = S && &user_register(c, rn) != &c.regs[rn];
    for (uint32_t rest = list; rest; rest &= rest - 1) {
      const unsigned i = static_cast<unsigned>(__builtin_ctz(rest));
      uint32_t value;
      if (i == 15) value = c.pc + 8;
      else value = S ? user_register(c, i) : c.regs[i];
      // A stored base is the original value if it is the lowest register in the list, otherwise
      // the updated one. A user-bank copy is exempt, since write-back changes the current mode's
      // register instead.
      if (W && i == rn && i != lowest && !rn_banked) value = final_base;
      c.write(address & ~3u, value);
      address += 4;
    }
    if constexpr (W) c.regs[rn] = final_base;
  }
}

// ---- Decoding ----------------------------------------------------------------

// Picks the handler for a 12-bit key: instruction bits 27-20, then bits 7-4.
template <uint32_t Key>
constexpr Handler pick() {
  constexpr uint32_t hi = Key >> 4, lo = Key & 15u;
  constexpr unsigned op = (hi >> 1) & 15u;
  constexpr bool s = hi & 1u;
  // The same bits serve several classes: `b` selects bytes in single transfers, the immediate
  // offset in signed loads and the S form in block transfers.
  constexpr bool p = hi & 0x10u, u = hi & 0x08u, b = hi & 0x04u, w = hi & 0x02u, l = hi & 0x01u;
  // The order of tests matters. Multiplies, swaps and signed loads occupy data-processing
  // encodings with bits 7 and 4 both set, so they must be picked out before the general cases
  // below.
  if constexpr (hi < 0x20 && lo == 0x9) {
    if constexpr (hi <= 0x03) return &multiply<(hi & 2u) != 0, s>;
    else if constexpr (hi >= 0x08 && hi <= 0x0F) return &multiply_long<(hi & 4u) != 0, (hi & 2u) != 0, s>;
    else if constexpr (hi == 0x10) return &swap<false>;
    else if constexpr (hi == 0x14) return &swap<true>;
    else return &undefined_instruction;
  } else if constexpr (hi < 0x20 && lo == 0xB) {
    return &undefined_instruction;
  } else if constexpr (hi < 0x20 && (lo == 0xD || lo == 0xF)) {
    if constexpr (l) return &signed_load<p, u, b, w, lo == 0xF>;
    else return &undefined_instruction;
  } else if constexpr (hi == 0x10 && lo == 0) {
    return &mrs<false>;
  } else if constexpr (hi == 0x14 && lo == 0) {
    return &mrs<true>;
  } else if constexpr (hi == 0x12 && lo == 0) {
    return &msr<false, false>;
  } else if constexpr (hi == 0x16 && lo == 0) {
    return &msr<true, false>;
  } else if constexpr (hi == 0x10 || hi == 0x12 || hi == 0x14 || hi == 0x16) {
    // Takes the remaining compare and test opcodes with S clear. `data_processing` therefore sees
    // those operations only with S set and updates their flags without checking it.
    return &undefined_instruction;
  } else if constexpr (hi < 0x20 && (lo & 1u) == 0) {
    return &data_processing<op, s, kShiftImm, (lo >> 1) & 3u>;
  } else if constexpr (hi < 0x20) {
    return &data_processing<op, s, kShiftReg, (lo >> 1) & 3u>;
  } else if constexpr (hi == 0x30 || hi == 0x34) {
    return &undefined_instruction;
  } else if constexpr (hi == 0x32) {
    return &msr<false, true>;
  } else if constexpr (hi == 0x36) {
    return &msr<true, true>;
  } else if constexpr (hi < 0x40) {
    return &data_processing<op, s, kImmediate, 0>;
  } else if constexpr (hi < 0x60) {
    return &single_transfer<false, p, u, b, w, l, 0>;
  } else if constexpr (hi < 0x80) {
    if constexpr (lo & 1u) return &undefined_instruction;
    else return &single_transfer<true, p, u, b, w, l, (lo >> 1) & 3u>;
  } else if constexpr (hi < 0xA0) {
    return &block_transfer<p, u, b, w, l>;
  } else if constexpr (hi < 0xB0) {
    return &branch<false>;
  } else if constexpr (hi < 0xC0) {
    return &branch<true>;
  } else if constexpr (hi < 0xF0) {
    return &undefined_instruction;
  } else {
    return &software_interrupt;
  }
}

template <size_t... I>
constexpr std::array<Handler, 4096> make_handlers(std::index_sequence<I...>) {
  return {pick<static_cast<uint32_t>(I)>()...};
}

constexpr std::array<Handler, 4096> kHandlers = make_handlers(std::make_index_sequence<4096>{});

// C means no borrow after a compare, so 0x8 (C set, Z clear) is unsigned higher, while the signed
// tests compare N with V. Condition 0xF never passes.
inline bool condition_passes(const Arm7& c, uint32_t cond) {
  switch (cond) {
    case 0x0: return c.flag_z;
    case 0x1: return !c.flag_z;
    case 0x2: return c.flag_c;
    case 0x3: return !c.flag_c;
    case 0x4: return c.flag_n;
    case 0x5: return !c.flag_n;
    case 0x6: return c.flag_v;
    case 0x7: return !c.flag_v;
    case 0x8: return c.flag_c && !c.flag_z;
    case 0x9: return !c.flag_c || c.flag_z;
    case 0xA: return c.flag_n == c.flag_v;
    case 0xB: return c.flag_n != c.flag_v;
    case 0xC: return !c.flag_z && c.flag_n == c.flag_v;
    case 0xD: return c.flag_z || c.flag_n != c.flag_v;
    case 0xE: return true;
    default: return false;
  }
}

}  // namespace

// An instruction whose condition fails still costs the base 6 cycles. The key joins bits 27-20
// with bits 7-4: 0xE0810002 (`ADD r0, r1, r2`) gives 0x080, which `pick` resolved to operation 4,
// S clear, with an immediate shift.
void Arm7::step() {
  const uint32_t op = fetch(pc);
  pc += 4;
  cycle_balance += 6;
  const uint32_t cond = op >> 28;
  if (cond != 0xE && !condition_passes(*this, cond)) return;
  kHandlers[((op >> 16) & 0xFF0u) | ((op >> 4) & 0xFu)](*this, op);
}

}  // namespace velt::aica
