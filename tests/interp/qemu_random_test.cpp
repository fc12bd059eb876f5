// Random blocks of unprivileged SH-4 instructions, run in the interpreter and
// under qemu-sh4 from the same register and memory state, compared register
// by register and over a data window. Each batch is one freestanding program:
// a driver loads a case's state, runs its block, stores the state, and at
// the end writes all stored states to standard output.
//
// Blocks hold forward conditional and delayed branches, counted loops closed
// by a backward bf, bf/s, bt, bt/s, bra, braf or jmp, calls by bsr, bsrf or
// jsr to a subroutine ending in rts, and forward jumps by braf and jmp; delay
// slots hold memory and arithmetic instructions.
// SR's S bit is read through a SIGUSR1 handler (the signal context's SR);
// qemu-user's signal context leaves out Q and M, so they are compared through
// DIV1, which observes Q XOR M, all that any unprivileged instruction can see
// of them. Each batch runs in the interpreter twice: once on its fast paths
// and once on its careful, traced path, each in some batches with interrupt
// deadlines passing all the time (so every check after a backward branch, a
// call, a return and an inline delay slot reaches the machine); both must
// agree with qemu and with each other, Q and M included.
//
// Left out, because qemu-user cannot run them or computes them differently
// (covered by the interpreter's own tables instead): privileged
// instructions, trapa, sleep, fsca, fsrra, fipr, ftrv, mac with S = 1,
// addv/subv, ocbi, FPSCR reads (cause bits), misaligned accesses, and NaN
// payloads (NaNs compare by class; ftrc of a NaN is a known difference).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>

#include "guest_program.h"
#include "runtime/interp/decoder.h"
#include "support/sh4_toolchain.h"

namespace velt::test {
namespace {

using sh4::Op;

constexpr int kWindowWords = 64;
constexpr int kInWords = 53;
// r0-r12, T, MACH, MACL; FPUL, GBR, FPSCR; both float banks; the window; the
// signal context's SR; the Q XOR M probe.
constexpr int kOutWords = 16 + 3 + 32 + kWindowWords + 2;
constexpr int kSrWord = kOutWords - 2;
constexpr int kQmWord = kOutWords - 1;

// A trace budget for the whole process: a run whose record starts at or past
// it takes the fast paths; one that starts at 0 is traced step by step.
constexpr uint64_t kTraceAll = uint64_t{1} << 40;
const bool g_trace_budget_set = [] { return setenv("VELT_DEVINTERP_TRACE", "0x10000000000", 1) == 0; }();
constexpr uint32_t kBase = 0x0C010000;

// The control-flow shapes a block may hold, counted per case so that the test
// can show each one ran.
enum Shape {
  kBackBf, kBackBfS, kBackBt, kBackBtS, kBackBra, kBackBraf, kBackJmp,  // loop closers
  kCallBsr, kCallBsrf, kCallJsr,
  kShapes
};
const char* const kShapeNames[kShapes] = {"backward bf", "backward bf/s", "backward bt", "backward bt/s",
                                          "backward bra", "backward braf", "backward jmp", "bsr", "bsrf", "jsr"};

// One generated case: its input record and its block.
struct Case {
  uint32_t in[kInWords];
  std::vector<uint16_t> block;
  bool pr = false, sz = false, dn = false;
  // S may be set (sets, clrs): then no mac.l, which qemu computes wrongly
  // with S = 1 (it cuts the sum to 48 bits instead of saturating).
  bool use_s = false;
  int shapes[kShapes] = {};
};

int num(Op op) { return static_cast<int>(op); }

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  Case make() {
    Case c{};
    c.pr = bit();
    c.sz = bit();
    // qemu applies DN neither to inputs nor to double results: denormal
    // inputs only with DN = 0, and DN = 0 whenever PR = 1.
    c.dn = !c.pr && bit();
    c.use_s = rng_() % 4 == 0;
    for (int i = 0; i < 32; i += 2) {
      if (c.pr) {
        fp_double(c.dn, &c.in[i], &c.in[i + 1]);
      } else {
        c.in[i] = fp_single(c.dn);
        c.in[i + 1] = fp_single(c.dn);
      }
    }
    c.in[32] = value();
    c.in[33] = value();
    c.in[34] = bit() ? value() : c.in[rng_() % 32];
    c.in[35] = 8 * (rng_() % 9);  // gbr, window offset 0..64
    c.in[36] = value();
    c.in[37] = value();
    c.in[38] = rng_() & 1;
    const uint32_t rm = rng_() % 4 == 0 ? 1 : 0;
    c.in[39] = rm | (c.dn ? 1u << 18 : 0) | (c.pr ? 1u << 19 : 0) | (c.sz ? 1u << 20 : 0) |
               (bit() ? 1u << 21 : 0);
    // r2..r12, r0, r1; r8-r11 are window offsets aligned for their use.
    uint32_t* regs = &c.in[40];
    for (int i = 0; i < 13; ++i) regs[i] = value();
    regs[12 - 2] |= 1u << (rng_() % 32);
    regs[8 - 2] = 96 + rng_() % 33;
    regs[9 - 2] = 96 + 2 * (rng_() % 17);
    regs[10 - 2] = 96 + 4 * (rng_() % 9);
    regs[11 - 2] = 96 + 8 * (rng_() % 5);
    fill_block(c);
    return c;
  }

 private:
  std::mt19937 rng_;

  bool bit() { return rng_() & 1; }

