// The effects DSP: memory floats, the work registers through the register
// block, and the program, decoded when written and run once per sample.
#include "runtime/aica/mixer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/aica/mixer_dsp_code.h"
#include "runtime/aica/mixer_internal.h"

namespace velt::aica {

// ---------------------------------------------------------------------------
// Memory floats.

namespace {

// For the sign and exponent of a memory float (its top five bits): the two
// top bits of the value placed at bit 31 (the sign, and the bit below it,
// which is the sign's complement for exponents up to 11), and the right
// shift that takes the value from there to its place, 8 + min(e, 11).
struct FloatTops {
  uint32_t entries[32];
  constexpr FloatTops() : entries() {
    for (uint32_t i = 0; i < 32; ++i) {
      const uint32_t s = i >> 4, e = i & 0xF;
      // Exponents above 11 have no implied bit: the bit below the sign repeats it, so the value is
      // small and is shifted by the same 19 places as for exponent 11.
      const uint32_t b = e > 11 ? s : (s ^ 1u);
      entries[i] = (s << 31) | (b << 30) | (8 + (e < 11 ? e : 11));
    }
  }
};
constexpr FloatTops kFloatTops;

// The arithmetic shift extends the sign into the upper bits. Half 0x0000 has exponent 0 and an
// implied one, 0x40000000, which shifted by 8 gives 0x400000; half 0x7800 gives 0.
inline int32_t float_to_int(uint32_t half) {
  const uint32_t top = kFloatTops.entries[(half >> 11) & 0x1F];
  return static_cast<int32_t>((top & 0xC0000000u) | ((half & 0x7FFu) << 19)) >> (top & 31);
}

// Reads bits 0-23 of the value and ignores those above. 0x400000 changes sign bits at 23, so its
// exponent is 0, its mantissa 0 and the result 0x0000. Zero has no change, takes exponent 12 and
// becomes 0x6000, which float_to_int turns back into 0.
inline uint32_t int_to_float(int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  const uint32_t c = v ^ (v << 1);
  // The highest of bits 23-13 where the value's bits change sign gives the
  // exponent 23 - k; without one, bit 12 gives 11, and 12 otherwise (the
  // guard bit 11). The mantissa never shifts by more than 11.
  const uint32_t k = static_cast<uint32_t>(std::bit_width((c & 0xFFF000u) | 0x800u)) - 1;
  const uint32_t e = 23 - k;
  const uint32_t m = ((v << std::min<uint32_t>(e, 11)) >> 11) & 0x7FFu;
  return (((v >> 23) & 1u) << 15) | (e << 11) | m;
}

}  // namespace

int32_t dsp_float_to_int(uint16_t half) { return float_to_int(half); }

uint16_t dsp_int_to_float(int32_t value) { return static_cast<uint16_t>(int_to_float(value)); }

// ---------------------------------------------------------------------------
// Effects DSP.

void Mixer::ring_buffer_written() {
  // The ring is 0x2000 to 0x10000 words long, a power of two, so a mask can wrap it; the base
  // moves in units of 2 KB. Base and mask are handed to DspCode::build, so code built for the old
  // ring has to go.
  const uint32_t r = reg16(0x2804);
  ring_mask = (0x2000u << ((r >> 13) & 3)) - 1;
  ring_base = (r & 0x3FF) << 11;
  dsp_code_stale();
}

// Restarts the settling count, so a program that keeps changing goes on being interpreted instead
// of being rebuilt for each change. Clearing dsp_code_made allows one new build attempt.
void Mixer::dsp_code_stale() {
  dsp_code_due = kDspCodeSettle;
  dsp_code_made = false;
  dsp_code_live = false;
  if (dsp_code) dsp_code->clear();
}

// Moves the window without changing what the program sees: the words are read through the old turn
// and written back through the new one.
void DspTemp::turn_to(uint32_t t) {
  int32_t words[128];
  for (uint32_t p = 0; p < 128; ++p) words[p] = (*this)[p];
  turn_ = t & 0x7F;
  for (uint32_t p = 0; p < 128; ++p) (*this)[p] = words[p];
}

// Sends still waiting must be added first, or MIXS would read short. A word spans two registers,
// low bits first: TEMP 0x123456 reads as 0x56 and then 0x1234. MIXS is 20 bits wide and splits
// after four, so 0x12345 reads as 0x5 and 0x1234.
uint32_t Mixer::dsp_state_read(uint32_t offset, uint32_t size) {
  add_sends();
  int32_t v = 0;
  int split = 8;
  if (offset < 0x4400) {
    v = temp[((offset - 0x4000) >> 3) & 0x7F];
  } else if (offset < 0x4500) {
    v = mems[((offset - 0x4400) >> 3) & 0x1F];
  } else {
    v = mixs[((offset - 0x4500) >> 3) & 0xF];
    split = 4;
  }
  const bool high = (offset & 4) != 0;
  const uint32_t value = high ? (static_cast<uint32_t>(v >> split) & 0xFFFF) : (static_cast<uint32_t>(v) & ((1u << split) - 1));
  if (size == 1) return (offset & 1) ? (value >> 8) & 0xFF : value & 0xFF;
  return value;
}

void Mixer::dsp_state_write(uint32_t offset, uint32_t value, uint32_t size) {
  ++dsp_state_writes;
  add_sends();
  if (size == 4) size = 2;
  int32_t* word;
  int split = 8;
  if (offset < 0x4400) {
    word = &temp[((offset - 0x4000) >> 3) & 0x7F];
  } else if (offset < 0x4500) {
    word = &mems[((offset - 0x4400) >> 3) & 0x1F];
  } else {
    word = &mixs[((offset - 0x4500) >> 3) & 0xF];
    split = 4;
  }
  const uint32_t low_mask = (1u << split) - 1;
  uint32_t v = static_cast<uint32_t>(*word);
  const bool high = (offset & 4) != 0;
  const bool odd = (offset & 1) != 0;
  if (high) {
    if (size == 2) {
      // The high register carries the sign, so a 16-bit write extends it through the top of the
      // word: 0x8000 into TEMP gives 0xFF800000 plus the old low byte.
      v = (static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value))) << split) | (v & low_mask);
    } else if (!odd) {
      // The lower byte of the high register holds no sign, so the bits above it are kept; the odd
      // byte below replaces them and extends the sign.
      v = (v & ~(0xFFu << split)) | ((value & 0xFF) << split);
    } else {
      const uint32_t keep = v & ((1u << (split + 8)) - 1);
      v = keep | (static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(value))) << (split + 8));
    }
  } else {
    // The low register has at most eight bits, so its odd byte has nowhere to go.
    if (size == 1 && odd) return;
    v = (v & ~low_mask) | (value & low_mask);
  }
  *word = static_cast<int32_t>(v);
}

