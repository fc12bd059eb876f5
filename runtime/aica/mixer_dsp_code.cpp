#include "runtime/aica/mixer_dsp_code.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <iterator>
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
// record (pointing at the conversion table, with what the code reads most
// just before it), the
// TEMP window through two pointers (words 0-63 and 64-127, each biased so
// that its words take one-byte offsets), MEMS, the coefficients (a pointer
// that moves along with the steps, so that each step's coefficient takes a
// one-byte offset), the register image (biased to EFREG and EXTS), wave RAM,
// the ring counter, ADRS_REG, the pipeline slots that memory reads fill (1
// and 3: only odd steps reach memory, and a read fills the slot two steps
// on), scratch (RAX, RCX, RDX). The pointers that vector loads and stores
// use most take registers below R8, which keep their VEX prefixes to two
// bytes. Vector registers (the low 32 bits count): ACC (in one of two, so
// that a step that stores ACC as it is takes the register that holds it
// while the new ACC goes to the other), the stored (shifted) value, this
// step's TEMP word, its input, the product, FRC_REG, Y_REG, a scratch, and
// zero, the saturation bounds for ACC and for 2 x ACC (set up when used).
// The other constants (0xFFF, the byte order) are read from the run's record
// where they are used.
constexpr int kRun = RDI, kWin = RSI, kWinHigh = RBX, kMems = RBP, kImage = R12, kCoefs = R13, kCounter = R14,
              kRam = R15, kAdrs = R11;
constexpr int kSlots[4] = {-1, R9, -1, R10};
// Picks bits 11-23 (BEXTR's control: 13 bits from bit 11).
constexpr int kFloatBits = R8;
constexpr int xAccs[2] = {0, 7};
constexpr int xS = 1, xT = 2, xIn = 3, xP = 4, xFrc = 5, xY = 6, xTmp = 8;
constexpr int xZero = 13, xHigh = 9, xLow = 10, xHalfHigh = 11, xHalfLow = 12;
constexpr int32_t kRunBias = static_cast<int32_t>(offsetof(DspRun, to_float));
static_assert(offsetof(DspRun, to_float) - offsetof(DspRun, mixs_in) <= 128);
// Where the two window pointers point: 128 bytes past words 0 and 64.
constexpr int32_t kWinBias = 128, kWinHighBias = 384;
// The image pointer: EFREG's words at -64 to -4, EXTS at 0 and 4.
constexpr int32_t kImageBias = 0x45C0;

constexpr int32_t at(size_t offset) { return static_cast<int32_t>(offset); }
Mem run_field(size_t offset) { return Mem{kRun, -1, 1, at(offset) - kRunBias}; }
const Mem kHigh = run_field(offsetof(DspRun, high)), kLow = run_field(offsetof(DspRun, low)),
          kHalfHigh = run_field(offsetof(DspRun, half_high)), kHalfLow = run_field(offsetof(DspRun, half_low)),
          kLow12 = run_field(offsetof(DspRun, low12));

// The callee-saved registers the code uses, by bit number.
constexpr uint32_t bit(int r) { return 1u << r; }
constexpr int kSaved[] = {RBX, RBP, R12, R13, R14, R15};

// The code being made, and which of the saved registers it uses.
struct Code {
  Asm& a;
  uint32_t used = 0;
  // The vector registers that hold constants, by bit number.
  uint32_t constants = 0;
  // The byte of `coefs` the coefficient pointer points at.
  int32_t coef_base = 0;

  Mem use(int reg, int32_t disp, int index = -1, int scale = 1) {
    used |= bit(reg);
    if (index >= 0) used |= bit(index);
    return Mem{reg, index, scale, disp};
  }
  // TEMP word w of the run.
  Mem temp_word(uint32_t w) {
    return w < 64 ? use(kWin, at(4 * w) - kWinBias) : use(kWinHigh, at(4 * w) - kWinHighBias);
  }
  // Where input i (IRA) below 48 lies: MEMS as it is now, or MIXS scaled.
  Mem input_word(uint32_t i) {
    return i < 32 ? use(kMems, at(4 * i)) : run_field(offsetof(DspRun, mixs_in) + 4 * (i - 32));
  }
  // A vector register that holds a constant.
  int constant(int x) {
    constants |= bit(x);
    return x;
  }
  // Byte offset o of the image.
  Mem image(uint32_t o) { return use(kImage, at(o) - kImageBias); }
  // Coefficient word k (of `coefs`), moving the pointer when it is out of
  // reach of a one-byte offset.
  Mem coef(uint32_t k) {
    const int32_t o = at(4 * k);
    if (o - coef_base < -128 || o - coef_base > 127) {
      a.lea(kCoefs, Mem{kCoefs, -1, 1, o + 128 - coef_base}, true);
      coef_base = o + 128;
    }
    return use(kCoefs, o - coef_base);
  }
};

