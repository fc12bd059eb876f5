#include "runtime/interp/block_code.h"

#include <cstddef>
#include <vector>

#include "runtime/core/memory.h"
#include "runtime/core/x64_asm.h"

#if defined(__x86_64__) && defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#define VELT_BLOCK_CODE 1
#endif

namespace velt::devinterp {

using sh4::Instr;
using sh4::Op;

bool BlockCode::translatable(const Instr& in) {
  switch (in.op) {
    case Op::MovImm: case Op::Mov: case Op::Mova: case Op::Movt: case Op::MovWPc: case Op::MovLPc:
    case Op::MovBLoad: case Op::MovWLoad: case Op::MovLLoad:
    case Op::MovBStore: case Op::MovWStore: case Op::MovLStore:
    case Op::MovBPostInc: case Op::MovWPostInc: case Op::MovLPostInc:
    case Op::MovBPreDec: case Op::MovWPreDec: case Op::MovLPreDec:
    case Op::MovLLoadDisp: case Op::MovLStoreDisp: case Op::MovBLoadDisp: case Op::MovWLoadDisp:
    case Op::MovBStoreDisp: case Op::MovWStoreDisp:
    case Op::MovBLoadR0: case Op::MovWLoadR0: case Op::MovLLoadR0:
    case Op::MovBStoreR0: case Op::MovWStoreR0: case Op::MovLStoreR0:
    case Op::Add: case Op::AddImm: case Op::Sub: case Op::Neg: case Op::Not:
    case Op::And: case Op::AndImm: case Op::Or: case Op::OrImm: case Op::Xor: case Op::XorImm:
    case Op::Tst: case Op::TstImm: case Op::CmpEq: case Op::CmpEqImm: case Op::CmpHs:
    case Op::CmpGe: case Op::CmpHi: case Op::CmpGt: case Op::CmpPz: case Op::CmpPl: case Op::Dt:
    case Op::ExtsB: case Op::ExtsW: case Op::ExtuB: case Op::ExtuW:
    case Op::Shll: case Op::Shal: case Op::Shlr: case Op::Shar: case Op::Shll2: case Op::Shll8:
    case Op::Shll16: case Op::Shlr2: case Op::Shlr8: case Op::Shlr16:
    case Op::StsPr: case Op::LdsPr: case Op::StsLPr: case Op::LdsLPr: case Op::StsMacl:
    case Op::StsMach: case Op::Nop:
      return true;
    default:
      return false;
  }
}

#ifdef VELT_BLOCK_CODE

namespace {

using namespace velt::x64;

constexpr size_t kCodeSize = 8u << 20;
// Bytes one step may take at most (a pre-decrement store is the longest),
// and one way out (write-backs, pops, return).
constexpr size_t kStepBytes = 128;
constexpr size_t kExitBytes = 96;

// Registers of the code: the call's arguments, scratch, and the homes of
// the guest registers the block uses most (callee-saved, pushed on entry).
constexpr int kCtx = RDI, kRam = RSI, kLoadArea = RDX, kStoreArea = RCX, kCodePage = R8;
constexpr int kHomes[] = {RBX, RBP, R12, R13, R14, R15};
constexpr int kHomeCount = 6;

Mem reg(uint32_t i) { return Mem{kCtx, -1, 1, static_cast<int32_t>(4 * i)}; }
Mem field(size_t offset) { return Mem{kCtx, -1, 1, static_cast<int32_t>(offset)}; }
const Mem kT = field(offsetof(sh4::Ctx, t));
constexpr size_t kPr = offsetof(sh4::Ctx, pr);

// Where a stored value comes from: a guest register, or a field of the
// register file.
struct Src {
  int guest;  // -1: the field
  size_t offset = 0;
};

// Guest registers with a home live there from the block's start; each way
// out writes back those written before it (a way out of an instruction is
// taken before that instruction changes anything).
struct Gen {
  explicit Gen(Asm& code) : a(code) {
    for (int& h : home) h = -1;
  }

  Asm& a;
  int home[16];
  int homes_used = 0;
  uint16_t written = 0;
  size_t step = 0;
  std::vector<std::vector<uint8_t*>> jumps;  // by step: its ways out to the loop
  std::vector<uint16_t> written_at;          // by step: written before it

  void leave(uint8_t* at) { jumps[step].push_back(at); }