  uint32_t value() {
    switch (rng_() % 8) {
      case 0: {
        static const uint32_t edge[] = {0, 1, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 2, 0xFFFF, 0x8000};
        return edge[rng_() % 8];
      }
      case 1: return rng_() % 64;
      case 2: return static_cast<uint32_t>(-static_cast<int32_t>(rng_() % 64));
      default: return rng_();
    }
  }

  // Mostly moderate finite values, some zeros and (with DN = 0) denormals.
  uint32_t fp_single(bool dn) {
    const uint32_t sign = bit() ? 0x80000000u : 0;
    const int kind = rng_() % 16;
    if (kind == 0) return sign;
    if (kind == 1 && !dn) return sign | (rng_() & 0x7FFFFF);
    const uint32_t exp = 127 - 30 + rng_() % 60;
    return sign | (exp << 23) | (rng_() & 0x7FFFFF);
  }

  void fp_double(bool dn, uint32_t* hi, uint32_t* lo) {
    const uint32_t sign = bit() ? 0x80000000u : 0;
    const int kind = rng_() % 16;
    *lo = rng_();
    if (kind == 0) {
      *hi = sign;
      *lo = 0;
    } else if (kind == 1 && !dn) {
      *hi = sign | (rng_() & 0xFFFFF);
    } else {
      const uint32_t exp = 1023 - 30 + rng_() % 60;
      *hi = sign | (exp << 20) | (rng_() & 0xFFFFF);
    }
  }

  // r0-r7 hold data; r8-r11 point into the window; r12 is a non-zero value
  // that blocks only read (the divisor of div1).
  static bool data_reg(int r) { return r <= 7; }

  // Whether an instruction word may appear in a block of this case, and
  // whether it needs r0 set to a small offset first (0 = no, else the
  // alignment of that offset and its bound).
  struct Verdict {
    bool ok = false;
    int r0_align = 0, r0_bound = 0;
    bool moves_pointer = false;
  };

  Verdict judge(const sh4::Instr& in, const Case& c) {
    Verdict v;
    const int op = num(in.op), n = in.n, m = in.m, imm = in.imm;
    const bool dn = data_reg(n), m_ok = m <= 12;
    auto ok = [&](bool b) { v.ok = b; return v; };
    if (in.op == Op::Sets || in.op == Op::Clrs) return ok(c.use_s);
    if (in.op == Op::MacL && c.use_s) return ok(false);
    auto ptr_of = [](int size) { return size == 1 ? 8 : size == 2 ? 9 : 10; };
    const int size_of_op = (op - 5) % 3 == 0 ? 1 : (op - 5) % 3 == 1 ? 2 : 4;  // for 5..16
    switch (op) {
      case 1: return ok(dn);
      case 2: case 3: case 35: return ok(dn && imm <= 7 && (op == 35 || dn));
      case 4: return ok(dn && m_ok);
      case 5: case 6: case 7: return ok(n == ptr_of(size_of_op) && m_ok);
      case 8: case 9: case 10: return ok(m == ptr_of(size_of_op) && dn);
      case 11: case 12: case 13:
        v.moves_pointer = true;
        return ok(n == ptr_of(size_of_op) && m_ok);
      case 14: case 15: case 16:
        v.moves_pointer = true;
        return ok(m == ptr_of(size_of_op) && dn);
      case 17: return ok(n == 10 && m_ok);
      case 18: return ok(m == 10 && dn);
      case 19: case 21: return ok(m == 8);
      case 20: case 22: return ok(m == 9);
      case 23: case 24: case 25: case 26: case 27: case 28: {
        const int size = (op - 23) % 3 == 0 ? 1 : (op - 23) % 3 == 1 ? 2 : 4;
        v.r0_align = size;
        v.r0_bound = 16;
        if (op <= 25) return ok(n == ptr_of(size) && m_ok && m != 0);
        return ok(m == ptr_of(size) && dn && n != 0);
      }
      case 29: case 30: case 31: case 32: case 33: case 34: return ok(imm <= 15);
      case 36: case 41: case 58: return ok(dn);
      case 37: case 38: case 39: case 40: case 42: case 59: case 60: case 61: case 62: case 68:
      case 69: case 70: case 71: case 73: case 76: case 77: case 84: case 91: case 94:
        return ok(dn && m_ok);
      case 45: case 46: case 47: case 48: case 49: case 52: case 54: case 56: case 57: case 65:
      case 66: case 67: case 81:
        return ok(n <= 12 && m_ok);
      // div1: qemu gets the borrow wrong when Rm is 0 and reads Rn after
      // the shift when m = n; its divisor here is r12, never 0 or written.
      case 53: return ok(dn && m == 12);
      case 44: case 55: case 74: case 78: case 82: case 85: case 114: case 115: case 116:
      case 141: case 148:
        return ok(true);
      case 203: return ok(!c.pr);  // frchg with PR = 1 is illegal in qemu
      case 50: case 51: case 151: case 166: case 167: case 208: return ok(op <= 51 ? n <= 12 : dn);
      // mac.l with m = n: qemu reads both operands at the same address.
      case 63: v.moves_pointer = true; return ok(!c.use_s && ((n == 10 && m == 11) || (n == 11 && m == 10)));
      // mac.w: qemu reads its operands with 32-bit loads (bus error when
      // only 2-aligned); covered by the interpreter tables.
      case 75: case 79: case 83: case 86:
        v.r0_align = 1;
        v.r0_bound = 64;
        return ok(true);
      case 80: return ok(n == 8);
      // rotl and rotr (87, 88): qemu leaves T at 0.
      case 89: case 90: case 92: case 93: case 95: case 96: case 97: case 98:
      case 99: case 100: case 101: case 102:
        return ok(dn);
      case 133: case 134: case 204: return ok(m_ok);
      case 136: case 137: case 206: v.moves_pointer = true; return ok(m == 10);
      case 140: case 145: return ok(n == 10);
      case 143: case 144: return ok(n <= 12);
      case 159: case 169: case 170: case 210: v.moves_pointer = true; return ok(n == 10);
      // floating point
      case 173: case 174: case 190: return ok(!c.pr);
      case 175: case 182: case 183: return ok(true);
      case 184: case 185: return ok(!c.pr || (n & 1) == 0);
      case 186: case 187: case 188: case 189: case 191: case 192:
        return ok(!c.pr || ((n & 1) == 0 && (m & 1) == 0));
      case 193: case 194: return ok(!c.pr || (n & 1) == 0);
      case 197: case 198: return ok(c.pr);
      // Memory fmov only with SZ = 0: qemu orders the two words of a pair
      // the other way round.
      case 176: return ok(!c.sz && (m == 11 || m == 10));
      case 177: return ok(!c.sz && (n == 11 || n == 10));
      case 178: v.moves_pointer = true; return ok(!c.sz && m == 11);
      case 179: v.moves_pointer = true; return ok(!c.sz && n == 11);
      case 180: case 181:
        v.r0_align = 8;
        v.r0_bound = 32;
        return ok(!c.sz && (op == 180 ? m == 11 : n == 11));
      default:
        return ok(false);
    }
  }

