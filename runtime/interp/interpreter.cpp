#include "runtime/interp/interpreter.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <new>
#include <unordered_map>
#include <vector>

#include "runtime/core/abi.h"
#include "runtime/core/fenv.h"
#include "runtime/core/fsca.h"
#include "runtime/core/translated.h"
#include "runtime/interp/block_code.h"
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

// Times a translated block's code may leave for an access it does not make
// inline before the block goes back to being run by the loop.
constexpr uint16_t kLeavesBeforeUntranslated = 16;

// Runs of a block before it is translated to host code
// (VELT_DEVINTERP_JIT: a number, or "off"; 0 where no code can be made).
uint32_t translate_after() {
  static const uint32_t after = [] {
    if (!BlockCode::supported()) return 0u;
    const char* v = std::getenv("VELT_DEVINTERP_JIT");
    if (!v) return 16u;
    if (std::strcmp(v, "off") == 0) return 0u;
    char* rest = nullptr;
    const unsigned long long k = std::strtoull(v, &rest, 0);
    if (rest == v || *rest != '\0') {
      std::fprintf(stderr, "interp: VELT_DEVINTERP_JIT must be a number or \"off\", not \"%s\"; translation off\n", v);
      return 0u;
    }
    return static_cast<uint32_t>(k > 0xFFFF ? 0xFFFF : k);
  }();
  return after;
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

// Ordinary operations the block runner executes at labels of its own;
// every other ordinary instruction runs through Machine::exec.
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
  X(StsPr) X(LdsPr) X(StsLPr) X(LdsLPr) X(StsMacl) X(StsMach) X(Fmov) X(FmovLoad)             \
  X(FmovStore) X(FmovPostInc) X(FmovPreDec) X(FmovLoadR0) X(FmovStoreR0) X(Fadd) X(Fsub)     \
  X(Fmul) X(Fmac) X(Float) X(Flds) X(Fsts) X(Fldi0) X(Fldi1) X(LdsFpul) X(StsFpul)

enum HotIndex : uint8_t {
  kHotOther = 0,
#define VELT_HOT_ENUM(name) kHot##name,
  VELT_HOT_OPS(VELT_HOT_ENUM)
#undef VELT_HOT_ENUM
  kHotCount
};

const uint8_t* hot_index() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
#define VELT_HOT_MAP(name) t[static_cast<uint8_t>(Op::name)] = kHot##name;
    VELT_HOT_OPS(VELT_HOT_MAP)
#undef VELT_HOT_MAP
    return t;
  }();
  return table.data();
}

// Whether an operation with a handler of its own writes T.
bool writes_t(Op op) {
  switch (op) {
    case Op::Addc: case Op::CmpEqImm: case Op::CmpEq: case Op::CmpHs: case Op::CmpGe:
    case Op::CmpHi: case Op::CmpGt: case Op::CmpPz: case Op::CmpPl: case Op::Dt: case Op::Negc:
    case Op::Subc: case Op::Tst: case Op::TstImm: case Op::Rotl: case Op::Rotr: case Op::Rotcl:
    case Op::Rotcr: case Op::Shal: case Op::Shar: case Op::Shll: case Op::Shlr: case Op::Clrt:
    case Op::Sett:
      return true;
    default:
      return false;
  }
}

// The tests that a following bt or bf reads at once, each at labels of its
// own for the two branches (the pair then takes one dispatch).
#define VELT_FUSED_OPS(X, a) \
  X(Dt, a) X(CmpEq, a) X(CmpHs, a) X(CmpGe, a) X(CmpHi, a) X(CmpGt, a) X(CmpPz, a) X(CmpPl, a) X(Tst, a)

enum FusedIndex : uint8_t {
#define VELT_FUSED_ENUM(name, a) kFused##name,
  VELT_FUSED_OPS(VELT_FUSED_ENUM, x)
#undef VELT_FUSED_ENUM
  kFusedCount,
  kNotFused = 0xFF
};

// Pairs in one dispatch: an operation that writes Rn (the head) and the
// operation on that Rn right after it (the follower), with the value kept
// out of memory in between. A follower's second register, if any, is
// another one; an extension follows only as Rn,Rn.
#define VELT_PAIR_HEADS(X) \
  X(Mov) X(Add) X(AddImm) X(Sub) X(And) X(Or) X(Xor) X(Shll2) X(ExtuB) X(ExtuW)
#define VELT_PAIR_FOLLOWERS(X, head)                                                          \
  X(head, AddImm) X(head, Add) X(head, Sub) X(head, And) X(head, Or) X(head, Xor)             \
  X(head, Shld) X(head, Shll2) X(head, Shll8) X(head, Shll16) X(head, Shlr2) X(head, Shlr8)   \
  X(head, Shlr16) X(head, Shll) X(head, Shlr) X(head, Shar) X(head, ExtuB) X(head, ExtuW)     \
  X(head, ExtsB) X(head, ExtsW)

enum PairHead : uint8_t {
#define VELT_PAIR_HEAD_ENUM(name) kHead##name,
  VELT_PAIR_HEADS(VELT_PAIR_HEAD_ENUM)
#undef VELT_PAIR_HEAD_ENUM
  kHeadCount
};

#define VELT_PAIR_FOLLOWER_ENUM(head, name) kFollow##name,
enum PairFollower : uint8_t {
  VELT_PAIR_FOLLOWERS(VELT_PAIR_FOLLOWER_ENUM, x)
  kFollowCount
};
#undef VELT_PAIR_FOLLOWER_ENUM

constexpr uint32_t kNoPair = ~0u;

// The index (head * kFollowCount + follower) of the pair, or kNoPair.
uint32_t pair_index(const Instr& head, const Instr& next) {
  uint32_t h;
  switch (head.op) {
#define VELT_PAIR_HEAD_CASE(name) case Op::name: h = kHead##name; break;
    VELT_PAIR_HEADS(VELT_PAIR_HEAD_CASE)
#undef VELT_PAIR_HEAD_CASE
    default: return kNoPair;
  }
  if (next.n != head.n) return kNoPair;
  uint32_t f;
  switch (next.op) {
    case Op::Add: case Op::Sub: case Op::And: case Op::Or: case Op::Xor: case Op::Shld:
      if (next.m == head.n) return kNoPair;
      break;
    case Op::ExtuB: case Op::ExtuW: case Op::ExtsB: case Op::ExtsW:
      if (next.m != head.n) return kNoPair;
      break;
    default:
      break;
  }
  switch (next.op) {
#define VELT_PAIR_FOLLOWER_CASE(head, name) case Op::name: f = kFollow##name; break;
    VELT_PAIR_FOLLOWERS(VELT_PAIR_FOLLOWER_CASE, x)
#undef VELT_PAIR_FOLLOWER_CASE
    default: return kNoPair;
  }
  return h * kFollowCount + f;
}

uint8_t fused_index(Op op) {
  switch (op) {
#define VELT_FUSED_CASE(name, a) case Op::name: return kFused##name;
    VELT_FUSED_OPS(VELT_FUSED_CASE, x)
#undef VELT_FUSED_CASE
    default: return kNotFused;
  }
}

