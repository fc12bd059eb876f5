// SH-4 decoder and disassembler text, including a comparison with binutils'
// objdump over every 16-bit word.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <vector>

#include "runtime/interp/decoder.h"
#include "support/sh4_toolchain.h"

namespace velt::sh4 {
namespace {

int op_num(Op op) { return static_cast<int>(op); }

TEST(Decoder, FieldsOfTellingWords) {
  struct Case {
    uint16_t word;
    int op, n, m, imm, bank, flags;
  };
  // Immediates stay unscaled and keep the signedness of their form: 0xE1FF gives -1 but 0xC8FF
  // gives 255, and the branch 0xB800 gives -2048 although it reaches 4096 bytes back. Vector
  // operands become register numbers: the 2 in 0xF2ED is binary 0010, whose upper half selects n =
  // 0 and whose lower half 2 selects m = 2 * 4 = 8.
  const Case cases[] = {
      {0x0009, 141, 0, 0, 0, 0, 0},  {0xE1FF, 1, 1, 0, -1, 0, 0},   {0x71FF, 41, 1, 0, -1, 0, 0},
      {0x88FF, 44, 0, 0, -1, 0, 0},  {0xC8FF, 82, 0, 0, 255, 0, 0}, {0x8034, 19, 0, 3, 4, 0, 0},
      {0x00F2, 157, 0, 0, 0, 7, 0},  {0x408E, 124, 0, 0, 0, 0, 0},  {0xF2ED, 199, 0, 8, 0, 0, 0},
      {0xFDFD, 200, 12, 0, 0, 0, 0}, {0xFEFD, 201, 14, 0, 0, 0, 0}, {0xF3FD, 202, 0, 0, 0, 0, 0},
      {0xFBFD, 203, 0, 0, 0, 0, 0},  {0x4036, 131, 0, 0, 0, 0, 1},  {0x403A, 123, 0, 0, 0, 0, 1},
      {0x5123, 18, 1, 2, 3, 0, 0},   {0x1FEF, 17, 15, 14, 15, 0, 0}, {0xAFFF, 107, 0, 0, -1, 0, 0},
      {0xB800, 109, 0, 0, -2048, 0, 0}, {0x8F80, 104, 0, 0, -128, 0, 0}, {0x4A2B, 111, 0, 10, 0, 0, 0},
      {0xF4BD, 197, 4, 0, 0, 0, 0},  {0xF6AD, 198, 6, 0, 0, 0, 0},  {0xF8CE, 190, 8, 12, 0, 0, 0},
      {0x4F0E, 117, 0, 15, 0, 0, 0}, {0xC712, 35, 0, 0, 0x12, 0, 0},
  };
  for (const Case& c : cases) {
    Instr in = decode(c.word);
    SCOPED_TRACE(c.word);
    EXPECT_EQ(op_num(in.op), c.op);
    EXPECT_EQ(in.raw, c.word);
    EXPECT_EQ(in.n, c.n);
    EXPECT_EQ(in.m, c.m);
    EXPECT_EQ(in.imm, c.imm);
    EXPECT_EQ(in.bank, c.bank);
    EXPECT_EQ(in.flags, c.flags);
  }
}

TEST(Decoder, NonInstructionsKeepOnlyRaw) {
  // Several of these sit next to valid encodings: 0xF2BD is fcnvds dr2,fpul, while 0xF1BD has an
  // odd register where a pair is needed.
  for (uint16_t w : {0x0000, 0xFFFF, 0xF7FD, 0xFFFD, 0x0108, 0x0001, 0x8200, 0xF1BD, 0xF0CD,
                     0xF0DD, 0x3451, 0x2343}) {
    Instr in = decode(w);
    EXPECT_EQ(in.op, Op::Invalid) << std::hex << w;
    EXPECT_EQ(in.raw, w);
    EXPECT_EQ(in.n + in.m + in.imm + in.bank + in.flags, 0);
  }
}

TEST(Decoder, EveryOperationOccursAndCountsMatch) {
  std::vector<int> seen(256, 0);
  int valid = 0, flagged = 0;
  // The counter is wider than an instruction word so that it can reach 65536 and end the loop; a
  // uint16_t would wrap to 0.
  for (uint32_t w = 0; w < 65536; ++w) {
    Instr in = decode(static_cast<uint16_t>(w));
    ++seen[op_num(in.op)];
    if (in.op != Op::Invalid) ++valid;
    if (in.flags) ++flagged;
    ASSERT_LE(op_num(in.op), kOpCount);
  }
  EXPECT_EQ(valid, 59033);
  EXPECT_EQ(65536 - valid, 6503);
  EXPECT_EQ(flagged, 32);  // ldc Rm,SGR and ldc.l @Rm+,SGR, 16 registers each
  // kOpCount is itself an operation number, so the range includes it. A number that no word
  // decodes to fails here even when the totals above still add up.
  for (int op = 1; op <= kOpCount; ++op) EXPECT_GT(seen[op], 0) << "operation " << op;
}

TEST(Decoder, QueriesOnOperationNumbers) {
  EXPECT_EQ(mnemonic(Op::Invalid), ".word");
  // Numbers beyond the operations must still give a text: 211 has a name, 212 and 255 give "?".
  EXPECT_EQ(mnemonic(static_cast<Op>(212)), "?");
  EXPECT_EQ(mnemonic(static_cast<Op>(255)), "?");
  EXPECT_EQ(mnemonic(static_cast<Op>(175)), "fmov");
  EXPECT_EQ(mnemonic(static_cast<Op>(181)), "fmov");
  EXPECT_EQ(mnemonic(static_cast<Op>(124)), "ldc");
  EXPECT_EQ(mnemonic(static_cast<Op>(211)), "sts.l");
  // By the words decoded above, 104 is bf/s, 107 bra, 109 bsr and 111 jmp. The three extra numbers
  // in the loop below change control flow without a slot, so has_delay_slot implies
  // is_control_flow but not the reverse.
  const std::set<int> delayed = {104, 106, 107, 108, 109, 110, 111, 112, 113, 146};
  for (int op = 0; op < 256; ++op) {
    const Op o = static_cast<Op>(op);
    const bool d = delayed.count(op) != 0;
    EXPECT_EQ(has_delay_slot(o), d) << op;
    EXPECT_EQ(is_control_flow(o), d || op == 103 || op == 105 || op == 172) << op;
  }
}

TEST(Decoder, PcRelativeTargets) {
  struct Case {
    uint16_t word;
    uint32_t pc, target;
  };
  // Branches and mov.w count 2-byte units from pc + 4: 0x8BFE has -2, so 0x8C010000 + 4 - 4 is its
  // own address. mov.l and mova count 4-byte units from pc + 4 rounded down to a multiple of 4:
  // 0xD104 at 0x8C010002 gives 0x8C010004 + 16. Sums wrap at 32 bits, as in 0xFFFFFFFE + 4 + 0xFFE
  // = 0x1000. Register jumps and plain moves give 0.
  const Case cases[] = {
      {0x8BFE, 0x8C010000, 0x8C010000}, {0xAFFF, 0x8C010000, 0x8C010002},
      {0xA7FF, 0xFFFFFFFE, 0x00001000}, {0xD104, 0x8C010002, 0x8C010014},
      {0xC7FF, 0x8C010002, 0x8C010400}, {0x9FFF, 0x8C010002, 0x8C010204},
      {0xB800, 0x8C010000, 0x8C00F004}, {0x0123, 0x8C010000, 0},
      {0x402B, 0x8C010000, 0},          {0x0003, 0x8C010000, 0},
      {0x6123, 0x8C010000, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pcrel_target(decode(c.word), c.pc), c.target) << std::hex << c.word;
}

TEST(Disassembler, Texts) {
  struct Case {
    uint16_t word;
    uint32_t pc;
    const char* text;
  };
  // q is 2 past a multiple of 4, which separates the two kinds of PC-relative load: mov.w 0x9FFF
  // gives 0xC002002 + 0x1FE, but mov.l 0xDFFF gives 0xC002000 + 0x3FC.
  const uint32_t p = 0x8C010000, q = 0x0C001FFE;
  const Case cases[] = {
      {0x0000, p, ".word 0x0000"}, {0xFFFF, p, ".word 0xffff"}, {0x0009, p, "nop"},
      {0xE123, p, "mov #35,r1"}, {0xE1FF, p, "mov #-1,r1"}, {0xC3FF, p, "trapa #255"},
      {0xCCFF, p, "tst.b #255,@(r0,gbr)"}, {0x2126, p, "mov.l r2,@-r1"},
      {0x1234, p, "mov.l r3,@(16,r2)"}, {0x8178, p, "mov.w r0,@(16,r7)"},
      {0xC2FF, p, "mov.l r0,@(1020,gbr)"}, {0x6237, p, "not r3,r2"},
      {0xD104, p, "mov.l 0x8c010014,r1"}, {0xC710, p, "mova 0x8c010044,r0"},
      {0xA123, p, "bra 0x8c01024a"}, {0x8BFE, p, "bf 0x8c010000"},
      {0x4036, p, "ldc.l @r0+,sgr"}, {0x40F6, p, "ldc.l @r0+,dbr"},
      {0x00F2, p, "stc r7_bank,r0"}, {0x4F22, p, "sts.l pr,@-r15"}, {0x0083, p, "pref @r0"},
      {0xF67E, p, "fmac fr0,fr7,fr6"}, {0xF2ED, p, "fipr fv8,fv0"},
      {0xFDFD, p, "ftrv xmtrx,fv12"}, {0xFEFD, p, "fsca fpul,dr14"},
      {0xF23C, p, "fmov fr3,fr2"}, {0x9FFF, q, "mov.w 0xc002200,r15"},
      {0xDFFF, q, "mov.l 0xc0023fc,r15"}, {0xD000, q, "mov.l 0xc002000,r0"},
      {0xAFFF, q, "bra 0xc002000"}, {0x8900, q, "bt 0xc002002"},
      {0x00FA, p, "stc dbr,r0"}, {0x003A, p, "stc sgr,r0"}, {0x41D3, p, "stc.l r5_bank,@-r1"},
      {0x4297, p, "ldc.l @r2+,r1_bank"}, {0x4F66, p, "lds.l @r15+,fpscr"},
      {0x4F52, p, "sts.l fpul,@-r15"}, {0xF2BD, p, "fcnvds dr2,fpul"},
      {0x8480, p, "mov.b @(0,r8),r0"}, {0x8521, p, "mov.w @(2,r2),r0"}, {0x0019, p, "div0u"},
  };
  for (const Case& c : cases) EXPECT_EQ(format(decode(c.word), c.pc), c.text) << std::hex << c.word;
  // decode is bypassed to give format an operation number outside the table; it must fall back to
  // the same "?" as mnemonic.
  Instr bogus{};
  bogus.op = static_cast<Op>(212);
  EXPECT_EQ(format(bogus, p), "?");
}

// objdump's text and ours, both cut the same way: objdump's comment after
// "\t!" dropped, the first TAB turned into a blank, trailing blanks stripped.
std::string normalise(std::string s) {
  // The comment has to go before the first TAB is replaced: after a mnemonic without operands, the
  // TAB in front of "!" is the first one, and the search would then miss it.
  if (auto bang = s.find("\t!"); bang != std::string::npos) s.resize(bang);
  if (auto tab = s.find('\t'); tab != std::string::npos) s[tab] = ' ';
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

TEST(Disassembler, MatchesObjdumpOverEveryWord) {
  if (auto m = test::sh4_binutils_missing(); !m.empty()) GTEST_SKIP() << m;
  test::TempDir dir;
  std::vector<uint8_t> words(2 * 65536);
  for (uint32_t w = 0; w < 65536; ++w) {
    // Low byte first, to match -EL below. Word w lies at byte offset 2 * w, so an address alone
    // identifies the word.
    words[2 * w] = w & 0xFF;
    words[2 * w + 1] = w >> 8;
  }
  std::string error;
  ASSERT_TRUE(test::write_file(dir.file("all.bin"), words.data(), words.size(), &error)) << error;
  // The bases differ by 2 modulo 4, so each word is disassembled at both alignments and the
  // rounding of mov.l and mova targets is checked both ways.
  for (uint32_t base : {0x8C010000u, 0x0C001FFEu}) {
    char vma[16];
    std::snprintf(vma, sizeof vma, "0x%x", base);
    std::string out, err;
    // -D is needed because objdump treats a raw binary as data, and -z stops it from leaving out
    // runs of zeros, which would make the count fall short.
    ASSERT_EQ(test::run_command({"sh4-linux-gnu-objdump", "-D", "-z", "-b", "binary", "-m", "sh4",
                                 "-EL", std::string("--adjust-vma=") + vma, dir.file("all.bin")},
                                &out, &err, 120),
              0)
        << err;
    std::stringstream ss(out);
    std::string line;
    uint32_t count = 0, differences = 0, invalid = 0;
    while (std::getline(ss, line)) {
      // "8c010000:\t00 00       \t.word 0x0000"
      auto colon = line.find(":\t");
      // Instruction lines have an eight-column address before the colon; titles and blank lines
      // are passed over. The count after the loop catches a format in which too few lines match.
      if (colon == std::string::npos || colon != 8) continue;
      auto second_tab = line.find('\t', colon + 2);
      if (second_tab == std::string::npos) continue;
      // stoul skips leading blanks, so an address padded with spaces instead of zeros is read
      // correctly too.
      const uint32_t addr = static_cast<uint32_t>(std::stoul(line.substr(0, 8), nullptr, 16));
      const uint32_t w = (addr - base) / 2;
      // The subtraction is unsigned, so an address below the base becomes a huge index and is
      // caught here as well.
      ASSERT_LT(w, 65536u);
      const std::string theirs = normalise(line.substr(second_tab + 1));
      const Instr in = decode(static_cast<uint16_t>(w));
      const std::string ours = normalise(format(in, addr));
      if (in.op == Op::Invalid) ++invalid;
      ++count;
      // The counter goes up for each mismatch, but only the first 40 are printed; the total
      // checked after the loop is therefore complete.
      if (theirs != ours && ++differences <= 40)
        ADD_FAILURE() << std::hex << "word 0x" << w << " at 0x" << addr << ": objdump \"" << theirs
                      << "\", ours \"" << ours << "\"";
    }
    EXPECT_EQ(count, 65536u);
    EXPECT_EQ(differences, 0u) << "base 0x" << std::hex << base;
    // The same number as in the decoder's own count, here reached from the lines objdump printed.
    EXPECT_EQ(invalid, 6503u);
  }
}

}  // namespace
}  // namespace velt::sh4