  // A word that can stand in a delay slot, a loop body or a subroutine:
  // approved for this case, no control flow, nothing PC-relative, no write
  // of PR, no r0 set-up needed; pointer moves only when allowed.
  uint16_t pick_plain(const Case& c, bool allow_pointer, int& pointer_moves) {
    for (;;) {
      const uint16_t w = static_cast<uint16_t>(rng_());
      const sh4::Instr in = sh4::decode(w);
      if (in.op == Op::Invalid || sh4::is_control_flow(in.op) || sh4::has_delay_slot(in.op)) continue;
      if (in.op == Op::MovWPc || in.op == Op::MovLPc || in.op == Op::Mova || in.op == Op::Fsqrt ||
          in.op == Op::LdsPr || in.op == Op::LdsLPr)
        continue;
      const Verdict v = judge(in, c);
      if (!v.ok || v.r0_align) continue;
      if (v.moves_pointer && (!allow_pointer || pointer_moves >= 5)) continue;
      if (v.moves_pointer) ++pointer_moves;
      return w;
    }
  }

  // One ordinary instruction (with its r0 set-up or fsqrt's fabs first).
  void emit_plain(Case& c, std::vector<bool>& landing, int& pointer_moves, bool in_gadget) {
    for (;;) {
      const uint16_t w = static_cast<uint16_t>(rng_());
      const sh4::Instr in = sh4::decode(w);
      if (in.op == Op::Invalid) continue;
      if (in_gadget && (in.op == Op::LdsPr || in.op == Op::LdsLPr)) continue;
      const Verdict v = judge(in, c);
      if (!v.ok) continue;
      if (v.moves_pointer && (in_gadget || pointer_moves >= 5)) continue;
      if (in.op == Op::Fsqrt) {  // fsqrt of a negative gives NaN: take the magnitude first
        c.block.push_back(static_cast<uint16_t>(0xF05D | (in.n << 8)));
        landing.push_back(!in_gadget);
      }
      if (v.r0_align) {
        const int k = v.r0_align * static_cast<int>(rng_() % (v.r0_bound / v.r0_align));
        c.block.push_back(static_cast<uint16_t>(0xE000 | k));  // mov #k,r0
        landing.push_back(!in_gadget);
      }
      c.block.push_back(w);
      landing.push_back(!in_gadget && !v.r0_align);
      if (v.moves_pointer) ++pointer_moves;
      return;
    }
  }

  void push(Case& c, std::vector<bool>& landing, uint16_t w, bool land) {
    c.block.push_back(w);
    landing.push_back(land);
  }

  // A slot that runs on every pass of a loop or call: no pointer moves.
  uint16_t steady_slot(const Case& c) {
    int no_moves = 5;
    return pick_plain(c, false, no_moves);
  }

  // r13 = the address of the word `to` (an index into the block) through PR:
  // bsr +0 (its slot a nop) sets PR to the address of the sts pr,r13 after it,
  // and add #k,r13 moves from there. `to` must be within 127 bytes of the sts.
  void address_into_r13(Case& c, std::vector<bool>& landing, size_t& add_at, bool land_first = false) {
    push(c, landing, 0xB000, land_first);  // bsr +0
    push(c, landing, 0x0009, false);
    push(c, landing, 0x0D2A, false);  // sts pr,r13
    add_at = c.block.size();
    push(c, landing, 0, false);       // add #k,r13, patched
  }
  static void patch_add(Case& c, size_t add_at, size_t to) {
    const int bytes = 2 * (static_cast<int>(to) - static_cast<int>(add_at - 1));
    c.block[add_at] = static_cast<uint16_t>(0x7D00 | (bytes & 0xFF));
  }

