/*
 * Turns a 16-bit SH-4 instruction word into an operation with its operand fields, and turns that
 * back into assembly text. One macro list of rows feeds both directions: it expands into matching
 * rows and into text rows, with a compile-time check tying their order to the Op values. The first
 * decode builds a table of 65536 bytes that maps each word to its row, and later decodes are a
 * lookup followed by field extraction chosen by the row's format number. Immediates are kept
 * unscaled in the decoded instruction, so pcrel_target, format and the block translator each apply
 * the factor of 2 or 4 themselves.
 */
#include "runtime/interp/decoder.h"

#include <array>
#include <cstdio>

namespace velt::sh4 {

namespace {

// One row per operation: mnemonic, fixed bits (mask, match), operand format,
// operand text pattern (upper-case letters are fields, see format()).
#define VELT_SH4_ROWS(X) \
  X(MovImm, "mov", 0xF000, 0xE000, 6, "#I,N") \
  X(MovWPc, "mov.w", 0xF000, 0x9000, 7, "T,N") \
  X(MovLPc, "mov.l", 0xF000, 0xD000, 7, "T,N") \
  X(Mov, "mov", 0xF00F, 0x6003, 3, "M,N") \
  X(MovBStore, "mov.b", 0xF00F, 0x2000, 3, "M,@N") \
  X(MovWStore, "mov.w", 0xF00F, 0x2001, 3, "M,@N") \
  X(MovLStore, "mov.l", 0xF00F, 0x2002, 3, "M,@N") \
  X(MovBLoad, "mov.b", 0xF00F, 0x6000, 3, "@M,N") \
  X(MovWLoad, "mov.w", 0xF00F, 0x6001, 3, "@M,N") \
  X(MovLLoad, "mov.l", 0xF00F, 0x6002, 3, "@M,N") \
  X(MovBPreDec, "mov.b", 0xF00F, 0x2004, 3, "M,@-N") \
  X(MovWPreDec, "mov.w", 0xF00F, 0x2005, 3, "M,@-N") \
  X(MovLPreDec, "mov.l", 0xF00F, 0x2006, 3, "M,@-N") \
  X(MovBPostInc, "mov.b", 0xF00F, 0x6004, 3, "@M+,N") \
  X(MovWPostInc, "mov.w", 0xF00F, 0x6005, 3, "@M+,N") \
  X(MovLPostInc, "mov.l", 0xF00F, 0x6006, 3, "@M+,N") \
  X(MovLStoreDisp, "mov.l", 0xF000, 0x1000, 4, "M,@(L,N)") \
  X(MovLLoadDisp, "mov.l", 0xF000, 0x5000, 4, "@(L,M),N") \
  X(MovBStoreDisp, "mov.b", 0xFF00, 0x8000, 5, "r0,@(I,M)") \
  X(MovWStoreDisp, "mov.w", 0xFF00, 0x8100, 5, "r0,@(W,M)") \
  X(MovBLoadDisp, "mov.b", 0xFF00, 0x8400, 5, "@(I,M),r0") \
  X(MovWLoadDisp, "mov.w", 0xFF00, 0x8500, 5, "@(W,M),r0") \
  X(MovBStoreR0, "mov.b", 0xF00F, 0x0004, 3, "M,@(r0,N)") \
  X(MovWStoreR0, "mov.w", 0xF00F, 0x0005, 3, "M,@(r0,N)") \
  X(MovLStoreR0, "mov.l", 0xF00F, 0x0006, 3, "M,@(r0,N)") \
  X(MovBLoadR0, "mov.b", 0xF00F, 0x000C, 3, "@(r0,M),N") \
  X(MovWLoadR0, "mov.w", 0xF00F, 0x000D, 3, "@(r0,M),N") \
  X(MovLLoadR0, "mov.l", 0xF00F, 0x000E, 3, "@(r0,M),N") \
  X(MovBStoreGbr, "mov.b", 0xFF00, 0xC000, 9, "r0,@(I,gbr)") \
  X(MovWStoreGbr, "mov.w", 0xFF00, 0xC100, 9, "r0,@(W,gbr)") \
  X(MovLStoreGbr, "mov.l", 0xFF00, 0xC200, 9, "r0,@(L,gbr)") \
  X(MovBLoadGbr, "mov.b", 0xFF00, 0xC400, 9, "@(I,gbr),r0") \
  X(MovWLoadGbr, "mov.w", 0xFF00, 0xC500, 9, "@(W,gbr),r0") \
  X(MovLLoadGbr, "mov.l", 0xFF00, 0xC600, 9, "@(L,gbr),r0") \
  X(Mova, "mova", 0xFF00, 0xC700, 9, "T,r0") \
  X(Movt, "movt", 0xF0FF, 0x0029, 1, "N") \
  X(SwapB, "swap.b", 0xF00F, 0x6008, 3, "M,N") \
  X(SwapW, "swap.w", 0xF00F, 0x6009, 3, "M,N") \
  X(Xtrct, "xtrct", 0xF00F, 0x200D, 3, "M,N") \
  X(Add, "add", 0xF00F, 0x300C, 3, "M,N") \
  X(AddImm, "add", 0xF000, 0x7000, 6, "#I,N") \
  X(Addc, "addc", 0xF00F, 0x300E, 3, "M,N") \
  X(Addv, "addv", 0xF00F, 0x300F, 3, "M,N") \
  X(CmpEqImm, "cmp/eq", 0xFF00, 0x8800, 8, "#I,r0") \
  X(CmpEq, "cmp/eq", 0xF00F, 0x3000, 3, "M,N") \
  X(CmpHs, "cmp/hs", 0xF00F, 0x3002, 3, "M,N") \
  X(CmpGe, "cmp/ge", 0xF00F, 0x3003, 3, "M,N") \
  X(CmpHi, "cmp/hi", 0xF00F, 0x3006, 3, "M,N") \
  X(CmpGt, "cmp/gt", 0xF00F, 0x3007, 3, "M,N") \
  X(CmpPz, "cmp/pz", 0xF0FF, 0x4011, 1, "N") \
  X(CmpPl, "cmp/pl", 0xF0FF, 0x4015, 1, "N") \
  X(CmpStr, "cmp/str", 0xF00F, 0x200C, 3, "M,N") \
  X(Div1, "div1", 0xF00F, 0x3004, 3, "M,N") \
  X(Div0s, "div0s", 0xF00F, 0x2007, 3, "M,N") \
  X(Div0u, "div0u", 0xFFFF, 0x0019, 0, "") \
  X(DmulsL, "dmuls.l", 0xF00F, 0x300D, 3, "M,N") \
  X(DmuluL, "dmulu.l", 0xF00F, 0x3005, 3, "M,N") \
  X(Dt, "dt", 0xF0FF, 0x4010, 1, "N") \
  X(ExtsB, "exts.b", 0xF00F, 0x600E, 3, "M,N") \
  X(ExtsW, "exts.w", 0xF00F, 0x600F, 3, "M,N") \
  X(ExtuB, "extu.b", 0xF00F, 0x600C, 3, "M,N") \
  X(ExtuW, "extu.w", 0xF00F, 0x600D, 3, "M,N") \
  X(MacL, "mac.l", 0xF00F, 0x000F, 3, "@M+,@N+") \
  X(MacW, "mac.w", 0xF00F, 0x400F, 3, "@M+,@N+") \
  X(MulL, "mul.l", 0xF00F, 0x0007, 3, "M,N") \
  X(MulsW, "muls.w", 0xF00F, 0x200F, 3, "M,N") \
  X(MuluW, "mulu.w", 0xF00F, 0x200E, 3, "M,N") \
  X(Neg, "neg", 0xF00F, 0x600B, 3, "M,N") \
  X(Negc, "negc", 0xF00F, 0x600A, 3, "M,N") \
  X(Sub, "sub", 0xF00F, 0x3008, 3, "M,N") \
  X(Subc, "subc", 0xF00F, 0x300A, 3, "M,N") \
  X(Subv, "subv", 0xF00F, 0x300B, 3, "M,N") \
  X(And, "and", 0xF00F, 0x2009, 3, "M,N") \
  X(AndImm, "and", 0xFF00, 0xC900, 9, "#I,r0") \
  X(AndB, "and.b", 0xFF00, 0xCD00, 9, "#I,@(r0,gbr)") \
  X(Not, "not", 0xF00F, 0x6007, 3, "M,N") \
  X(Or, "or", 0xF00F, 0x200B, 3, "M,N") \
  X(OrImm, "or", 0xFF00, 0xCB00, 9, "#I,r0") \
  X(OrB, "or.b", 0xFF00, 0xCF00, 9, "#I,@(r0,gbr)") \
  X(TasB, "tas.b", 0xF0FF, 0x401B, 1, "@N") \
  X(Tst, "tst", 0xF00F, 0x2008, 3, "M,N") \
  X(TstImm, "tst", 0xFF00, 0xC800, 9, "#I,r0") \
  X(TstB, "tst.b", 0xFF00, 0xCC00, 9, "#I,@(r0,gbr)") \
  X(Xor, "xor", 0xF00F, 0x200A, 3, "M,N") \
  X(XorImm, "xor", 0xFF00, 0xCA00, 9, "#I,r0") \
  X(XorB, "xor.b", 0xFF00, 0xCE00, 9, "#I,@(r0,gbr)") \
  X(Rotl, "rotl", 0xF0FF, 0x4004, 1, "N") \
  X(Rotr, "rotr", 0xF0FF, 0x4005, 1, "N") \
  X(Rotcl, "rotcl", 0xF0FF, 0x4024, 1, "N") \
  X(Rotcr, "rotcr", 0xF0FF, 0x4025, 1, "N") \
  X(Shad, "shad", 0xF00F, 0x400C, 3, "M,N") \
  X(Shal, "shal", 0xF0FF, 0x4020, 1, "N") \
  X(Shar, "shar", 0xF0FF, 0x4021, 1, "N") \
  X(Shld, "shld", 0xF00F, 0x400D, 3, "M,N") \
  X(Shll, "shll", 0xF0FF, 0x4000, 1, "N") \
  X(Shll2, "shll2", 0xF0FF, 0x4008, 1, "N") \
  X(Shll8, "shll8", 0xF0FF, 0x4018, 1, "N") \
  X(Shll16, "shll16", 0xF0FF, 0x4028, 1, "N") \
  X(Shlr, "shlr", 0xF0FF, 0x4001, 1, "N") \
  X(Shlr2, "shlr2", 0xF0FF, 0x4009, 1, "N") \
  X(Shlr8, "shlr8", 0xF0FF, 0x4019, 1, "N") \
  X(Shlr16, "shlr16", 0xF0FF, 0x4029, 1, "N") \
  X(Bf, "bf", 0xFF00, 0x8B00, 10, "T") \
  X(BfS, "bf.s", 0xFF00, 0x8F00, 10, "T") \
  X(Bt, "bt", 0xFF00, 0x8900, 10, "T") \
  X(BtS, "bt.s", 0xFF00, 0x8D00, 10, "T") \
  X(Bra, "bra", 0xF000, 0xA000, 11, "T") \
  X(Braf, "braf", 0xF0FF, 0x0023, 2, "M") \
  X(Bsr, "bsr", 0xF000, 0xB000, 11, "T") \
  X(Bsrf, "bsrf", 0xF0FF, 0x0003, 2, "M") \
  X(Jmp, "jmp", 0xF0FF, 0x402B, 2, "@M") \
  X(Jsr, "jsr", 0xF0FF, 0x400B, 2, "@M") \
  X(Rts, "rts", 0xFFFF, 0x000B, 0, "") \
  X(Clrmac, "clrmac", 0xFFFF, 0x0028, 0, "") \
  X(Clrs, "clrs", 0xFFFF, 0x0048, 0, "") \
  X(Clrt, "clrt", 0xFFFF, 0x0008, 0, "") \
  X(LdcSr, "ldc", 0xF0FF, 0x400E, 2, "M,C") \
  X(LdcGbr, "ldc", 0xF0FF, 0x401E, 2, "M,C") \
  X(LdcVbr, "ldc", 0xF0FF, 0x402E, 2, "M,C") \
  X(LdcSsr, "ldc", 0xF0FF, 0x403E, 2, "M,C") \
  X(LdcSpc, "ldc", 0xF0FF, 0x404E, 2, "M,C") \
  X(LdcDbr, "ldc", 0xF0FF, 0x40FA, 2, "M,C") \
  X(LdcSgr, "ldc", 0xF0FF, 0x403A, 2, "M,C") \
  X(LdcBank, "ldc", 0xF08F, 0x408E, 13, "M,B") \
  X(LdcLSr, "ldc.l", 0xF0FF, 0x4007, 2, "@M+,C") \
  X(LdcLGbr, "ldc.l", 0xF0FF, 0x4017, 2, "@M+,C") \
  X(LdcLVbr, "ldc.l", 0xF0FF, 0x4027, 2, "@M+,C") \
  X(LdcLSsr, "ldc.l", 0xF0FF, 0x4037, 2, "@M+,C") \
  X(LdcLSpc, "ldc.l", 0xF0FF, 0x4047, 2, "@M+,C") \
  X(LdcLDbr, "ldc.l", 0xF0FF, 0x40F6, 2, "@M+,C") \
  X(LdcLSgr, "ldc.l", 0xF0FF, 0x4036, 2, "@M+,C") \
  X(LdcLBank, "ldc.l", 0xF08F, 0x4087, 13, "@M+,B") \
  X(LdsMach, "lds", 0xF0FF, 0x400A, 2, "M,C") \
  X(LdsMacl, "lds", 0xF0FF, 0x401A, 2, "M,C") \
  X(LdsPr, "lds", 0xF0FF, 0x402A, 2, "M,C") \
  X(LdsLMach, "lds.l", 0xF0FF, 0x4006, 2, "@M+,C") \
  X(LdsLMacl, "lds.l", 0xF0FF, 0x4016, 2, "@M+,C") \
  X(LdsLPr, "lds.l", 0xF0FF, 0x4026, 2, "@M+,C") \
  X(Ldtlb, "ldtlb", 0xFFFF, 0x0038, 0, "") \
  X(MovcaL, "movca.l", 0xF0FF, 0x00C3, 1, "r0,@N") \
  X(Nop, "nop", 0xFFFF, 0x0009, 0, "") \
  X(Ocbi, "ocbi", 0xF0FF, 0x0093, 1, "@N") \
  X(Ocbp, "ocbp", 0xF0FF, 0x00A3, 1, "@N") \
  X(Ocbwb, "ocbwb", 0xF0FF, 0x00B3, 1, "@N") \
  X(Pref, "pref", 0xF0FF, 0x0083, 1, "@N") \
  X(Rte, "rte", 0xFFFF, 0x002B, 0, "") \
  X(Sets, "sets", 0xFFFF, 0x0058, 0, "") \
  X(Sett, "sett", 0xFFFF, 0x0018, 0, "") \
  X(Sleep, "sleep", 0xFFFF, 0x001B, 0, "") \
  X(StcSr, "stc", 0xF0FF, 0x0002, 1, "C,N") \
  X(StcGbr, "stc", 0xF0FF, 0x0012, 1, "C,N") \
  X(StcVbr, "stc", 0xF0FF, 0x0022, 1, "C,N") \
  X(StcSsr, "stc", 0xF0FF, 0x0032, 1, "C,N") \
  X(StcSpc, "stc", 0xF0FF, 0x0042, 1, "C,N") \
  X(StcSgr, "stc", 0xF0FF, 0x003A, 1, "C,N") \
  X(StcDbr, "stc", 0xF0FF, 0x00FA, 1, "C,N") \
  X(StcBank, "stc", 0xF08F, 0x0082, 12, "B,N") \
  X(StcLSr, "stc.l", 0xF0FF, 0x4003, 1, "C,@-N") \
  X(StcLGbr, "stc.l", 0xF0FF, 0x4013, 1, "C,@-N") \
  X(StcLVbr, "stc.l", 0xF0FF, 0x4023, 1, "C,@-N") \
  X(StcLSsr, "stc.l", 0xF0FF, 0x4033, 1, "C,@-N") \
  X(StcLSpc, "stc.l", 0xF0FF, 0x4043, 1, "C,@-N") \
  X(StcLSgr, "stc.l", 0xF0FF, 0x4032, 1, "C,@-N") \
  X(StcLDbr, "stc.l", 0xF0FF, 0x40F2, 1, "C,@-N") \
  X(StcLBank, "stc.l", 0xF08F, 0x4083, 12, "B,@-N") \
  X(StsMach, "sts", 0xF0FF, 0x000A, 1, "C,N") \
  X(StsMacl, "sts", 0xF0FF, 0x001A, 1, "C,N") \
  X(StsPr, "sts", 0xF0FF, 0x002A, 1, "C,N") \
  X(StsLMach, "sts.l", 0xF0FF, 0x4002, 1, "C,@-N") \
  X(StsLMacl, "sts.l", 0xF0FF, 0x4012, 1, "C,@-N") \
  X(StsLPr, "sts.l", 0xF0FF, 0x4022, 1, "C,@-N") \
  X(Trapa, "trapa", 0xFF00, 0xC300, 9, "#I") \
  X(Fldi0, "fldi0", 0xF0FF, 0xF08D, 1, "F") \
  X(Fldi1, "fldi1", 0xF0FF, 0xF09D, 1, "F") \
  X(Fmov, "fmov", 0xF00F, 0xF00C, 3, "G,F") \
  X(FmovLoad, "fmov", 0xF00F, 0xF008, 3, "@M,F") \
  X(FmovStore, "fmov", 0xF00F, 0xF00A, 3, "G,@N") \
  X(FmovPostInc, "fmov", 0xF00F, 0xF009, 3, "@M+,F") \
  X(FmovPreDec, "fmov", 0xF00F, 0xF00B, 3, "G,@-N") \
  X(FmovLoadR0, "fmov", 0xF00F, 0xF006, 3, "@(r0,M),F") \
  X(FmovStoreR0, "fmov", 0xF00F, 0xF007, 3, "G,@(r0,N)") \
  X(Flds, "flds", 0xF0FF, 0xF01D, 1, "F,fpul") \
  X(Fsts, "fsts", 0xF0FF, 0xF00D, 1, "fpul,F") \
  X(Fabs, "fabs", 0xF0FF, 0xF05D, 1, "F") \
  X(Fneg, "fneg", 0xF0FF, 0xF04D, 1, "F") \
  X(Fadd, "fadd", 0xF00F, 0xF000, 3, "G,F") \
  X(Fsub, "fsub", 0xF00F, 0xF001, 3, "G,F") \
  X(Fmul, "fmul", 0xF00F, 0xF002, 3, "G,F") \
  X(Fdiv, "fdiv", 0xF00F, 0xF003, 3, "G,F") \
  X(Fmac, "fmac", 0xF00F, 0xF00E, 3, "fr0,G,F") \
  X(FcmpEq, "fcmp/eq", 0xF00F, 0xF004, 3, "G,F") \
  X(FcmpGt, "fcmp/gt", 0xF00F, 0xF005, 3, "G,F") \
  X(Float, "float", 0xF0FF, 0xF02D, 1, "fpul,F") \
  X(Ftrc, "ftrc", 0xF0FF, 0xF03D, 1, "F,fpul") \
  X(Fsqrt, "fsqrt", 0xF0FF, 0xF06D, 1, "F") \
  X(Fsrra, "fsrra", 0xF0FF, 0xF07D, 1, "F") \
  X(Fcnvds, "fcnvds", 0xF1FF, 0xF0BD, 1, "D,fpul") \
  X(Fcnvsd, "fcnvsd", 0xF1FF, 0xF0AD, 1, "fpul,D") \
  X(Fipr, "fipr", 0xF0FF, 0xF0ED, 14, "U,V") \
  X(Ftrv, "ftrv", 0xF3FF, 0xF1FD, 15, "xmtrx,V") \
  X(Fsca, "fsca", 0xF1FF, 0xF0FD, 1, "fpul,D") \
  X(Fschg, "fschg", 0xFFFF, 0xF3FD, 0, "") \
  X(Frchg, "frchg", 0xFFFF, 0xFBFD, 0, "") \
  X(LdsFpul, "lds", 0xF0FF, 0x405A, 2, "M,C") \
  X(LdsFpscr, "lds", 0xF0FF, 0x406A, 2, "M,C") \
  X(LdsLFpul, "lds.l", 0xF0FF, 0x4056, 2, "@M+,C") \
  X(LdsLFpscr, "lds.l", 0xF0FF, 0x4066, 2, "@M+,C") \
  X(StsFpul, "sts", 0xF0FF, 0x005A, 1, "C,N") \
  X(StsFpscr, "sts", 0xF0FF, 0x006A, 1, "C,N") \
  X(StsLFpul, "sts.l", 0xF0FF, 0x4052, 1, "C,@-N") \
  X(StsLFpscr, "sts.l", 0xF0FF, 0x4062, 1, "C,@-N")

// A word belongs to a row when word & mask equals match, so match may have no bits outside mask.
// For add (mask 0xF00F, match 0x300C) the word 0x312C gives 0x300C and matches; the masked-out
// digits 1 and 2 are the register fields.
struct Row {
  uint16_t mask;
  uint16_t match;
  Op op;
  uint8_t format;
  uint8_t flags;
};

// Both views point at the string literals of the row list, so they stay valid for the whole run.
struct OpText {
  std::string_view mnemonic;
  std::string_view operands;
};

// Flags are derived from the operation rather than given in the row list; the two ldc forms that
// load sgr get 1 and the others 0. decode copies the value into the instruction.
constexpr uint8_t row_flags(Op op) { return (op == Op::LdcSgr || op == Op::LdcLSgr) ? 1 : 0; }

// Position i holds the operation with value i + 1, because value 0 is kept for words that match no
// row. Matching uses the regrouped copy below.
constexpr std::array<Row, kOpCount> kRowsByOp = {{
#define VELT_ROW(name, mn, mask, match, fmt, operands) \
  {mask, match, Op::name, fmt, row_flags(Op::name)},
    VELT_SH4_ROWS(VELT_ROW)
#undef VELT_ROW
}};

// The decoder table: the rows grouped by the top four bits of their
// encoding. No two rows match one word, so the order changes no result.
constexpr std::array<Row, kOpCount> group_rows() {
  // The top four bits of a match value are always 0 to 15, so each row is picked in exactly one
  // pass and k ends at kOpCount. Within a group the rows keep their listed order.
  std::array<Row, kOpCount> out{};
  size_t k = 0;
  for (unsigned top = 0; top < 16; ++top)
    for (const Row& r : kRowsByOp)
      if ((r.match >> 12) == top) out[k++] = r;
  return out;
}
// The lookup bytes are positions in this array, not Op values, so they must be used to index this
// one and not kRowsByOp.
constexpr std::array<Row, kOpCount> kTable = group_rows();

// The extra first entry stands for value 0, so this array is indexed by the Op value directly,
// without subtracting one.
constexpr std::array<OpText, kOpCount + 1> kText = {{
    {".word", ""},
#define VELT_TEXT(name, mn, mask, match, fmt, operands) {mn, operands},
    VELT_SH4_ROWS(VELT_TEXT)
#undef VELT_TEXT
}};

// Compares each row's operation with its position plus one. A row added, removed or moved without
// the same change to the Op enumeration stops the build.
constexpr bool rows_in_op_order() {
  for (size_t i = 0; i < kRowsByOp.size(); ++i)
    if (static_cast<size_t>(kRowsByOp[i].op) != i + 1) return false;
  return true;
}
// The text table's indexing and the numeric ranges in ctrl_name both lean on this order. The check
// covers the row order only, so renumbering operations still means updating those ranges by hand.
static_assert(rows_in_op_order(), "every operation 1-211 has exactly one row, in order");

// One byte per word: 1 + position of the first matching row, 0 = none.
const uint8_t* lookup() {
  // A function-local static is built once, on the first call, and C++ makes concurrent first calls
  // wait for it. The build tries at most 65536 * 211 matches, about 13.8 million; afterwards a
  // call only returns the pointer.
  static const std::array<uint8_t, 65536> table = [] {
    std::array<uint8_t, 65536> t{};
    for (uint32_t w = 0; w < 65536; ++w) {
      for (size_t i = 0; i < kTable.size(); ++i) {
        if ((w & kTable[i].mask) == kTable[i].match) {
          // The position is stored plus one so that 0 can mean no match. With 211 rows the largest
          // value is 211, which fits a byte; more than 255 rows would need a wider element.
          t[w] = static_cast<uint8_t>(i + 1);
          break;
        }
      }
    }
    return t;
  }();
  return table.data();
}

// Narrowing to a signed byte copies bit 7 upwards: 0x7F stays 127 and 0xFE becomes -2.
int32_t sext8(uint32_t v) { return static_cast<int8_t>(v & 0xFF); }

// C++ has no 12-bit type to narrow to, so the sign is applied by subtraction: 0xFFE has bit 11 set
// and becomes 4094 - 4096 = -2.
int32_t sext12(uint32_t v) {
  v &= 0xFFF;
  return (v & 0x800) ? static_cast<int32_t>(v) - 0x1000 : static_cast<int32_t>(v);
}

}  // namespace

// Any 16-bit value is accepted. For example 0x5123 decodes to MovLLoadDisp with n = 1, m = 2 and
// imm = 3, the 3 counting longwords, which format shows as mov.l @(12,r2),r1.
Instr decode(uint16_t word) {
  Instr in{};
  in.raw = word;
  uint8_t entry = lookup()[word];
  // A word without a row comes back with only raw set, which is what format needs to print it as a
  // .word line.
  if (entry == 0) return in;
  const Row& row = kTable[entry - 1];
  in.op = row.op;
  in.flags = row.flags;
  const uint32_t w = word;
  // The format number says where the operand fields sit. Fields a format does not mention keep
  // their initial values, so a reader of n, m, imm or bank must know that the operation has them.
  switch (row.format) {
    case 0:
      break;
    case 1:
      in.n = (w >> 8) & 15;
      break;
    // The same bits as format 1, but stored as m because the register is a source or an address
    // read from. So lds.l @rm+ is found through m, while sts.l with its pre-decrement uses n.
    case 2:
      in.m = (w >> 8) & 15;
      break;
    case 3:
      in.n = (w >> 8) & 15;
      in.m = (w >> 4) & 15;
      break;
    case 4:
      in.n = (w >> 8) & 15;
      in.m = (w >> 4) & 15;
      in.imm = w & 15;
      break;
    // The address register is in bits 4 to 7 and goes to m for stores as well as loads; the data
    // register is r0 and is not recorded. 0x8512 gives m = 1 and imm = 2, printed as mov.w
    // @(4,r1),r0.
    case 5:
      in.m = (w >> 4) & 15;
      in.imm = w & 15;
      break;
    case 6:
      in.n = (w >> 8) & 15;
      in.imm = sext8(w);
      break;
    // The displacement is zero-extended, so these pc-relative loads reach only forward from the
    // instruction.
    case 7:
      in.n = (w >> 8) & 15;
      in.imm = w & 0xFF;
      break;
    // The byte is signed here, for cmp/eq with r0 and for conditional branches, which can
    // therefore go backwards.
    case 8:
    case 10:
      in.imm = sext8(w);
      break;
    // Zero-extended, unlike format 8: 0xC9FF is and #255,r0 while 0x88FF is cmp/eq #-1,r0.
    case 9:
      in.imm = w & 0xFF;
      break;
    case 11:
      in.imm = sext12(w);
      break;
    // The bank register number takes only three bits, as bit 7 is part of the fixed encoding. In
    // the next format 0x4E9E gives m = 14 and bank = 1, printed as ldc r14,r1_bank.
    case 12:
      in.n = (w >> 8) & 15;
      in.bank = (w >> 4) & 7;
      break;
    case 13:
      in.m = (w >> 8) & 15;
      in.bank = (w >> 4) & 7;
      break;
    // Each vector is a two-bit number, scaled by 4 to its first register. 0xF6ED has the bits 01
    // and 10, so n = 4 and m = 8, printed as fipr fv8,fv4.
    case 14:
      in.n = 4 * ((w >> 10) & 3);
      in.m = 4 * ((w >> 8) & 3);
      break;
    // Bits 8 and 9 are fixed for ftrv, so only the upper pair selects a vector.
    case 15:
      in.n = 4 * ((w >> 10) & 3);
      break;
  }
  return in;
}

std::string_view mnemonic(Op op) {
  // Value 0 yields .word; a value past the table yields a question mark instead of reading outside
  // it.
  auto i = static_cast<size_t>(op);
  return i < kText.size() ? kText[i].mnemonic : std::string_view("?");
}

// True for branches whose following instruction still executes before control moves to the target.
// Plain bf and bt have no such slot, unlike their .s forms.
bool has_delay_slot(Op op) {
  switch (op) {
    case Op::BfS:
    case Op::BtS:
    case Op::Bra:
    case Op::Braf:
    case Op::Bsr:
    case Op::Bsrf:
    case Op::Jmp:
    case Op::Jsr:
    case Op::Rts:
    case Op::Rte:
      return true;
    default:
      return false;
  }
}

// Adds the operations that redirect execution without a delay slot. Sleep is not counted.
bool is_control_flow(Op op) {
  return has_delay_slot(op) || op == Op::Bf || op == Op::Bt || op == Op::Trapa;
}

// pc is the address of the instruction itself; the 4 added is the SH-4 convention for pc-relative
// operands.
uint32_t pcrel_target(const Instr& instr, uint32_t pc) {
  // Converting to unsigned makes a negative displacement wrap modulo 2^32, so the sums below also
  // work backwards. For 0xAFFE imm is -2, and pc + 4 - 4 is a bra to itself.
  const uint32_t imm = static_cast<uint32_t>(instr.imm);
  switch (instr.op) {
    case Op::MovWPc:
    case Op::Bf:
    case Op::BfS:
    case Op::Bt:
    case Op::BtS:
    case Op::Bra:
    case Op::Bsr:
      return pc + 4 + 2 * imm;
    case Op::MovLPc:
    case Op::Mova:
      // Longword operands are counted from pc rounded down to a multiple of 4, so the result is
      // aligned wherever the instruction sits. With pc = 0x1002 and imm = 1 it is 0x1000 + 4 + 4 =
      // 0x1008.
      return (pc & ~3u) + 4 + 4 * imm;
    default:
      // Operations without a pc-relative operand give 0, which is no marker of its own; callers
      // choose by operation first.
      return 0;
  }
}

namespace {

// Name of the control or system register of an ldc/lds/stc/sts form.
std::string_view ctrl_name(Op op) {
  static constexpr std::string_view ldc[] = {"sr", "gbr", "vbr", "ssr", "spc", "dbr", "sgr"};
  // The stc rows list sgr before dbr and the ldc rows the other way round, hence two arrays. Each
  // must follow the order of its rows.
  static constexpr std::string_view stc[] = {"sr", "gbr", "vbr", "ssr", "spc", "sgr", "dbr"};
  static constexpr std::string_view lds[] = {"mach", "macl", "pr"};
  const int o = static_cast<int>(op);
  // The ranges are Op values, with the register form first and the memory form second for each
  // group. The values skipped between them, 124, 132, 157 and 165, are the banked forms, whose
  // register is printed through the letter B instead.
  if (o >= 117 && o <= 123) return ldc[o - 117];
  if (o >= 125 && o <= 131) return ldc[o - 125];
  if (o >= 150 && o <= 156) return stc[o - 150];
  if (o >= 158 && o <= 164) return stc[o - 158];
  if (o >= 133 && o <= 135) return lds[o - 133];
  if (o >= 136 && o <= 138) return lds[o - 136];
  if (o >= 166 && o <= 168) return lds[o - 166];
  if (o >= 169 && o <= 171) return lds[o - 169];
  // These eight rows alternate between the two registers starting with fpul at 204, so even values
  // are fpul and odd ones fpscr.
  if (o >= 204 && o <= 211) return (o % 2 == 0) ? "fpul" : "fpscr";
  return "?";
}

void append_num(std::string& s, const char* fmt, long long v) {
  // fmt must consume exactly one long long. The longest text made here is far below 32 characters,
  // and snprintf would cut off anything longer rather than overrun the buffer.
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, v);
  s += buf;
}

}  // namespace

