#include "runtime/aica/mixer_dsp_code.h"

#include <cstddef>
#include <initializer_list>
#include <utility>

#include "runtime/aica/mixer.h"

#if defined(__x86_64__) && defined(__linux__)
#include <sys/mman.h>
#define VELT_DSP_CODE 1
#endif

namespace velt::aica {

#ifdef VELT_DSP_CODE
namespace {

constexpr size_t kCodeSize = 64 * 1024;

// Registers by number (general and vector registers share the numbers).
enum Reg : int { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15 };

// A memory operand [base + index * scale + disp].
struct Mem {
  int base;
  int index = -1;
  int scale = 1;
  int32_t disp = 0;
};

// The few x86-64 instructions the programs need: general-register forms
// and the VEX-encoded 128-bit vector forms (AVX).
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
  // The ModRM byte (and SIB and displacement) for a register or memory
  // operand; displacements take one byte where they fit.
  void modrm(int reg, int rm) { byte(0xC0 | (reg & 7) << 3 | (rm & 7)); }
  void modrm(int reg, const Mem& m) {
    const bool sib = m.index >= 0 || (m.base & 7) == 4;
    const int mod = (m.disp == 0 && (m.base & 7) != 5) ? 0 : (m.disp >= -128 && m.disp <= 127) ? 1 : 2;
    byte(mod << 6 | (reg & 7) << 3 | (sib ? 4 : (m.base & 7)));
    if (sib) {
      const int ss = m.scale == 1 ? 0 : m.scale == 2 ? 1 : m.scale == 4 ? 2 : 3;
      const int index = m.index < 0 ? 4 : m.index;
      byte(ss << 6 | (index & 7) << 3 | (m.base & 7));
    }
    if (mod == 1) byte(static_cast<uint32_t>(m.disp));
    if (mod == 2) u32(static_cast<uint32_t>(m.disp));
  }
  // ModRM with a register in the r/m field.
  void rr(bool w, std::initializer_list<uint32_t> op, int reg, int rm) {
    rex(w, reg, 0, rm);
    ops(op);
    modrm(reg, rm);
  }
  // ModRM with memory in the r/m field.
  void rm(bool w, std::initializer_list<uint32_t> op, int reg, const Mem& m) {
    rex(w, reg, m.index < 0 ? 0 : m.index, m.base);
    ops(op);
    modrm(reg, m);
  }

  void mov(int dst, int src, bool w = false) { rr(w, {0x89}, src, dst); }
  void store_imm(const Mem& m, uint32_t imm) {
    rm(false, {0xC7}, 0, m);
    u32(imm);
  }
  void load(int dst, const Mem& m) { rm(false, {0x8B}, dst, m); }
  void load64(int dst, const Mem& m) { rm(true, {0x8B}, dst, m); }
  void store(const Mem& m, int src) { rm(false, {0x89}, src, m); }
  void load_zx16(int dst, const Mem& m) { rm(false, {0x0F, 0xB7}, dst, m); }
  void store16(const Mem& m, int src) {
    byte(0x66);
    rm(false, {0x89}, src, m);
  }
  void lea(int dst, const Mem& m, bool w = false) { rm(w, {0x8D}, dst, m); }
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
  void mov_imm(int dst, uint32_t imm) {
    rex(false, 0, 0, dst);
    byte(0xB8 + (dst & 7));
    u32(imm);
  }
  // BMI forms on general registers (VEX, opcode map 0F38, F7): dst = the
  // bits of src that ctrl picks (bits 0-7 the first, 8-15 the count), and
  // dst = src >> (count & 31).
  void vex_gpr(uint32_t pp, int reg, int vvvv, int rm) {
    byte(0xC4);
    byte(((~reg >> 3) & 1) << 7 | 1 << 6 | ((~rm >> 3) & 1) << 5 | 2);
    byte((~vvvv & 15) << 3 | pp);
    byte(0xF7);
    modrm(reg, rm);
  }
  void bextr(int dst, int src, int ctrl) { vex_gpr(0, dst, ctrl, src); }
  void shrx(int dst, int src, int count) { vex_gpr(3, dst, count, src); }
  void push(int r) {
    if (r >= 8) byte(0x41);
    byte(0x50 + (r & 7));
  }
  void pop(int r) {
    if (r >= 8) byte(0x41);
    byte(0x58 + (r & 7));
  }
  void ret() { byte(0xC3); }