  // A counted loop of 1 to 3 passes over a body of plain instructions, closed by
  // a backward branch of one of seven kinds. The count lives in r13, or (where
  // r13 carries the jump target) in the word at r15 + 60: that is the output
  // record this case's state is stored into afterwards, which overwrites it.
  void emit_loop(Case& c, std::vector<bool>& landing, int& pointer_moves) {
    const Shape shape = static_cast<Shape>(rng_() % (kBackJmp + 1));
    ++c.shapes[shape];
    const bool in_memory = shape == kBackBraf || shape == kBackJmp;
    push(c, landing, static_cast<uint16_t>(0xED00 | (1 + rng_() % 3)), true);  // mov #N,r13
    if (in_memory) push(c, landing, 0x1FDF, false);                              // mov.l r13,@(60,r15)
    const size_t body = c.block.size();
    const int body_length = 1 + static_cast<int>(rng_() % 4);
    for (int i = 0; i < body_length; ++i) emit_plain(c, landing, pointer_moves, true);
    auto back = [&](uint16_t base) {  // a bt, bf, bt/s or bf/s to the body
      const int disp = static_cast<int>(body) - static_cast<int>(c.block.size() + 2);
      push(c, landing, static_cast<uint16_t>(base | (disp & 0xFF)), false);
    };
    switch (shape) {
      case kBackBf:  // dt r13; bf body
      case kBackBfS:
        push(c, landing, 0x4D10, false);
        back(shape == kBackBf ? 0x8B00 : 0x8F00);
        if (shape == kBackBfS) push(c, landing, steady_slot(c), false);
        break;
      case kBackBt:  // add #-1,r13; cmp/pl r13; bt body
      case kBackBtS:
        push(c, landing, 0x7DFF, false);
        push(c, landing, 0x4D15, false);
        back(shape == kBackBt ? 0x8900 : 0x8D00);
        if (shape == kBackBtS) push(c, landing, steady_slot(c), false);
        break;
      case kBackBra: {  // dt r13; bt out; bra body; slot; out:
        push(c, landing, 0x4D10, false);
        push(c, landing, 0x8901, false);
        const int disp = static_cast<int>(body) - static_cast<int>(c.block.size() + 2);
        push(c, landing, static_cast<uint16_t>(0xA000 | (disp & 0xFFF)), false);
        push(c, landing, steady_slot(c), false);
        break;
      }
      case kBackBraf: {  // count; bt out; store; mov #d,r13; braf r13; slot; out:
        push(c, landing, 0x5DFF, false);  // mov.l @(60,r15),r13
        push(c, landing, 0x4D10, false);
        push(c, landing, 0x8903, false);
        push(c, landing, 0x1FDF, false);
        const size_t braf = c.block.size() + 1;
        const int bytes = 2 * (static_cast<int>(body) - static_cast<int>(braf + 2));
        push(c, landing, static_cast<uint16_t>(0xED00 | (bytes & 0xFF)), false);
        push(c, landing, 0x0D23, false);  // braf r13
        push(c, landing, steady_slot(c), false);
        break;
      }
      default: {  // count; bt out; store; r13 = body; jmp @r13; slot; out:
        push(c, landing, 0x5DFF, false);
        push(c, landing, 0x4D10, false);
        push(c, landing, 0x8906, false);
        push(c, landing, 0x1FDF, false);
        size_t add_at = 0;
        address_into_r13(c, landing, add_at);
        patch_add(c, add_at, body);
        push(c, landing, 0x4D2B, false);  // jmp @r13
        push(c, landing, steady_slot(c), false);
        break;
      }
    }
  }

  // A call by bsr, bsrf or jsr to a subroutine ending in rts, stepped over by a bra:
  // call S; slot; bra E; slot; S: body; rts; slot; E:
  void emit_call(Case& c, std::vector<bool>& landing, int& pointer_moves) {
    const Shape shape = static_cast<Shape>(kCallBsr + rng_() % 3);
    ++c.shapes[shape];
    size_t call = 0, add_at = 0;
    if (shape == kCallBsr) {
      call = c.block.size();
      push(c, landing, 0, true);
    } else if (shape == kCallBsrf) {
      push(c, landing, 0, true);  // mov #d,r13, patched
      call = c.block.size();
      push(c, landing, 0x0D03, false);  // bsrf r13
    } else {
      address_into_r13(c, landing, add_at, true);
      call = c.block.size();
      push(c, landing, 0x4D0B, false);  // jsr @r13
    }
    push(c, landing, pick_plain(c, false, pointer_moves), false);
    const size_t skip = c.block.size();
    push(c, landing, 0, false);
    push(c, landing, pick_plain(c, false, pointer_moves), false);
    const size_t sub = c.block.size();
    const int body_length = 1 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < body_length; ++i) emit_plain(c, landing, pointer_moves, true);
    push(c, landing, 0x000B, false);  // rts
    push(c, landing, pick_plain(c, false, pointer_moves), false);
    const size_t end = c.block.size();
    if (shape == kCallBsr) {
      c.block[call] = static_cast<uint16_t>(0xB000 | ((sub - (call + 2)) & 0xFFF));
    } else if (shape == kCallBsrf) {
      // target = bsrf address + 4 + r13
      c.block[call - 1] = static_cast<uint16_t>(0xED00 | ((2 * (sub - (call + 2))) & 0xFF));
    } else {
      patch_add(c, add_at, sub);
    }
    c.block[skip] = static_cast<uint16_t>(0xA000 | ((end - (skip + 2)) & 0xFFF));
  }