  void get(int host, uint32_t i) {
    if (home[i] >= 0) a.mov(host, home[i]);
    else a.load(host, reg(i));
  }
  void put(uint32_t i, int host) {
    if (home[i] >= 0) {
      a.mov(home[i], host);
      written |= static_cast<uint16_t>(1u << i);
    } else {
      a.store(reg(i), host);
    }
  }
  void put_imm(uint32_t i, uint32_t v) {
    if (home[i] >= 0) {
      a.rex(false, 0, 0, home[i]);
      a.byte(0xB8 + (home[i] & 7));
      a.u32(v);
      written |= static_cast<uint16_t>(1u << i);
    } else {
      a.store_imm(reg(i), v);
    }
  }
  // host op= guest register i
  void with(Asm::Alu op, int host, uint32_t i) {
    if (home[i] >= 0) a.alu(op, host, home[i]);
    else a.alu(op, host, reg(i));
  }
  void get_src(int host, const Src& s) {
    if (s.guest >= 0) get(host, static_cast<uint32_t>(s.guest));
    else a.load(host, field(s.offset));
  }
  void put_dst(const Src& d, int host) {
    if (d.guest >= 0) put(static_cast<uint32_t>(d.guest), host);
    else a.store(field(d.offset), host);
  }

  void prologue() {
    for (int k = 0; k < homes_used; ++k) a.push(kHomes[k]);
    for (uint32_t i = 0; i < 16; ++i)
      if (home[i] >= 0) a.load(home[i], reg(i));
  }
  // Back to the loop at `to`, with the registers written so far stored.
  void exit(uint16_t dirty, const void* to) {
    for (uint32_t i = 0; i < 16; ++i)
      if (home[i] >= 0 && (dirty >> i & 1)) a.store(reg(i), home[i]);
    for (int k = homes_used - 1; k >= 0; --k) a.pop(kHomes[k]);
    a.movabs(RAX, reinterpret_cast<uint64_t>(to));
    a.ret();
  }

  // The address in EAX loaded inline into R9D (sign-extended), or left to
  // the loop.
  void load(uint32_t size) {
    a.mov(R9, RAX);
    a.shift(Asm::kShr, R9, 24);
    a.cmp_byte(Mem{kLoadArea, R9, 1, 0}, 0);
    leave(a.jcc(Asm::kE));
    a.alu_imm(Asm::kAnd, RAX, 0xFFFFFFu);
    if (size > 1) {
      a.alu_imm(Asm::kCmp, RAX, 0x1000000u - size);
      leave(a.jcc(Asm::kA));
    }
    const Mem src{kRam, RAX, 1, 0};
    if (size == 1) a.load_sx8(R9, src);
    else if (size == 2) a.load_sx16(R9, src);
    else a.load(R9, src);
  }

  // Checks for a store to the address in EAX: inline RAM outside pages
  // that hold decoded code, else left to the loop. Leaves the RAM offset
  // in R11.
  void store_checks(uint32_t size) {
    a.mov(R9, RAX);
    a.shift(Asm::kShr, R9, 24);
    a.cmp_byte(Mem{kStoreArea, R9, 1, 0}, 0);
    leave(a.jcc(Asm::kE));
    a.mov(R11, RAX);
    a.alu_imm(Asm::kAnd, R11, 0xFFFFFFu);
    if (size > 1) {
      a.alu_imm(Asm::kCmp, R11, 0x1000000u - size);
      leave(a.jcc(Asm::kA));
    }
    a.mov(R9, R11);
    a.shift(Asm::kShr, R9, Memory::kCodePageShift);
    a.cmp_byte(Mem{kCodePage, R9, 1, 0}, 0);
    leave(a.jcc(Asm::kNe));
    if (size > 1) {
      a.lea(R9, Mem{R11, -1, 1, static_cast<int32_t>(size - 1)});
      a.shift(Asm::kShr, R9, Memory::kCodePageShift);
      a.cmp_byte(Mem{kCodePage, R9, 1, 0}, 0);
      leave(a.jcc(Asm::kNe));
    }
  }

  // Loads from r[base] + disp (plus r0) into dst, with r[base] += size
  // after the load when post is set (the loaded value wins when dst is
  // r[base]).
  void load_to(uint32_t size, Src dst, uint32_t base, uint32_t disp, bool plus_r0, bool post) {
    get(RAX, base);
    if (plus_r0) with(Asm::kAdd, RAX, 0);
    if (disp) a.alu_imm(Asm::kAdd, RAX, disp);
    load(size);
    if (post) {
      get(R10, base);
      a.alu_imm(Asm::kAdd, R10, size);
      put(base, R10);
    }
    put_dst(dst, R9);
  }

