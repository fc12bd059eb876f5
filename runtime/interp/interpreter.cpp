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
#include "runtime/core/translated.h"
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

using gen::as_bits;
using gen::as_float;
using gen::read_dr;
using gen::write_dr;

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

  // Executes one ordinary instruction (inlined into exec_slot and special).
  [[gnu::always_inline]] inline void exec(uint32_t pc, const Instr& in);
  // The same out of line, for delay slots and the operations the run loop
  // does not execute itself.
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
      if (pr) write_dr(fr, dn, read_dr(fr, dn) + read_dr(fr, dm));
      else fr[n] = as_bits(as_float(fr[n]) + as_float(fr[m]));
      break;
    case Op::Fsub:
      if (pr) write_dr(fr, dn, read_dr(fr, dn) - read_dr(fr, dm));
      else fr[n] = as_bits(as_float(fr[n]) - as_float(fr[m]));
      break;
    case Op::Fmul:
      if (pr) write_dr(fr, dn, read_dr(fr, dn) * read_dr(fr, dm));
      else fr[n] = as_bits(as_float(fr[n]) * as_float(fr[m]));
      break;
    case Op::Fdiv:
      if (pr) write_dr(fr, dn, read_dr(fr, dn) / read_dr(fr, dm));
      else fr[n] = as_bits(as_float(fr[n]) / as_float(fr[m]));
      break;
    case Op::Fmac:
      fr[n] = as_bits(std::fma(as_float(fr[0]), as_float(fr[m]), as_float(fr[n])));
      break;
    case Op::FcmpEq:
      ctx.t = pr ? (read_dr(fr, dn) == read_dr(fr, dm)) : (as_float(fr[n]) == as_float(fr[m]));
      break;
    case Op::FcmpGt:
      ctx.t = pr ? (read_dr(fr, dn) > read_dr(fr, dm)) : (as_float(fr[n]) > as_float(fr[m]));
      break;
    case Op::Float:
      if (pr) write_dr(fr, dn, double(int32_t(ctx.fpul)));
      else fr[n] = as_bits(float(int32_t(ctx.fpul)));
      break;
    case Op::Ftrc:
      ctx.fpul = pr ? ftrc_of(read_dr(fr, dn)) : ftrc_of(as_float(fr[n]));
      break;
    case Op::Fsqrt:
      if (pr) write_dr(fr, dn, std::sqrt(read_dr(fr, dn)));
      else fr[n] = as_bits(std::sqrt(as_float(fr[n])));
      break;
    case Op::Fsrra: {
      const float root = std::sqrt(as_float(fr[n]));
      fr[n] = as_bits(1.0f / root);
      break;
    }
    case Op::Fcnvds: ctx.fpul = as_bits(float(read_dr(fr, dn))); break;
    case Op::Fcnvsd: write_dr(fr, dn, double(as_float(ctx.fpul))); break;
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

  // The loop keeps the step count to itself; on any exception the count
  // reached goes back to the record here.
  int go() {
    try {
      return loop();
    } catch (...) {
      sync_out();
      throw;
    }
  }
  int loop();
  [[gnu::noinline]] int special(uint32_t p, const Instr& in);
};