  void fill_block(Case& c) {
    const int length = 4 + rng_() % 13;
    std::vector<bool> landing;  // per emitted word: may a branch land here
    int pointer_moves = 0;
    // Forward targets are patched once the block is complete: `at` is the
    // word to patch, targets are searched from index `from` up to `from` + skip.
    enum class Kind { cond, braf, jmp };
    struct Pending {
      Kind kind;
      size_t at;  // the branch (cond), the mov #d,r13 (braf), the add #k,r13 (jmp)
      size_t from;
      Op op;
      int skip;
    };
    std::vector<Pending> patches;
    auto push = [&](uint16_t w, bool land) {
      c.block.push_back(w);
      landing.push_back(land);
    };
    int emitted = 0;
    if (c.use_s) push(rng_() % 4 ? 0x0058 : 0x0048, true);  // sets (mostly) or clrs
    while (emitted < length) {
      const uint32_t roll = rng_() % 40;
      if (roll < 4 && emitted + 2 < length) {
        // A forward branch: bt, bf, bt/s, bf/s or bra.
        static const Op kinds[] = {Op::Bt, Op::Bf, Op::BtS, Op::BfS, Op::Bra};
        const Op op = kinds[rng_() % 5];
        const size_t at = c.block.size();
        push(0, true);
        const bool delayed = op != Op::Bt && op != Op::Bf;
        if (delayed) push(pick_plain(c, true, pointer_moves), true);
        patches.push_back({Kind::cond, at, at + 2, op, static_cast<int>(rng_() % 3)});
        emitted += 2;
        continue;
      }
      if (roll < 7) {
        emit_loop(c, landing, pointer_moves);
        emitted += 4;
        continue;
      }
      if (roll < 9) {
        emit_call(c, landing, pointer_moves);
        emitted += 4;
        continue;
      }
      if (roll < 10) {
        // braf: mov #d,r13; braf r13; slot.
        const size_t mov = c.block.size();
        push(0, true);
        push(0x0D23, false);  // braf r13
        push(pick_plain(c, true, pointer_moves), false);
        patches.push_back({Kind::braf, mov, c.block.size(), Op::Braf, static_cast<int>(rng_() % 3)});
        emitted += 2;
        continue;
      }
      if (roll < 11) {
        // jmp: bsr +0 (PR = the next word's address); sts pr,r13; add #k,r13; jmp @r13; slot.
        push(0xB000, true);
        push(0x0009, false);
        push(0x0D2A, false);  // sts pr,r13
        const size_t add = c.block.size();
        push(0, false);
        push(0x4D2B, false);  // jmp @r13
        push(pick_plain(c, true, pointer_moves), false);
        patches.push_back({Kind::jmp, add, c.block.size(), Op::Jmp, static_cast<int>(rng_() % 3)});
        emitted += 2;
        continue;
      }
      emit_plain(c, landing, pointer_moves, false);
      ++emitted;
    }
    landing.push_back(true);  // the end of the block
    // The first landing from `from` to `from + skip`, searched downward; `from`
    // itself when none (for braf and jmp that is the word after the slot, the
    // natural continuation; a conditional branch then becomes a nop).
    auto target = [&](size_t from, int skip) -> int {
      for (int d = skip; d >= 0; --d)
        if (from + d < landing.size() && landing[from + d]) return static_cast<int>(from + d);
      return -1;
    };
    for (const Pending& b : patches) {
      const int t = target(b.from, b.skip);
      switch (b.kind) {
        case Kind::cond: {
          if (t < 0) {
            c.block[b.at] = 0x0009;  // no safe landing: a nop (a delayed branch's slot stays)
            break;
          }
          const int disp = t - static_cast<int>(b.at + 2);
          const uint16_t base = b.op == Op::Bt    ? 0x8900
                                : b.op == Op::Bf  ? 0x8B00
                                : b.op == Op::BtS ? 0x8D00
                                : b.op == Op::BfS ? 0x8F00
                                                  : 0xA000;
          c.block[b.at] = static_cast<uint16_t>(base | disp);
          break;
        }
        case Kind::braf: {
          // target = braf address + 4 + r13; the braf is the word after the mov.
          const int to = t < 0 ? static_cast<int>(b.from) : t;
          const int bytes = 2 * (to - static_cast<int>(b.at + 1 + 2));
          c.block[b.at] = static_cast<uint16_t>(0xED00 | (bytes & 0xFF));
          break;
        }
        case Kind::jmp: {
          // r13 = the address of the sts pr,r13 (the word before the add) + k.
          const int to = t < 0 ? static_cast<int>(b.from) : t;
          const int bytes = 2 * (to - static_cast<int>(b.at - 1));
          c.block[b.at] = static_cast<uint16_t>(0x7D00 | (bytes & 0xFF));
          break;
        }
      }
    }
  }
};