// Turns the 128 instruction slots into steps, and those into a short list of operations with the
// choices folded into one number. dsp_step_by_step calls it when the program is dirty, so a burst
// of writes costs one decode.
void Mixer::dsp_decode() {
  dsp_dirty = false;
  dsp_idle = true;
  dsp_length = 0;
  for (int i = 0; i < 128; ++i) {
    const uint32_t at = 0x3400 + 16 * static_cast<uint32_t>(i);
    const uint64_t inst = (uint64_t{reg16(at)} << 48) | (uint64_t{reg16(at + 4)} << 32) |
                          (uint64_t{reg16(at + 8)} << 16) | uint64_t{reg16(at + 12)};
    bool zero = true;
    for (uint32_t b = 0; b < 16; ++b) zero = zero && regs[at + b] == 0;
    DspStep st;
    if (zero) {
      st.flags = DspStep::kZeroStep;
      program[i] = st;
      continue;
    }
    // Ends up just past the last step that is not zero. Zero steps after it change only ACC, which
    // starts at 0 again in the next sample, so they need not run.
    dsp_length = i + 1;
    auto bit = [inst](int n) { return (inst >> n) & 1u; };
    auto field = [inst](int hi, int lo) { return static_cast<uint8_t>((inst >> lo) & ((1u << (hi - lo + 1)) - 1)); };
    st.tra = field(63, 57);
    st.twa = field(55, 49);
    st.ira = field(44, 39);
    st.iwa = field(37, 33);
    st.ewa = field(27, 24);
    st.masa = field(14, 9);
    st.ysel = field(46, 45);
    st.shift = field(21, 20);
    uint16_t f = 0;
    if (bit(56)) f |= DspStep::kTwt;
    if (bit(47)) f |= DspStep::kXsel;
    if (bit(38)) f |= DspStep::kIwt;
    if (bit(28)) f |= DspStep::kEwt;
    if (bit(23)) f |= DspStep::kAdrl;
    if (bit(22)) f |= DspStep::kFrcl;
    if (bit(19)) f |= DspStep::kYrl;
    if (bit(18)) f |= DspStep::kNegb;
    if (bit(17)) f |= DspStep::kZero;
    if (bit(16)) f |= DspStep::kBsel;
    if (bit(30)) f |= DspStep::kMwt;
    if (bit(29)) f |= DspStep::kMrd;
    if (bit(31)) f |= DspStep::kTable;
    if (bit(8)) f |= DspStep::kAdreb;
    if (bit(7)) f |= DspStep::kNxadr;
    st.flags = f;
    // IRA has six bits and can point beyond the inputs; the clamp sends such values to the last
    // slot and keeps the read inside the array.
    st.input = std::min<uint8_t>(st.ira, kDspInputs - 1);
    st.store_shift = (st.shift == 1 || st.shift == 2) ? 1 : 0;
    st.store_saturates = st.shift < 2;
    st.memory_access = (i & 1) && (f & (DspStep::kMrd | DspStep::kMwt));
    program[i] = st;
  }
  if (dsp_length > 0) dsp_idle = false;
  // The machine code waits until the program has held still for a while.
  dsp_code_stale();
  dsp_op_count = 0;
  for (int i = 0; i < dsp_length; ++i) {
    const DspStep& st = program[i];
    const bool zero = st.flags & DspStep::kZeroStep;
    // A zero step works out ACC from TEMP and FRC without reading the old ACC, so a run of them
    // gives the same result as its last one.
    if (zero && i + 1 < dsp_length && (program[i + 1].flags & DspStep::kZeroStep)) continue;
    DspOp& op = dsp_ops[dsp_op_count++];
    op = DspOp{};
    // The step number is kept because dropped zero steps shift the list, while the memory
    // pipeline's slots go by the original number.
    op.index = static_cast<uint8_t>(i);
    if (zero) {
      op.kind = kZeroKind;
      continue;
    }
    // B: TEMP, ACC, zero, -TEMP, -ACC.
    const uint16_t f = st.flags;
    uint32_t b = 2;
    if (!(f & DspStep::kZero)) b = ((f & DspStep::kBsel) ? 1 : 0) + ((f & DspStep::kNegb) ? 3 : 0);
    // A mixed-radix number from 0 to 639 that dsp_kernel takes apart again. YSEL 1, SHIFT 0, B 2
    // and XSEL give 1 + 32 + 80 = 113; from that, 113 & 3 is 1, (113 >> 4) % 5 is 2, and 113 % 160
    // is at least 80.
    op.kind = static_cast<uint16_t>(st.ysel + 4 * st.shift + 16 * b + ((f & DspStep::kXsel) ? 80 : 0) +
                                    ((f & DspStep::kTwt) ? 160 : 0) + ((f & DspStep::kFrcl) ? 320 : 0));
    op.shift = st.shift;
    op.tra = st.tra;
    op.twa = st.twa;
    op.input = st.input;
    op.iwa = st.iwa;
    op.ewa = st.ewa;
    // The address of the coefficient is stored, not its value, so a program's changes to COEF or
    // MADRS take effect without a new decode.
    op.coef = static_cast<uint16_t>(0x3000 + 4 * i);
    op.rare = static_cast<uint8_t>(((f & DspStep::kIwt) ? 1 : 0) | ((f & DspStep::kYrl) ? 2 : 0) |
                                   ((st.memory_access && (f & DspStep::kMrd)) ? 4 : 0) |
                                   ((st.memory_access && (f & DspStep::kMwt)) ? 8 : 0) |
                                   ((f & DspStep::kAdrl) ? 16 : 0) | ((f & DspStep::kEwt) ? 32 : 0));
    op.madrs = static_cast<uint16_t>(0x3200 + 4 * st.masa);
    op.adreb_mask = (f & DspStep::kAdreb) ? 0xFFF : 0;
    op.nxadr = (f & DspStep::kNxadr) ? 1 : 0;
    op.table = (f & DspStep::kTable) != 0;
  }
}