// Operations the run loop executes itself, each at its own label so that
// every handler ends in its own dispatch jump. Everything else goes
// through Machine::exec or special() out of line.
#define VELT_HOT_OPS(X)                                                                        \
  X(MovImm) X(MovWPc) X(MovLPc) X(Mov) X(MovBStore) X(MovWStore) X(MovLStore) X(MovBLoad)      \
  X(MovWLoad) X(MovLLoad) X(MovBPreDec) X(MovWPreDec) X(MovLPreDec) X(MovBPostInc)             \
  X(MovWPostInc) X(MovLPostInc) X(MovLStoreDisp) X(MovLLoadDisp) X(MovBStoreDisp)              \
  X(MovWStoreDisp) X(MovBLoadDisp) X(MovWLoadDisp) X(MovBStoreR0) X(MovWStoreR0)               \
  X(MovLStoreR0) X(MovBLoadR0) X(MovWLoadR0) X(MovLLoadR0) X(Mova) X(Movt) X(SwapB) X(SwapW)  \
  X(Xtrct) X(Add) X(AddImm) X(Addc) X(CmpEqImm) X(CmpEq) X(CmpHs) X(CmpGe) X(CmpHi) X(CmpGt)   \
  X(CmpPz) X(CmpPl) X(Dt) X(ExtsB) X(ExtsW) X(ExtuB) X(ExtuW) X(MulL) X(MulsW) X(MuluW)        \
  X(Neg) X(Negc) X(Sub) X(Subc) X(And) X(AndImm) X(Not) X(Or) X(OrImm) X(Tst) X(TstImm)       \
  X(Xor) X(XorImm) X(Rotl) X(Rotr) X(Rotcl) X(Rotcr) X(Shad) X(Shal) X(Shar) X(Shld) X(Shll)  \
  X(Shll2) X(Shll8) X(Shll16) X(Shlr) X(Shlr2) X(Shlr8) X(Shlr16) X(Clrt) X(Sett) X(Nop)     \
  X(StsPr) X(LdsPr) X(StsLPr) X(LdsLPr) X(StsMacl) X(StsMach) X(Bt) X(Bf) X(BtS) X(BfS)      \
  X(Bra) X(Braf) X(Bsr) X(Bsrf) X(Jmp) X(Jsr) X(Rts)

enum HotIndex : uint8_t {
  kHotOther = 0,
#define VELT_HOT_ENUM(name) kHot##name,
  VELT_HOT_OPS(VELT_HOT_ENUM)
#undef VELT_HOT_ENUM
};

// One decoded word as the run loop uses it.
struct Entry {
  uint8_t hot;   // HotIndex of the operation
  uint8_t n;
  uint8_t m;
  uint8_t flags; // kPlain, kSlotInline
  int32_t imm;
};
constexpr uint8_t kPlain = 1;       // an ordinary instruction (may sit in a delay slot)
constexpr uint8_t kSlotInline = 2;  // as a slot, runs at its label (uses neither its pc nor the deadline)

const Entry* entries() {
  static const Entry* const table = [] {
    std::array<uint8_t, 256> hot{};
#define VELT_HOT_MAP(name) hot[static_cast<uint8_t>(Op::name)] = kHot##name;
    VELT_HOT_OPS(VELT_HOT_MAP)
#undef VELT_HOT_MAP
    const uint8_t* cls = op_classes();
    auto* t = new Entry[65536];
    const Instr* d = decoded();
    for (uint32_t w = 0; w < 65536; ++w) {
      const uint8_t op = static_cast<uint8_t>(d[w].op);
      const bool plain = cls[op] == kOrdinary;
      const Op o = d[w].op;
      const bool inline_slot = plain && hot[op] != kHotOther && o != Op::MovWPc && o != Op::MovLPc && o != Op::Mova;
      t[w] = Entry{hot[op], d[w].n, d[w].m,
                   static_cast<uint8_t>((plain ? kPlain : 0) | (inline_slot ? kSlotInline : 0)), d[w].imm};
    }
    return t;
  }();
  return table;
}