std::string driver_source(const std::vector<Case>& cases) {
  std::ostringstream s;
  s << std::hex;
  // _start installs the SIGUSR1 handler (rt_sigaction) and keeps the pid.
  s << "\t.text\n\t.global _start\n_start:\n"
       "\tmov\t#10, r4\n\tmov.l\t9f, r5\n\tmov\t#0, r6\n\tmov\t#8, r7\n\tmov.l\t10f, r3\n\ttrapa\t#0x13\n"
       "\tmov\t#20, r3\n\ttrapa\t#0x13\n\tmov.l\t11f, r1\n\tmov.l\tr0, @r1\n"
       "\tmov.l\t6f, r15\n\tmov.l\t7f, r14\n\tbra\t8f\n\tnop\n\t.align 2\n"
       "6:\t.long\tout\n7:\t.long\tin\n9:\t.long\tsigact\n10:\t.long\t174\n11:\t.long\tpid\n8:\n";
  for (const Case& c : cases) {
    s << "\tmov.l\t1f, r13\n\tjsr\t@r13\n\tnop\n";
    for (uint16_t w : c.block) s << "\t.word\t0x" << w << "\n";
    s << "\tmov.l\t2f, r13\n\tjsr\t@r13\n\tnop\n\tbra\t3f\n\tnop\n\t.align 2\n"
         "1:\t.long\tload_state\n2:\t.long\tstore_state\n3:\n";
  }
  s << std::dec;
  s << "\tmov.l\t.Lout, r5\n\tmov.l\t.Lsize, r6\n\tmov\t#1, r4\n\tmov\t#4, r3\n\ttrapa\t#0x13\n"
       "\tmov\t#0, r4\n\tmov\t#1, r3\n\ttrapa\t#0x13\n"
       "\t.align 2\n.Lout:\t.long\tout\n"
       ".Lsize:\t.long\t"
    << cases.size() * kOutWords * 4 << "\n";
  // load_state: r14 = input record, advanced past it.
  s << "load_state:\n\tclrs\n\tmov.l\t.Lwin, r0\n\tmov.l\t.Lpristine, r1\n\tmov\t#64, r2\n"
       "4:\tmov.l\t@r1+, r3\n\tdt\tr2\n\tmov.l\tr3, @r0\n\tbf/s\t4b\n\tadd\t#4, r0\n"
       "\tmov\t#0, r0\n\tlds\tr0, fpscr\n\tmov\tr14, r1\n";
  for (int i = 0; i < 16; ++i) s << "\tfmov.s\t@r1+, fr" << i << "\n";
  s << "\tfrchg\n";
  for (int i = 0; i < 16; ++i) s << "\tfmov.s\t@r1+, fr" << i << "\n";
  s << "\tfrchg\n"
       "\tmov.l\t@r1+, r0\n\tlds\tr0, mach\n\tmov.l\t@r1+, r0\n\tlds\tr0, macl\n"
       "\tmov.l\t@r1+, r0\n\tlds\tr0, fpul\n"
       "\tmov.l\t@r1+, r0\n\tmov.l\t.Lwin, r2\n\tadd\tr2, r0\n\tldc\tr0, gbr\n"
       "\tmov.l\t@r1+, r2\n\tmov.l\t@r1+, r3\n\tdiv0s\tr2, r3\n"
       "\tmov.l\t@r1+, r0\n\tshlr\tr0\n"
       "\tmov.l\t@r1+, r0\n\tlds\tr0, fpscr\n"
       "\tmov.l\t.Lwin, r13\n";
  for (int r = 2; r <= 12; ++r) {
    s << "\tmov.l\t@r1+, r" << r << "\n";
    if (r >= 8 && r <= 11) s << "\tadd\tr13, r" << r << "\n";
  }
  s << "\tmov.l\t@r1+, r0\n\tmov\tr1, r14\n\tadd\t#4, r14\n\trts\n\tmov.l\t@r1, r1\n"
       "\t.align 2\n.Lwin:\t.long\twindow\n.Lpristine:\t.long\tpristine\n";
  // store_state: r15 = output record, advanced past it.
  s << "store_state:\n";
  for (int r = 0; r <= 12; ++r) s << "\tmov.l\tr" << r << ", @(" << 4 * r << ",r15)\n";
  s << "\tmovt\tr0\n\tmov.l\tr0, @(52,r15)\n\tsts\tmach, r0\n\tmov.l\tr0, @(56,r15)\n"
       "\tsts\tmacl, r0\n\tmov.l\tr0, @(60,r15)\n\tadd\t#64, r15\n"
       // SR by the signal handler (on a stack of its own), then Q XOR M by a
       // div1 of 0 by 1 with T clear: 0xFFFFFFFF when Q = M, else 1.
       "\tmov\tr15, r13\n\tmov.l\t.Lsigtop, r15\n\tmov.l\t.Lpid, r4\n\tmov.l\t@r4, r4\n"
       "\tmov\t#10, r5\n\tmov\t#37, r3\n\ttrapa\t#0x13\n\tmov\tr13, r15\n"
       "\tmov.l\t.Lsrsave, r1\n\tmov.l\tr0, @r1\n"
       "\tmov\t#0, r2\n\tmov\t#1, r3\n\tclrt\n\tdiv1\tr3, r2\n\tmov.l\tr2, @(4,r1)\n"
       "\tsts\tfpul, r0\n\tmov.l\tr0, @r15\n\tstc\tgbr, r0\n\tmov.l\tr0, @(4,r15)\n"
       "\tsts\tfpscr, r0\n\tmov.l\tr0, @(8,r15)\n\tadd\t#12, r15\n"
       "\tmov.l\t.Lszpr, r1\n\tand\tr1, r0\n\tlds\tr0, fpscr\n";
  for (int bank = 0; bank < 2; ++bank) {
    s << "\tadd\t#64, r15\n";
    for (int i = 15; i >= 0; --i) s << "\tfmov.s\tfr" << i << ", @-r15\n";
    s << "\tadd\t#64, r15\n\tfrchg\n";
  }
  s << "\tmov.l\t.Lwin2, r0\n\tmov\t#64, r2\n"
       "5:\tmov.l\t@r0+, r3\n\tdt\tr2\n\tmov.l\tr3, @r15\n\tbf/s\t5b\n\tadd\t#4, r15\n"
       "\tmov.l\t.Lsrsave, r1\n\tmov.l\t@r1, r0\n\tmov.l\tr0, @r15\n\tmov.l\t@(4,r1), r0\n"
       "\tmov.l\tr0, @(4,r15)\n\tadd\t#8, r15\n"
       "\trts\n\tnop\n\t.align 2\n.Lwin2:\t.long\twindow\n.Lszpr:\t.long\t0xffe7ffff\n"
       ".Lsigtop:\t.long\tsigstack + 4096\n.Lpid:\t.long\tpid\n.Lsrsave:\t.long\tsrsave\n";
  // The SIGUSR1 handler: the signal context's SR into the interrupted r0
  // (ucontext + 104 is sc_sr, + 32 sc_gregs[0] in qemu-sh4's layout).
  s << "sr_handler:\n\tmov\tr6, r1\n\tadd\t#104, r1\n\tmov.l\t@r1, r0\n\trts\n\tmov.l\tr0, @(32,r6)\n";
  s << "\t.data\n\t.align 2\nsigact:\t.long\tsr_handler, 4, 0, 0, 0\npid:\t.long\t0\nsrsave:\t.long\t0, 0\n";
  s << "\t.align 3\npristine:\n";
  std::mt19937 wrng(99);
  for (int i = 0; i < kWindowWords; ++i) s << "\t.long\t" << wrng() << "\n";
  s << "\t.align 3\nin:\n";
  for (const Case& c : cases)
    for (int i = 0; i < kInWords; ++i) s << "\t.long\t" << c.in[i] << "\n";
  s << "\t.bss\n\t.align 3\nsigstack:\t.space\t4096\nwindow:\t.space\t" << kWindowWords * 4 << "\nout:\t.space\t"
    << cases.size() * kOutWords * 4 << "\n";
  return s.str();
}

