// The SH-4 source of the hand-translated fixtures assembles, and every
// function sits where its translated form says, with the extent its table
// registers and the instructions its body stands for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/sh4_toolchain.h"

namespace {

// One row per fixture function: the test looks up the label `name` for the start and `name` with
// "_end" appended for the end, so the assembly source must define both labels.
struct Extent {
  const char* name;
  // The end is exclusive: 0x0C0103C0 to 0x0C0103C2 holds a single two-byte instruction.
  uint32_t start, end;  // as registered by the fixture tables
};

const Extent kExtents[] = {
    {"fn_0c000600", 0x0C000600u, 0x0C000606u}, {"fn_0c010100", 0x0C010100u, 0x0C01010Cu},
    {"fn_0c010200", 0x0C010200u, 0x0C010214u}, {"fn_0c010230", 0x0C010230u, 0x0C010236u},
    {"fn_0c010240", 0x0C010240u, 0x0C010246u}, {"fn_0c0102b0", 0x0C0102B0u, 0x0C0102B6u},
    {"fn_0c010300", 0x0C010300u, 0x0C01030Eu}, {"fn_0c010320", 0x0C010320u, 0x0C010324u},
    {"fn_0c010340", 0x0C010340u, 0x0C010346u}, {"fn_0c010380", 0x0C010380u, 0x0C010386u},
    {"fn_0c0103c0", 0x0C0103C0u, 0x0C0103C2u}, {"fn_0c0139c0", 0x0C0139C0u, 0x0C0139C6u},
    {"fn_0c037134", 0x0C037134u, 0x0C03713Au}, {"fn_0c04c3c0", 0x0C04C3C0u, 0x0C04C3C6u},
    {"fn_0c0633a0", 0x0C0633A0u, 0x0C0633A6u}, {"fn_0c06777e", 0x0C06777Eu, 0x0C067784u},
    {"fn_0c08524c", 0x0C08524Cu, 0x0C08524Eu}, {"fn_0c08524e", 0x0C08524Eu, 0x0C085254u},
};

TEST(FixtureSource, AssemblesToTheTranslatedLayout) {
  const std::string missing = velt::test::sh4_binutils_missing();
  // A non-empty string is the reason the SH-4 binutils can't be used; the test is then skipped,
  // not failed.
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::vector<uint8_t> text;
  std::string error;
  ASSERT_TRUE(velt::test::read_file(std::string(VELT_SOURCE_DIR) + "/tests/core/translated/fixtures.s",
                                    &text, &error)) << error;
  velt::test::Sh4Program prog;
  // Assembled at the base of the guest addresses in kExtents, so symbols compare with them
  // directly. A failure stops here because the checks below read prog.
  ASSERT_TRUE(velt::test::assemble_sh4(std::string(text.begin(), text.end()), 0x0C000000u, &prog, &error))
      << error;
  for (const Extent& e : kExtents) {
    EXPECT_EQ(prog.symbol(e.name), e.start) << e.name;
    EXPECT_EQ(prog.symbol(std::string(e.name) + "_end"), e.end) << e.name;
  }
  // Reads the halfword at a guest address in host byte order; past the end of the image it gives
  // 0.
  auto half = [&](uint32_t a) {
    uint16_t h = 0;
    const size_t off = a - prog.base;
    if (off + 2 <= prog.image.size()) std::memcpy(&h, &prog.image[off], 2);
    return h;
  };
  // Instructions the translated bodies spell out.
  struct Word { uint32_t addr; uint16_t value; const char* what; };
  // The bf row also pins its displacement: 0xFC is -4, so the target is 0x0C010106 + 4 - 8 =
  // 0x0C010102.
  const Word words[] = {
      {0x0C0102B0u, 0xC302, "trapa #2"},     {0x0C0102B2u, 0x000B, "rts"},
      {0x0C000602u, 0x002B, "rte"},          {0x0C010302u, 0x440E, "ldc r4,sr"},
      {0x0C010340u, 0x0483, "pref @r4"},     {0x0C08524Cu, 0xF29C, "fmov fr9,fr2"},
      {0x0C0103C0u, 0x0000, "undecodable"},  {0x0C0139C2u, 0x432B, "jmp @r3"},
      {0x0C010106u, 0x8BFC, "bf to 0x0C010102"},
  };
  for (const Word& w : words) EXPECT_EQ(half(w.addr), w.value) << w.what;
  // The jump's literal.
  uint32_t lit = 0;
  // The literal lies beyond fn_0c0139c0's registered end, 0x0C0139C6. It holds the P1 form of
  // fn_0c0633a0's start.
  std::memcpy(&lit, &prog.image[0x0C0139C8u - prog.base], 4);
  EXPECT_EQ(lit, 0x8C0633A0u);
}

}  // namespace