namespace {

// The part of a DSP step that its kind fixes: B, X, Y, ACC and the stored
// value, with TWT and FRCL.
template <uint32_t K>
[[gnu::always_inline]] inline void dsp_kernel(const DspOp& op, const uint8_t* image, int32_t* window,
                                              const int32_t* in, int32_t& acc, int32_t& frc_reg,
                                              int32_t y_reg, int32_t& inputs, int32_t& shifted) {
  // These are compile-time constants, so each kind becomes straight code without tests. ACC passes
  // to the shifter before it is replaced, which means a step stores the result of the step before
  // it.
  constexpr uint32_t ysel = K & 3, shift = (K >> 2) & 3, bsel = (K >> 4) % 5;
  constexpr bool xsel = (K % 160) >= 80, twt = (K / 160) & 1, frcl = (K / 320) & 1;
  const int32_t t = window[op.tra];
  inputs = in[op.input];
  int32_t b;
  if constexpr (bsel == 0) b = t;
  else if constexpr (bsel == 1) b = acc;
  else if constexpr (bsel == 2) b = 0;
  else if constexpr (bsel == 3) b = wrap32(0 - uint64_t(uint32_t(t)));
  else b = wrap32(0 - uint64_t(uint32_t(acc)));
  const int32_t x = xsel ? inputs : t;
  int32_t y;
  // Y is a 13-bit factor in which 4096 stands for 1, matching the shift by 12 after the product: a
  // COEF of 0x4000 becomes 2048, or one half.
  if constexpr (ysel == 0) y = frc_reg;
  else if constexpr (ysel == 1) y = static_cast<int16_t>(load16(image + op.coef)) >> 3;
  else if constexpr (ysel == 2) y = y_reg >> 11;
  else y = (y_reg >> 4) & 0xFFF;
  // SHIFT 0 and 1 saturate ACC or 2 x ACC to 24 bits, 2 and 3 wrap them.
  if constexpr (shift == 0) shifted = std::clamp(acc, -0x800000, 0x7FFFFF);
  else if constexpr (shift == 1) shifted = static_cast<int32_t>(std::clamp<int64_t>(int64_t{acc} * 2, -0x800000, 0x7FFFFF));
  else if constexpr (shift == 2) shifted = shl32(acc, 1);
  else shifted = acc;
  acc = wrap32(uint64_t(uint32_t(b)) + uint64_t((int64_t{x} * y) >> 12));
  if constexpr (twt) window[op.twa] = shifted;
  // FRC is set after Y was taken, so a step that loads it still multiplies by the old value.
  if constexpr (frcl) frc_reg = shift == 3 ? (shifted & 0xFFF) : (shifted >> 11);
}

// The rarer part of a DSP step, by its kind: 1 IWT, 2 YRL, 4 MRD, 8 MWT (a
// memory access on an odd step), 16 ADRL, 32 EWT, in the step's order.
template <uint32_t R>
[[gnu::always_inline]] inline void dsp_rare(const DspOp& op, uint8_t* image, uint8_t* ram, uint32_t counter,
                                            uint32_t base, uint32_t mask, int32_t* in, int32_t* pipeline,
                                            int32_t& y_reg, int32_t& adrs_reg, int32_t inputs, int32_t shifted) {
  // A read on step 5 goes to slot (5 + 2) & 3 = 3, and IWT on step 7 takes it from there, two
  // steps later. The kernel has fetched its input by now, so this step does not see the new MEMS
  // word.
  if constexpr (R & 1) in[op.iwa] = pipeline[op.index & 3];
  if constexpr (R & 2) y_reg = inputs;
  if constexpr (R & 12) {
    uint32_t a = load16(image + op.madrs) + (static_cast<uint32_t>(adrs_reg) & op.adreb_mask) + op.nxadr;
    // Table addresses are fixed, while ring addresses move with the counter, which falls by one
    // per sample. A word written at offset 0 with counter 5 is found at offset 1 when the counter
    // is 4, so an offset into the ring is a delay in samples.
    a = op.table ? (a & 0xFFFF) : ((a + counter) & mask);
    const uint32_t address = (base + 2 * a) & 0x1FFFFEu;
    if constexpr ((R & 4) != 0) pipeline[(op.index + 2) & 3] = float_to_int(load16(ram + address));
    if constexpr ((R & 8) != 0) store16(ram + address, int_to_float(shifted));
  }
  // Set after the address was formed, so a new ADRS counts from the next step on.
  if constexpr (R & 16) adrs_reg = op.shift == 3 ? (shifted >> 12) : (inputs >> 16);
  if constexpr (R & 32) {
    // The output register keeps the top 16 of the 24 bits: 0x123456 is stored as 0x1234.
    uint8_t* const at = image + 0x4580 + 4u * op.ewa;
    store16(at, (static_cast<uint32_t>(shifted) >> 8) & 0xFFFF);
    store16(at + 2, 0);
  }
}

}  // namespace