int Run::loop() {
  static void* const kLabels[] = {
      &&L_Other,
#define VELT_HOT_LABEL(name) &&L_##name,
      VELT_HOT_OPS(VELT_HOT_LABEL)
#undef VELT_HOT_LABEL
  };
  const uint64_t limit = options.max_steps != 0 ? options.max_steps : ~uint64_t(0);
  // Locals, not members: guest stores through the RAM pointer could alias
  // the members, which would force reloads at every step.
  const uint64_t trace_below = budget;
  const Entry* const etab = entries();
  const Instr* const dtab = table;
  const uint32_t stop_at = stop;
  const uint32_t lo = options.lo, hi = options.hi;
  const bool any_translated = options.call_translated;
  Ctx& c = ctx;
  Memory& mm = mem;
  uint32_t* const r = c.r;
  uint8_t* ram = mm.ram;
  bool fw = mm.fast_writes;
  uint64_t n;
  uint64_t guard;  // n at or past it takes the careful step header
  uint32_t pc, p = 0;
  const Entry* e;
  // What the next step header does first after a delay slot that ran at
  // its own label: nothing, the interrupt check of a taken backward jump,
  // or the rest of a return (from the rts at returned_from).
  enum AfterSlot : uint8_t { kNothing, kBackwardJump, kReturn };
  AfterSlot after_slot = kNothing;
  uint32_t returned_from = 0;

  // The run's step count lives in n; it is written to the record before
  // every call that may throw or start another run, and read back after.
#define VELT_FLUSH() (steps = n)
#define VELT_RELOAD()                                  \
  do {                                                 \
    n = steps;                                         \
    ram = mm.ram;                                      \
    fw = mm.fast_writes;                               \
    guard = (n < trace_below || after_slot != kNothing) ? 0 : limit; \
  } while (0)
#define VELT_CALL(expr)                                \
  ({                                                   \
    VELT_FLUSH();                                      \
    auto v_ = (expr);                                  \
    VELT_RELOAD();                                     \
    v_;                                                \
  })
#define VELT_CALLV(stmt)                               \
  do {                                                 \
    VELT_FLUSH();                                      \
    stmt;                                              \
    VELT_RELOAD();                                     \
  } while (0)
#define VELT_IN_RAM(a, size)                                                       \
  (((a) & 0x1C000000u) == 0x0C000000u && (a) <= 0xDFFFFFFFu &&                     \
   ((a) & 0xFFFFFFu) <= 0x1000000u - (size))
#define VELT_LD(T, a, slow)                                                        \
  ({                                                                               \
    const uint32_t a_ = (a);                                                       \
    T v_;                                                                          \
    if (ram && VELT_IN_RAM(a_, sizeof(T))) [[likely]]                              \
      std::memcpy(&v_, ram + (a_ & 0xFFFFFFu), sizeof(T));                         \
    else                                                                           \
      v_ = VELT_CALL(slow(a_));                                                    \
    v_;                                                                            \
  })
#define VELT_ST(T, a, v, slow)                                                     \
  do {                                                                             \
    const uint32_t a_ = (a);                                                       \
    const T v_ = static_cast<T>(v);                                                \
    if (fw && VELT_IN_RAM(a_, sizeof(T))) [[likely]]                               \
      std::memcpy(ram + (a_ & 0xFFFFFFu), &v_, sizeof(T));                         \
    else                                                                           \
      VELT_CALLV(slow(a_, v_));                                                    \
  } while (0)
#define LD8S(a) static_cast<uint32_t>(static_cast<int8_t>(VELT_LD(uint8_t, a, rd8)))
#define LD16S(a) static_cast<uint32_t>(static_cast<int16_t>(VELT_LD(uint16_t, a, rd16)))
#define LD32(a) VELT_LD(uint32_t, a, rd32)
#define ST8(a, v) VELT_ST(uint8_t, a, v, wr8)
#define ST16(a, v) VELT_ST(uint16_t, a, v, wr16)
#define ST32(a, v) VELT_ST(uint32_t, a, v, wr32)
  // The step header: step limit and trace budget (one comparison while
  // neither is near), fetch through the inline RAM path, count, dispatch.
#define DISPATCH()                                                                 \
  do {                                                                             \
    if (n >= guard || !ram || !VELT_IN_RAM(pc, 2)) [[unlikely]]                    \
      goto careful_step;                                                           \
    p = pc;                                                                        \
    c.pc = p;                                                                      \
    uint16_t w_;                                                                   \
    std::memcpy(&w_, ram + (p & 0xFFFFFFu), 2);                                    \
    e = etab + w_;                                                                 \
    ++n;                                                                           \
    ++c.cycles;                                                                    \
    goto* kLabels[e->hot];                                                         \
  } while (0)
#define NEXT()   \
  do {           \
    pc = p + 2;  \
    DISPATCH();  \
  } while (0)
#define RN r[e->n]
#define RM r[e->m]
#define UIMM static_cast<uint32_t>(e->imm)
  // The interrupt check with ctx.pc at the continuation; the run goes on
  // at ctx.pc afterwards.
#define IRQ_AT(at)                                       \
  do {                                                   \
    if (c.cycles >= c.deadline) {                        \
      c.pc = (at);                                       \
      VELT_CALLV(sh4::deliver_irq(c, mm));               \
      pc = c.pc;                                         \
    }                                                    \
  } while (0)

  auto rd8 = [&mm](uint32_t a) { return mm.read8(a); };
  auto rd16 = [&mm](uint32_t a) { return mm.fast_load<uint16_t>(a, &Memory::read16_slow); };
  auto rd32 = [&mm](uint32_t a) { return mm.fast_load<uint32_t>(a, &Memory::read32_slow); };
  auto wr8 = [&mm](uint32_t a, uint8_t v) { mm.write8(a, v); };
  auto wr16 = [&mm](uint32_t a, uint16_t v) { mm.fast_store<uint16_t>(a, v, &Memory::write16_slow); };
  auto wr32 = [&mm](uint32_t a, uint32_t v) { mm.fast_store<uint32_t>(a, v, &Memory::write32_slow); };

  check_irq();
  VELT_RELOAD();
  pc = c.pc;
  DISPATCH();

careful_step:
  if (after_slot != kNothing) {
    const AfterSlot what = after_slot;
    after_slot = kNothing;
    guard = n < trace_below ? 0 : limit;
    if (what == kReturn) {
      // ctx.pc is still the rts's own address here.
      VELT_CALLV(sh4::trace_return(c, mm, returned_from));
      c.pc = pc;
    }
    IRQ_AT(pc);
  }
  if (n >= limit) {
    c.pc = pc;
    VELT_FLUSH();
    sync_out();
    return kStepLimit;
  }
  {
    p = pc;
    c.pc = p;
    const uint16_t w = VELT_CALL(mm.fast_load<uint16_t>(p, &Memory::read16_slow));
    e = etab + w;
    if (n < trace_below) VELT_CALLV(trace_line(c, p, dtab[w]));
    ++n;
    ++c.cycles;
    guard = n < trace_below ? 0 : limit;
    goto* kLabels[e->hot];
  }

L_Other: {
  // Ordinary instructions without a label of their own run through
  // Machine::exec; trapa, sleep and refusals through special().
  const Instr& in = dtab[e - etab];
  if (e->flags & kPlain) {
    VELT_CALLV(machine.exec_slot(p, in));
    NEXT();
  }
  VELT_FLUSH();
  const int result = special(p, in);
  if (result != kGoOn) return result;
  VELT_RELOAD();
  pc = c.pc;
  DISPATCH();
}

  // ---- data transfer ----
L_MovImm: RN = UIMM; NEXT();
L_MovWPc: RN = LD16S(p + 4 + 2 * UIMM); NEXT();
L_MovLPc: RN = LD32((p & ~3u) + 4 + 4 * UIMM); NEXT();
L_Mov: RN = RM; NEXT();
L_MovBStore: ST8(RN, RM); NEXT();
L_MovWStore: ST16(RN, RM); NEXT();
L_MovLStore: ST32(RN, RM); NEXT();
L_MovBLoad: RN = LD8S(RM); NEXT();
L_MovWLoad: RN = LD16S(RM); NEXT();
L_MovLLoad: RN = LD32(RM); NEXT();
L_MovBPreDec: { const uint32_t v = RM; RN -= 1; ST8(RN, v); NEXT(); }
L_MovWPreDec: { const uint32_t v = RM; RN -= 2; ST16(RN, v); NEXT(); }
L_MovLPreDec: { const uint32_t v = RM; RN -= 4; ST32(RN, v); NEXT(); }
L_MovBPostInc: { const uint32_t v = LD8S(RM); RM += 1; RN = v; NEXT(); }
L_MovWPostInc: { const uint32_t v = LD16S(RM); RM += 2; RN = v; NEXT(); }
L_MovLPostInc: { const uint32_t v = LD32(RM); RM += 4; RN = v; NEXT(); }
L_MovLStoreDisp: ST32(RN + 4 * UIMM, RM); NEXT();
L_MovLLoadDisp: RN = LD32(RM + 4 * UIMM); NEXT();
L_MovBStoreDisp: ST8(RM + UIMM, r[0]); NEXT();
L_MovWStoreDisp: ST16(RM + 2 * UIMM, r[0]); NEXT();
L_MovBLoadDisp: r[0] = LD8S(RM + UIMM); NEXT();
L_MovWLoadDisp: r[0] = LD16S(RM + 2 * UIMM); NEXT();
L_MovBStoreR0: ST8(RN + r[0], RM); NEXT();
L_MovWStoreR0: ST16(RN + r[0], RM); NEXT();
L_MovLStoreR0: ST32(RN + r[0], RM); NEXT();
L_MovBLoadR0: RN = LD8S(RM + r[0]); NEXT();
L_MovWLoadR0: RN = LD16S(RM + r[0]); NEXT();
L_MovLLoadR0: RN = LD32(RM + r[0]); NEXT();
L_Mova: r[0] = (p & ~3u) + 4 + 4 * UIMM; NEXT();
L_Movt: RN = c.t & 1; NEXT();
L_SwapB: { const uint32_t v = RM; RN = (v & 0xFFFF0000u) | ((v & 0xFF) << 8) | ((v >> 8) & 0xFF); NEXT(); }
L_SwapW: { const uint32_t v = RM; RN = (v << 16) | (v >> 16); NEXT(); }
L_Xtrct: RN = (RN >> 16) | (RM << 16); NEXT();

  // ---- arithmetic ----
L_Add: RN += RM; NEXT();
L_AddImm: RN += UIMM; NEXT();
L_Addc: {
  const uint32_t a = RN, sum = a + RM, res = sum + (c.t & 1);
  RN = res;
  c.t = (a > sum) || (sum > res);
  NEXT();
}
L_CmpEqImm: c.t = r[0] == UIMM; NEXT();
L_CmpEq: c.t = RN == RM; NEXT();
L_CmpHs: c.t = RN >= RM; NEXT();
L_CmpGe: c.t = int32_t(RN) >= int32_t(RM); NEXT();
L_CmpHi: c.t = RN > RM; NEXT();
L_CmpGt: c.t = int32_t(RN) > int32_t(RM); NEXT();
L_CmpPz: c.t = int32_t(RN) >= 0; NEXT();
L_CmpPl: c.t = int32_t(RN) > 0; NEXT();
L_Dt: { const uint32_t v = RN - 1; RN = v; c.t = v == 0; NEXT(); }
L_ExtsB: RN = uint32_t(int32_t(int8_t(RM))); NEXT();
L_ExtsW: RN = uint32_t(int32_t(int16_t(RM))); NEXT();
L_ExtuB: RN = RM & 0xFF; NEXT();
L_ExtuW: RN = RM & 0xFFFF; NEXT();
L_MulL: c.macl = RN * RM; NEXT();
L_MulsW: c.macl = uint32_t(int32_t(int16_t(RN)) * int32_t(int16_t(RM))); NEXT();
L_MuluW: c.macl = (RN & 0xFFFF) * (RM & 0xFFFF); NEXT();
L_Neg: RN = 0u - RM; NEXT();
L_Negc: {
  const uint32_t tmp = 0u - RM, res = tmp - (c.t & 1);
  RN = res;
  c.t = (0 < tmp) || (tmp < res);
  NEXT();
}
L_Sub: RN -= RM; NEXT();
L_Subc: {
  const uint32_t a = RN, diff = a - RM, res = diff - (c.t & 1);
  RN = res;
  c.t = (a < diff) || (diff < res);
  NEXT();
}

  // ---- logic ----
L_And: RN &= RM; NEXT();
L_AndImm: r[0] &= UIMM; NEXT();
L_Not: RN = ~RM; NEXT();
L_Or: RN |= RM; NEXT();
L_OrImm: r[0] |= UIMM; NEXT();
L_Tst: c.t = (RN & RM) == 0; NEXT();
L_TstImm: c.t = (r[0] & UIMM) == 0; NEXT();
L_Xor: RN ^= RM; NEXT();
L_XorImm: r[0] ^= UIMM; NEXT();

  // ---- shift and rotate ----
L_Rotl: { const uint32_t v = RN, b = v >> 31; RN = (v << 1) | b; c.t = b; NEXT(); }
L_Rotr: { const uint32_t v = RN, b = v & 1; RN = (v >> 1) | (b << 31); c.t = b; NEXT(); }
L_Rotcl: { const uint32_t v = RN; RN = (v << 1) | (c.t & 1); c.t = v >> 31; NEXT(); }
L_Rotcr: { const uint32_t v = RN; RN = (v >> 1) | ((c.t & 1) << 31); c.t = v & 1; NEXT(); }
L_Shad: {
  const int32_t s = int32_t(RM);
  const uint32_t v = RN;
  if (s >= 0) RN = v << (s & 31);
  else if ((s & 31) == 0) RN = (int32_t(v) < 0) ? 0xFFFFFFFFu : 0;
  else RN = uint32_t(int32_t(v) >> ((~s & 31) + 1));
  NEXT();
}
L_Shal:
L_Shll: { const uint32_t v = RN; c.t = v >> 31; RN = v << 1; NEXT(); }
L_Shar: { const uint32_t v = RN; c.t = v & 1; RN = uint32_t(int32_t(v) >> 1); NEXT(); }
L_Shld: {
  const int32_t s = int32_t(RM);
  const uint32_t v = RN;
  if (s >= 0) RN = v << (s & 31);
  else if ((s & 31) == 0) RN = 0;
  else RN = v >> ((~s & 31) + 1);
  NEXT();
}
L_Shll2: RN <<= 2; NEXT();
L_Shll8: RN <<= 8; NEXT();
L_Shll16: RN <<= 16; NEXT();
L_Shlr: { const uint32_t v = RN; c.t = v & 1; RN = v >> 1; NEXT(); }
L_Shlr2: RN >>= 2; NEXT();
L_Shlr8: RN >>= 8; NEXT();
L_Shlr16: RN >>= 16; NEXT();

  // ---- system ----
L_Clrt: c.t = 0; NEXT();
L_Sett: c.t = 1; NEXT();
L_Nop: NEXT();
L_StsPr: RN = c.pr; NEXT();
L_LdsPr: c.pr = RM; NEXT();
L_StsLPr: RN -= 4; ST32(RN, c.pr); NEXT();
L_LdsLPr: c.pr = LD32(RM); RM += 4; NEXT();
L_StsMacl: RN = c.macl; NEXT();
L_StsMach: RN = c.mach; NEXT();

  // ---- branches ----
L_Bt:
  if (c.t & 1) goto cond_taken;
  NEXT();
L_Bf:
  if (!(c.t & 1)) goto cond_taken;
  NEXT();
cond_taken: {
  ++c.cycles;
  const uint32_t target = p + 4 + 2 * UIMM;
  if (target == stop_at) {
    VELT_FLUSH();
    sync_out();
    return kReachedStop;
  }
  pc = target;
  if (target <= p) IRQ_AT(target);
  DISPATCH();
}

  // Delayed branches: the common cases (an ordinary slot, no translated
  // code possibly involved, no trace) run here; the rest go to special()
  // before anything is changed.
  {
    uint32_t target;
    bool call;
L_BtS:
    target = p + 4 + 2 * UIMM;
    call = false;
    if (c.t & 1) goto delayed;
    goto delayed_not_taken;
L_BfS:
    target = p + 4 + 2 * UIMM;
    call = false;
    if (!(c.t & 1)) goto delayed;
    goto delayed_not_taken;
L_Bra:
    target = p + 4 + 2 * UIMM;
    call = false;
    goto delayed;
L_Bsr:
    target = p + 4 + 2 * UIMM;
    call = true;
    goto delayed_translatable;
L_Braf:
    target = RM + p + 4;
    call = false;
    goto delayed_translatable;
L_Bsrf:
    target = RM + p + 4;
    call = true;
    goto delayed_translatable;
L_Jmp:
    target = RM;
    call = false;
    goto delayed_translatable;
L_Jsr:
    target = RM;
    call = true;
    goto delayed_translatable;

L_Rts: {
  const uint32_t s = p + 2;
  if (!ram || !VELT_IN_RAM(s, 2) || n < trace_below) goto delayed_special;
  uint16_t w;
  std::memcpy(&w, ram + (s & 0xFFFFFFu), 2);
  if (!(etab[w].flags & kPlain)) goto delayed_special;
  target = c.pr;
  ++n;
  ++c.cycles;
  if ((etab[w].flags & kSlotInline) && target != stop_at) {
    after_slot = kReturn;
    returned_from = p;
    guard = 0;
    p = target - 2;
    e = etab + w;
    goto* kLabels[e->hot];
  }
  VELT_CALLV(machine.exec_slot(s, dtab[w]));
  VELT_CALLV(sh4::trace_return(c, mm, p));
  if (target == stop_at) {
    c.pc = p;
    VELT_FLUSH();
    sync_out();
    return kReachedStop;
  }
  c.pc = pc = target;
  IRQ_AT(target);
  DISPATCH();
}

delayed_not_taken: {
  const uint32_t s = p + 2;
  if (!ram || !VELT_IN_RAM(s, 2) || n < trace_below) goto delayed_special;
  uint16_t w;
  std::memcpy(&w, ram + (s & 0xFFFFFFu), 2);
  const Entry* se = etab + w;
  if (!(se->flags & kPlain)) goto delayed_special;
  ++n;
  ++c.cycles;
  if (se->flags & kSlotInline) {
    // The slot's own step ends at p + 4.
    p = s;
    e = se;
    goto* kLabels[se->hot];
  }
  VELT_CALLV(machine.exec_slot(s, dtab[w]));
  pc = p + 4;
  DISPATCH();
}

delayed_translatable:
    if (any_translated || (lo <= target && target < hi)) goto delayed_special;
delayed: {
  const uint32_t s = p + 2;
  if (!ram || !VELT_IN_RAM(s, 2) || n < trace_below) goto delayed_special;
  uint16_t w;
  std::memcpy(&w, ram + (s & 0xFFFFFFu), 2);
  const Entry* se = etab + w;
  if (!(se->flags & kPlain)) goto delayed_special;
  ++n;
  ++c.cycles;
  if (call) c.pr = p + 4;
  if ((se->flags & kSlotInline) && target != stop_at) {
    // The slot runs at its label with its step ending at the target; a
    // backward jump has the next step header run the interrupt check.
    if (!call && target <= p) {
      after_slot = kBackwardJump;
      guard = 0;
    }
    p = target - 2;
    e = se;
    goto* kLabels[se->hot];
  }
  VELT_CALLV(machine.exec_slot(s, dtab[w]));
  pc = target;
  if (!call) {
    if (target == stop_at) {
      c.pc = p;
      VELT_FLUSH();
      sync_out();
      return kReachedStop;
    }
    if (target <= p) IRQ_AT(target);
  }
  DISPATCH();
}
  }

delayed_special: {
  VELT_FLUSH();
  const int result = special(p, dtab[e - etab]);
  if (result != kGoOn) return result;
  VELT_RELOAD();
  pc = c.pc;
  DISPATCH();
}

#undef VELT_FLUSH
#undef VELT_RELOAD
#undef VELT_CALL
#undef VELT_CALLV
#undef VELT_IN_RAM
#undef VELT_LD
#undef VELT_ST
#undef LD8S
#undef LD16S
#undef LD32
#undef ST8
#undef ST16
#undef ST32
#undef DISPATCH
#undef NEXT
#undef RN
#undef RM
#undef UIMM
#undef IRQ_AT
}
#undef VELT_HOT_OPS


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
  return r.go();
}

}  // namespace velt::devinterp