bool nan_bits(uint32_t w) { return (w & 0x7F800000u) == 0x7F800000u && (w & 0x7FFFFFu) != 0; }

// Compares one case's two results; returns the differences not explained
// by NaN payloads or the known ftrc-of-NaN difference. `explained` counts
// the explained ones.
std::string compare_case(const Case& c, const uint32_t* ours, const uint32_t* theirs,
                         int* explained) {
  static const char* kNames[19] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9",
                                   "r10", "r11", "r12", "t", "mach", "macl", "fpul", "gbr", "fpscr"};
  bool has_ftrc = false;
  for (uint16_t w : c.block) has_ftrc |= sh4::decode(w).op == Op::Ftrc;
  std::ostringstream diff;
  int unexplained = 0;
  for (int i = 0; i < kOutWords; ++i) {
    uint32_t a = ours[i], b = theirs[i];
    if (i == 18) {  // FPSCR: only RM, DN, PR, SZ, FR (qemu sets cause and flag bits)
      a &= 0x3C0003u;
      b &= 0x3C0003u;
    }
    if (a == b) continue;
    bool ok = false;
    if (i < kSrWord && nan_bits(a) && nan_bits(b)) ok = true;  // NaN payloads
    // The low word of a double NaN (registers: odd FR after an even one;
    // window: the word after the high half).
    if (i > 19 && i < kSrWord && nan_bits(ours[i - 1]) && nan_bits(theirs[i - 1]) &&
        ((i < 51 && ((i - 19) & 1)) || i >= 51))
      ok = true;
    if (i == 16 && has_ftrc && a == 0x80000000u && b == 0x7FFFFFFFu) ok = true;  // ftrc of NaN
    if (ok) {
      ++*explained;
      continue;
    }
    ++unexplained;
    diff << " ";
    if (i < 19) diff << kNames[i];
    else if (i < 35) diff << "fr" << (i - 19);
    else if (i < 51) diff << "xf" << (i - 35);
    else if (i == kSrWord) diff << "sr (S)";
    else if (i == kQmWord) diff << "q^m probe";
    else diff << "window+" << 4 * (i - 51);
    char buf[48];
    std::snprintf(buf, sizeof buf, ": ours %08x qemu %08x;", ours[i], theirs[i]);
    diff << buf;
  }
  if (!unexplained) return {};
  std::ostringstream out;
  out << "pr=" << c.pr << " sz=" << c.sz << " fpscr=0x" << std::hex << c.in[39] << std::dec
      << " block:";
  for (uint16_t w : c.block) out << " [" << sh4::format(sh4::decode(w), 0x0C010000) << "]";
  out << "\n  " << diff.str();
  return out.str();
}

// The instruction at the pc that qemu reports for an unhandled trap.
std::string trapped_instruction(const Sh4Program& program, const std::string& err) {
  const auto at = err.find("pc=0x");
  if (at == std::string::npos) return {};
  const uint32_t pc = static_cast<uint32_t>(std::stoul(err.substr(at + 5, 8), nullptr, 16));
  const uint32_t off = pc - program.base;
  if (off + 1 >= program.image.size()) return {};
  const uint16_t w = static_cast<uint16_t>(program.image[off] | program.image[off + 1] << 8);
  return "instruction there: " + sh4::format(sh4::decode(w), pc);
}