[[gnu::flatten]] void Mixer::dsp_step_by_step() {
  // Decoding may find the program empty, so the idle test is needed after it as well. An idle
  // program returns before the sends are added or the counter moves.
  if (dsp_dirty) {
    dsp_decode();
    if (dsp_idle) return;
  } else if (dsp_idle) {
    return;
  }
  add_sends();
  // TEMP's window starts at the counter's word.
  if (temp.turn() != (mdec_ct & 0x7F)) temp.turn_to(mdec_ct & 0x7F);
  if (dsp_code_due > 0) --dsp_code_due;
  if (compiled_dsp && dsp_code_due == 0 && compiled_dsp_supported()) {
    if (!dsp_code_made) {
      // Set before the build, so a program that cannot be built is tried once and then interpreted
      // until dsp_code_stale clears the flag.
      dsp_code_made = true;
      if (!dsp_code) {
        dsp_code = std::make_unique<DspCode>();
        dsp_run = std::make_unique<DspRun>();
      }
      DspRun& r = *dsp_run;
      r.image = regs;
      r.ram = wave_ram;
      r.mixs = mixs;
      r.mems = mems;
      dsp_code_live = dsp_code->build(program, dsp_length, regs, DspRing{ring_base, ring_mask}, r);
    }
    if (dsp_code->ready()) {
      run_dsp_code();
      return;
    }
  }
  // Locals, so that stores to guest memory leave them in registers.
  uint8_t* const image = regs;
  uint8_t* const ram = wave_ram;
  int32_t* const tmp = temp.window();
  const uint32_t counter = mdec_ct;
  const uint32_t base = ring_base, mask = ring_mask;
  // Every input by IRA: MEMS (written back at the end), MIXS and EXTS
  // scaled to 24 bits (neither changes while the program runs), then zero.
  int32_t in[kDspInputs];
  std::memcpy(in, mems, sizeof mems);
  // MIXS gains four bits and EXTS eight, so that both line up with the 24-bit words of MEMS.
  for (uint32_t k = 0; k < 16; ++k) in[32 + k] = shl32(mixs[k], 4);
  for (uint32_t k = 0; k < 2; ++k) in[48 + k] = shl32(static_cast<int16_t>(load16(image + 0x45C0 + 4 * k)), 8);
  in[50] = 0;
  // ACC, FRC, Y, ADRS and the pipeline start from zero in each sample; what must last longer goes
  // through TEMP, MEMS or the ring.
  int32_t acc = 0, frc_reg = 0, y_reg = 0, adrs_reg = 0;
  int32_t pipeline[4] = {0, 0, 0, 0};
  const DspOp* const end = dsp_ops + dsp_op_count;
  for (const DspOp* op = dsp_ops; op != end; ++op) {
    int32_t inputs, shifted;
    switch (op->kind) {
// The macros spell out a case for each of the 640 kinds, so the switch needs one jump per step,
// straight to its own kernel.
#define VELT_DSP_CASE(k) \
  case (k):              \
    dsp_kernel<(k)>(*op, image, tmp, in, acc, frc_reg, y_reg, inputs, shifted); \
    break;
#define VELT_DSP_CASE4(k) VELT_DSP_CASE(k) VELT_DSP_CASE((k) + 1) VELT_DSP_CASE((k) + 2) VELT_DSP_CASE((k) + 3)
#define VELT_DSP_CASE16(k) VELT_DSP_CASE4(k) VELT_DSP_CASE4((k) + 4) VELT_DSP_CASE4((k) + 8) VELT_DSP_CASE4((k) + 12)
#define VELT_DSP_CASE64(k) VELT_DSP_CASE16(k) VELT_DSP_CASE16((k) + 16) VELT_DSP_CASE16((k) + 32) VELT_DSP_CASE16((k) + 48)
      VELT_DSP_CASE64(0) VELT_DSP_CASE64(64) VELT_DSP_CASE64(128) VELT_DSP_CASE64(192) VELT_DSP_CASE64(256)
      VELT_DSP_CASE64(320) VELT_DSP_CASE64(384) VELT_DSP_CASE64(448) VELT_DSP_CASE64(512) VELT_DSP_CASE64(576)
#undef VELT_DSP_CASE64
#undef VELT_DSP_CASE16
#undef VELT_DSP_CASE4
#undef VELT_DSP_CASE
      case kZeroKind: {
        // The same as a step with its fields at zero: B and X are TEMP word 0, and Y is FRC. It
        // stores nothing, so the rare part is skipped.
        const int32_t t = tmp[0];
        acc = wrap32(uint64_t(uint32_t(t)) + uint64_t((int64_t{t} * frc_reg) >> 12));
        continue;
      }
      default:
        // Holds because dsp_decode builds kinds from 0 to 639 or kZeroKind. A new kind without a
        // case here would be undefined behaviour.
        __builtin_unreachable();
    }
    if (op->rare == 0) continue;
    switch (op->rare) {
#define VELT_DSP_RARE(r)                                                                                       \
  case (r):                                                                                                    \
    dsp_rare<(r)>(*op, image, ram, counter, base, mask, in, pipeline, y_reg, adrs_reg, inputs, shifted); \
    break;
#define VELT_DSP_RARE4(r) VELT_DSP_RARE(r) VELT_DSP_RARE((r) + 1) VELT_DSP_RARE((r) + 2) VELT_DSP_RARE((r) + 3)
      VELT_DSP_RARE(1) VELT_DSP_RARE(2) VELT_DSP_RARE(3) VELT_DSP_RARE4(4) VELT_DSP_RARE4(8) VELT_DSP_RARE4(12)
      VELT_DSP_RARE4(16) VELT_DSP_RARE4(20) VELT_DSP_RARE4(24) VELT_DSP_RARE4(28) VELT_DSP_RARE4(32)
      VELT_DSP_RARE4(36) VELT_DSP_RARE4(40) VELT_DSP_RARE4(44) VELT_DSP_RARE4(48) VELT_DSP_RARE4(52)
      VELT_DSP_RARE4(56) VELT_DSP_RARE4(60)
#undef VELT_DSP_RARE4
#undef VELT_DSP_RARE
      default:
        __builtin_unreachable();
    }
  }
  // IWA has five bits, so IWT can write only the first 32 inputs, which are the MEMS words copied
  // back here.
  std::memcpy(mems, in, sizeof mems);
  // Runs from the ring length down to 1 and starts over: with a ring of 0x2000 words, 2, 1,
  // 0x2000.
  if (--mdec_ct == 0) mdec_ct = ring_mask + 1;
  // Turns TEMP along with the counter, so the check at the top seldom has to move the words with
  // turn_to.
  temp.turn_down();
}

