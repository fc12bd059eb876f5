#include "runtime/aica/mixer_dsp_code.h"

#include <cstddef>
#include <initializer_list>

#include "runtime/aica/mixer.h"

#if defined(__x86_64__) && defined(__linux__)
#include <sys/mman.h>
#define VELT_DSP_CODE 1
#endif

namespace velt::aica {

#ifdef VELT_DSP_CODE
namespace {

constexpr size_t kCodeSize = 64 * 1024;

// Registers by number.
enum Reg : int { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15 };

// A memory operand [base + index * scale + disp].
struct Mem {
  int base;
  int index = -1;
  int scale = 1;
  int32_t disp = 0;
};

// The few x86-64 instructions the programs need, always with 32-bit
// displacements.
struct Asm {
  uint8_t* p;
  uint8_t* end;
  bool full = false;

  // Room for one more step (or the prologue or epilogue) is checked before
  // it is written.
  static constexpr ptrdiff_t kStepRoom = 512;
  bool room() {
    if (end - p < kStepRoom) full = true;
    return !full;
  }
  void byte(uint32_t b) { *p++ = static_cast<uint8_t>(b); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) byte(v >> (8 * i));
  }
  void rex(bool w, int r, int x, int b) {
    const uint32_t v = 0x40 | (w ? 8 : 0) | ((r >> 3) & 1) << 2 | ((x >> 3) & 1) << 1 | ((b >> 3) & 1);
    if (v != 0x40) byte(v);
  }
  void ops(std::initializer_list<uint32_t> op) {
    for (uint32_t b : op) byte(b);
  }
  // ModRM with a register in the r/m field.
  void rr(bool w, std::initializer_list<uint32_t> op, int reg, int rm) {
    rex(w, reg, 0, rm);
    ops(op);
    byte(0xC0 | (reg & 7) << 3 | (rm & 7));
  }
  // ModRM with memory in the r/m field.
  void rm(bool w, std::initializer_list<uint32_t> op, int reg, const Mem& m) {
    rex(w, reg, m.index < 0 ? 0 : m.index, m.base);
    ops(op);
    if (m.index < 0 && (m.base & 7) != 4) {
      byte(0x80 | (reg & 7) << 3 | (m.base & 7));
    } else {
      const int ss = m.scale == 1 ? 0 : m.scale == 2 ? 1 : m.scale == 4 ? 2 : 3;
      const int index = m.index < 0 ? 4 : m.index;
      byte(0x80 | (reg & 7) << 3 | 4);
      byte(ss << 6 | (index & 7) << 3 | (m.base & 7));
    }
    u32(static_cast<uint32_t>(m.disp));
  }