  // VEX prefix for a 128-bit operation with the 66 prefix, opcode map 0F
  // (1) or 0F38 (2); `x` and `b` extend the r/m operand's index and base.
  void vex(int map, int reg, int vvvv, int x, int b) {
    const uint32_t r_ = (~reg >> 3) & 1, x_ = (~x >> 3) & 1, b_ = (~b >> 3) & 1, v_ = ~vvvv & 15;
    if (map == 1 && x_ && b_) {
      byte(0xC5);
      byte(r_ << 7 | v_ << 3 | 1);
    } else {
      byte(0xC4);
      byte(r_ << 7 | x_ << 6 | b_ << 5 | static_cast<uint32_t>(map));
      byte(v_ << 3 | 1);
    }
  }
  // dst = a op b, vector registers; b in memory.
  void vop(int map, uint32_t op, int dst, int a, int b) {
    vex(map, dst, a, 0, b);
    byte(op);
    modrm(dst, b);
  }
  void vop(int map, uint32_t op, int dst, int a, const Mem& b) {
    vex(map, dst, a, b.index < 0 ? 0 : b.index, b.base);
    byte(op);
    modrm(dst, b);
  }
  void vpaddd(int d, int a, int b) { vop(1, 0xFE, d, a, b); }
  void vpsubd(int d, int a, int b) { vop(1, 0xFA, d, a, b); }
  void vpand(int d, int a, int b) { vop(1, 0xDB, d, a, b); }
  void vpxor(int d, int a, int b) { vop(1, 0xEF, d, a, b); }
  void vpminsd(int d, int a, int b) { vop(2, 0x39, d, a, b); }
  void vpmaxsd(int d, int a, int b) { vop(2, 0x3D, d, a, b); }
  void vpmuldq(int d, int a, int b) { vop(2, 0x28, d, a, b); }
  void vpmuldq(int d, int a, const Mem& b) { vop(2, 0x28, d, a, b); }
  void vmovdqa(int d, int s) { vop(1, 0x6F, d, 0, s); }
  // Shifts by a constant: group 72 (dwords) or 73 (qwords), /2 logical
  // right, /4 arithmetic right, /6 left.
  void vshift(uint32_t op, int ext, int d, int s, uint32_t n) {
    vex(1, 0, d, 0, s);
    byte(op);
    modrm(ext, s);
    byte(n);
  }
  void vpsrlq(int d, int s, uint32_t n) { vshift(0x73, 2, d, s, n); }
  void vpsrad(int d, int s, uint32_t n) { vshift(0x72, 4, d, s, n); }
  void vpsrld(int d, int s, uint32_t n) { vshift(0x72, 2, d, s, n); }
  void vpslld(int d, int s, uint32_t n) { vshift(0x72, 6, d, s, n); }
  // The low 32 bits between memory or a general register and a vector
  // register.
  void vmovd(int x, const Mem& m) { vop(1, 0x6E, x, 0, m); }
  void vmovd(const Mem& m, int x) { vop(1, 0x7E, x, 0, m); }
  void vmovd_from(int gpr, int x) { vop(1, 0x7E, x, 0, gpr); }
};

// Where things live while the program runs. General registers: the run's
// record (biased so that its first 256 bytes take one-byte offsets), the
// TEMP window, the register image and wave RAM, the ring counter, ADRS_REG,
// the stored value when memory or the ring takes it, MEMS, scratch. Vector
// registers (the low 32 bits count): ACC, the stored (shifted) value, this
// step's TEMP word, its input, the product, FRC_REG, Y_REG, a scratch, and
// constants: the saturation bounds for ACC and for 2 x ACC, 0xFFF and zero.
constexpr int kRun = RDI, kWin = RSI, kImage = RBX, kRam = RBP, kCounter = R12, kAdrs = R11, kStored = R13;
constexpr int kMems = R15;
// Picks bits 11-23 (BEXTR's control: 13 bits from bit 11).
constexpr int kFloatBits = R8;
constexpr int xAcc = 0, xS = 1, xT = 2, xIn = 3, xP = 4, xFrc = 5, xY = 6, xTmp = 7;
constexpr int xHigh = 8, xLow = 9, xHalfHigh = 10, xHalfLow = 11, xMask = 12, xZero = 13;
constexpr int32_t kRunBias = 128;

constexpr int32_t at(size_t offset) { return static_cast<int32_t>(offset); }
Mem run_field(size_t offset) { return Mem{kRun, -1, 1, at(offset) - kRunBias}; }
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
// 0); `mems_read`: a later step takes the MEMS word an IWT writes as its
// input.
struct Plan {
  bool zero, acc, frcl, yrl, adrl, memory, shifted, product, t, inputs, mems_read;
  int32_t coef;
  int feed;
};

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

void emit_step(Asm& a, const DspStep& st, uint32_t i, const Plan& plan, const uint8_t* image, DspRing ring) {
  if (plan.zero) {
    if (!plan.acc) return;
    // ACC = T + ((T * FRC_REG) >> 12) with T = TEMP[counter & 0x7F].
    a.vmovd(xT, temp_word(0));
    a.vpmuldq(xP, xT, xFrc);
    a.vpsrlq(xP, xP, 12);
    a.vpaddd(xAcc, xT, xP);
    return;
  }
  const uint16_t f = st.flags;
  if (plan.t) a.vmovd(xT, temp_word(st.tra));
  if (plan.inputs) a.vmovd(xIn, input(st.input));
  if (f & DspStep::kIwt) {
    // Into MEMS, and into the inputs when a later step reads it.
    const Mem mems_word{kMems, -1, 1, at(4 * st.iwa)};
    if (plan.feed >= 0) {
      a.load(RAX, slot(i & 3));
      a.store(mems_word, RAX);
      if (plan.mems_read) a.store(input(st.iwa), RAX);
    } else {
      a.store_imm(mems_word, 0);
      if (plan.mems_read) a.store_imm(input(st.iwa), 0);
    }
  }
  if (plan.shifted) {
    switch (st.shift) {
      case 0:
        a.vpminsd(xS, xAcc, xHigh);
        a.vpmaxsd(xS, xS, xLow);
        break;
      case 1:
        // 2 x ACC saturated: ACC held to +-2^22 first, so that doubling
        // cannot wrap.
        a.vpminsd(xS, xAcc, xHalfHigh);
        a.vpmaxsd(xS, xS, xHalfLow);
        a.vpaddd(xS, xS, xS);
        a.vpminsd(xS, xS, xHigh);
        break;
      case 2:
        a.vpaddd(xS, xAcc, xAcc);
        break;
      default:
        a.vmovdqa(xS, xAcc);
        break;
    }
  }
  if (plan.acc) {
    const bool zero = (f & DspStep::kZero) != 0, bsel = (f & DspStep::kBsel) != 0, negb = (f & DspStep::kNegb) != 0;
    if (plan.product) {
      // X * Y in 64 bits; bits 12-43 are (X * Y) >> 12 truncated to 32.
      const int x = (f & DspStep::kXsel) ? xIn : xT;
      switch (st.ysel) {
        case 0:
          a.vpmuldq(xP, x, xFrc);
          break;
        case 1:
          a.vpmuldq(xP, x, run_field(offsetof(DspRun, coefs) + 8 * i));
          break;
        case 2:
          a.vpsrad(xP, xY, 11);
          a.vpmuldq(xP, xP, x);
          break;
        default:
          a.vpsrad(xP, xY, 4);
          a.vpand(xP, xP, xMask);
          a.vpmuldq(xP, xP, x);
          break;
      }
      if (zero) {
        a.vpsrlq(xAcc, xP, 12);
      } else {
        a.vpsrlq(xP, xP, 12);
        const int b = bsel ? xAcc : xT;
        if (negb) a.vpsubd(xAcc, xP, b);
        else a.vpaddd(xAcc, b, xP);
      }
    } else if (zero) {
      a.vpxor(xAcc, xAcc, xAcc);
    } else {
      // Y is zero: ACC = B.
      const int b = bsel ? xAcc : xT;
      if (negb) a.vpsubd(xAcc, xZero, b);
      else if (!bsel) a.vmovdqa(xAcc, xT);
    }
  }
  if (plan.yrl) a.vmovdqa(xY, xIn);
  if (f & DspStep::kTwt) a.vmovd(temp_word(st.twa), xS);
  if (plan.frcl) {
    if (st.shift == 3) a.vpand(xFrc, xS, xMask);
    else a.vpsrad(xFrc, xS, 11);
  }
  const bool mwt = plan.memory && (f & DspStep::kMwt);
  if (mwt || (plan.adrl && st.shift == 3)) a.vmovd_from(kStored, xS);
  if (plan.memory) {
    const Mem half = memory_operand(a, st, load16(image + 0x3200 + 4 * st.masa), ring);
    if (f & DspStep::kMrd) {
      a.load_zx16(RDX, half);
      a.load(RDX, Mem{kRun, RDX, 4, at(offsetof(DspRun, from_float)) - kRunBias});
      a.store(slot((i + 2) & 3), RDX);
    }
    if (mwt) {
      // Integer to float: the sign, exponent and mantissa shift by bits
      // 11-23 from the table, then the mantissa.
      a.bextr(RCX, kStored, kFloatBits);
      a.load_zx16(RDX, Mem{kRun, RCX, 2, at(offsetof(DspRun, to_float)) - kRunBias});
      a.shrx(R14, kStored, RDX);
      a.alu_imm(Asm::kAnd, R14, 0x7FF);
      a.alu_imm(Asm::kAnd, RDX, 0xF800);
      a.alu(Asm::kOr, RDX, R14);
      a.store16(half, RDX);
    }
  }
  if (plan.adrl) {
    if (st.shift == 3) {
      a.mov(kAdrs, kStored);
      a.shift(Asm::kSar, kAdrs, 12);
    } else {
      a.vmovd_from(kAdrs, xIn);
      a.shift(Asm::kSar, kAdrs, 16);
    }
  }
  if (f & DspStep::kEwt) {
    // Bits 8-23 of the stored value.
    a.vpslld(xTmp, xS, 8);
    a.vpsrld(xTmp, xTmp, 16);
    a.vmovd(Mem{kImage, -1, 1, static_cast<int32_t>(0x4580 + 4 * st.ewa)}, xTmp);
  }
}

}  // namespace

