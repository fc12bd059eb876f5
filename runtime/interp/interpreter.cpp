#include "runtime/interp/interpreter.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/abi.h"
#include "runtime/core/fenv.h"
#include "runtime/core/fsca.h"
#include "runtime/interp/decoder.h"

namespace velt::devinterp {

namespace {

using sh4::Ctx;
using sh4::Instr;
using sh4::Op;

constexpr uint32_t kSrS = 1u << 1;
constexpr uint32_t kSrQ = 1u << 8;
constexpr uint32_t kSrM = 1u << 9;

// Instructions stepped per run that are traced (VELT_DEVINTERP_TRACE).
uint64_t trace_budget() {
  static const uint64_t budget = [] {
    const char* v = std::getenv("VELT_DEVINTERP_TRACE");
    return v ? static_cast<uint64_t>(std::strtoull(v, nullptr, 0)) : 0;
  }();
  return budget;
}

// Every word decoded once: decoding is a pure function of the word, so a
// table indexed by the fetched word stays right whatever the guest writes.
const Instr* decoded() {
  static const std::array<Instr, 65536>* table = [] {
    auto* t = new std::array<Instr, 65536>;
    for (uint32_t w = 0; w < 65536; ++w) (*t)[w] = sh4::decode(static_cast<uint16_t>(w));
    return t;
  }();
  return table->data();
}

inline float as_float(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

inline uint32_t as_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

inline double pair_double(const uint32_t* bank, unsigned n) {
  const uint64_t bits = (uint64_t(bank[n]) << 32) | bank[n + 1];
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

inline void set_pair_double(uint32_t* bank, unsigned n, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  bank[n] = uint32_t(bits >> 32);
  bank[n + 1] = uint32_t(bits);
}

inline uint32_t ftrc_of(double v) {
  if (std::isnan(v)) return 0x80000000u;
  if (v >= 2147483648.0) return 0x7FFFFFFFu;
  if (v <= -2147483648.0) return 0x80000000u;
  return static_cast<uint32_t>(static_cast<int32_t>(v));
}

// Executes single non-branch instructions on one run's state.
struct Machine {
  Ctx& ctx;
  Memory& mem;

  uint16_t ld16(uint32_t a) { return mem.fast_load<uint16_t>(a, &Memory::read16_slow); }
  uint32_t ld32(uint32_t a) { return mem.fast_load<uint32_t>(a, &Memory::read32_slow); }
  void st16(uint32_t a, uint32_t v) {
    mem.fast_store<uint16_t>(a, static_cast<uint16_t>(v), &Memory::write16_slow);
  }
  void st32(uint32_t a, uint32_t v) { mem.fast_store<uint32_t>(a, v, &Memory::write32_slow); }
  uint32_t lds8(uint32_t a) { return static_cast<uint32_t>(static_cast<int8_t>(mem.read8(a))); }
  uint32_t lds16(uint32_t a) { return static_cast<uint32_t>(static_cast<int16_t>(ld16(a))); }

  void set_bit(uint32_t bit, bool on) { ctx.sr = on ? (ctx.sr | bit) : (ctx.sr & ~bit); }

  // Executes one ordinary instruction (inlined into the run loop).
  [[gnu::always_inline]] inline void exec(uint32_t pc, const Instr& in);
  // The same out of line, for delay slots.
  [[gnu::noinline]] void exec_slot(uint32_t pc, const Instr& in) { exec(pc, in); }
  [[gnu::noinline]] void exec_fp(uint32_t pc, const Instr& in);
  void div1(unsigned n, unsigned m);
};

void Machine::div1(unsigned n, unsigned m) {
  uint32_t& rn = ctx.r[n];
  const uint32_t rm = ctx.r[m];
  const uint32_t old_q = (ctx.sr & kSrQ) ? 1 : 0;
  const uint32_t mbit = (ctx.sr & kSrM) ? 1 : 0;
  uint32_t q = rn >> 31;
  rn = (rn << 1) | (ctx.t & 1);
  const uint32_t before = rn;
  uint32_t carry;
  if (old_q == mbit) {
    rn -= rm;
    carry = rn > before;
  } else {
    rn += rm;
    carry = rn < before;
  }
  q = q ^ carry ^ mbit;
  set_bit(kSrQ, q != 0);
  ctx.t = (q == mbit) ? 1 : 0;
}

inline void Machine::exec(uint32_t pc, const Instr& in) {
  uint32_t* const r = ctx.r;
  // The fields are read where a case uses them, so that nothing is loaded
  // (or kept live) ahead of the dispatch.
#define n (in.n)
#define m (in.m)
#define uimm (static_cast<uint32_t>(in.imm))
  switch (in.op) {
    // ---- data transfer ----
    case Op::MovImm: r[n] = uimm; break;
    case Op::MovWPc: r[n] = lds16(sh4::pcrel_target(in, pc)); break;
    case Op::MovLPc: r[n] = ld32(sh4::pcrel_target(in, pc)); break;
    case Op::Mov: r[n] = r[m]; break;
    case Op::MovBStore: mem.write8(r[n], static_cast<uint8_t>(r[m])); break;
    case Op::MovWStore: st16(r[n], r[m]); break;
    case Op::MovLStore: st32(r[n], r[m]); break;
    case Op::MovBLoad: r[n] = lds8(r[m]); break;
    case Op::MovWLoad: r[n] = lds16(r[m]); break;
    case Op::MovLLoad: r[n] = ld32(r[m]); break;
    // Pre-decrement stores store the source as it was before the decrement
    // (also when the source is the address register itself).
    case Op::MovBPreDec: { const uint32_t v = r[m]; r[n] -= 1; mem.write8(r[n], static_cast<uint8_t>(v)); break; }
    case Op::MovWPreDec: { const uint32_t v = r[m]; r[n] -= 2; st16(r[n], v); break; }
    case Op::MovLPreDec: { const uint32_t v = r[m]; r[n] -= 4; st32(r[n], v); break; }
    // Post-increment loads: with m = n the loaded value wins.
    case Op::MovBPostInc: { const uint32_t v = lds8(r[m]); r[m] += 1; r[n] = v; break; }
    case Op::MovWPostInc: { const uint32_t v = lds16(r[m]); r[m] += 2; r[n] = v; break; }
    case Op::MovLPostInc: { const uint32_t v = ld32(r[m]); r[m] += 4; r[n] = v; break; }
    case Op::MovLStoreDisp: st32(r[n] + 4 * uimm, r[m]); break;
    case Op::MovLLoadDisp: r[n] = ld32(r[m] + 4 * uimm); break;
    case Op::MovBStoreDisp: mem.write8(r[m] + uimm, static_cast<uint8_t>(r[0])); break;
    case Op::MovWStoreDisp: st16(r[m] + 2 * uimm, r[0]); break;
    case Op::MovBLoadDisp: r[0] = lds8(r[m] + uimm); break;
    case Op::MovWLoadDisp: r[0] = lds16(r[m] + 2 * uimm); break;
    case Op::MovBStoreR0: mem.write8(r[n] + r[0], static_cast<uint8_t>(r[m])); break;
    case Op::MovWStoreR0: st16(r[n] + r[0], r[m]); break;
    case Op::MovLStoreR0: st32(r[n] + r[0], r[m]); break;
    case Op::MovBLoadR0: r[n] = lds8(r[m] + r[0]); break;
    case Op::MovWLoadR0: r[n] = lds16(r[m] + r[0]); break;
    case Op::MovLLoadR0: r[n] = ld32(r[m] + r[0]); break;
    case Op::MovBStoreGbr: mem.write8(ctx.gbr + uimm, static_cast<uint8_t>(r[0])); break;
    case Op::MovWStoreGbr: st16(ctx.gbr + 2 * uimm, r[0]); break;
    case Op::MovLStoreGbr: st32(ctx.gbr + 4 * uimm, r[0]); break;
    case Op::MovBLoadGbr: r[0] = lds8(ctx.gbr + uimm); break;
    case Op::MovWLoadGbr: r[0] = lds16(ctx.gbr + 2 * uimm); break;
    case Op::MovLLoadGbr: r[0] = ld32(ctx.gbr + 4 * uimm); break;
    case Op::Mova: r[0] = sh4::pcrel_target(in, pc); break;
    case Op::Movt: r[n] = ctx.t & 1; break;
    case Op::SwapB: { const uint32_t v = r[m]; r[n] = (v & 0xFFFF0000u) | ((v & 0xFF) << 8) | ((v >> 8) & 0xFF); break; }
    case Op::SwapW: { const uint32_t v = r[m]; r[n] = (v << 16) | (v >> 16); break; }
    case Op::Xtrct: r[n] = (r[n] >> 16) | (r[m] << 16); break;

    // ---- arithmetic ----
    case Op::Add: r[n] += r[m]; break;
    case Op::AddImm: r[n] += uimm; break;
    case Op::Addc: {
      const uint32_t a = r[n], sum = a + r[m], res = sum + (ctx.t & 1);
      r[n] = res;
      ctx.t = (a > sum) || (sum > res);
      break;
    }
    case Op::Addv: {
      const uint32_t a = r[n], b = r[m], res = a + b;
      r[n] = res;
      ctx.t = (((a ^ res) & (b ^ res)) >> 31) & 1;
      break;
    }
    case Op::CmpEqImm: ctx.t = r[0] == uimm; break;
    case Op::CmpEq: ctx.t = r[n] == r[m]; break;
    case Op::CmpHs: ctx.t = r[n] >= r[m]; break;
    case Op::CmpGe: ctx.t = int32_t(r[n]) >= int32_t(r[m]); break;
    case Op::CmpHi: ctx.t = r[n] > r[m]; break;
    case Op::CmpGt: ctx.t = int32_t(r[n]) > int32_t(r[m]); break;
    case Op::CmpPz: ctx.t = int32_t(r[n]) >= 0; break;
    case Op::CmpPl: ctx.t = int32_t(r[n]) > 0; break;
    case Op::CmpStr: {
      const uint32_t x = r[n] ^ r[m];
      ctx.t = !(x & 0xFF000000u) || !(x & 0x00FF0000u) || !(x & 0x0000FF00u) || !(x & 0xFFu);
      break;
    }
    case Op::Div1: div1(n, m); break;
    case Op::Div0s: {
      const bool q = r[n] >> 31, mb = r[m] >> 31;
      set_bit(kSrQ, q);
      set_bit(kSrM, mb);
      ctx.t = q != mb;
      break;
    }
    case Op::Div0u: ctx.sr &= ~(kSrQ | kSrM); ctx.t = 0; break;
    case Op::DmulsL: {
      const int64_t p = int64_t(int32_t(r[n])) * int64_t(int32_t(r[m]));
      ctx.mach = uint32_t(uint64_t(p) >> 32);
      ctx.macl = uint32_t(p);
      break;
    }
    case Op::DmuluL: {
      const uint64_t p = uint64_t(r[n]) * uint64_t(r[m]);
      ctx.mach = uint32_t(p >> 32);
      ctx.macl = uint32_t(p);
      break;
    }
    case Op::Dt: r[n] -= 1; ctx.t = r[n] == 0; break;
    case Op::ExtsB: r[n] = uint32_t(int32_t(int8_t(r[m]))); break;
    case Op::ExtsW: r[n] = uint32_t(int32_t(int16_t(r[m]))); break;
    case Op::ExtuB: r[n] = r[m] & 0xFF; break;
    case Op::ExtuW: r[n] = r[m] & 0xFFFF; break;
    case Op::MacL: {
      const int32_t a = int32_t(ld32(r[n]));
      r[n] += 4;
      const int32_t b = int32_t(ld32(r[m]));
      r[m] += 4;
      const int64_t prod = int64_t(a) * int64_t(b);
      const uint64_t acc = (uint64_t(ctx.mach) << 32) | ctx.macl;
      uint64_t res;
      if (ctx.sr & kSrS) {
        int64_t s = int64_t(acc << 16) >> 16;  // sign-extend from 48 bits
        s += prod;  // |prod| < 2^62 and |s| < 2^47: no overflow
        if (s > 0x7FFFFFFFFFFFll) s = 0x7FFFFFFFFFFFll;
        if (s < -0x800000000000ll) s = -0x800000000000ll;
        res = uint64_t(s);
      } else {
        res = acc + uint64_t(prod);
      }
      ctx.mach = uint32_t(res >> 32);
      ctx.macl = uint32_t(res);
      break;
    }
    case Op::MacW: {
      const int16_t a = int16_t(ld16(r[n]));
      r[n] += 2;
      const int16_t b = int16_t(ld16(r[m]));
      r[m] += 2;
      const int64_t prod = int64_t(a) * int64_t(b);
      if (ctx.sr & kSrS) {
        const int64_t s = int64_t(int32_t(ctx.macl)) + prod;
        if (s > 0x7FFFFFFFll) {
          ctx.macl = 0x7FFFFFFFu;
          ctx.mach |= 1;
        } else if (s < -0x80000000ll) {
          ctx.macl = 0x80000000u;
          ctx.mach |= 1;
        } else {
          ctx.macl = uint32_t(s);
        }
      } else {
        const uint64_t res = ((uint64_t(ctx.mach) << 32) | ctx.macl) + uint64_t(prod);
        ctx.mach = uint32_t(res >> 32);
        ctx.macl = uint32_t(res);
      }
      break;
    }
    case Op::MulL: ctx.macl = r[n] * r[m]; break;
    case Op::MulsW: ctx.macl = uint32_t(int32_t(int16_t(r[n])) * int32_t(int16_t(r[m]))); break;
    case Op::MuluW: ctx.macl = (r[n] & 0xFFFF) * (r[m] & 0xFFFF); break;
    case Op::Neg: r[n] = 0u - r[m]; break;
    case Op::Negc: {
      const uint32_t tmp = 0u - r[m], res = tmp - (ctx.t & 1);
      r[n] = res;
      ctx.t = (0 < tmp) || (tmp < res);
      break;
    }
    case Op::Sub: r[n] -= r[m]; break;
    case Op::Subc: {
      const uint32_t a = r[n], diff = a - r[m], res = diff - (ctx.t & 1);
      r[n] = res;
      ctx.t = (a < diff) || (diff < res);
      break;
    }
    case Op::Subv: {
      const uint32_t a = r[n], b = r[m], res = a - b;
      r[n] = res;
      ctx.t = (((a ^ b) & (a ^ res)) >> 31) & 1;
      break;
    }

    // ---- logic ----
    case Op::And: r[n] &= r[m]; break;
    case Op::AndImm: r[0] &= uimm; break;
    case Op::AndB: { const uint32_t a = ctx.gbr + r[0]; mem.write8(a, mem.read8(a) & uimm); break; }
    case Op::Not: r[n] = ~r[m]; break;
    case Op::Or: r[n] |= r[m]; break;
    case Op::OrImm: r[0] |= uimm; break;
    case Op::OrB: { const uint32_t a = ctx.gbr + r[0]; mem.write8(a, mem.read8(a) | uimm); break; }
    case Op::TasB: {
      const uint32_t a = r[n];
      const uint8_t v = mem.read8(a);
      ctx.t = v == 0;
      mem.write8(a, v | 0x80);
      break;
    }
    case Op::Tst: ctx.t = (r[n] & r[m]) == 0; break;
    case Op::TstImm: ctx.t = (r[0] & uimm) == 0; break;
    case Op::TstB: ctx.t = (mem.read8(ctx.gbr + r[0]) & uimm) == 0; break;
    case Op::Xor: r[n] ^= r[m]; break;
    case Op::XorImm: r[0] ^= uimm; break;
    case Op::XorB: { const uint32_t a = ctx.gbr + r[0]; mem.write8(a, mem.read8(a) ^ uimm); break; }

    // ---- shift and rotate ----
    case Op::Rotl: ctx.t = r[n] >> 31; r[n] = (r[n] << 1) | ctx.t; break;
    case Op::Rotr: ctx.t = r[n] & 1; r[n] = (r[n] >> 1) | (ctx.t << 31); break;
    case Op::Rotcl: { const uint32_t c = r[n] >> 31; r[n] = (r[n] << 1) | (ctx.t & 1); ctx.t = c; break; }
    case Op::Rotcr: { const uint32_t c = r[n] & 1; r[n] = (r[n] >> 1) | ((ctx.t & 1) << 31); ctx.t = c; break; }
    case Op::Shad: {
      const int32_t s = int32_t(r[m]);
      if (s >= 0) r[n] <<= (s & 31);
      else if ((s & 31) == 0) r[n] = (int32_t(r[n]) < 0) ? 0xFFFFFFFFu : 0;
      else r[n] = uint32_t(int32_t(r[n]) >> ((~s & 31) + 1));
      break;
    }
    case Op::Shal: ctx.t = r[n] >> 31; r[n] <<= 1; break;
    case Op::Shar: ctx.t = r[n] & 1; r[n] = uint32_t(int32_t(r[n]) >> 1); break;
    case Op::Shld: {
      const int32_t s = int32_t(r[m]);
      if (s >= 0) r[n] <<= (s & 31);
      else if ((s & 31) == 0) r[n] = 0;
      else r[n] >>= ((~s & 31) + 1);
      break;
    }
    case Op::Shll: ctx.t = r[n] >> 31; r[n] <<= 1; break;
    case Op::Shll2: r[n] <<= 2; break;
    case Op::Shll8: r[n] <<= 8; break;
    case Op::Shll16: r[n] <<= 16; break;
    case Op::Shlr: ctx.t = r[n] & 1; r[n] >>= 1; break;
    case Op::Shlr2: r[n] >>= 2; break;
    case Op::Shlr8: r[n] >>= 8; break;
    case Op::Shlr16: r[n] >>= 16; break;

    // ---- system control ----
    case Op::Clrmac: ctx.mach = ctx.macl = 0; break;
    case Op::Clrs: ctx.sr &= ~kSrS; break;
    case Op::Clrt: ctx.t = 0; break;
    case Op::LdcSr: sh4::write_sr(ctx, r[m]); break;
    case Op::LdcGbr: ctx.gbr = r[m]; break;
    case Op::LdcVbr: ctx.vbr = r[m]; break;
    case Op::LdcSsr: ctx.ssr = r[m]; break;
    case Op::LdcSpc: ctx.spc = r[m]; break;
    case Op::LdcDbr: ctx.dbr = r[m]; break;
    case Op::LdcBank: ctx.r_bank[in.bank] = r[m]; break;
    case Op::LdcLSr: {
      const uint32_t v = ld32(r[m]);
      sh4::write_sr(ctx, v);  // a bank swap happens before the increment
      ctx.r[m] += 4;
      break;
    }
    case Op::LdcLGbr: ctx.gbr = ld32(r[m]); r[m] += 4; break;
    case Op::LdcLVbr: ctx.vbr = ld32(r[m]); r[m] += 4; break;
    case Op::LdcLSsr: ctx.ssr = ld32(r[m]); r[m] += 4; break;
    case Op::LdcLSpc: ctx.spc = ld32(r[m]); r[m] += 4; break;
    case Op::LdcLDbr: ctx.dbr = ld32(r[m]); r[m] += 4; break;
    case Op::LdcLBank: ctx.r_bank[in.bank] = ld32(r[m]); r[m] += 4; break;
    case Op::LdsMach: ctx.mach = r[m]; break;
    case Op::LdsMacl: ctx.macl = r[m]; break;
    case Op::LdsPr: ctx.pr = r[m]; break;
    case Op::LdsLMach: ctx.mach = ld32(r[m]); r[m] += 4; break;
    case Op::LdsLMacl: ctx.macl = ld32(r[m]); r[m] += 4; break;
    case Op::LdsLPr: ctx.pr = ld32(r[m]); r[m] += 4; break;
    case Op::MovcaL: st32(r[n], r[0]); break;
    case Op::Nop:
    case Op::Ocbi:
    case Op::Ocbp:
    case Op::Ocbwb:
      break;
    case Op::Pref:
      if ((r[n] & 0xFC000000u) == 0xE0000000u) mem.sq_flush(r[n]);
      break;
    case Op::Sets: ctx.sr |= kSrS; break;
    case Op::Sett: ctx.t = 1; break;
    case Op::Sleep:
      if (ctx.deadline == ~uint64_t(0)) sh4::unimplemented(ctx, in.raw, pc);
      if (ctx.cycles < ctx.deadline) ctx.cycles = ctx.deadline;
      sh4::deliver_irq(ctx, mem);
      break;
    case Op::StcSr: r[n] = sh4::full_sr(ctx); break;
    case Op::StcGbr: r[n] = ctx.gbr; break;
    case Op::StcVbr: r[n] = ctx.vbr; break;
    case Op::StcSsr: r[n] = ctx.ssr; break;
    case Op::StcSpc: r[n] = ctx.spc; break;
    case Op::StcSgr: r[n] = ctx.sgr; break;
    case Op::StcDbr: r[n] = ctx.dbr; break;
    case Op::StcBank: r[n] = ctx.r_bank[in.bank]; break;
    case Op::StcLSr: { const uint32_t v = sh4::full_sr(ctx); r[n] -= 4; st32(r[n], v); break; }
    case Op::StcLGbr: r[n] -= 4; st32(r[n], ctx.gbr); break;
    case Op::StcLVbr: r[n] -= 4; st32(r[n], ctx.vbr); break;
    case Op::StcLSsr: r[n] -= 4; st32(r[n], ctx.ssr); break;
    case Op::StcLSpc: r[n] -= 4; st32(r[n], ctx.spc); break;
    case Op::StcLSgr: r[n] -= 4; st32(r[n], ctx.sgr); break;
    case Op::StcLDbr: r[n] -= 4; st32(r[n], ctx.dbr); break;
    case Op::StcLBank: r[n] -= 4; st32(r[n], ctx.r_bank[in.bank]); break;
    case Op::StsMach: r[n] = ctx.mach; break;
    case Op::StsMacl: r[n] = ctx.macl; break;
    case Op::StsPr: r[n] = ctx.pr; break;
    case Op::StsLMach: r[n] -= 4; st32(r[n], ctx.mach); break;
    case Op::StsLMacl: r[n] -= 4; st32(r[n], ctx.macl); break;
    case Op::StsLPr: r[n] -= 4; st32(r[n], ctx.pr); break;
    case Op::Trapa:
      ctx.pc = pc;
      sh4::trapa(ctx, mem, uimm & 0xFF);
      break;

    // ---- floating-point system registers ----
    case Op::Fschg: ctx.fpscr ^= sh4::kFpscrSz; break;
    case Op::Frchg:
      for (int i = 0; i < 16; ++i) std::swap(ctx.fr[i], ctx.xf[i]);
      ctx.fpscr ^= sh4::kFpscrFr;
      break;
    case Op::LdsFpul: ctx.fpul = r[m]; break;
    case Op::LdsFpscr: sh4::write_fpscr(ctx, r[m]); break;
    case Op::LdsLFpul: ctx.fpul = ld32(r[m]); r[m] += 4; break;
    case Op::LdsLFpscr: {
      const uint32_t v = ld32(r[m]);
      sh4::write_fpscr(ctx, v);
      r[m] += 4;
      break;
    }
    case Op::StsFpul: r[n] = ctx.fpul; break;
    case Op::StsFpscr: r[n] = ctx.fpscr; break;
    case Op::StsLFpul: r[n] -= 4; st32(r[n], ctx.fpul); break;
    case Op::StsLFpscr: r[n] -= 4; st32(r[n], ctx.fpscr); break;

    case Op::Fldi0: case Op::Fldi1: case Op::Fmov: case Op::FmovLoad: case Op::FmovStore:
    case Op::FmovPostInc: case Op::FmovPreDec: case Op::FmovLoadR0: case Op::FmovStoreR0:
    case Op::Flds: case Op::Fsts: case Op::Fabs: case Op::Fneg: case Op::Fadd: case Op::Fsub:
    case Op::Fmul: case Op::Fdiv: case Op::Fmac: case Op::FcmpEq: case Op::FcmpGt: case Op::Float:
    case Op::Ftrc: case Op::Fsqrt: case Op::Fsrra: case Op::Fcnvds: case Op::Fcnvsd: case Op::Fipr:
    case Op::Ftrv: case Op::Fsca:
      exec_fp(pc, in);
      break;

    // Refused: no instruction, SGR loads, ldtlb, and every branch (the run
    // loop handles branches itself).
    default:
      sh4::unimplemented(ctx, in.raw, pc);
  }
#undef n
#undef m
#undef uimm
}

void Machine::exec_fp(uint32_t pc, const Instr& in) {
  uint32_t* fr = ctx.fr;
  uint32_t* r = ctx.r;
  const unsigned n = in.n, m = in.m;
  const bool pr = (ctx.fpscr & sh4::kFpscrPr) != 0;
  const bool sz = (ctx.fpscr & sh4::kFpscrSz) != 0;
  // With SZ = 1 an odd register number names the XD pair of the other bank.
  auto pair_reg = [&](unsigned x) -> uint32_t* { return (x & 1) ? &ctx.xf[x & ~1u] : &fr[x]; };
  auto load_to = [&](unsigned x, uint32_t a) {
    if (sz) {
      const uint64_t v = sh4::read_pair(mem, a);
      uint32_t* d = pair_reg(x);
      d[0] = uint32_t(v >> 32);
      d[1] = uint32_t(v);
    } else {
      fr[x] = ld32(a);
    }
  };
  auto store_from = [&](unsigned x, uint32_t a) {
    if (sz) {
      const uint32_t* s = pair_reg(x);
      sh4::write_pair(mem, a, (uint64_t(s[0]) << 32) | s[1]);
    } else {
      st32(a, fr[x]);
    }
  };
  const unsigned dn = n & ~1u, dm = m & ~1u;
  switch (in.op) {
    case Op::Fldi0: fr[n] = 0; break;
    case Op::Fldi1: fr[n] = 0x3F800000u; break;
    case Op::Fmov:
      if (sz) {
        const uint32_t* s = pair_reg(m);
        uint32_t* d = pair_reg(n);
        const uint32_t hi = s[0], lo = s[1];
        d[0] = hi;
        d[1] = lo;
      } else {
        fr[n] = fr[m];
      }
      break;
    case Op::FmovLoad: load_to(n, r[m]); break;
    case Op::FmovStore: store_from(m, r[n]); break;
    case Op::FmovPostInc: load_to(n, r[m]); r[m] += sz ? 8 : 4; break;
    case Op::FmovPreDec: r[n] -= sz ? 8 : 4; store_from(m, r[n]); break;
    case Op::FmovLoadR0: load_to(n, r[m] + r[0]); break;
    case Op::FmovStoreR0: store_from(m, r[n] + r[0]); break;
    case Op::Flds: ctx.fpul = fr[n]; break;
    case Op::Fsts: fr[n] = ctx.fpul; break;
    case Op::Fabs: fr[n] &= 0x7FFFFFFFu; break;
    case Op::Fneg: fr[n] ^= 0x80000000u; break;
    case Op::Fadd:
      if (pr) set_pair_double(fr, dn, pair_double(fr, dn) + pair_double(fr, dm));
      else fr[n] = as_bits(as_float(fr[n]) + as_float(fr[m]));
      break;
    case Op::Fsub:
      if (pr) set_pair_double(fr, dn, pair_double(fr, dn) - pair_double(fr, dm));
      else fr[n] = as_bits(as_float(fr[n]) - as_float(fr[m]));
      break;
    case Op::Fmul:
      if (pr) set_pair_double(fr, dn, pair_double(fr, dn) * pair_double(fr, dm));
      else fr[n] = as_bits(as_float(fr[n]) * as_float(fr[m]));
      break;
    case Op::Fdiv:
      if (pr) set_pair_double(fr, dn, pair_double(fr, dn) / pair_double(fr, dm));
      else fr[n] = as_bits(as_float(fr[n]) / as_float(fr[m]));
      break;
    case Op::Fmac:
      fr[n] = as_bits(std::fma(as_float(fr[0]), as_float(fr[m]), as_float(fr[n])));
      break;
    case Op::FcmpEq:
      ctx.t = pr ? (pair_double(fr, dn) == pair_double(fr, dm)) : (as_float(fr[n]) == as_float(fr[m]));
      break;
    case Op::FcmpGt:
      ctx.t = pr ? (pair_double(fr, dn) > pair_double(fr, dm)) : (as_float(fr[n]) > as_float(fr[m]));
      break;
    case Op::Float:
      if (pr) set_pair_double(fr, dn, double(int32_t(ctx.fpul)));
      else fr[n] = as_bits(float(int32_t(ctx.fpul)));
      break;
    case Op::Ftrc:
      ctx.fpul = pr ? ftrc_of(pair_double(fr, dn)) : ftrc_of(as_float(fr[n]));
      break;
    case Op::Fsqrt:
      if (pr) set_pair_double(fr, dn, std::sqrt(pair_double(fr, dn)));
      else fr[n] = as_bits(std::sqrt(as_float(fr[n])));
      break;
    case Op::Fsrra: {
      const float root = std::sqrt(as_float(fr[n]));
      fr[n] = as_bits(1.0f / root);
      break;
    }
    case Op::Fcnvds: ctx.fpul = as_bits(float(pair_double(fr, dn))); break;
    case Op::Fcnvsd: set_pair_double(fr, dn, double(as_float(ctx.fpul))); break;
    case Op::Fipr: {
      double sum = double(as_float(fr[m])) * double(as_float(fr[n])) +
                   double(as_float(fr[m + 1])) * double(as_float(fr[n + 1]));
      sum += double(as_float(fr[m + 2])) * double(as_float(fr[n + 2]));
      sum += double(as_float(fr[m + 3])) * double(as_float(fr[n + 3]));
      fr[n + 3] = as_bits(float(sum));
      break;
    }
    case Op::Ftrv: {
      const double e[4] = {as_float(fr[n]), as_float(fr[n + 1]), as_float(fr[n + 2]),
                           as_float(fr[n + 3])};
      float out[4];
      for (int i = 0; i < 4; ++i) {
        double s = double(as_float(ctx.xf[i])) * e[0] + double(as_float(ctx.xf[4 + i])) * e[1];
        s += double(as_float(ctx.xf[8 + i])) * e[2];
        s += double(as_float(ctx.xf[12 + i])) * e[3];
        out[i] = float(s);
      }
      for (int i = 0; i < 4; ++i) fr[n + i] = as_bits(out[i]);
      break;
    }
    case Op::Fsca: {
      const float* pair = sh4::detail::fsca_table() + 2 * (ctx.fpul & 0xFFFF);
      fr[dn] = as_bits(pair[0]);
      fr[dn + 1] = as_bits(pair[1]);
      break;
    }
    default:
      sh4::unimplemented(ctx, in.raw, pc);
  }
}

void trace_line(const Ctx& ctx, uint32_t a, const Instr& in) {
  const std::string text = sh4::format(in, a);
  std::fprintf(stderr,
               "  interp %08x  %04x  %-28s r0=%08x r15=%08x pr=%08x sr=%08x spc=%08x ssr=%08x\n", a,
               in.raw, text.c_str(), ctx.r[0], ctx.r[15], ctx.pr, sh4::full_sr(ctx), ctx.spc,
               ctx.ssr);
}

// How the run loop treats an operation.
enum Class : uint8_t {
  kOrdinary = 0,  // executed by Machine::exec
  kCondBranch,    // bt, bf
  kDelayed,       // delayed branches and rte
  kCallsOut,      // trapa and sleep: may run guest code through the runtime
};

const uint8_t* op_classes() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    for (int op = 0; op < 256; ++op) {
      const Op o = static_cast<Op>(op);
      if (o == Op::Bt || o == Op::Bf) t[op] = kCondBranch;
      else if (sh4::has_delay_slot(o)) t[op] = kDelayed;
      else if (o == Op::Trapa || o == Op::Sleep) t[op] = kCallsOut;
    }
    return t;
  }();
  return table.data();
}

// One run: its state, the hot loop over ordinary instructions, and the
// rarer paths (branches, calls out of the interpreter) kept out of line so
// that the hot loop keeps its values in registers.
//
// The run's step count is held in `steps` rather than in the Stats record
// so that guest stores through the RAM pointer cannot force reloads; it is
// written back to the record before anything that could start another run
// with it, and on every way out.
struct Run {
  Ctx& ctx;
  Memory& mem;
  const uint32_t stop;
  const Options& options;
  Stats& st;
  Machine machine{ctx, mem};
  const Instr* const table = decoded();
  const uint8_t* const classes = op_classes();
  const uint64_t budget = trace_budget();
  uint64_t steps = st.steps;