// By the top 8 bits of an address: 1 where Memory::in_ram_window holds
// (`on`), or all 0 (for a memory whose inline path is off). Built at compile
// time: the run loop picks one again after every call out of it.
constexpr std::array<uint8_t, 256> kRamAreas = [] {
  std::array<uint8_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) t[i] = Memory::in_ram_window(i << 24) ? 1 : 0;
  return t;
}();
constexpr std::array<uint8_t, 256> kNoAreas{};

inline const uint8_t* ram_areas(bool on) { return on ? kRamAreas.data() : kNoAreas.data(); }

// ---- The block cache ----
//
// Guest code in RAM runs as blocks: a straight run of instructions decoded
// once, each entry holding the address of its handler in the run loop and
// its operands, closed by at most one branch (a delayed branch with its
// slot) or one instruction the run loop hands to special(), and by an end
// entry that goes on to the next block. A forward bt, bf, bt/s or bf/s does
// not close the block: taken, it leaves the block through a side exit that
// uncounts the instructions after it. A block lies within one 4 KiB page;
// the step limit, the trace budget and the fetch from RAM are checked once
// for the whole block, and its instructions and cycles are counted on
// entry (an entry that calls out of the loop first winds the counts and
// ctx.pc back to its own instruction). Blocks are keyed by the guest address
// they start at (the pc-relative operands depend on it); a store into a page
// that holds blocks drops them (Memory::code_written).

// One entry of a block.
struct Slot {
  void* handler;    // label in Run::loop
  uint32_t a;       // immediate, pc-relative address, branch target or next pc
  uint8_t n;
  uint8_t m;
  uint16_t back;    // instructions of the block after this one (an end entry: after it)
  uint32_t pc;      // the instruction's address (an end entry: its branch's)
  uint16_t word;    // the instruction word
  bool end;         // an end entry, not an instruction
  uint8_t slot;     // 2 for a delay slot (ctx.pc shows its branch), else 0
};

struct Block;

// A chained successor, valid while its epoch is the cache's.
struct Link {
  Block* block = nullptr;
  uint32_t epoch = 0;
};

// A block and, in the same allocation, the links of its side exits right
// before it (the last exit's first) and its entries right after it.
struct Block {
  uint32_t pc = 0;
  uint32_t steps = 0;  // instructions, delay slot included
  uint16_t page = 0;   // RAM page (offset / 4 KiB)
  uint16_t heat = 0;   // runs counted before translation; after it, the code's leaves for an access
  uint16_t count = 0;  // entries
  uint16_t exits = 0;  // side exits
  Link link[2];        // [0] the fall-through or not-taken successor, [1] the taken one
  // A block that may be translated: its first entry's own handler (the
  // entry itself then counts runs or calls the code), and its code.
  void* first = nullptr;
  BlockEntry code = nullptr;

  Slot* slots() { return reinterpret_cast<Slot*>(this + 1); }
  // The taken successor of side exit i (the exit entry's n).
  Link& exit_link(uint32_t i) { return reinterpret_cast<Link*>(this)[-1 - static_cast<ptrdiff_t>(i)]; }

  static Block* make(uint32_t count, uint32_t exits) {
    char* raw = static_cast<char*>(
        ::operator new(exits * sizeof(Link) + sizeof(Block) + count * sizeof(Slot)));
    for (uint32_t i = 0; i < exits; ++i) new (raw + i * sizeof(Link)) Link;
    Block* b = new (raw + exits * sizeof(Link)) Block;
    b->count = static_cast<uint16_t>(count);
    b->exits = static_cast<uint16_t>(exits);
    return b;
  }
  static void release(Block* b) {
    char* raw = reinterpret_cast<char*>(b) - b->exits * sizeof(Link);
    b->~Block();
    ::operator delete(raw);
  }
};
static_assert(sizeof(Block) % alignof(Slot) == 0);
static_assert(sizeof(Link) % alignof(Block) == 0);
static_assert(sizeof(Block) == 64, "a block's header fills one cache line");

// Copies of the entries that end blocks (block_flow.inc); a branch site
// uses the copy its address picks.
constexpr uint32_t kFlowCopies = 16;
inline uint32_t flow_copy(uint32_t site) { return ((site >> 1) * 0x9E3779B1u) >> 28; }
static_assert(kFlowCopies == 16, "flow_copy picks one of 16 copies");

// The labels of the run loop that the builder puts into entries.
struct Handlers {
  using Copies = void* const*;  // by copy
  void* const* hot;  // by HotIndex
  void* stale;       // an instruction of a dropped block: leave at its pc
  void* special;     // trapa, sleep, rte, a branch whose slot the block cannot hold
  void* bra;
  void* bsr;
  void* braf;
  void* bsrf;
  void* jmp;
  void* jsr;
  void* rts;
  void* const* pairs;  // by pair_index: a head and its follower
  Copies fall;         // end entry: go on at a (a static next pc)
  Copies bts;          // bt/s, bf/s before a slot that may change T
  Copies bfs;
  Copies bt;
  Copies bf;
  Copies end_jump;      // bra
  Copies end_cond;      // bt/s, bf/s
  Copies end_call;      // bsr
  Copies end_call_dyn;  // bsrf, jsr
  Copies end_jump_dyn;  // braf, jmp
  Copies end_rts;
  // A slot that leaves the branch's condition, target and pr alone runs
  // before these end entries, which then do all of the branch's work.
  Copies end_bts;
  Copies end_bfs;
  Copies end_rts_after;
  void* const (*fused_bt)[kFusedCount];  // by copy, then FusedIndex: the test, then its bt
  void* const (*fused_bf)[kFusedCount];  // the test, then its bf
  // Conditional branches inside a block: taken, they leave it through a
  // side exit; not taken, the block goes on.
  Copies side_bt;
  Copies side_bf;
  Copies side_end_cond;  // after the slot of bt/s, bf/s
  Copies side_end_bts;   // after a slot that leaves T alone
  Copies side_end_bfs;
  void* const (*side_fused_bt)[kFusedCount];
  void* const (*side_fused_bf)[kFusedCount];
  // A translatable block's first entry: counting its runs, then its code.
  void* heat;
  Copies code;  // by copy of the block's address
};

class BlockCache final : public Memory::CodeCache {
 public:
  static constexpr uint32_t kMaxSteps = 64;        // instructions of one block at most
  static constexpr size_t kMaxBlocks = 1u << 18;   // more: the cache starts afresh

  explicit BlockCache(Memory& mem) : mem_(mem), fast_(kFast), by_page_(Memory::kCodePages) {
    for (Way& w : fast_) w.pc = 1;  // no block starts at an odd address
  }
  ~BlockCache() override {
    for (auto& [pc, b] : all_) Block::release(b);
    free_grave();
  }

  static BlockCache& of(Memory& mem) {
    if (!mem.code_cache) mem.code_cache = std::make_unique<BlockCache>(mem);
    return static_cast<BlockCache&>(*mem.code_cache);
  }

  void drop_page(uint32_t page) override {
    std::vector<Block*>& list = by_page_[page];
    for (Block* b : list) drop(b);
    list.clear();
    ++epoch;
  }