  // Stores value at r[base] + disp (plus r0); with predec r[base] is
  // lowered by size first (written back once the store is sure to happen
  // inline), the value read before.
  void store_from(uint32_t size, Src value, uint32_t base, uint32_t disp, bool plus_r0, bool predec) {
    get_src(R10, value);
    get(RAX, base);
    if (plus_r0) with(Asm::kAdd, RAX, 0);
    if (disp) a.alu_imm(Asm::kAdd, RAX, disp);
    if (predec) a.alu_imm(Asm::kSub, RAX, size);
    store_checks(size);
    if (predec) put(base, RAX);
    const Mem dst{kRam, R11, 1, 0};
    if (size == 1) a.store8(dst, R10);
    else if (size == 2) a.store16(dst, R10);
    else a.store(dst, R10);
  }

  void to_t(Asm::Cond cc) {
    a.set32(cc, RAX);
    a.store(kT, RAX);
  }
  void alu_rr(Asm::Alu op, uint32_t n, uint32_t m) {
    get(RAX, n);
    with(op, RAX, m);
    put(n, RAX);
  }
  void alu_ri(Asm::Alu op, uint32_t n, uint32_t imm) {
    get(RAX, n);
    a.alu_imm(op, RAX, imm);
    put(n, RAX);
  }
  void cmp_rr(Asm::Cond cc, uint32_t n, uint32_t m) {
    get(RAX, n);
    with(Asm::kCmp, RAX, m);
    to_t(cc);
  }
  void cmp_ri(Asm::Cond cc, uint32_t n, uint32_t imm) {
    get(RAX, n);
    a.alu_imm(Asm::kCmp, RAX, imm);
    to_t(cc);
  }
  void shift_by(Asm::Shift s, uint32_t n, uint32_t bits) {
    get(RAX, n);
    a.shift(s, RAX, bits);
    put(n, RAX);
  }
  // A one-bit shift whose outgoing bit goes to T.
  void shift_t(Asm::Shift s, uint32_t n) {
    get(RAX, n);
    a.mov(R9, RAX);
    if (s == Asm::kShl) a.shift(Asm::kShr, R9, 31);
    else a.alu_imm(Asm::kAnd, R9, 1);
    a.store(kT, R9);
    a.shift(s, RAX, 1);
    put(n, RAX);
  }
  // rn = extension of the low byte (0xBE, 0xB6) or word (0xBF, 0xB7) of rm
  void extend(uint32_t op, uint32_t n, uint32_t m) {
    get(RAX, m);
    a.rr(false, {0x0F, op}, RAX, RAX);
    put(n, RAX);
  }