  static constexpr int kGoOn = -1;

  void sync_out() { st.steps = steps; }
  void sync_in() { steps = st.steps; }

  void check_irq() {
    if (ctx.cycles >= ctx.deadline) {
      sync_out();
      sh4::deliver_irq(ctx, mem);
      sync_in();
    }
  }

  // The translated function that may serve target, or null.
  sh4::EntryFn translated(uint32_t target) {
    if (!options.call_translated && !(options.lo <= target && target < options.hi)) return nullptr;
    return sh4::find_function(target, &mem);
  }

  // Runs a translated function; false when a non-local return was caught
  // (ctx.pc then holds its pc).
  bool call_fn(sh4::EntryFn f) {
    ++st.translated_calls;
    sync_out();
    if (!options.catch_nonlocal) {
      f(ctx, mem);
      sync_in();
      return true;
    }
    try {
      f(ctx, mem);
      sync_in();
      return true;
    } catch (const sh4::NonLocalReturn& e) {
      sync_in();
      ctx.pc = e.pc;
      return false;
    }
  }

  const Instr& fetch(uint32_t a) { return table[mem.fast_load<uint16_t>(a, &Memory::read16_slow)]; }

  int loop();
  [[gnu::noinline]] int special(uint32_t p, const Instr& in);
};

int Run::loop() {
  const uint64_t limit = options.max_steps != 0 ? options.max_steps : ~uint64_t(0);
  // Locals, not members: guest stores through the RAM pointer could alias
  // the members, which would force reloads at every step.
  const uint64_t trace_below = budget;
  const Instr* const decoded_words = table;
  const uint8_t* const op_class = classes;
  const uint32_t stop_at = stop;
  auto fetch_local = [&mem = mem, decoded_words](uint32_t a) -> const Instr& {
    return decoded_words[mem.fast_load<uint16_t>(a, &Memory::read16_slow)];
  };
  // The pc is carried in a register from one step to the next; ctx.pc is
  // stored at every step (a store only, so no reload sits on the path).
  uint32_t pc = ctx.pc;
  uint64_t n = steps;
  // Runs the interrupt check with ctx.pc at the continuation.
  auto irq_at = [&](uint32_t at) {
    if (ctx.cycles >= ctx.deadline) {
      ctx.pc = at;
      steps = n;
      check_irq();
      n = steps;
    }
  };
  try {
    check_irq();
    n = steps;
    pc = ctx.pc;
    for (;;) {
      if (n >= limit) {
        ctx.pc = pc;
        steps = n;
        sync_out();
        return kStepLimit;
      }
      const uint32_t p = pc;
      ctx.pc = p;
      const Instr& in = fetch_local(p);
      if (n < trace_below) [[unlikely]] trace_line(ctx, p, in);
      ++n;
      ++ctx.cycles;
      if (op_class[static_cast<uint8_t>(in.op)] == kOrdinary) [[likely]] {
        machine.exec(p, in);
        pc = p + 2;
        continue;
      }

      // The common branches are handled here, as special() would; anything
      // that may involve translated code, an rte, or a slot that is not an
      // ordinary instruction goes to special() before anything is changed.
      const Op op = in.op;
      if (op == Op::Bt || op == Op::Bf) {
        if (((ctx.t & 1) != 0) != (op == Op::Bt)) {
          pc = p + 2;
          continue;
        }
        ++ctx.cycles;
        const uint32_t target = p + 4 + 2 * static_cast<uint32_t>(in.imm);
        if (target == stop_at) {
          steps = n;
          sync_out();
          return kReachedStop;
        }
        pc = target;
        if (target <= p) irq_at(target);
        continue;
      }
      if (op == Op::BfS || op == Op::BtS || (op >= Op::Bra && op <= Op::Rts)) {
        const uint32_t s = p + 2;
        const Instr& slot = fetch_local(s);
        uint32_t target = 0;
        bool taken = true, call = false, may_translate = false;
        switch (op) {
          case Op::BfS: target = p + 4 + 2 * static_cast<uint32_t>(in.imm); taken = (ctx.t & 1) == 0; break;
          case Op::BtS: target = p + 4 + 2 * static_cast<uint32_t>(in.imm); taken = (ctx.t & 1) != 0; break;
          case Op::Bra: target = p + 4 + 2 * static_cast<uint32_t>(in.imm); break;
          case Op::Braf: target = ctx.r[in.m] + p + 4; may_translate = true; break;
          case Op::Jmp: target = ctx.r[in.m]; may_translate = true; break;
          case Op::Bsr: target = p + 4 + 2 * static_cast<uint32_t>(in.imm); call = may_translate = true; break;
          case Op::Bsrf: target = ctx.r[in.m] + p + 4; call = may_translate = true; break;
          case Op::Jsr: target = ctx.r[in.m]; call = may_translate = true; break;
          default: target = ctx.pr; break;  // rts
        }
        const bool simple =
            op_class[static_cast<uint8_t>(slot.op)] == kOrdinary &&
            !(may_translate && (options.call_translated || (options.lo <= target && target < options.hi)));
        if (simple) {
          if (n < trace_below) [[unlikely]] trace_line(ctx, s, slot);
          ++n;
          ++ctx.cycles;
          if (call) ctx.pr = p + 4;
          machine.exec_slot(s, slot);
          if (call) {
            pc = target;
            continue;
          }
          if (op == Op::Rts) {
            steps = n;
            sync_out();
            sh4::trace_return(ctx, mem, p);
            if (target == stop_at) {
              ctx.pc = p;
              return kReachedStop;
            }
            ctx.pc = pc = target;
            check_irq();
            n = steps;
            continue;
          }
          if (!taken) {
            pc = p + 4;
            continue;
          }
          if (target == stop_at) {
            ctx.pc = p;
            steps = n;
            sync_out();
            return kReachedStop;
          }
          pc = target;
          if (target <= p) irq_at(target);
          continue;
        }
      }
      steps = n;
      const int result = special(p, in);
      if (result != kGoOn) return result;
      n = steps;
      pc = ctx.pc;
    }
  } catch (...) {
    if (n > steps) steps = n;
    sync_out();
    throw;
  }
}

// Everything but an ordinary instruction: trapa and sleep, bt and bf, and
// the delayed branches with their slots. Leaves the next pc in ctx.pc, or
// returns the run's result.
int Run::special(uint32_t p, const Instr& in) {
  const uint8_t cls = classes[static_cast<uint8_t>(in.op)];
  if (cls == kCallsOut) {
    sync_out();
    machine.exec(p, in);
    sync_in();
    ctx.pc = p + 2;
    return kGoOn;
  }
  if (cls == kCondBranch) {
    const bool taken = (in.op == Op::Bt) == ((ctx.t & 1) != 0);
    if (!taken) {
      ctx.pc = p + 2;
      return kGoOn;
    }
    ++ctx.cycles;
    const uint32_t target = sh4::pcrel_target(in, p);
    if (target == stop) {
      sync_out();
      return kReachedStop;
    }
    ctx.pc = target;
    if (target <= p) check_irq();
    return kGoOn;
  }
  if (cls != kDelayed) sh4::unimplemented(ctx, in.raw, p);

  // Delayed branch at p, slot at s.
  const uint32_t s = p + 2;
  const Instr& slot = fetch(s);
  if (steps < budget) trace_line(ctx, s, slot);
  ++steps;
  ++ctx.cycles;

  enum Kind { kJump, kCall, kReturn, kRte };
  Kind kind = kJump;
  bool taken = true;
  uint32_t target = 0;
  switch (in.op) {
    case Op::BfS: target = sh4::pcrel_target(in, p); taken = (ctx.t & 1) == 0; break;
    case Op::BtS: target = sh4::pcrel_target(in, p); taken = (ctx.t & 1) != 0; break;
    case Op::Bra: target = sh4::pcrel_target(in, p); break;
    case Op::Braf: target = ctx.r[in.m] + p + 4; break;
    case Op::Bsr: target = sh4::pcrel_target(in, p); ctx.pr = p + 4; kind = kCall; break;
    case Op::Bsrf: target = ctx.r[in.m] + p + 4; ctx.pr = p + 4; kind = kCall; break;
    case Op::Jmp: target = ctx.r[in.m]; break;
    case Op::Jsr: target = ctx.r[in.m]; ctx.pr = p + 4; kind = kCall; break;
    case Op::Rts: target = ctx.pr; kind = kReturn; break;
    default: kind = kRte; break;
  }
  const uint8_t slot_cls = classes[static_cast<uint8_t>(slot.op)];
  if (slot_cls == kCondBranch || slot_cls == kDelayed) sh4::unimplemented(ctx, slot.raw, s);
  if (slot_cls == kCallsOut) {
    sync_out();
    machine.exec(s, slot);
    sync_in();
  } else {
    machine.exec(s, slot);
  }

  switch (kind) {
    case kCall:
      if (sh4::EntryFn f = translated(target)) {
        ctx.pc = p;
        if (call_fn(f)) ctx.pc = p + 4;
        check_irq();
      } else {
        ctx.pc = target;
      }
      return kGoOn;
    case kReturn:
      sync_out();
      sh4::trace_return(ctx, mem, p);
      if (target == stop) {
        ctx.pc = p;
        return kReachedStop;
      }
      ctx.pc = target;
      check_irq();
      return kGoOn;
    case kRte:
      ctx.pc = p;
      sync_out();
      if (sh4::rte(ctx, mem)) return kExceptionReturn;
      sync_in();
      target = ctx.pc;
      break;
    case kJump:
      if (!taken) {
        ctx.pc = p + 4;
        return kGoOn;
      }
      if (target == stop) {
        ctx.pc = p;
        sync_out();
        return kReachedStop;
      }
      break;
  }
  // Taken jump (or the jump of an rte that stays in this run).
  if (in.op == Op::Braf || in.op == Op::Jmp || in.op == Op::Rte) {
    if (sh4::EntryFn f = translated(target)) {
      ctx.pc = target;
      if (call_fn(f)) {
        if (ctx.pr == stop) {
          sync_out();
          return kReachedStop;
        }
        ctx.pc = ctx.pr;
      }
      check_irq();
      return kGoOn;
    }
  }
  ctx.pc = target;
  if (target <= p) check_irq();
  return kGoOn;
}

}  // namespace

int run(Ctx& ctx, Memory& mem, uint32_t stop, const Options& options, Stats* stats) {
  Stats local{};
  Stats& st = stats ? *stats : local;
  st.runs += 1;
  Run r{ctx, mem, stop, options, st};
  return r.loop();
}

}  // namespace velt::devinterp