  void mov(int dst, int src, bool w = false) { rr(w, {0x89}, src, dst); }
  // dst = imm sign-extended to 64 bits.
  void mov_imm64(int dst, uint32_t imm) {
    rr(true, {0xC7}, 0, dst);
    u32(imm);
  }
  void store_imm(const Mem& m, uint32_t imm) {
    rm(false, {0xC7}, 0, m);
    u32(imm);
  }
  // dst = src * imm (sign-extended), in 64 bits.
  void imul64_imm(int dst, int src, uint32_t imm) {
    rr(true, {0x69}, dst, src);
    u32(imm);
  }
  void mov_imm(int dst, uint32_t imm) {
    rex(false, 0, 0, dst);
    byte(0xB8 + (dst & 7));
    u32(imm);
  }
  void load(int dst, const Mem& m) { rm(false, {0x8B}, dst, m); }
  void load64(int dst, const Mem& m) { rm(true, {0x8B}, dst, m); }
  void store(const Mem& m, int src) { rm(false, {0x89}, src, m); }
  void load_sx16(int dst, const Mem& m) { rm(false, {0x0F, 0xBF}, dst, m); }
  void load_zx16(int dst, const Mem& m) { rm(false, {0x0F, 0xB7}, dst, m); }
  void load_sx16_64(int dst, const Mem& m) { rm(true, {0x0F, 0xBF}, dst, m); }
  void store16(const Mem& m, int src) {
    byte(0x66);
    rm(false, {0x89}, src, m);
  }
  void movsxd(int dst, int src) { rr(true, {0x63}, dst, src); }
  void movsxd(int dst, const Mem& m) { rm(true, {0x63}, dst, m); }
  void imul64(int dst, int src) { rr(true, {0x0F, 0xAF}, dst, src); }
  void lea(int dst, const Mem& m) { rm(false, {0x8D}, dst, m); }
  void neg(int dst) { rr(false, {0xF7}, 3, dst); }
  // Register-register ALU operations (r/m, r forms): dst op= src.
  enum Alu : uint32_t { kAdd = 0x01, kOr = 0x09, kAnd = 0x21, kSub = 0x29, kXor = 0x31, kCmp = 0x39 };
  void alu(Alu op, int dst, int src, bool w = false) { rr(w, {op}, src, dst); }
  void alu(Alu op, int dst, const Mem& m) { rm(false, {op + 2u}, dst, m); }
  void alu_imm(Alu op, int dst, uint32_t imm, bool w = false) {
    const int ext = op == kAdd ? 0 : op == kOr ? 1 : op == kAnd ? 4 : op == kSub ? 5 : op == kXor ? 6 : 7;
    rr(w, {0x81}, ext, dst);
    u32(imm);
  }
  enum Shift : int { kShl = 4, kShr = 5, kSar = 7 };
  void shift(Shift s, int dst, uint32_t n, bool w = false) {
    rr(w, {0xC1}, s, dst);
    byte(n);
  }
  void shift_cl(Shift s, int dst) { rr(false, {0xD3}, s, dst); }
  enum Cond : uint32_t { kLess = 0xC, kGreater = 0xF };
  void cmov(Cond c, int dst, int src, bool w = false) { rr(w, {0x0F, 0x40 + c}, dst, src); }
  void cmov(Cond c, int dst, const Mem& m, bool w = false) { rm(w, {0x0F, 0x40 + c}, dst, m); }
  void push(int r) {
    if (r >= 8) byte(0x41);
    byte(0x50 + (r & 7));
  }
  void pop(int r) {
    if (r >= 8) byte(0x41);
    byte(0x58 + (r & 7));
  }
  void ret() { byte(0xC3); }
};

// Where things live while the program runs: the run's record, the TEMP
// window, the register image and wave RAM; ACC, FRC_REG, Y_REG and ADRS_REG
// (FRC_REG sign-extended to 64 bits); the ring counter; this step's TEMP word
// and input (sign-extended to 64 bits) and the stored (shifted) value; RAX,
// RCX and RDX are scratch. A program that never uses FRC_REG, Y_REG or
// ADRS_REG gets the bounds of a saturated value in their registers.
constexpr int kRun = RDI, kWin = RSI, kImage = RBX, kRam = RBP;
constexpr int kAcc = R8, kFrc = R9, kYReg = R10, kAdrs = R11, kCounter = R12;
constexpr int kT = R13, kInputs = R14, kShifted = R15;

constexpr int32_t at(size_t offset) { return static_cast<int32_t>(offset); }
Mem run_field(size_t offset) { return Mem{kRun, -1, 1, at(offset)}; }
Mem input(uint32_t i) { return run_field(offsetof(DspRun, in) + 4 * i); }
Mem slot(uint32_t i) { return run_field(offsetof(DspRun, pipeline) + 4 * i); }

// TEMP word a of the run.
Mem temp_word(uint32_t a) { return Mem{kWin, -1, 1, at(4 * a)}; }

// What a step's results feed: which of ACC, FRC_REG, Y_REG and ADRS_REG a
// later step reads before it is written again.
struct Live {
  bool acc = false, frc = false, y_reg = false, adrs = false;
};

// What one step's code does: an all-zero step; ACC made (a later step reads
// it); FRCL, YRL and ADRL done (a later step reads what they set); a memory
// access (MRD or MWT on an odd step); and what that takes: the stored
// (shifted) value, X * Y (not when Y is a zero coefficient), the TEMP word at
// TRA, the input at IRA. `coef` is Y for YSEL 1; `feed` is the step whose
// memory read fills the pipeline slot an IWT takes (-1: none, the slot holds
// 0).
struct Plan {
  bool zero, acc, frcl, yrl, adrl, memory, shifted, product, t, inputs;
  int32_t coef;
  int feed;
};

// Where the saturation bounds are: registers, or the run's fields.
struct Bounds {
  int high = -1, low = -1;
};

void saturate(Asm& a, const Bounds& b, bool wide) {
  const Mem high = run_field(offsetof(DspRun, high)), low = run_field(offsetof(DspRun, low));
  a.alu_imm(Asm::kCmp, kShifted, 0x7FFFFF, wide);
  if (b.high >= 0) a.cmov(Asm::kGreater, kShifted, b.high, wide);
  else a.cmov(Asm::kGreater, kShifted, high, wide);
  a.alu_imm(Asm::kCmp, kShifted, 0xFF800000u, wide);
  if (b.low >= 0) a.cmov(Asm::kLess, kShifted, b.low, wide);
  else a.cmov(Asm::kLess, kShifted, low, wide);
}

// The halfword a memory access reaches, as an operand; RAX may hold its
// address.
Mem memory_operand(Asm& a, const DspStep& st, uint32_t madrs, DspRing ring) {
  const uint16_t f = st.flags;
  const uint32_t offset = madrs + ((f & DspStep::kNxadr) ? 1 : 0);
  const bool table = (f & DspStep::kTable) != 0;
  if (table && !(f & DspStep::kAdreb)) return Mem{kRam, -1, 1, at((ring.base + 2 * (offset & 0xFFFF)) & 0x1FFFFE)};
  if (f & DspStep::kAdreb) {
    a.mov(RAX, kAdrs);
    a.alu_imm(Asm::kAnd, RAX, 0xFFF);
    a.alu_imm(Asm::kAdd, RAX, offset);
    if (!table) a.alu(Asm::kAdd, RAX, kCounter);
  } else {
    a.lea(RAX, Mem{kCounter, -1, 1, at(offset)});
  }
  const uint32_t mask = table ? 0xFFFF : ring.mask;
  a.alu_imm(Asm::kAnd, RAX, mask);
  // Inside wave RAM whatever the index: no wrap.
  if (ring.base + 2 * mask <= 0x1FFFFE) return Mem{kRam, RAX, 2, at(ring.base)};
  a.alu(Asm::kAdd, RAX, RAX);
  a.alu_imm(Asm::kAdd, RAX, ring.base);
  a.alu_imm(Asm::kAnd, RAX, 0x1FFFFE);
  return Mem{kRam, RAX, 1, 0};
}

void emit_step(Asm& a, const DspStep& st, uint32_t i, const Plan& plan, const uint8_t* image, DspRing ring,
               const Bounds& bounds) {
  if (plan.zero) {
    if (!plan.acc) return;
    // ACC = T + ((T * FRC_REG) >> 12) with T = TEMP[counter & 0x7F].
    a.movsxd(RAX, temp_word(0));
    a.mov(RCX, kFrc, true);
    a.imul64(RCX, RAX);
    a.shift(Asm::kSar, RCX, 12, true);
    a.lea(kAcc, Mem{RAX, RCX, 1, 0});
    return;
  }
  const uint16_t f = st.flags;
  if (plan.t) a.movsxd(kT, temp_word(st.tra));
  if (plan.inputs) a.movsxd(kInputs, input(st.input));
  if (f & DspStep::kIwt) {
    if (plan.feed >= 0) {
      a.load(RAX, slot(i & 3));
      a.store(input(st.iwa), RAX);
    } else {
      a.store_imm(input(st.iwa), 0);
    }
  }
  if (plan.shifted) {
    switch (st.shift) {
      case 0:
        a.mov(kShifted, kAcc);
        saturate(a, bounds, false);
        break;
      case 1:
        a.movsxd(kShifted, kAcc);
        a.alu(Asm::kAdd, kShifted, kShifted, true);
        saturate(a, bounds, true);
        break;
      case 2:
        a.lea(kShifted, Mem{kAcc, kAcc, 1, 0});
        break;
      default:
        a.mov(kShifted, kAcc);
        break;
    }
  }
  if (plan.acc) {
    const bool zero = (f & DspStep::kZero) != 0, bsel = (f & DspStep::kBsel) != 0, negb = (f & DspStep::kNegb) != 0;
    if (plan.product) {
      // X * Y >> 12 into RCX.
      const int x = (f & DspStep::kXsel) ? kInputs : kT;
      switch (st.ysel) {
        case 0:
          a.mov(RCX, kFrc, true);
          a.imul64(RCX, x);
          break;
        case 1:
          a.imul64_imm(RCX, x, static_cast<uint32_t>(plan.coef));
          break;
        case 2:
          a.movsxd(RCX, kYReg);
          a.shift(Asm::kSar, RCX, 11, true);
          a.imul64(RCX, x);
          break;
        default:
          a.mov(RCX, kYReg);
          a.shift(Asm::kSar, RCX, 4);
          a.alu_imm(Asm::kAnd, RCX, 0xFFF);
          a.imul64(RCX, x);
          break;
      }
      a.shift(Asm::kSar, RCX, 12, true);
      if (zero) {
        a.mov(kAcc, RCX);
      } else if (bsel) {
        if (negb) a.neg(kAcc);
        a.alu(Asm::kAdd, kAcc, RCX);
      } else if (negb) {
        a.mov(kAcc, RCX);
        a.alu(Asm::kSub, kAcc, kT);
      } else {
        a.lea(kAcc, Mem{kT, RCX, 1, 0});
      }
    } else {
      // Y is zero: ACC = B.
      if (zero) {
        a.alu(Asm::kXor, kAcc, kAcc);
      } else if (bsel) {
        if (negb) a.neg(kAcc);
      } else {
        a.mov(kAcc, kT);
        if (negb) a.neg(kAcc);
      }
    }
  }
  if (plan.yrl) a.mov(kYReg, kInputs);
  if (f & DspStep::kTwt) a.store(temp_word(st.twa), kShifted);
  if (plan.frcl) {
    if (st.shift == 3) {
      a.mov(kFrc, kShifted);
      a.alu_imm(Asm::kAnd, kFrc, 0xFFF);
    } else {
      a.movsxd(kFrc, kShifted);
      a.shift(Asm::kSar, kFrc, 11, true);
    }
  }
  if (plan.memory) {
    const Mem half = memory_operand(a, st, load16(image + 0x3200 + 4 * st.masa), ring);
    if (f & DspStep::kMrd) {
      a.load_zx16(RDX, half);
      a.load(RDX, Mem{kRun, RDX, 4, at(offsetof(DspRun, from_float))});
      a.store(slot((i + 2) & 3), RDX);
    }
    if (f & DspStep::kMwt) {
      // Integer to float: the sign, exponent and mantissa shift by bits
      // 11-23 from the table, then the mantissa.
      a.mov(RCX, kShifted);
      a.shift(Asm::kShr, RCX, 11);
      a.alu_imm(Asm::kAnd, RCX, 0x1FFF);
      a.load_zx16(RDX, Mem{kRun, RCX, 2, at(offsetof(DspRun, to_float))});
      a.mov(RCX, RDX);
      a.mov(kT, kShifted);
      a.shift_cl(Asm::kShr, kT);
      a.alu_imm(Asm::kAnd, kT, 0x7FF);
      a.alu_imm(Asm::kAnd, RDX, 0xF800);
      a.alu(Asm::kOr, RDX, kT);
      a.store16(half, RDX);
    }
  }
  if (plan.adrl) {
    if (st.shift == 3) {
      a.mov(kAdrs, kShifted);
      a.shift(Asm::kSar, kAdrs, 12);
    } else {
      a.mov(kAdrs, kInputs);
      a.shift(Asm::kSar, kAdrs, 16);
    }
  }
  if (f & DspStep::kEwt) {
    a.mov(RAX, kShifted);
    a.shift(Asm::kShr, RAX, 8);
    a.alu_imm(Asm::kAnd, RAX, 0xFFFF);
    a.store(Mem{kImage, -1, 1, static_cast<int32_t>(0x4580 + 4 * st.ewa)}, RAX);
  }
}

}  // namespace