  Block* find(uint32_t pc) const {
    const Way& w = fast_[index(pc)];
    return w.pc == pc ? w.block : nullptr;
  }

  // The block at pc, built when missing; null when pc is not in RAM. With
  // may_free, blocks dropped earlier are released (only while no other run
  // on this memory can still be inside one).
  Block* lookup(uint32_t pc, bool may_free) {
    if (may_free && depth == 1) {
      if (!grave_.empty()) free_grave();
      if (all_.size() >= kMaxBlocks) {
        for (uint32_t p = 0; p < Memory::kCodePages; ++p) {
          if (by_page_[p].empty()) continue;
          mem_.code_page[p] = 0;
          drop_page(p);
        }
        free_grave();
        code_.reset();  // no block is left that could run it
      }
    }
    auto it = all_.find(pc);
    Block* b = it != all_.end() ? it->second : build(pc);
    if (b) fast_[index(pc)] = Way{pc, b};
    return b;
  }

  // Translates a block whose runs reached the count: its first entry then
  // calls the code, or (no code) goes straight to its own handler.
  void translate(Block* b);
  size_t translated() const {
    size_t k = 0;
    for (const auto& [pc, b] : all_) k += b->code != nullptr;
    return k;
  }

  const Handlers* handlers = nullptr;
  uint32_t epoch = 1;  // advanced whenever blocks are dropped: every link is re-made
  int depth = 0;       // runs on this memory in progress

  void free_grave() {
    for (Block* b : grave_) Block::release(b);
    grave_.clear();
  }

 private:
  static constexpr size_t kFast = 1u << 15;
  struct Way {
    uint32_t pc;
    Block* block;
  };
  static size_t index(uint32_t pc) { return (pc >> 1) & (kFast - 1); }

  static bool in_ram(uint32_t a) {
    return (a & 0x1C000000u) == 0x0C000000u && a <= 0xDFFFFFFFu && (a & 0xFFFFFFu) <= 0xFFFFFEu;
  }

  void drop(Block* b) {
    for (uint32_t i = 0; i < b->count; ++i)
      if (!b->slots()[i].end) b->slots()[i].handler = handlers->stale;
    all_.erase(b->pc);
    Way& w = fast_[index(b->pc)];
    if (w.block == b) w = Way{1, nullptr};
    grave_.push_back(b);
  }

  Block* build(uint32_t pc);

  Memory& mem_;
  std::vector<Way> fast_;
  std::unordered_map<uint32_t, Block*> all_;
  std::vector<std::vector<Block*>> by_page_;
  std::vector<Block*> grave_;
  std::vector<Slot> scratch_;
  BlockCode code_;
};

// An instruction step's way back to the loop: its entry, marked in bit 1
// (the code left it for an access it does not make inline).
const void* left_for_access(const Slot* e) { return reinterpret_cast<const char*>(e) + 2; }

void BlockCache::translate(Block* b) {
  Slot* const slots = b->slots();
  const Instr* const dtab = decoded();
  const Handlers& h = *handlers;
  CodeStep steps[2 * kMaxSteps];
  size_t k = 0;
  uint32_t i = 0;
  // The longest stretch from the start that the code can do. A bt or bf
  // inside the block, and the end of a bt/s or bf/s inside it, leave the
  // code when taken: the loop takes the side exit.
  for (; i < b->count; ++i) {
    const Slot& e = slots[i];
    const uint32_t copy = flow_copy(e.pc);
    if (e.end) {
      if (e.handler == h.side_end_bts[copy]) {
        steps[k++] = CodeStep{0, e.pc, CodeStep::kLeaveIfT, &e};
      } else if (e.handler == h.side_end_bfs[copy]) {
        steps[k++] = CodeStep{0, e.pc, CodeStep::kLeaveIfNotT, &e};
      } else if (e.handler == h.side_end_cond[copy]) {
        // Taken: the code returns the entry marked in bit 0, and the loop
        // takes its side exit (it does not hold what the code worked out).
        steps[k++] = CodeStep{0, e.pc, CodeStep::kLeaveIfTaken, reinterpret_cast<const char*>(&e) + 1};
      } else {
        break;
      }
      continue;
    }
    const Instr& in = dtab[e.word];
    if ((in.op == Op::Bt || in.op == Op::Bf) && i + 1u < b->count) {
      steps[k++] = CodeStep{e.word, e.pc, in.op == Op::Bt ? CodeStep::kLeaveIfT : CodeStep::kLeaveIfNotT, &e};
      continue;
    }
    if ((in.op == Op::BtS || in.op == Op::BfS) && i + 2u < b->count && slots[i + 2].end &&
        slots[i + 2].handler == h.side_end_cond[flow_copy(slots[i + 2].pc)] &&
        BlockCode::translatable(dtab[slots[i + 1].word])) {
      // The branch, then its slot (which, left to the loop, goes back to
      // the branch's entry: the loop works out the branch again).
      steps[k++] = CodeStep{e.word, e.pc, in.op == Op::BtS ? CodeStep::kTakenIfT : CodeStep::kTakenIfNotT, &e};
      ++i;
      steps[k++] = CodeStep{slots[i].word, slots[i].pc, CodeStep::kInstr, left_for_access(&e)};
      continue;
    }
    if (!BlockCode::translatable(in)) break;
    steps[k++] = CodeStep{e.word, e.pc, CodeStep::kInstr, left_for_access(&e)};
  }
  slots[0].handler = b->first;
  if (k < 2 || i >= b->count) return;
  BlockEntry code = code_.translate(steps, k, &slots[i]);
  if (!code) {
    // Full: every block starts counting again.
    for (auto& [pc, other] : all_) {
      if (!other->code) continue;
      other->code = nullptr;
      other->heat = 0;
      other->slots()[0].handler = handlers->heat;
    }
    code_.reset();
    code = code_.translate(steps, k, &slots[i]);
    if (!code) return;
  }
  b->code = code;
  b->heat = 0;  // from now on: the times the code left for an access
  slots[0].handler = handlers->code[flow_copy(b->pc)];
}