bool DspCode::supported() {
  static const bool ok =
      __builtin_cpu_supports("avx") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  return ok;
}

DspCode::DspCode() {
  void* m = mmap(nullptr, kCodeSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return;
  memory_ = static_cast<uint8_t*>(m);
  size_ = kCodeSize;
}

DspCode::~DspCode() {
  if (memory_) munmap(memory_, size_);
}

bool DspCode::build(const DspStep* program, int length, const uint8_t* image, DspRing ring, DspRun& run) {
  entry_ = nullptr;
  if (!memory_ || mprotect(memory_, size_, PROT_READ | PROT_WRITE) != 0) return false;
  // What each step must do, found backward from the end, where none of the
  // four registers is read again.
  Plan plans[128];
  Live live;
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
        live.frc = true;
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
  }
  // The memory read whose pipeline slot each IWT takes.
  int filled[4] = {-1, -1, -1, -1};
  for (int i = 0; i < length; ++i) {
    const DspStep& st = program[i];
    if (st.flags & DspStep::kZeroStep) continue;
    if (st.flags & DspStep::kIwt) plans[i].feed = filled[i & 3];
    if (st.memory_access && (st.flags & DspStep::kMrd)) filled[(i + 2) & 3] = i;
  }
  // The MEMS words later steps take as inputs.
  uint32_t mems_read = 0;
  for (int i = length - 1; i >= 0; --i) {
    const DspStep& st = program[i];
    if (plans[i].zero) continue;
    if (st.flags & DspStep::kIwt) plans[i].mems_read = (mems_read >> st.iwa & 1) != 0;
    if (plans[i].inputs && st.input < 32) mems_read |= 1u << st.input;
  }
  for (int i = 0; i < length; ++i) run.coefs[i] = plans[i].zero ? 0 : plans[i].coef;

  Asm a{memory_, memory_ + size_};
  a.room();
  for (int r : {RBX, RBP, R12, R13, R14, R15}) a.push(r);
  a.lea(kRun, Mem{kRun, -1, 1, kRunBias}, true);
  a.load64(kWin, run_field(offsetof(DspRun, window)));
  a.load64(kImage, run_field(offsetof(DspRun, image)));
  a.load64(kRam, run_field(offsetof(DspRun, ram)));
  a.load(kCounter, run_field(offsetof(DspRun, counter)));
  a.alu(Asm::kXor, kAdrs, kAdrs);
  a.mov_imm(kFloatBits, 13 << 8 | 11);
  for (int x : {xAcc, xFrc, xY, xZero}) a.vpxor(x, x, x);
  const std::pair<int, size_t> constants[] = {{xHigh, offsetof(DspRun, high)},
                                              {xLow, offsetof(DspRun, low)},
                                              {xHalfHigh, offsetof(DspRun, half_high)},
                                              {xHalfLow, offsetof(DspRun, half_low)},
                                              {xMask, offsetof(DspRun, low12)}};
  for (const auto& [x, offset] : constants) a.vmovd(x, run_field(offset));
  // The MIXS inputs the program reads, scaled.
  uint32_t mixs_read = 0;
  for (int i = 0; i < length; ++i) {
    const DspStep& st = program[i];
    if (plans[i].zero) continue;
    if (plans[i].inputs && st.input >= 32 && st.input < 48) mixs_read |= 1u << (st.input - 32);
  }
  a.load64(kMems, run_field(offsetof(DspRun, mems)));
  if (mixs_read) a.load64(RAX, run_field(offsetof(DspRun, mixs)));
  for (uint32_t k = 0; k < 16; ++k) {
    if (!(mixs_read >> k & 1)) continue;
    a.load(RCX, Mem{RAX, -1, 1, at(4 * k)});
    a.shift(Asm::kShl, RCX, 4);
    a.store(input(32 + k), RCX);
  }
  for (int i = 0; i < length && a.room(); ++i) emit_step(a, program[i], static_cast<uint32_t>(i), plans[i], image, ring);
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
bool DspCode::build(const DspStep*, int, const uint8_t*, DspRing, DspRun&) { return false; }

#endif

}  // namespace velt::aica