bool DspCode::supported() { return true; }

DspCode::DspCode() {
  void* m = mmap(nullptr, kCodeSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return;
  memory_ = static_cast<uint8_t*>(m);
  size_ = kCodeSize;
}

DspCode::~DspCode() {
  if (memory_) munmap(memory_, size_);
}

bool DspCode::build(const DspStep* program, int length, const uint8_t* image, DspRing ring) {
  entry_ = nullptr;
  if (!memory_ || mprotect(memory_, size_, PROT_READ | PROT_WRITE) != 0) return false;
  // What each step must do, found backward from the end, where none of the
  // four registers is read again.
  Plan plans[128];
  Live live;
  bool uses_frc = false, uses_y = false, uses_adrs = false;
  for (int i = length - 1; i >= 0; --i) {
    const DspStep& st = program[i];
    const uint16_t f = st.flags;
    Plan& p = plans[i];
    p = Plan{};
    p.feed = -1;
    p.zero = (f & DspStep::kZeroStep) != 0;
    p.acc = live.acc;
    if (p.zero) {
      if (p.acc) {
        live.acc = false;
        live.frc = uses_frc = true;
      }
      continue;
    }
    p.coef = static_cast<int16_t>(load16(image + 0x3000 + 4 * static_cast<uint32_t>(i))) >> 3;
    p.frcl = (f & DspStep::kFrcl) && live.frc;
    p.yrl = (f & DspStep::kYrl) && live.y_reg;
    p.adrl = (f & DspStep::kAdrl) && live.adrs;
    p.memory = st.memory_access;
    p.shifted = (f & (DspStep::kTwt | DspStep::kEwt)) || p.frcl || (p.memory && (f & DspStep::kMwt)) ||
                (p.adrl && st.shift == 3);
    p.product = p.acc && !(st.ysel == 1 && p.coef == 0);
    const bool b_temp = p.acc && !(f & (DspStep::kZero | DspStep::kBsel));
    p.t = (p.product && !(f & DspStep::kXsel)) || b_temp;
    p.inputs = (p.product && (f & DspStep::kXsel)) || p.yrl || (p.adrl && st.shift != 3);
    // Written here, then read by this step (with the values from before).
    live.acc = false;
    if (f & DspStep::kFrcl) live.frc = false;
    if (f & DspStep::kYrl) live.y_reg = false;
    if (f & DspStep::kAdrl) live.adrs = false;
    if (p.shifted || (p.acc && (f & DspStep::kBsel) && !(f & DspStep::kZero))) live.acc = true;
    if (p.product && st.ysel == 0) live.frc = true;
    if (p.product && st.ysel >= 2) live.y_reg = true;
    if (p.memory && (f & DspStep::kAdreb)) live.adrs = true;
    uses_frc = uses_frc || p.frcl || (p.product && st.ysel == 0);
    uses_y = uses_y || p.yrl || (p.product && st.ysel >= 2);
    uses_adrs = uses_adrs || p.adrl || (p.memory && (f & DspStep::kAdreb));
  }
  // The memory read whose pipeline slot each IWT takes.
  int filled[4] = {-1, -1, -1, -1};
  for (int i = 0; i < length; ++i) {
    const DspStep& st = program[i];
    if (st.flags & DspStep::kZeroStep) continue;
    if (st.flags & DspStep::kIwt) plans[i].feed = filled[i & 3];
    if (st.memory_access && (st.flags & DspStep::kMrd)) filled[(i + 2) & 3] = i;
  }
  // The saturation bounds go into two of the registers the program leaves
  // unused.
  Bounds bounds;
  for (const auto& [used, reg] : {std::pair{uses_frc, kFrc}, std::pair{uses_y, kYReg}, std::pair{uses_adrs, kAdrs}}) {
    if (used) continue;
    if (bounds.high < 0) bounds.high = reg;
    else if (bounds.low < 0) bounds.low = reg;
  }
  if (bounds.low < 0) bounds = Bounds{};

  Asm a{memory_, memory_ + size_};
  a.room();
  for (int r : {RBX, RBP, R12, R13, R14, R15}) a.push(r);
  a.load64(kWin, run_field(offsetof(DspRun, window)));
  a.load64(kImage, run_field(offsetof(DspRun, image)));
  a.load64(kRam, run_field(offsetof(DspRun, ram)));
  a.load(kCounter, run_field(offsetof(DspRun, counter)));
  a.alu(Asm::kXor, kAcc, kAcc);
  if (uses_frc) a.alu(Asm::kXor, kFrc, kFrc);
  if (uses_y) a.alu(Asm::kXor, kYReg, kYReg);
  if (uses_adrs) a.alu(Asm::kXor, kAdrs, kAdrs);
  if (bounds.high >= 0) {
    a.mov_imm64(bounds.high, 0x7FFFFF);
    a.mov_imm64(bounds.low, 0xFF800000u);
  }
  // The MIXS inputs the program reads, scaled.
  uint32_t mixs_read = 0, mems_written = 0;
  for (int i = 0; i < length; ++i) {
    const DspStep& st = program[i];
    if (plans[i].zero) continue;
    if (plans[i].inputs && st.input >= 32 && st.input < 48) mixs_read |= 1u << (st.input - 32);
    if (st.flags & DspStep::kIwt) mems_written |= 1u << st.iwa;
  }
  if (mixs_read) a.load64(RAX, run_field(offsetof(DspRun, mixs)));
  for (uint32_t k = 0; k < 16; ++k) {
    if (!(mixs_read >> k & 1)) continue;
    a.load(RCX, Mem{RAX, -1, 1, at(4 * k)});
    a.shift(Asm::kShl, RCX, 4);
    a.store(input(32 + k), RCX);
  }
  for (int i = 0; i < length && a.room(); ++i)
    emit_step(a, program[i], static_cast<uint32_t>(i), plans[i], image, ring, bounds);
  // MEMS back from the words IWT wrote.
  if (a.room() && mems_written) {
    a.load64(RAX, run_field(offsetof(DspRun, mems)));
    for (uint32_t k = 0; k < 32; ++k) {
      if (!(mems_written >> k & 1)) continue;
      a.load(RCX, input(k));
      a.store(Mem{RAX, -1, 1, at(4 * k)}, RCX);
    }
  }
  if (a.room())
    for (int r : {R15, R14, R13, R12, RBP, RBX}) a.pop(r);
  if (!a.full) a.ret();
  if (a.full || mprotect(memory_, size_, PROT_READ | PROT_EXEC) != 0) return false;
  entry_ = reinterpret_cast<void (*)(DspRun*)>(memory_);
  return true;
}

#else

bool DspCode::supported() { return false; }
DspCode::DspCode() = default;
DspCode::~DspCode() = default;
bool DspCode::build(const DspStep*, int, const uint8_t*, DspRing) { return false; }

#endif

}  // namespace velt::aica