Block* BlockCache::build(uint32_t pc) {
  const uint8_t* ram = mem_.ram;
  if (!ram || !handlers || (pc & 1) || !in_ram(pc)) return nullptr;
  const Handlers& h = *handlers;
  const Instr* const dtab = decoded();
  const uint8_t* const cls = op_classes();
  const uint8_t* const hot = hot_index();
  auto word_at = [ram](uint32_t a) {
    uint16_t w;
    std::memcpy(&w, ram + (a & 0xFFFFFFu), 2);
    return w;
  };
  auto same_page = [pc](uint32_t a) { return (a >> Memory::kCodePageShift) == (pc >> Memory::kCodePageShift); };
  auto entry = [](void* handler, uint32_t a, const Instr& in, uint32_t at, uint16_t w) {
    return Slot{handler, a, in.n, in.m, 0, at, w, false, 0};
  };
  auto end = [](void* handler, uint32_t a, uint32_t at) { return Slot{handler, a, 0, 0, 0, at, 0, true, 0}; };
  auto ordinary = [&](const Instr& in, uint32_t at, uint16_t w) {
    uint32_t a = static_cast<uint32_t>(in.imm);
    if (in.op == Op::MovWPc || in.op == Op::MovLPc || in.op == Op::Mova) a = sh4::pcrel_target(in, at);
    return entry(h.hot[hot[static_cast<uint8_t>(in.op)]], a, in, at, w);
  };

  std::vector<Slot>& v = scratch_;
  v.clear();
  uint32_t steps = 0;
  uint32_t exits = 0;
  uint32_t a = pc;
  // Each entry is pushed with the count of the block's instructions up to
  // and including its own (an end entry: up to it); `back` becomes the
  // instructions after it at the end.
  auto push = [&v](Slot s, uint32_t counted) {
    s.back = static_cast<uint16_t>(counted);
    v.push_back(s);
  };
  for (;;) {
    if (steps >= kMaxSteps || !same_page(a)) {
      push(end(h.fall[flow_copy(a)], a, a), steps);
      break;
    }
    const uint16_t w = word_at(a);
    const Instr& in = dtab[w];
    const uint8_t c = cls[static_cast<uint8_t>(in.op)];
    if (c == kOrdinary) {
      if (!v.empty() && !v.back().end && v.back().pc == a - 2 && !v.back().slot) {
        const uint32_t f = pair_index(dtab[v.back().word], in);
        if (f != kNoPair) v.back().handler = h.pairs[f];
      }
      push(ordinary(in, a, w), ++steps);
      a += 2;
      continue;
    }
    if (c == kCondBranch) {
      // Not taken, a forward branch (a backward one usually closes a loop
      // and is taken) lets the block go on after it while there is room.
      const bool side = sh4::pcrel_target(in, a) > a && steps + 1 < kMaxSteps && same_page(a + 2);
      const bool bt = in.op == Op::Bt;
      const uint32_t k = flow_copy(a);
      // A test right before the branch in the same block runs both.
      if (!v.empty() && !v.back().end && v.back().pc == a - 2) {
        const uint8_t f = fused_index(dtab[v.back().word].op);
        if (f != kNotFused) {
          v.back().handler = side ? (bt ? h.side_fused_bt[k][f] : h.side_fused_bf[k][f])
                                  : (bt ? h.fused_bt[k][f] : h.fused_bf[k][f]);
        }
      }
      void* handler = side ? (bt ? h.side_bt[k] : h.side_bf[k]) : (bt ? h.bt[k] : h.bf[k]);
      Slot branch = entry(handler, sh4::pcrel_target(in, a), in, a, w);
      ++steps;
      if (!side) {
        push(branch, steps);
        break;
      }
      branch.n = static_cast<uint8_t>(exits++);
      push(branch, steps);
      a += 2;
      continue;
    }
    if (c == kDelayed && in.op != Op::Rte && same_page(a + 2)) {
      const uint16_t sw = word_at(a + 2);
      const Instr& slot = dtab[sw];
      if (cls[static_cast<uint8_t>(slot.op)] == kOrdinary) {
        const uint32_t k = flow_copy(a);
        void* branch = nullptr;
        void* close = nullptr;
        switch (in.op) {
          case Op::Bra: branch = h.bra; close = h.end_jump[k]; break;
          case Op::BtS: branch = h.bts[k]; close = h.end_cond[k]; break;
          case Op::BfS: branch = h.bfs[k]; close = h.end_cond[k]; break;
          case Op::Bsr: branch = h.bsr; close = h.end_call[k]; break;
          case Op::Bsrf: branch = h.bsrf; close = h.end_call_dyn[k]; break;
          case Op::Jsr: branch = h.jsr; close = h.end_call_dyn[k]; break;
          case Op::Braf: branch = h.braf; close = h.end_jump_dyn[k]; break;
          case Op::Jmp: branch = h.jmp; close = h.end_jump_dyn[k]; break;
          default: branch = h.rts; close = h.end_rts[k]; break;
        }
        const uint32_t target = sh4::pcrel_target(in, a);  // 0 for the register forms
        Slot slot_entry = ordinary(slot, a + 2, sw);
        slot_entry.slot = 2;
        // Where the slot cannot change what the branch reads (T for bt/s
        // and bf/s, pr for rts; bra reads nothing), the branch needs no
        // entry of its own: the slot runs first, then the end entry.
        const uint8_t hs = hot[static_cast<uint8_t>(slot.op)];
        const bool keeps_t = hs != kHotOther && !writes_t(slot.op);
        const bool keeps_pr = slot.op != Op::LdsPr && slot.op != Op::LdsLPr;
        // A forward bt/s or bf/s not taken: the block goes on after the slot
        // while there is room.
        if ((in.op == Op::BtS || in.op == Op::BfS) && target > a && steps + 2 < kMaxSteps &&
            same_page(a + 4)) {
          Slot side_exit = end(nullptr, target, a);
          side_exit.n = static_cast<uint8_t>(exits++);
          if (keeps_t) {
            side_exit.handler = in.op == Op::BtS ? h.side_end_bts[k] : h.side_end_bfs[k];
          } else {
            side_exit.handler = h.side_end_cond[k];
            push(entry(branch, target, in, a, w), steps + 1);
          }
          push(slot_entry, steps + 2);
          push(side_exit, steps + 2);
          steps += 2;
          a += 4;
          continue;
        }
        void* after = nullptr;
        if (in.op == Op::Bra) after = h.end_jump[k];
        else if (in.op == Op::BtS && keeps_t) after = h.end_bts[k];
        else if (in.op == Op::BfS && keeps_t) after = h.end_bfs[k];
        else if (in.op == Op::Rts && keeps_pr) after = h.end_rts_after[k];
        if (after) {
          push(slot_entry, steps + 2);
          push(end(after, target, a), steps + 2);
        } else {
          push(entry(branch, target, in, a, w), steps + 1);
          push(slot_entry, steps + 2);
          push(end(close, target, a), steps + 2);
        }
        steps += 2;
        break;
      }
    }
    // trapa, sleep, rte, and a delayed branch whose slot lies in the next
    // page or is no ordinary instruction.
    push(entry(h.special, 0, in, a, w), ++steps);
    break;
  }

  Block* b = Block::make(static_cast<uint32_t>(v.size()), exits);
  b->pc = pc;
  b->steps = steps;
  b->page = static_cast<uint16_t>((pc & 0xFFFFFFu) >> Memory::kCodePageShift);
  Slot* slots = b->slots();
  for (size_t i = 0; i < v.size(); ++i) {
    new (&slots[i]) Slot(v[i]);
    slots[i].back = static_cast<uint16_t>(steps - v[i].back);
  }
  if (translate_after() != 0 && !slots[0].end) {
    b->first = slots[0].handler;
    slots[0].handler = h.heat;
  }
  all_.emplace(pc, b);
  by_page_[b->page].push_back(b);
  mem_.code_page[b->page] = 1;
  return b;
}