// Copies the operation's operand pattern, replacing each field letter by the decoded value. pc
// changes the text only for operations with a pc-relative operand and must then be the
// instruction's own address.
std::string format(const Instr& instr, uint32_t pc) {
  const auto o = static_cast<size_t>(instr.op);
  std::string s;
  if (o == 0) {
    append_num(s, ".word 0x%04llx", instr.raw);
    return s;
  }
  // Must come before the table access, since an Instr filled in by hand could hold any value.
  if (o > static_cast<size_t>(kOpCount)) return "?";
  const OpText& t = kText[o];
  s.reserve(32);
  s += t.mnemonic;
  // Returns before the separator is added, so rts or nop has no trailing space.
  if (t.operands.empty()) return s;
  s += ' ';
  // Upper-case letters are always taken as fields when listed here, so fixed text in a pattern,
  // such as r0 or gbr, has to stay lower-case.
  for (char c : t.operands) {
    switch (c) {
      case 'N': append_num(s, "r%lld", instr.n); break;
      case 'M': append_num(s, "r%lld", instr.m); break;
      case 'F': append_num(s, "fr%lld", instr.n); break;
      case 'G': append_num(s, "fr%lld", instr.m); break;
      // The masks of the operations using this letter fix bit 8 to zero, so n is even and names a
      // register pair directly.
      case 'D': append_num(s, "dr%lld", instr.n); break;
      case 'V': append_num(s, "fv%lld", instr.n); break;
      case 'U': append_num(s, "fv%lld", instr.m); break;
      case 'B': append_num(s, "r%lld_bank", instr.bank); break;
      case 'I': append_num(s, "%lld", instr.imm); break;
      // Word and longword displacements are shown in bytes, as assembly writes them, so the stored
      // count is multiplied here.
      case 'W': append_num(s, "%lld", 2LL * instr.imm); break;
      case 'L': append_num(s, "%lld", 4LL * instr.imm); break;
      // Every pattern containing this letter belongs to an operation that pcrel_target handles, so
      // its 0 fallback is not printed. The text shows the resolved address, not the displacement.
      case 'T': append_num(s, "0x%llx", pcrel_target(instr, pc)); break;
      case 'C': s += ctrl_name(instr.op); break;
      // Punctuation and fixed register names pass through unchanged.
      default: s += c; break;
    }
  }
  return s;
}

}  // namespace velt::sh4
