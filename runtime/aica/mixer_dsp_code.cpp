#include "runtime/aica/mixer_dsp_code.h"

#include <cstddef>
#include <initializer_list>
#include <utility>

#include "runtime/aica/mixer.h"
#include "runtime/core/x64_asm.h"

#if defined(__x86_64__) && defined(__linux__)
#include <sys/mman.h>
#define VELT_DSP_CODE 1
#endif

namespace velt::aica {

#ifdef VELT_DSP_CODE
namespace {

constexpr size_t kCodeSize = 64 * 1024;

using namespace velt::x64;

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