// Keeps the count of runs on a memory, and releases dropped blocks when the
// last one ends.
class RunDepth {
 public:
  explicit RunDepth(BlockCache& cache) : cache_(cache) { ++cache_.depth; }
  ~RunDepth() {
    if (--cache_.depth == 0) cache_.free_grave();
  }

 private:
  BlockCache& cache_;
};

// One run: its state, the block runner, and the rarer paths (branches
// that leave the interpreter, traps, the careful single steps) out of line.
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
  BlockCache& cache;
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

int Run::loop() {
  static void* const kHot[] = {
      &&L_Other,
#define VELT_HOT_LABEL(name) &&L_##name,
      VELT_HOT_OPS(VELT_HOT_LABEL)
#undef VELT_HOT_LABEL
  };
  static_assert(sizeof kHot / sizeof kHot[0] == kHotCount);
  // The labels of one family, one per copy of block_flow.inc.
#define VELT_COPY_LABEL(name, k) VELT_COPY_LABEL_(name, k)
#define VELT_COPY_LABEL_(name, k) name##_##k
#define VELT_COPIES(X, a)                                                                   \
  X(a, 0) X(a, 1) X(a, 2) X(a, 3) X(a, 4) X(a, 5) X(a, 6) X(a, 7) X(a, 8) X(a, 9) X(a, 10) \
  X(a, 11) X(a, 12) X(a, 13) X(a, 14) X(a, 15)
#define VELT_ADDR(name, k) &&name##_##k,
#define VELT_FAMILY(name) {VELT_COPIES(VELT_ADDR, name)}
  static void* const kFall[] = VELT_FAMILY(L_Fall);
  static void* const kBt[] = VELT_FAMILY(L_Bt);
  static void* const kBf[] = VELT_FAMILY(L_Bf);
  static void* const kEndJump[] = VELT_FAMILY(L_EndJump);
  static void* const kEndCond[] = VELT_FAMILY(L_EndCond);
  static void* const kEndCall[] = VELT_FAMILY(L_EndCall);
  static void* const kEndCallDyn[] = VELT_FAMILY(L_EndCallDyn);
  static void* const kEndJumpDyn[] = VELT_FAMILY(L_EndJumpDyn);
  static void* const kEndRts[] = VELT_FAMILY(L_EndRts);
  static void* const kEndBtS[] = VELT_FAMILY(L_EndBtS);
  static void* const kEndBfS[] = VELT_FAMILY(L_EndBfS);
  static void* const kEndRtsAfter[] = VELT_FAMILY(L_EndRtsAfter);
  static_assert(sizeof kFall / sizeof kFall[0] == kFlowCopies);
#define VELT_FUSED_LABEL(name, k) &&L_##name##_##k,
#define VELT_FUSED_ROW(branch, k) {VELT_FUSED_OPS(VELT_FUSED_LABEL, branch##_##k)},
  static void* const kFusedBt[kFlowCopies][kFusedCount] = {VELT_COPIES(VELT_FUSED_ROW, Bt)};
  static void* const kFusedBf[kFlowCopies][kFusedCount] = {VELT_COPIES(VELT_FUSED_ROW, Bf)};
  static void* const kSideFusedBt[kFlowCopies][kFusedCount] = {VELT_COPIES(VELT_FUSED_ROW, SideBt)};
  static void* const kSideFusedBf[kFlowCopies][kFusedCount] = {VELT_COPIES(VELT_FUSED_ROW, SideBf)};
  static void* const kBtS[] = VELT_FAMILY(L_BtS);
  static void* const kBfS[] = VELT_FAMILY(L_BfS);
  static void* const kSideBt[] = VELT_FAMILY(L_SideBt);
  static void* const kSideBf[] = VELT_FAMILY(L_SideBf);
  static void* const kSideEndCond[] = VELT_FAMILY(L_SideEndCond);
  static void* const kSideEndBtS[] = VELT_FAMILY(L_SideEndBtS);
  static void* const kSideEndBfS[] = VELT_FAMILY(L_SideEndBfS);
  static void* const kCode[] = VELT_FAMILY(L_Code);
#undef VELT_FUSED_ROW
#undef VELT_FUSED_LABEL
#undef VELT_FAMILY
#undef VELT_ADDR
#undef VELT_COPIES
  static void* const kPairs[] = {
#define VELT_PAIR_LABEL(head, name) &&L_##head##_##name,
#define VELT_PAIR_HEAD_LABELS(head) VELT_PAIR_FOLLOWERS(VELT_PAIR_LABEL, head)
      VELT_PAIR_HEADS(VELT_PAIR_HEAD_LABELS)
#undef VELT_PAIR_HEAD_LABELS
#undef VELT_PAIR_LABEL
  };
  static_assert(sizeof kPairs / sizeof kPairs[0] == size_t{kHeadCount} * kFollowCount);
  static const Handlers kHandlers{kHot,     &&L_Stale, &&L_Special,
                                  &&L_Bra,  &&L_Bsr,   &&L_Braf,    &&L_Bsrf,     &&L_Jmp,
                                  &&L_Jsr,  &&L_Rts,   kPairs,      kFall, kBtS, kBfS,       kBt,
                                  kBf,      kEndJump,  kEndCond,    kEndCall,     kEndCallDyn,
                                  kEndJumpDyn, kEndRts, kEndBtS,    kEndBfS,      kEndRtsAfter,
                                  kFusedBt, kFusedBf,  kSideBt,     kSideBf,      kSideEndCond,
                                  kSideEndBtS, kSideEndBfS, kSideFusedBt, kSideFusedBf,
                                  &&L_Heat, kCode};
  cache.handlers = &kHandlers;

  const uint64_t limit = options.max_steps != 0 ? options.max_steps : ~uint64_t(0);
  // Locals, not members: guest stores through the RAM pointer could alias
  // the members, which would force reloads at every step.
  const uint64_t trace_below = budget;
  const Instr* const dtab = table;
  const uint8_t* const cls = classes;
  const uint32_t stop_at = stop;
  const uint32_t lo = options.lo, hi = options.hi;
  const bool any_translated = options.call_translated;
  const bool trace_returns = sh4::return_trace_on();
  const uint32_t code_after = translate_after();
  BlockCache& bc = cache;
  Ctx& c = ctx;
  Memory& mm = mem;
  uint32_t* const r = c.r;
  const uint8_t* const code_page = mm.code_page;
  uint8_t* ram = mm.ram;
  bool fw = mm.fast_writes;
  // The RAM window for inline loads (none while ram is null) and stores
  // (none while fast_writes is off).
  const uint8_t* load_area = ram_areas(ram != nullptr);
  const uint8_t* store_area = ram_areas(ram != nullptr && fw);
  uint64_t n;
  uint64_t cyc;    // the cycle counter, in ctx.cycles around every call out of the loop
  uint32_t epoch;  // the cache's, read back after every call out of the loop
  uint64_t guard;  // a block whose steps take n past it runs as careful single steps
  uint32_t pc;
  uint32_t target = 0;  // of the delayed branch in progress
  bool taken = false;   // of the conditional delayed branch in progress
  Block* b;
  Block* cur = nullptr;
  const Slot* e = nullptr;

  // The run's step count lives in n; it is written to the record before
  // every call that may throw or start another run, and read back after.
#define VELT_FLUSH() (steps = n, c.cycles = cyc)
#define VELT_GUARD() (guard = (n < trace_below || !ram) ? 0 : limit)
// What a call out may have changed of the cache and the memory map.
#define VELT_RELOAD_MEMORY()                      \
  do {                                            \
    epoch = bc.epoch;                             \
    ram = mm.ram;                                 \
    fw = mm.fast_writes;                          \
    load_area = ram_areas(ram != nullptr);        \
    store_area = ram_areas(ram != nullptr && fw); \
    VELT_GUARD();                                 \
  } while (0)
#define VELT_RELOAD()        \
  do {                       \
    n = steps;               \
    cyc = c.cycles;          \
    VELT_RELOAD_MEMORY();    \
  } while (0)
#define VELT_CALL(expr)  \
  ({                     \
    VELT_FLUSH();        \
    auto v_ = (expr);    \
    VELT_RELOAD();       \
    v_;                  \
  })
#define VELT_CALLV(stmt) \
  do {                   \
    VELT_FLUSH();        \
    stmt;                \
    VELT_RELOAD();       \
  } while (0)
#define VELT_RETURN(result) \
  do {                      \
    VELT_FLUSH();           \
    sync_out();             \
    return (result);        \
  } while (0)
  // A call out of the loop from inside a block: ctx.pc, the cycle counter
  // and the step count are those of the instruction's own step while it
  // runs, then back at the block's end.
#define BLK_SYNC_OUT(k_)     \
  do {                       \
    c.pc = e->pc - e->slot;  \
    c.cycles = cyc - (k_);   \
    steps = n - (k_);        \
  } while (0)
#define BLK_SYNC_IN(k_)      \
  do {                       \
    n = steps + (k_);        \
    cyc = c.cycles + (k_);   \
    VELT_RELOAD_MEMORY();    \
  } while (0)
#define BLK_CALL(expr)                \
  ({                                  \
    const uint32_t k_ = e->back;      \
    BLK_SYNC_OUT(k_);                 \
    auto v_ = (expr);                 \
    BLK_SYNC_IN(k_);                  \
    v_;                               \
  })
#define BLK_CALLV(stmt)               \
  do {                                \
    const uint32_t k_ = e->back;      \
    BLK_SYNC_OUT(k_);                 \
    stmt;                             \
    BLK_SYNC_IN(k_);                  \
  } while (0)
#define VELT_IN_RAM(area, a, size) \
  (area[(a) >> 24] && ((size) == 1 || ((a) & 0xFFFFFFu) <= 0x1000000u - (size)))
#define VELT_LD(T, a, slow)                                                        \
  ({                                                                               \
    const uint32_t a_ = (a);                                                       \
    T v_;                                                                          \
    if (VELT_IN_RAM(load_area, a_, sizeof(T))) [[likely]]                         \
      std::memcpy(&v_, ram + (a_ & 0xFFFFFFu), sizeof(T));                         \
    else                                                                           \
      v_ = BLK_CALL(slow(a_));                                                     \
    v_;                                                                            \
  })
  // A store into a page that holds decoded code drops that page's blocks
  // (this one's too: its following instructions then leave the block).
#define VELT_ST(T, a, v, slow)                                                     \
  do {                                                                             \
    const uint32_t a_ = (a);                                                       \
    const T v_ = static_cast<T>(v);                                                \
    if (VELT_IN_RAM(store_area, a_, sizeof(T))) [[likely]] {                      \
      const uint32_t o_ = a_ & 0xFFFFFFu;                                          \
      std::memcpy(ram + o_, &v_, sizeof(T));                                       \
      if ((code_page[o_ >> Memory::kCodePageShift] |                               \
           code_page[(o_ + sizeof(T) - 1) >> Memory::kCodePageShift]) != 0)        \
          [[unlikely]]                                                             \
        BLK_CALLV(mm.code_written(o_, sizeof(T)));                                 \
    } else {                                                                       \
      BLK_CALLV(slow(a_, v_));                                                     \
    }                                                                              \
  } while (0)
#define LD8S(a) static_cast<uint32_t>(static_cast<int8_t>(VELT_LD(uint8_t, a, rd8)))
#define LD16S(a) static_cast<uint32_t>(static_cast<int16_t>(VELT_LD(uint16_t, a, rd16)))
#define LD32(a) VELT_LD(uint32_t, a, rd32)
#define ST8(a, v) VELT_ST(uint8_t, a, v, wr8)
#define ST16(a, v) VELT_ST(uint16_t, a, v, wr16)
#define ST32(a, v) VELT_ST(uint32_t, a, v, wr32)
#define NEXT()              \
  do {                      \
    ++e;                    \
    goto* e->handler;       \
  } while (0)
  // Into block b at pc: its checks and counts, then its first entry. Each
  // use has its own indirect jump.
#define ENTER()                                     \
  do {                                              \
    if (n + b->steps > guard) [[unlikely]]          \
      goto careful_step;                            \
    cur = b;                                        \
    n += b->steps;                                  \
    cyc += b->steps;                                \
    e = b->slots();                                 \
    goto* e->handler;                               \
  } while (0)
  // On to the successor `k` of the current block at pc, through its link
  // while the link is of the cache's epoch.
#define FOLLOW(k) FOLLOW_LINK(cur->link[k])
#define FOLLOW_LINK(link)                           \
  do {                                              \
    Link& l_ = (link);                              \
    if (l_.epoch == epoch) [[likely]] {             \
      b = l_.block;                                 \
      ENTER();                                      \
    }                                               \
    b = ram ? bc.lookup(pc, false) : nullptr;       \
    if (b) l_ = Link{b, epoch};                     \
    goto enter;                                     \
  } while (0)
  // On to the block at a computed pc.
#define FOLLOW_DYN()                                \
  do {                                              \
    b = bc.find(pc);                                \
    if (b) [[likely]]                               \
      ENTER();                                      \
    goto dispatch;                                  \
  } while (0)
#define RN r[e->n]
#define RM r[e->m]
#define UIMM (e->a)
  // The interrupt check with ctx.pc at the continuation; after a delivery
  // the run goes on at ctx.pc.
#define IRQ_AT(at)                                       \
  do {                                                   \
    if (cyc >= c.deadline) {                        \
      c.pc = (at);                                       \
      VELT_CALLV(sh4::deliver_irq(c, mm));               \
      pc = c.pc;                                         \
      goto dispatch;                                     \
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

dispatch:
  b = bc.find(pc);
  if (!b) [[unlikely]] {
    b = ram ? bc.lookup(pc, true) : nullptr;
    epoch = bc.epoch;  // a full cache starts afresh inside lookup
  }
enter:
  if (!b) [[unlikely]]
    goto careful_step;
  // One comparison covers the trace budget, the step limit and RAM.
  ENTER();

  // One instruction at a time, with its trace line: while the trace budget
  // lasts, near the step limit, and outside RAM.
careful_step:
  if (n >= limit) {
    c.pc = pc;
    VELT_RETURN(kStepLimit);
  }
  {
    const uint32_t p = pc;
    c.pc = p;
    const uint16_t w = VELT_CALL(mm.fast_load<uint16_t>(p, &Memory::read16_slow));
    const Instr& in = dtab[w];
    if (n < trace_below) VELT_CALLV(trace_line(c, p, in));
    ++n;
    ++cyc;
    VELT_GUARD();
    if (cls[static_cast<uint8_t>(in.op)] == kOrdinary) {
      VELT_CALLV(machine.exec_slot(p, in));
      pc = p + 2;
      goto dispatch;
    }
    VELT_FLUSH();
    const int result = special(p, in);
    if (result != kGoOn) return result;
    VELT_RELOAD();
    pc = c.pc;
    goto dispatch;
  }

L_Other:
  BLK_CALLV(machine.exec_slot(e->pc, dtab[e->word]));
  NEXT();

  // trapa, sleep, rte and the branches the block could not hold: always
  // the block's last instruction.
L_Special: {
  c.pc = e->pc;
  VELT_FLUSH();
  const int result = special(e->pc, dtab[e->word]);
  if (result != kGoOn) return result;
  VELT_RELOAD();
  pc = c.pc;
  goto dispatch;
}

  // The first entry of a block that may be translated: its runs counted
  // until the count is reached, then its code made.
L_Heat:
  if (++cur->heat < code_after) goto* cur->first;
  bc.translate(cur);
  goto* cur->slots()[0].handler;

  // An instruction of a block dropped while it ran: it and the rest of the
  // block have not run; they are uncounted and the run goes on at its pc.
L_Stale: {
  // A slot that runs before its end entry: from its branch on.
  const uint32_t k = e->back + 1u + e->slot / 2u;
  n -= k;
  cyc -= k;
  pc = e->pc - e->slot;
  goto dispatch;
}


  // ---- data transfer ----
L_MovImm: RN = UIMM; NEXT();
L_MovWPc: RN = LD16S(UIMM); NEXT();
L_MovLPc: RN = LD32(UIMM); NEXT();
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
L_Mova: r[0] = UIMM; NEXT();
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
L_Rotl: { const uint32_t v = RN, bit = v >> 31; RN = (v << 1) | bit; c.t = bit; NEXT(); }
L_Rotr: { const uint32_t v = RN, bit = v & 1; RN = (v >> 1) | (bit << 31); c.t = bit; NEXT(); }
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

  // ---- floating point: single precision and 32-bit moves here, the
  // other modes through Machine::exec ----
#define FR c.fr
#define VELT_NEEDS(bit)            \
  do {                             \
    if (c.fpscr & (bit)) [[unlikely]] \
      goto L_Other;                \
  } while (0)
L_Fmov: VELT_NEEDS(sh4::kFpscrSz); FR[e->n] = FR[e->m]; NEXT();
L_FmovLoad: VELT_NEEDS(sh4::kFpscrSz); FR[e->n] = LD32(RM); NEXT();
L_FmovStore: VELT_NEEDS(sh4::kFpscrSz); ST32(RN, FR[e->m]); NEXT();
L_FmovPostInc: VELT_NEEDS(sh4::kFpscrSz); FR[e->n] = LD32(RM); RM += 4; NEXT();
L_FmovPreDec: VELT_NEEDS(sh4::kFpscrSz); RN -= 4; ST32(RN, FR[e->m]); NEXT();
L_FmovLoadR0: VELT_NEEDS(sh4::kFpscrSz); FR[e->n] = LD32(RM + r[0]); NEXT();
L_FmovStoreR0: VELT_NEEDS(sh4::kFpscrSz); ST32(RN + r[0], FR[e->m]); NEXT();
L_Fadd: VELT_NEEDS(sh4::kFpscrPr); FR[e->n] = as_bits(as_float(FR[e->n]) + as_float(FR[e->m])); NEXT();
L_Fsub: VELT_NEEDS(sh4::kFpscrPr); FR[e->n] = as_bits(as_float(FR[e->n]) - as_float(FR[e->m])); NEXT();
L_Fmul: VELT_NEEDS(sh4::kFpscrPr); FR[e->n] = as_bits(as_float(FR[e->n]) * as_float(FR[e->m])); NEXT();
L_Fmac:
  FR[e->n] = as_bits(std::fma(as_float(FR[0]), as_float(FR[e->m]), as_float(FR[e->n])));
  NEXT();
L_Float: VELT_NEEDS(sh4::kFpscrPr); FR[e->n] = as_bits(float(int32_t(c.fpul))); NEXT();
L_Flds: c.fpul = FR[e->n]; NEXT();
L_Fsts: FR[e->n] = c.fpul; NEXT();
L_Fldi0: FR[e->n] = 0; NEXT();
L_Fldi1: FR[e->n] = 0x3F800000u; NEXT();
L_LdsFpul: c.fpul = RM; NEXT();
L_StsFpul: RN = c.fpul; NEXT();
#undef VELT_NEEDS
#undef FR

  // ---- a head and its follower: e[1] is the follower's entry, whose own
  // handler is skipped ----
#define VELT_HEAD_Mov (RM)
#define VELT_HEAD_Add (RN + RM)
#define VELT_HEAD_AddImm (RN + UIMM)
#define VELT_HEAD_Sub (RN - RM)
#define VELT_HEAD_And (RN & RM)
#define VELT_HEAD_Or (RN | RM)
#define VELT_HEAD_Xor (RN ^ RM)
#define VELT_HEAD_Shll2 (RN << 2)
#define VELT_HEAD_ExtuB (RM & 0xFF)
#define VELT_HEAD_ExtuW (RM & 0xFFFF)
#define VELT_FOLLOW_AddImm (v + e[1].a)
#define VELT_FOLLOW_Add (v + o)
#define VELT_FOLLOW_Sub (v - o)
#define VELT_FOLLOW_And (v & o)
#define VELT_FOLLOW_Or (v | o)
#define VELT_FOLLOW_Xor (v ^ o)
#define VELT_FOLLOW_Shld \
  (int32_t(o) >= 0 ? v << (o & 31) : ((o & 31) == 0 ? 0u : v >> ((~o & 31) + 1)))
#define VELT_FOLLOW_Shll2 (v << 2)
#define VELT_FOLLOW_Shll8 (v << 8)
#define VELT_FOLLOW_Shll16 (v << 16)
#define VELT_FOLLOW_Shlr2 (v >> 2)
#define VELT_FOLLOW_Shlr8 (v >> 8)
#define VELT_FOLLOW_Shlr16 (v >> 16)
#define VELT_FOLLOW_Shll (c.t = v >> 31, v << 1)
#define VELT_FOLLOW_Shlr (c.t = v & 1, v >> 1)
#define VELT_FOLLOW_Shar (c.t = v & 1, uint32_t(int32_t(v) >> 1))
#define VELT_FOLLOW_ExtuB (v & 0xFF)
#define VELT_FOLLOW_ExtuW (v & 0xFFFF)
#define VELT_FOLLOW_ExtsB uint32_t(int32_t(int8_t(v)))
#define VELT_FOLLOW_ExtsW uint32_t(int32_t(int16_t(v)))
#define VELT_PAIR(head, name)                  \
  L_##head##_##name : {                        \
    const uint32_t o = r[e[1].m];              \
    (void)o;                                   \
    const uint32_t v = VELT_HEAD_##head;       \
    RN = (VELT_FOLLOW_##name);                 \
    e += 2;                                    \
    goto* e->handler;                          \
  }
#define VELT_PAIR_HEAD(head) VELT_PAIR_FOLLOWERS(VELT_PAIR, head)
  VELT_PAIR_HEADS(VELT_PAIR_HEAD)
#undef VELT_PAIR_HEAD
#undef VELT_PAIR
#undef VELT_HEAD_Mov
#undef VELT_HEAD_Add
#undef VELT_HEAD_AddImm
#undef VELT_HEAD_Sub
#undef VELT_HEAD_And
#undef VELT_HEAD_Or
#undef VELT_HEAD_Xor
#undef VELT_HEAD_Shll2
#undef VELT_HEAD_ExtuB
#undef VELT_HEAD_ExtuW
#undef VELT_FOLLOW_AddImm
#undef VELT_FOLLOW_Add
#undef VELT_FOLLOW_Sub
#undef VELT_FOLLOW_And
#undef VELT_FOLLOW_Or
#undef VELT_FOLLOW_Xor
#undef VELT_FOLLOW_Shld
#undef VELT_FOLLOW_Shll2
#undef VELT_FOLLOW_Shll8
#undef VELT_FOLLOW_Shll16
#undef VELT_FOLLOW_Shlr2
#undef VELT_FOLLOW_Shlr8
#undef VELT_FOLLOW_Shlr16
#undef VELT_FOLLOW_Shll
#undef VELT_FOLLOW_Shlr
#undef VELT_FOLLOW_Shar
#undef VELT_FOLLOW_ExtuB
#undef VELT_FOLLOW_ExtuW
#undef VELT_FOLLOW_ExtsB
#undef VELT_FOLLOW_ExtsW

  // ---- delayed branches: the branch, its slot, then the end entry ----
  // The target (and pr for a call) is settled before the slot runs. A call
  // or tail jump that may go to translated code leaves the block for
  // special() before anything is changed.
#define VELT_MAY_TRANSLATE() (any_translated || (lo <= target && target < hi))
L_Bra: NEXT();
L_Bsr:
  target = e->a;
  if (VELT_MAY_TRANSLATE()) goto leave_for_special;
  c.pr = e->pc + 4;
  NEXT();
L_Bsrf:
  target = RM + e->pc + 4;
  if (VELT_MAY_TRANSLATE()) goto leave_for_special;
  c.pr = e->pc + 4;
  NEXT();
L_Jsr:
  target = RM;
  if (VELT_MAY_TRANSLATE()) goto leave_for_special;
  c.pr = e->pc + 4;
  NEXT();
L_Braf:
  target = RM + e->pc + 4;
  if (VELT_MAY_TRANSLATE()) goto leave_for_special;
  NEXT();
L_Jmp:
  target = RM;
  if (VELT_MAY_TRANSLATE()) goto leave_for_special;
  NEXT();
L_Rts:
  target = c.pr;
  NEXT();
#undef VELT_MAY_TRANSLATE

leave_for_special: {
  // The slot is not counted yet: special() fetches and counts it.
  const uint32_t k = e->back;
  n -= k;
  cyc -= k;
  c.pc = e->pc;
  VELT_FLUSH();
  const int result = special(e->pc, dtab[e->word]);
  if (result != kGoOn) return result;
  VELT_RELOAD();
  pc = c.pc;
  goto dispatch;
}

  // ---- the entries that end blocks, in copies ----
#define VELT_FLOW_COPY 0
#include "runtime/interp/block_flow.inc"
#undef VELT_FLOW_COPY
#define VELT_FLOW_COPY 1
#include "runtime/interp/block_flow.inc"
#undef VELT_FLOW_COPY
#define VELT_FLOW_COPY 2
#include "runtime/interp/block_flow.inc"
#undef VELT_FLOW_COPY
#define VELT_FLOW_COPY 3
#include "runtime/interp/block_flow.inc"
#undef VELT_FLOW_COPY
#define VELT_FLOW_COPY 4
#include "runtime/interp/block_flow.inc"
#undef VELT_FLOW_COPY
#define VELT_FLOW_COPY 5
#include "runtime/interp/block_flow.inc"
#undef VELT_FLOW_COPY
#define VELT_FLOW_COPY 6
#include "runtime/interp/block_flow.inc"
#undef VELT_FLOW_COPY
#define VELT_FLOW_COPY 7
#include "runtime/interp/block_flow.inc"
#undef VELT_FLOW_COPY
#define VELT_FLOW_COPY 8
#include "runtime/interp/block_flow.inc"
#undef VELT_FLOW_COPY
#define VELT_FLOW_COPY 9
#include "runtime/interp/block_flow.inc"
#undef VELT_FLOW_COPY
#define VELT_FLOW_COPY 10
#include "runtime/interp/block_flow.inc"
#undef VELT_FLOW_COPY
#define VELT_FLOW_COPY 11
#include "runtime/interp/block_flow.inc"
#undef VELT_FLOW_COPY
#define VELT_FLOW_COPY 12
#include "runtime/interp/block_flow.inc"
#undef VELT_FLOW_COPY
#define VELT_FLOW_COPY 13
#include "runtime/interp/block_flow.inc"
#undef VELT_FLOW_COPY
#define VELT_FLOW_COPY 14
#include "runtime/interp/block_flow.inc"
#undef VELT_FLOW_COPY
#define VELT_FLOW_COPY 15
#include "runtime/interp/block_flow.inc"
#undef VELT_FLOW_COPY
#undef VELT_COPY_LABEL
#undef VELT_COPY_LABEL_

#undef VELT_FLUSH
#undef VELT_GUARD
#undef VELT_RELOAD
#undef VELT_RELOAD_MEMORY
#undef VELT_CALL
#undef VELT_CALLV
#undef VELT_RETURN
#undef BLK_SYNC_OUT
#undef BLK_SYNC_IN
#undef BLK_CALL
#undef BLK_CALLV
#undef VELT_IN_RAM
#undef VELT_LD
#undef VELT_ST
#undef LD8S
#undef LD16S
#undef LD32
#undef ST8
#undef ST16
#undef ST32
#undef NEXT
#undef FOLLOW
#undef FOLLOW_LINK
#undef FOLLOW_DYN
#undef ENTER
#undef RN
#undef RM
#undef UIMM
#undef IRQ_AT
}
#undef VELT_HOT_OPS
#undef VELT_FUSED_OPS
#undef VELT_PAIR_HEADS
#undef VELT_PAIR_FOLLOWERS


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
  BlockCache& cache = BlockCache::of(mem);
  RunDepth depth(cache);
  Run r{ctx, mem, stop, options, st, cache};
  return r.go();
}

size_t translated_blocks(const Memory& mem) {
  return mem.code_cache ? static_cast<const BlockCache&>(*mem.code_cache).translated() : 0;
}

}  // namespace velt::devinterp