// Input i into vector register x: MEMS, MIXS scaled, EXTS scaled, or zero.
void load_input(Code& c, int x, uint32_t i) {
  Asm& a = c.a;
  if (i < 48) {
    a.vmovd(x, c.input_word(i));
  } else if (i < 50) {
    a.vmovd(x, c.image(0x45C0 + 4 * (i - 48)));
    a.vpslld(x, x, 16);
    a.vpsrad(x, x, 8);
  } else {
    a.vpxor(x, x, x);
  }
}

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
// 0); `read_taken`: an IWT takes what this step's memory read brings.
// Two steps in a row whose Y are coefficients and the second's X an input
// that nothing else in it reads make their products together: the first
// (`pair_first`) multiplies its X and the second's input side by side, and
// the second (`pair_second`) takes its product from there.
struct Plan {
  bool zero, acc, frcl, yrl, adrl, memory, shifted, product, t, inputs, read_taken, pair_first, pair_second;
  // IWT and EWT done: a later step does not write the same MEMS word before
  // one reads it, or the same EFREG word (the run's last values are what
  // stays).
  bool iwt, ewt;
  int32_t coef;
  // Where Y lies in `coefs` (for the first of two, the second's two words on).
  uint32_t coef_slot;
  int feed;
  uint32_t pair_input;  // the second step's input, for the first
};

// The halfword a memory access reaches, as an operand; `reg` may hold its
// address.
Mem memory_operand(Code& c, const DspStep& st, uint32_t madrs, DspRing ring, int reg) {
  Asm& a = c.a;
  const uint16_t f = st.flags;
  const uint32_t offset = madrs + ((f & DspStep::kNxadr) ? 1 : 0);
  const bool table = (f & DspStep::kTable) != 0;
  if (table && !(f & DspStep::kAdreb)) return c.use(kRam, at((ring.base + 2 * (offset & 0xFFFF)) & 0x1FFFFE));
  if (f & DspStep::kAdreb) {
    a.mov(reg, kAdrs);
    a.alu_imm(Asm::kAnd, reg, 0xFFF);
    if (table) {
      a.alu_imm_short(Asm::kAdd, reg, at(offset));
    } else {
      c.used |= bit(kCounter);
      a.lea(reg, Mem{reg, kCounter, 1, at(offset)});
    }
  } else {
    a.lea(reg, c.use(kCounter, at(offset)));
  }
  const uint32_t mask = table ? 0xFFFF : ring.mask;
  a.alu_imm(Asm::kAnd, reg, mask);
  // Inside wave RAM whatever the index: no wrap.
  if (ring.base + 2 * mask <= 0x1FFFFE) return c.use(kRam, at(ring.base), reg, 2);
  a.alu(Asm::kAdd, reg, reg);
  a.alu_imm(Asm::kAdd, reg, ring.base);
  a.alu_imm(Asm::kAnd, reg, 0x1FFFFE);
  return c.use(kRam, 0, reg);
}