TEST(QemuRandomBlocks, InterpreterAgreesWithQemu) {
  if (auto m = sh4_binutils_missing(); !m.empty()) GTEST_SKIP() << m;
  if (auto m = qemu_sh4_missing(); !m.empty()) GTEST_SKIP() << m;
  constexpr int kBatches = 10, kCasesPerBatch = 2000;
  int compared = 0, explained = 0, failures = 0, polled_batches = 0, careful_polled_batches = 0;
  uint64_t branches = 0, s_set = 0, qm_differ = 0;
  uint64_t shapes[kShapes] = {};
  for (int batch = 0; batch < kBatches && failures < 10; ++batch) {
    Generator gen(1000 + batch);
    std::vector<Case> cases;
    for (int i = 0; i < kCasesPerBatch; ++i) cases.push_back(gen.make());
    Sh4Program program;
    std::string error;
    ASSERT_TRUE(assemble_sh4(driver_source(cases), kBase, &program, &error)) << error;
    QemuResult q;
    ASSERT_TRUE(run_qemu_sh4(program, &q, &error, 60)) << error;
    if (q.exit_code != 0) {
      // Find the first case that qemu cannot run, for the message.
      size_t lo = 0, hi = cases.size();
      while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        std::vector<Case> prefix(cases.begin(), cases.begin() + mid);
        Sh4Program p;
        QemuResult r;
        if (assemble_sh4(driver_source(prefix), kBase, &p, &error) && run_qemu_sh4(p, &r, &error, 60) &&
            r.exit_code == 0)
          lo = mid;
        else
          hi = mid;
      }
      std::string block;
      for (uint16_t w : cases[lo].block) block += " [" + sh4::format(sh4::decode(w), kBase) + "]";
      FAIL() << "batch " << batch << ": qemu failed at case " << lo << " (fpscr 0x" << std::hex
             << cases[lo].in[39] << "):" << block << "\n" << q.err << trapped_instruction(program, q.err);
    }
    // The fast paths, then the careful, traced path (its trace goes to
    // /dev/null); each with deadlines passing all the time in half the
    // batches, so that over four batches every pairing of the two is run.
    ASSERT_TRUE(g_trace_budget_set);
    GuestRunOptions fast_options;
    fast_options.preset_steps = kTraceAll;
    if (batch % 2 == 1) fast_options.poll_every = 1 + batch % 5;
    GuestRunOptions careful_options;
    if (batch % 4 >= 2) careful_options.poll_every = 1 + batch % 3;
    GuestRun ours;
    {
      BareMemory mem;
      ASSERT_TRUE(run_in_interpreter(program, mem, &ours, &error, fast_options)) << "batch " << batch << ": " << error;
    }
    if (fast_options.poll_every) {
      EXPECT_GT(ours.polls, 10u * cases.size()) << "batch " << batch;
      polled_batches += 1;
    }
    GuestRun careful;
    {
      std::fflush(stderr);
      const int saved = ::dup(2);
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 2);
      BareMemory mem;
      const bool ran = run_in_interpreter(program, mem, &careful, &error, careful_options);
      std::fflush(stderr);
      ::dup2(saved, 2);
      ::close(saved);
      ::close(null_fd);
      ASSERT_TRUE(ran) << "batch " << batch << " (careful path): " << error;
    }
    if (careful_options.poll_every) {
      EXPECT_GT(careful.polls, 10u * cases.size()) << "batch " << batch << " (careful path)";
      careful_polled_batches += 1;
    }
    EXPECT_EQ(careful.stats.steps, ours.stats.steps - kTraceAll) << "batch " << batch;
    EXPECT_TRUE(careful.out == ours.out) << "batch " << batch << ": the careful path's results differ";
    EXPECT_EQ(careful.sr_seen, ours.sr_seen) << "batch " << batch << ": Q, M or S differ between the paths";
    ASSERT_EQ(ours.sr_seen.size(), cases.size());
    const size_t bytes = cases.size() * kOutWords * 4;
    ASSERT_EQ(q.out.size(), bytes);
    ASSERT_EQ(ours.out.size(), bytes);
    for (size_t i = 0; i < cases.size(); ++i) {
      uint32_t a[kOutWords], b[kOutWords];
      std::memcpy(a, ours.out.data() + i * kOutWords * 4, sizeof a);
      std::memcpy(b, q.out.data() + i * kOutWords * 4, sizeof b);
      // Our own Q and M agree with the Q XOR M probe.
      const uint32_t sr = ours.sr_seen[i];
      EXPECT_EQ(a[kQmWord], ((sr >> 8) & 1) == ((sr >> 9) & 1) ? 0xFFFFFFFFu : 1u) << "case " << i;
      const std::string d = compare_case(cases[i], a, b, &explained);
      ++compared;
      for (uint16_t w : cases[i].block) {
        const Op op = sh4::decode(w).op;
        branches += op == Op::BtS || op == Op::BfS || op == Op::Bra || op == Op::Bsr || op == Op::Braf ||
                    op == Op::Jmp || op == Op::Rts || op == Op::Jsr || op == Op::Bsrf;
      }
      for (int k = 0; k < kShapes; ++k) shapes[k] += cases[i].shapes[k];
      s_set += (a[kSrWord] & 2) != 0;
      qm_differ += a[kQmWord] == 1;
      if (!d.empty() && ++failures <= 10)
        ADD_FAILURE() << "batch " << batch << " case " << i << ": " << d;
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_GE(compared, 10000);
  EXPECT_GT(polled_batches, 0);
  EXPECT_GT(careful_polled_batches, 0);
  // The blocks do what they are for: delayed branches, loops closed by each
  // kind of backward branch, calls of each kind, S set and cleared, Q and M
  // equal and different.
  EXPECT_GT(branches, 5000u);
  uint64_t backward = 0;
  for (int k = 0; k < kShapes; ++k) {
    EXPECT_GT(shapes[k], 500u) << kShapeNames[k];
    if (k <= kBackJmp) backward += shapes[k];
  }
  EXPECT_GT(s_set, 100u);
  EXPECT_LT(s_set, static_cast<uint64_t>(compared) - 100);
  EXPECT_GT(qm_differ, 100u);
  EXPECT_LT(qm_differ, static_cast<uint64_t>(compared) - 100);
  std::printf("compared %d random blocks with qemu-sh4 (%llu delayed branches, %llu backward); %d fields "
              "differed only by NaN payload or ftrc of NaN\n",
              compared, static_cast<unsigned long long>(branches), static_cast<unsigned long long>(backward),
              explained);
}

}  // namespace
}  // namespace velt::test
