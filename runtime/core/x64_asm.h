// A small x86-64 assembler for the code the runtime emits itself: general
// register forms and a few VEX-encoded 128-bit vector forms, written into a
// buffer the caller maps (writable while written, then read+exec only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace velt::x64 {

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
  // dst's low 16 bits |= the halfword at m.
  void or16(int dst, const Mem& m) {
    byte(0x66);
    rm(false, {0x0B}, dst, m);
  }
  // Register-register ALU operations (r/m, r forms): dst op= src.
  enum Alu : uint32_t { kAdd = 0x01, kOr = 0x09, kAnd = 0x21, kSub = 0x29, kXor = 0x31, kCmp = 0x39 };
  void alu(Alu op, int dst, int src, bool w = false) { rr(w, {op}, src, dst); }
  void alu(Alu op, int dst, const Mem& m) { rm(false, {op + 2u}, dst, m); }
  void alu_imm(Alu op, int dst, uint32_t imm, bool w = false) {
    const int ext = op == kAdd ? 0 : op == kOr ? 1 : op == kAnd ? 4 : op == kSub ? 5 : op == kXor ? 6 : 7;
    rr(w, {0x81}, ext, dst);
    u32(imm);
  }
  // The same with the immediate in one sign-extended byte where it fits.
  void alu_imm_short(Alu op, int dst, int32_t imm, bool w = false) {
    if (imm < -128 || imm > 127) {
      alu_imm(op, dst, static_cast<uint32_t>(imm), w);
      return;
    }
    const int ext = op == kAdd ? 0 : op == kOr ? 1 : op == kAnd ? 4 : op == kSub ? 5 : op == kXor ? 6 : 7;
    rr(w, {0x83}, ext, dst);
    byte(static_cast<uint32_t>(imm));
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
  void vpminsd(int d, int a, const Mem& b) { vop(2, 0x39, d, a, b); }
  void vpmaxsd(int d, int a, const Mem& b) { vop(2, 0x3D, d, a, b); }
  void vpand(int d, int a, const Mem& b) { vop(1, 0xDB, d, a, b); }
  // 16 bytes between memory (any alignment) and a vector register (VEX
  // with the F3 prefix).
  void vmovdqu_f3(uint32_t op, int x, const Mem& m) {
    byte(0xC4);
    byte(((~x >> 3) & 1) << 7 | ((~(m.index < 0 ? 0 : m.index) >> 3) & 1) << 6 | ((~m.base >> 3) & 1) << 5 | 1);
    byte(15 << 3 | 2);
    byte(op);
    modrm(x, m);
  }
  void vmovdqu(int x, const Mem& m) { vmovdqu_f3(0x6F, x, m); }
  void vmovdqu(const Mem& m, int x) { vmovdqu_f3(0x7F, x, m); }
  void vpmuldq(int d, int a, int b) { vop(2, 0x28, d, a, b); }
  void vpmuldq(int d, int a, const Mem& b) { vop(2, 0x28, d, a, b); }
  void vmovdqa(int d, int s) { vop(1, 0x6F, d, 0, s); }
  // Bytes of a picked by b (a set top bit clears the byte).
  void vpshufb(int d, int a, const Mem& b) { vop(2, 0x00, d, a, b); }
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
  // Right by n bytes.
  void vpsrldq(int d, int s, uint32_t n) { vshift(0x73, 3, d, s, n); }
  // d = a with dword k replaced by the one at m.
  void vpinsrd(int d, int a, const Mem& m, uint32_t k) {
    vop(3, 0x22, d, a, m);
    byte(k);
  }
  void vpslld(int d, int s, uint32_t n) { vshift(0x72, 6, d, s, n); }
  // The low 32 bits between memory or a general register and a vector
  // register.
  void vmovd(int x, const Mem& m) { vop(1, 0x6E, x, 0, m); }
  void vmovd(const Mem& m, int x) { vop(1, 0x7E, x, 0, m); }
  void vmovd_from(int gpr, int x) { vop(1, 0x7E, x, 0, gpr); }

  // Byte and sign-extending loads, byte stores and byte tests.
  void load_zx8(int dst, const Mem& m) { rm(false, {0x0F, 0xB6}, dst, m); }
  void load_sx8(int dst, const Mem& m) { rm(false, {0x0F, 0xBE}, dst, m); }
  void load_sx16(int dst, const Mem& m) { rm(false, {0x0F, 0xBF}, dst, m); }
  void store8(const Mem& m, int src) {
    // spl-dil need a REX prefix to be named as byte registers
    if (src >= RSP && src <= RDI && m.base < 8 && m.index < 8) byte(0x40);
    rm(false, {0x88}, src, m);
  }
  void cmp_byte(const Mem& m, uint32_t imm) {
    rm(false, {0x80}, 7, m);
    byte(imm);
  }
  void test_byte(const Mem& m, uint32_t imm) {
    rm(false, {0xF6}, 0, m);
    byte(imm);
  }
  // not (2) and neg (3) of a register.
  enum Unary : int { kNot = 2, kNeg = 3 };
  void unary(Unary u, int dst) { rr(false, {0xF7}, u, dst); }
  // The condition codes of setcc and jcc.
  enum Cond : uint32_t { kB = 2, kAe = 3, kE = 4, kNe = 5, kBe = 6, kA = 7, kL = 0xC, kGe = 0xD, kLe = 0xE, kG = 0xF };
  // dst (a register below 4) = condition as 0 or 1, all 32 bits.
  void set32(Cond cc, int dst) {
    ops({0x0F, 0x90 + cc});
    modrm(0, dst);
    rr(false, {0x0F, 0xB6}, dst, dst);
  }
  void movabs(int dst, uint64_t imm) {
    rex(true, 0, 0, dst);
    byte(0xB8 + (dst & 7));
    for (int i = 0; i < 8; ++i) byte(static_cast<uint32_t>(imm >> (8 * i)));
  }
  // A conditional jump whose 32-bit displacement is patched later: returns
  // where the displacement lies.
  uint8_t* jcc(Cond cc) {
    ops({0x0F, 0x80 + cc});
    uint8_t* at = p;
    u32(0);
    return at;
  }
  static void patch(uint8_t* at, const uint8_t* target) {
    const int32_t rel = static_cast<int32_t>(target - (at + 4));
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(static_cast<uint32_t>(rel) >> (8 * i));
  }
};

}  // namespace velt::x64