// Emits step i; `acc` is the register that holds ACC, and the one that
// holds it after the step on return.
void emit_step(Code& c, const DspStep& st, uint32_t i, const Plan& plan, const uint8_t* image, DspRing ring,
               int& acc) {
  Asm& a = c.a;
  if (plan.zero) {
    if (!plan.acc) return;
    // ACC = T + ((T * FRC_REG) >> 12) with T = TEMP[counter & 0x7F].
    a.vmovd(xT, c.temp_word(0));
    a.vpmuldq(xP, xT, xFrc);
    a.vpsrlq(xP, xP, 12);
    a.vpaddd(acc, xT, xP);
    return;
  }
  const uint16_t f = st.flags;
  if (plan.t) a.vmovd(xT, c.temp_word(st.tra));
  if (plan.inputs) load_input(c, xIn, st.input);
  if (plan.iwt) {
    const Mem mems_word = c.use(kMems, at(4 * st.iwa));
    if (plan.feed >= 0) a.store(mems_word, kSlots[i & 3]);
    else a.store_imm(mems_word, 0);
  }
  // The stored value: ACC itself when it is stored as it is.
  int s = xS;
  if (plan.shifted) {
    switch (st.shift) {
      case 0:
        a.vpminsd(xS, acc, c.constant(xHigh));
        a.vpmaxsd(xS, xS, c.constant(xLow));
        break;
      case 1:
        // 2 x ACC saturated: ACC held to +-2^22 first, so that doubling
        // cannot wrap.
        a.vpminsd(xS, acc, c.constant(xHalfHigh));
        a.vpmaxsd(xS, xS, c.constant(xHalfLow));
        a.vpaddd(xS, xS, xS);
        a.vpminsd(xS, xS, c.constant(xHigh));
        break;
      case 2:
        a.vpaddd(xS, acc, acc);
        break;
      default:
        s = acc;
        break;
    }
  }
  if (plan.acc) {
    const int in = acc;
    const int out = s == acc ? (acc == xAccs[0] ? xAccs[1] : xAccs[0]) : acc;
    const bool zero = (f & DspStep::kZero) != 0, bsel = (f & DspStep::kBsel) != 0, negb = (f & DspStep::kNegb) != 0;
    const int b = bsel ? in : xT;
    if (plan.pair_second) {
      // The product is in the third word of xP, already shifted.
      if (zero) {
        a.vpsrldq(out, xP, 8);
      } else {
        a.vpsrldq(xP, xP, 8);
        if (negb) a.vpsubd(out, xP, b);
        else a.vpaddd(out, b, xP);
      }
    } else if (plan.product) {
      // X * Y in 64 bits; bits 12-43 are (X * Y) >> 12 truncated to 32.
      const int x = (f & DspStep::kXsel) ? xIn : xT;
      switch (st.ysel) {
        case 0:
          a.vpmuldq(xP, x, xFrc);
          break;
        case 1:
          if (plan.pair_first) {
            // With the next step's X * Y in the upper half (its input as
            // it will be, after this step's IWT). (Its word inserted: a
            // 16-byte read over words stored shortly before waits for the
            // stores to reach the cache.)
            a.vpinsrd(xP, x, c.input_word(plan.pair_input), 2);
            a.vpmuldq(xP, xP, c.coef(plan.coef_slot));
          } else {
            a.vpmuldq(xP, x, c.coef(plan.coef_slot));
          }
          break;
        case 2:
          a.vpsrad(xP, xY, 11);
          a.vpmuldq(xP, xP, x);
          break;
        default:
          a.vpsrad(xP, xY, 4);
          a.vpand(xP, xP, kLow12);
          a.vpmuldq(xP, xP, x);
          break;
      }
      if (zero) {
        a.vpsrlq(out, xP, 12);
      } else {
        a.vpsrlq(xP, xP, 12);
        if (negb) a.vpsubd(out, xP, b);
        else a.vpaddd(out, b, xP);
      }
    } else if (zero) {
      a.vpxor(out, out, out);
    } else if (negb) {
      // Y is zero: ACC = B.
      a.vpsubd(out, xZero, b);
    } else if (b != out) {
      a.vmovdqa(out, b);
    }
    acc = out;
  }
  if (plan.yrl) a.vmovdqa(xY, xIn);
  if (f & DspStep::kTwt) a.vmovd(c.temp_word(st.twa), s);
  if (plan.frcl) {
    if (st.shift == 3) a.vpand(xFrc, s, kLow12);
    else a.vpsrad(xFrc, s, 11);
  }
  const bool mwt = plan.memory && (f & DspStep::kMwt);
  const bool mrd = plan.memory && (f & DspStep::kMrd) && plan.read_taken;
  if (mwt) {
    // Integer to float, into AX: the mantissa by the BEXTR control for bits
    // 11-23 of the value, then the sign and exponent from the same entry.
    a.vmovd_from(RDX, s);
    a.bextr(RCX, RDX, kFloatBits);
    a.load(RAX, Mem{kRun, RCX, 4, at(offsetof(DspRun, to_float)) - kRunBias});
    a.bextr(RAX, RDX, RAX);
    a.or16(RAX, Mem{kRun, RCX, 4, at(offsetof(DspRun, to_float)) + 2 - kRunBias});
  }
  if (mwt || mrd) {
    const Mem half = memory_operand(c, st, load16(image + 0x3200 + 4 * st.masa), ring, RCX);
    if (mrd) {
      a.load_zx16(RDX, half);
      a.load(kSlots[(i + 2) & 3], Mem{kRun, RDX, 4, at(offsetof(DspRun, from_float)) - kRunBias});
    }
    if (mwt) a.store16(half, RAX);
  }
  if (plan.adrl) {
    if (st.shift == 3) {
      a.vmovd_from(kAdrs, s);
      a.shift(Asm::kSar, kAdrs, 12);
    } else {
      a.vmovd_from(kAdrs, xIn);
      a.shift(Asm::kSar, kAdrs, 16);
    }
  }
  if (plan.ewt) {
    // Bits 8-23 of the stored value.
    a.vpshufb(xTmp, s, run_field(offsetof(DspRun, middle_bytes)));
    a.vmovd(c.image(0x4580 + 4 * st.ewa), xTmp);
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
  // MEMS words written later before any step reads them, EFREG words
  // written later.
  uint32_t mems_overwritten = 0, efreg_overwritten = 0;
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
    p.iwt = (f & DspStep::kIwt) && !(mems_overwritten >> st.iwa & 1);
    if (f & DspStep::kIwt) mems_overwritten |= 1u << st.iwa;
    p.ewt = (f & DspStep::kEwt) && !(efreg_overwritten >> st.ewa & 1);
    if (f & DspStep::kEwt) efreg_overwritten |= 1u << st.ewa;
    p.shifted = (f & DspStep::kTwt) || p.ewt || p.frcl || (p.memory && (f & DspStep::kMwt)) ||
                (p.adrl && st.shift == 3);
    p.product = p.acc && !(st.ysel == 1 && p.coef == 0);
    const bool b_temp = p.acc && !(f & (DspStep::kZero | DspStep::kBsel));
    p.t = (p.product && !(f & DspStep::kXsel)) || b_temp;
    p.inputs = (p.product && (f & DspStep::kXsel)) || p.yrl || (p.adrl && st.shift != 3);
    if (p.inputs && st.input < 32) mems_overwritten &= ~(1u << st.input);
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
    if (plans[i].iwt) {
      plans[i].feed = filled[i & 3];
      if (plans[i].feed >= 0) plans[plans[i].feed].read_taken = true;
    }
    if (st.memory_access && (st.flags & DspStep::kMrd)) filled[(i + 2) & 3] = i;
  }
  // Steps that make their products together.
  for (int i = 0; i + 1 < length; ++i) {
    Plan& p = plans[i];
    Plan& q = plans[i + 1];
    const DspStep& next = program[i + 1];
    // (The first's product stays in xP, shifted: not with ZERO, which
    // shifts it straight into ACC.)
    if (p.zero || q.zero || p.pair_second || !p.product || !q.product || program[i].ysel != 1 || next.ysel != 1 ||
        (program[i].flags & DspStep::kZero))
      continue;
    if (!(next.flags & DspStep::kXsel) || next.input >= 48 || q.yrl || (q.adrl && next.shift != 3)) continue;
    p.pair_first = true;
    p.pair_input = next.input;
    q.pair_second = true;
    q.inputs = false;
  }
  // The coefficients in the order the steps read them: one word a step, or
  // for two steps that multiply together the first's, a word the multiply
  // reads and leaves, and the second's.
  uint32_t slots = 0;
  for (int i = 0; i < length; ++i) {
    Plan& p = plans[i];
    if (p.zero || !p.product || program[i].ysel != 1 || p.pair_second) continue;
    p.coef_slot = slots;
    run.coefs[slots++] = p.coef;
    if (p.pair_first) {
      run.coefs[slots++] = 0;
      run.coefs[slots++] = plans[i + 1].coef;
    }
  }
  for (uint32_t k = slots; k < sizeof run.coefs / sizeof run.coefs[0]; ++k) run.coefs[k] = 0;

  // The steps first, after room for the prologue, which moves them up once
  // it is known which registers they use.
  constexpr ptrdiff_t kHeadRoom = 256;
  Asm a{memory_ + kHeadRoom, memory_ + size_};
  Code c{a};
  c.coef_base = 128;
  // Registers set up only for programs that use them: ADRS_REG (0 until
  // ADRL sets it), the conversion's control word, FRC_REG, Y_REG, zero.
  bool adrs = false, mwt = false, frc = false, y_reg = false, zero = false;
  for (int i = 0; i < length; ++i) {
    const DspStep& st = program[i];
    const Plan& p = plans[i];
    if (p.zero) {
      frc = frc || p.acc;
      continue;
    }
    adrs = adrs || (p.memory && (st.flags & DspStep::kAdreb));
    mwt = mwt || (p.memory && (st.flags & DspStep::kMwt));
    frc = frc || (p.product && st.ysel == 0);
    y_reg = y_reg || (p.product && st.ysel >= 2);
    zero = zero || (p.acc && !p.product && (st.flags & DspStep::kNegb));
  }
  // The MIXS inputs the program reads, scaled.
  uint32_t mixs_read = 0;
  for (int i = 0; i < length; ++i) {
    const DspStep& st = program[i];
    if (plans[i].zero) continue;
    if (plans[i].inputs && st.input >= 32 && st.input < 48) mixs_read |= 1u << (st.input - 32);
    if (plans[i].pair_first && plans[i].pair_input >= 32) mixs_read |= 1u << (plans[i].pair_input - 32);
  }
  int acc = xAccs[0];
  a.room();
  for (int i = 0; i < length && a.room(); ++i)
    emit_step(c, program[i], static_cast<uint32_t>(i), plans[i], image, ring, acc);
  if (a.room())
    for (int k = static_cast<int>(std::size(kSaved)) - 1; k >= 0; --k)
      if (c.used & bit(kSaved[k])) a.pop(kSaved[k]);
  if (!a.full) a.ret();
  if (a.full) return false;
  const size_t body = static_cast<size_t>(a.p - (memory_ + kHeadRoom));

  uint8_t head_bytes[kHeadRoom];
  Asm h{head_bytes, head_bytes + kHeadRoom};
  for (int r : kSaved)
    if (c.used & bit(r)) h.push(r);
  h.lea(kRun, Mem{kRun, -1, 1, kRunBias}, true);
  if (c.used & (bit(kWin) | bit(kWinHigh))) {
    h.load64(kWin, run_field(offsetof(DspRun, window)));
    if (c.used & bit(kWinHigh)) h.lea(kWinHigh, Mem{kWin, -1, 1, kWinHighBias}, true);
    if (c.used & bit(kWin)) h.lea(kWin, Mem{kWin, -1, 1, kWinBias}, true);
  }
  if (c.used & bit(kImage)) {
    h.load64(kImage, run_field(offsetof(DspRun, image)));
    h.alu_imm(Asm::kAdd, kImage, kImageBias, true);
  }
  if (c.used & bit(kRam)) h.load64(kRam, run_field(offsetof(DspRun, ram)));
  if (c.used & bit(kCounter)) h.load(kCounter, run_field(offsetof(DspRun, counter)));
  if (c.used & bit(kCoefs)) h.lea(kCoefs, run_field(offsetof(DspRun, coefs) + 128), true);
  if (c.used & bit(kMems)) h.load64(kMems, run_field(offsetof(DspRun, mems)));
  if (adrs) h.alu(Asm::kXor, kAdrs, kAdrs);
  if (mwt) h.mov_imm(kFloatBits, 13 << 8 | 11);
  h.vpxor(xAccs[0], xAccs[0], xAccs[0]);
  if (frc) h.vpxor(xFrc, xFrc, xFrc);
  if (y_reg) h.vpxor(xY, xY, xY);
  if (zero) h.vpxor(xZero, xZero, xZero);
  for (auto [x, m] : {std::pair{xHigh, kHigh}, {xLow, kLow}, {xHalfHigh, kHalfHigh}, {xHalfLow, kHalfLow}})
    if (c.constants & bit(x)) h.vmovd(x, m);
  if (mixs_read) h.load64(RAX, run_field(offsetof(DspRun, mixs)));
  for (uint32_t k = 0; k < 16; k += 4) {
    if (!(mixs_read >> k & 15)) continue;
    h.vmovdqu(xP, Mem{RAX, -1, 1, at(4 * k)});
    h.vpslld(xP, xP, 4);
    h.vmovdqu(run_field(offsetof(DspRun, mixs_in) + 4 * k), xP);
  }
  const size_t head = static_cast<size_t>(h.p - head_bytes);
  std::memmove(memory_ + head, memory_ + kHeadRoom, body);
  std::memcpy(memory_, head_bytes, head);
  if (mprotect(memory_, size_, PROT_READ | PROT_EXEC) != 0) return false;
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