  void emit(const CodeStep& st);
};

// The guest registers an instruction names (r0 for its implicit uses).
uint16_t uses(const Instr& in) {
  return static_cast<uint16_t>((1u << in.n) | (1u << in.m) | 1u);
}

void Gen::emit(const CodeStep& st) {
  const Instr& in = sh4::decode(st.word);
  const uint32_t n = in.n, m = in.m;
  const uint32_t imm = static_cast<uint32_t>(in.imm);
  const Src rn{static_cast<int>(n)}, rm{static_cast<int>(m)}, r0{0}, pr{-1, kPr};
  // Whether a delayed branch inside the block is taken is held below the
  // stack pointer (the code calls nothing) from the branch to its slot's end.
  const Mem taken{RSP, -1, 1, -8};
  switch (st.kind) {
    case CodeStep::kInstr: break;
    case CodeStep::kLeaveIfT:
    case CodeStep::kLeaveIfNotT:
      a.test_byte(kT, 1);
      leave(a.jcc(st.kind == CodeStep::kLeaveIfT ? Asm::kNe : Asm::kE));
      return;
    case CodeStep::kTakenIfT:
    case CodeStep::kTakenIfNotT:
      a.load(RAX, kT);
      a.alu_imm(Asm::kAnd, RAX, 1);
      if (st.kind == CodeStep::kTakenIfNotT) a.alu_imm(Asm::kXor, RAX, 1);
      a.store(taken, RAX);
      return;
    case CodeStep::kLeaveIfTaken:
      a.cmp_byte(taken, 0);
      leave(a.jcc(Asm::kNe));
      return;
  }
  switch (in.op) {
    case Op::MovImm: put_imm(n, imm); break;
    case Op::Mova: put_imm(0, sh4::pcrel_target(in, st.pc)); break;
    case Op::Mov: get(RAX, m); put(n, RAX); break;
    case Op::Movt:
      a.load(RAX, kT);
      a.alu_imm(Asm::kAnd, RAX, 1);
      put(n, RAX);
      break;
    case Op::MovWPc:
    case Op::MovLPc:
      a.alu(Asm::kXor, RAX, RAX);
      a.alu_imm(Asm::kAdd, RAX, sh4::pcrel_target(in, st.pc));
      load(in.op == Op::MovWPc ? 2 : 4);
      put(n, R9);
      break;
    case Op::MovBLoad: load_to(1, rn, m, 0, false, false); break;
    case Op::MovWLoad: load_to(2, rn, m, 0, false, false); break;
    case Op::MovLLoad: load_to(4, rn, m, 0, false, false); break;
    case Op::MovBPostInc: load_to(1, rn, m, 0, false, true); break;
    case Op::MovWPostInc: load_to(2, rn, m, 0, false, true); break;
    case Op::MovLPostInc: load_to(4, rn, m, 0, false, true); break;
    case Op::MovLLoadDisp: load_to(4, rn, m, 4 * imm, false, false); break;
    case Op::MovBLoadDisp: load_to(1, r0, m, imm, false, false); break;
    case Op::MovWLoadDisp: load_to(2, r0, m, 2 * imm, false, false); break;
    case Op::MovBLoadR0: load_to(1, rn, m, 0, true, false); break;
    case Op::MovWLoadR0: load_to(2, rn, m, 0, true, false); break;
    case Op::MovLLoadR0: load_to(4, rn, m, 0, true, false); break;
    case Op::LdsLPr: load_to(4, pr, m, 0, false, true); break;
    case Op::MovBStore: store_from(1, rm, n, 0, false, false); break;
    case Op::MovWStore: store_from(2, rm, n, 0, false, false); break;
    case Op::MovLStore: store_from(4, rm, n, 0, false, false); break;
    case Op::MovBPreDec: store_from(1, rm, n, 0, false, true); break;
    case Op::MovWPreDec: store_from(2, rm, n, 0, false, true); break;
    case Op::MovLPreDec: store_from(4, rm, n, 0, false, true); break;
    case Op::MovLStoreDisp: store_from(4, rm, n, 4 * imm, false, false); break;
    case Op::MovBStoreDisp: store_from(1, r0, m, imm, false, false); break;
    case Op::MovWStoreDisp: store_from(2, r0, m, 2 * imm, false, false); break;
    case Op::MovBStoreR0: store_from(1, rm, n, 0, true, false); break;
    case Op::MovWStoreR0: store_from(2, rm, n, 0, true, false); break;
    case Op::MovLStoreR0: store_from(4, rm, n, 0, true, false); break;
    case Op::StsLPr: store_from(4, pr, n, 0, false, true); break;
    case Op::Add: alu_rr(Asm::kAdd, n, m); break;
    case Op::Sub: alu_rr(Asm::kSub, n, m); break;
    case Op::And: alu_rr(Asm::kAnd, n, m); break;
    case Op::Or: alu_rr(Asm::kOr, n, m); break;
    case Op::Xor: alu_rr(Asm::kXor, n, m); break;
    case Op::AddImm: alu_ri(Asm::kAdd, n, imm); break;
    case Op::AndImm: alu_ri(Asm::kAnd, 0, imm); break;
    case Op::OrImm: alu_ri(Asm::kOr, 0, imm); break;
    case Op::XorImm: alu_ri(Asm::kXor, 0, imm); break;
    case Op::Neg:
    case Op::Not:
      get(RAX, m);
      a.unary(in.op == Op::Neg ? Asm::kNeg : Asm::kNot, RAX);
      put(n, RAX);
      break;
    case Op::Tst: get(RAX, n); with(Asm::kAnd, RAX, m); to_t(Asm::kE); break;
    case Op::TstImm: get(RAX, 0); a.alu_imm(Asm::kAnd, RAX, imm); to_t(Asm::kE); break;
    case Op::CmpEq: cmp_rr(Asm::kE, n, m); break;
    case Op::CmpHs: cmp_rr(Asm::kAe, n, m); break;
    case Op::CmpGe: cmp_rr(Asm::kGe, n, m); break;
    case Op::CmpHi: cmp_rr(Asm::kA, n, m); break;
    case Op::CmpGt: cmp_rr(Asm::kG, n, m); break;
    case Op::CmpEqImm: cmp_ri(Asm::kE, 0, imm); break;
    case Op::CmpPz: cmp_ri(Asm::kGe, n, 0); break;
    case Op::CmpPl: cmp_ri(Asm::kG, n, 0); break;
    case Op::Dt:
      get(RAX, n);
      a.alu_imm(Asm::kSub, RAX, 1);
      put(n, RAX);  // a move: the flags stay
      to_t(Asm::kE);
      break;
    case Op::ExtsB: extend(0xBE, n, m); break;
    case Op::ExtsW: extend(0xBF, n, m); break;
    case Op::ExtuB: extend(0xB6, n, m); break;
    case Op::ExtuW: extend(0xB7, n, m); break;
    case Op::Shll: case Op::Shal: shift_t(Asm::kShl, n); break;
    case Op::Shlr: shift_t(Asm::kShr, n); break;
    case Op::Shar: shift_t(Asm::kSar, n); break;
    case Op::Shll2: shift_by(Asm::kShl, n, 2); break;
    case Op::Shll8: shift_by(Asm::kShl, n, 8); break;
    case Op::Shll16: shift_by(Asm::kShl, n, 16); break;
    case Op::Shlr2: shift_by(Asm::kShr, n, 2); break;
    case Op::Shlr8: shift_by(Asm::kShr, n, 8); break;
    case Op::Shlr16: shift_by(Asm::kShr, n, 16); break;
    case Op::StsPr: a.load(RAX, field(kPr)); put(n, RAX); break;
    case Op::StsMacl: a.load(RAX, field(offsetof(sh4::Ctx, macl))); put(n, RAX); break;
    case Op::StsMach: a.load(RAX, field(offsetof(sh4::Ctx, mach))); put(n, RAX); break;
    case Op::LdsPr: get(RAX, m); a.store(field(kPr), RAX); break;
    default: break;  // nop
  }
}

}  // namespace

bool BlockCode::supported() { return true; }

BlockCode::BlockCode() = default;

BlockCode::~BlockCode() {
  if (memory_) munmap(memory_, size_);
}

BlockEntry BlockCode::translate(const CodeStep* steps, size_t count, const void* end) {
  if (!memory_) {
    // Mapped at the first block translated.
    void* m = mmap(nullptr, kCodeSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    memory_ = static_cast<uint8_t*>(m);
    size_ = kCodeSize;
  }
  const size_t start = (used_ + 15) & ~size_t{15};
  const size_t need = count * (kStepBytes + kExitBytes) + 2 * kExitBytes;
  if (start + need > size_) return nullptr;
  // The pages written (some may hold earlier blocks' code, which does not
  // run while this is written) are writable, not executable, meanwhile.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t first = start & ~(page - 1);
  const size_t last = (start + need + page - 1) & ~(page - 1);
  const size_t span = (last > size_ ? size_ : last) - first;
  if (mprotect(memory_ + first, span, PROT_READ | PROT_WRITE) != 0) return nullptr;
  Asm a{memory_ + start, memory_ + start + need};
  Gen g(a);
  // Homes for the registers named most often (twice at least).
  int named[16] = {};
  for (size_t i = 0; i < count; ++i) {
    const uint16_t u = steps[i].kind != CodeStep::kInstr ? 0 : uses(sh4::decode(steps[i].word));
    for (int r = 0; r < 16; ++r) named[r] += (u >> r) & 1;
  }
  for (int k = 0; k < kHomeCount; ++k) {
    int best = -1;
    for (int r = 0; r < 16; ++r)
      if (g.home[r] < 0 && named[r] >= 2 && (best < 0 || named[r] > named[best])) best = r;
    if (best < 0) break;
    g.home[best] = kHomes[k];
    g.homes_used = k + 1;
  }
  g.jumps.resize(count);
  g.written_at.resize(count);
  g.prologue();
  for (size_t i = 0; i < count; ++i) {
    g.step = i;
    g.written_at[i] = g.written;
    g.emit(steps[i]);
  }
  g.exit(g.written, end);
  for (size_t i = 0; i < count; ++i) {
    if (g.jumps[i].empty()) continue;
    for (uint8_t* at : g.jumps[i]) Asm::patch(at, a.p);
    g.exit(g.written_at[i], steps[i].leave);
  }
  used_ = static_cast<size_t>(a.p - memory_);
  if (mprotect(memory_ + first, span, PROT_READ | PROT_EXEC) != 0) return nullptr;
  return reinterpret_cast<BlockEntry>(memory_ + start);
}

#else

bool BlockCode::supported() { return false; }
BlockCode::BlockCode() = default;
BlockCode::~BlockCode() = default;
BlockEntry BlockCode::translate(const CodeStep*, size_t, const void*) { return nullptr; }

#endif

}  // namespace velt::devinterp