void Mixer::EffectsLevels::make(const uint8_t* words) {
  // The copy is taken first and the levels are read from it, so they match the sends stored beside
  // them. memmove allows the source to overlap the copy.
  std::memmove(sends, words, sizeof sends);
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t send = load16(sends + 4 * i);
    level[i] = kVolumeLut[(send >> 8) & 0xF];
    // Pan counts the other way from level: 0 picks the last volume entry and 15 the first.
    pan[i] = kVolumeLut[~send & 0xF];
    to_left[i] = (send & 0x10) ? -1 : 0;
  }
}

bool Mixer::compiled_dsp_supported() { return DspCode::supported(); }

// dsp_code stays null until the first build, so the pointer is tested before it is asked.
bool Mixer::dsp_compiled() const { return dsp_code && dsp_code->ready(); }

DspRun::DspRun() : mixs_in() {
  // Bits 11-23 are enough to settle sign and exponent, since int_to_float looks no lower for the
  // exponent.
  for (uint32_t top = 0; top < 8192; ++top) {
    // The float of any value with these bits 11-23: its sign and exponent,
    // and its mantissa, the 11 bits from bit 11 - min(e, 11) up.
    const uint32_t f = int_to_float(static_cast<int32_t>(top << 11));
    const uint32_t e = (f >> 11) & 0xF;
    // Packs the sign and exponent into the top half, the mantissa's length into bits 8-15 and its
    // lowest bit into bits 0-7. For 0x400000 the exponent is 0 and the entry 0x0B0B: 11 bits, from
    // bit 11 up.
    to_float[top] = ((f & 0xF800u) << 16) | (11u << 8) | (11 - std::min<uint32_t>(e, 11));
  }
  for (uint32_t half = 0; half < 65536; ++half) from_float[half] = float_to_int(half);
}

}  // namespace velt::aica
