// Host floating-point mode, the FPSCR write, 64-bit pair transfers and the
// FSCA table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "runtime/core/fenv.h"
#include "runtime/core/fsca.h"

namespace {

using velt::sh4::Ctx;

uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

class Fenv : public ::testing::Test {
 protected:
  void TearDown() override { velt::fenv::reset_host(); }
};

// Keeps the compiler from folding arithmetic that must run under the mode.
float divide(float a, float b) {
  volatile float x = a, y = b;
  return x / y;
}

TEST_F(Fenv, ModeFollowsFpscr) {
  struct Case { uint32_t fpscr; bool rz; bool flush; };
  const Case cases[] = {
      {0x00040001u, true, true}, {0u, false, false}, {2u, true, false},
      {3u, true, false},         {0x00040000u, false, true},
  };
  for (const Case& c : cases) {
    Ctx ctx{};
    velt::sh4::write_fpscr(ctx, c.fpscr);
    const velt::fenv::Mode m = velt::fenv::current();
    EXPECT_EQ(m.round_to_zero, c.rz) << std::hex << c.fpscr;
    EXPECT_EQ(m.flush_denormals, c.flush) << std::hex << c.fpscr;
  }
  // The mode is really in force: 2/3 rounds down toward zero, up to nearest,
  // and a denormal quotient is flushed.
  velt::fenv::apply({1, 1});
  EXPECT_EQ(bits(divide(2.0f, 3.0f)), 0x3F2AAAAAu);
  EXPECT_EQ(divide(1e-30f, 1e10f), 0.0f);
  velt::fenv::reset_host();
  EXPECT_EQ(bits(divide(2.0f, 3.0f)), 0x3F2AAAABu);
  EXPECT_NE(divide(1e-30f, 1e10f), 0.0f);
  const velt::fenv::Mode m = velt::fenv::current();
  EXPECT_EQ(m.round_to_zero, 0);
  EXPECT_EQ(m.flush_denormals, 0);
}

TEST_F(Fenv, WriteFpscrBanksAndMask) {
  Ctx ctx{};
  for (int i = 0; i < 16; ++i) { ctx.fr[i] = i; ctx.xf[i] = 100 + i; }
  velt::sh4::write_fpscr(ctx, 0xFFC00000u | 0x00040001u);  // bits 22-31 dropped
  EXPECT_EQ(ctx.fpscr, 0x00040001u);
  EXPECT_EQ(ctx.fr[0], 0u);  // FR unchanged: no swap
  velt::sh4::write_fpscr(ctx, 0x00240001u);
  EXPECT_EQ(ctx.fr[0], 100u);
  EXPECT_EQ(ctx.xf[15], 15u);
  velt::sh4::write_fpscr(ctx, 0x00340001u);  // FR still set, SZ on: no swap
  EXPECT_EQ(ctx.fr[0], 100u);
  velt::sh4::write_fpscr(ctx, 0x00040001u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(ctx.fr[i], uint32_t(i));
    EXPECT_EQ(ctx.xf[i], uint32_t(100 + i));
  }
}

// Counts 32-bit slow-path accesses; slow reads give all ones.
struct Counting : velt::BareMemory {
  int reads = 0, writes = 0;
  uint32_t last_write = 0;
  uint32_t read32_slow(uint32_t) override { ++reads; return 0xFFFFFFFFu; }
  void write32_slow(uint32_t a, uint32_t) override { ++writes; last_write = a; }
};

TEST_F(Fenv, Pairs) {
  Counting m;
  m.write32(0x0CFFFFF8u, 0x11223344u);
  m.write32(0x0CFFFFFCu, 0x55667788u);
  EXPECT_EQ(velt::sh4::read_pair(m, 0x8CFFFFF8u), 0x1122334455667788ull);
  EXPECT_EQ(m.reads, 0);
  // 0x8CFFFFFC + 4 is the next repeat of RAM, still inline; past the last
  // repeat the second word leaves the window and alone takes the slow path.
  m.write32(0x0C000000u, 0x99AABBCCu);
  EXPECT_EQ(velt::sh4::read_pair(m, 0x8CFFFFFCu), 0x5566778899AABBCCull);
  EXPECT_EQ(m.reads, 0);
  EXPECT_EQ(velt::sh4::read_pair(m, 0x8FFFFFFCu), 0x55667788FFFFFFFFull);
  EXPECT_EQ(m.reads, 1);

  uint32_t sq[16] = {};
  m.sq = sq;
  velt::sh4::write_pair(m, 0xE0000018u, 0xAAAABBBBCCCCDDDDull);
  EXPECT_EQ(sq[6], 0xAAAABBBBu);
  EXPECT_EQ(sq[7], 0xCCCCDDDDu);
  velt::sh4::write_pair(m, 0xE000003Cu, 0x0000000100000002ull);  // end of queue 1, then queue 0
  EXPECT_EQ(sq[15], 1u);
  EXPECT_EQ(sq[0], 2u);
  EXPECT_EQ(m.writes, 0);

  velt::sh4::write_pair(m, 0x0C000100u, 0x0102030405060708ull);
  EXPECT_EQ(m.read32(0x0C000100u), 0x01020304u);
  EXPECT_EQ(m.read32(0x0C000104u), 0x05060708u);
  velt::sh4::write_pair(m, 0x0FFFFFFCu, 0x0102030405060708ull);
  EXPECT_EQ(m.read32(0x0CFFFFFCu), 0x01020304u);
  EXPECT_EQ(m.writes, 1);
  EXPECT_EQ(m.last_write, 0x10000000u);
}

TEST_F(Fenv, FscaTable) {
  const float* t = velt::sh4::detail::fsca_table();
  ASSERT_EQ(t, velt::sh4::detail::fsca_table());
  auto sine = [&](uint32_t i) { return bits(t[2 * i]); };
  auto cosine = [&](uint32_t i) { return bits(t[2 * i + 1]); };
  struct Row { uint32_t i; uint32_t sin_bits, cos_bits; };
  const Row rows[] = {
      {0x0000, 0x00000000u, 0x3F800000u},  // (0.0, 1.0)
      {0x4000, 0x3F800000u, 0x80000000u},  // (1.0, -0.0)
      {0x8000, 0x80000000u, 0xBF800000u},  // (-0.0, -1.0)
      {0xC000, 0xBF800000u, 0x00000000u},  // (-1.0, 0.0)
  };
  for (const Row& r : rows) {
    EXPECT_EQ(sine(r.i), r.sin_bits) << std::hex << r.i;
    EXPECT_EQ(cosine(r.i), r.cos_bits) << std::hex << r.i;
  }
  EXPECT_EQ(sine(0x3FFF), 0x3F800000u);
  EXPECT_EQ(sine(0x4001), 0x3F800000u);
  EXPECT_EQ(sine(1), 0x38C91000u);
  EXPECT_NE(sine(0x7FFF), sine(1));
  EXPECT_EQ(sine(0x8001), 0x38C91000u | 0x80000000u);

  // Every value is within the hardware's distance of the true sine; the
  // second half is the first with its sign flipped; cosine is sine shifted.
  for (uint32_t i = 0; i < 0x10000; ++i) {
    const double truth = std::sin(double(i) * 2.0 * M_PI / 65536.0);
    ASSERT_LE(std::fabs(double(t[2 * i]) - truth), 1.1e-7) << i;
    if (i < 0x8000) {
      ASSERT_EQ(sine(i + 0x8000), sine(i) ^ 0x80000000u) << i;
    }
    ASSERT_EQ(cosine(i), sine((i + 0x4000) & 0xFFFF)) << i;
  }
}

TEST_F(Fenv, FscaTableIgnoresTheGuestRoundingMode) {
  // Built first under round toward zero (the guest's reset mode), the table
  // still holds the nearest values: rows that round up show it.
  velt::fenv::apply({1, 1});
  const float* t = velt::sh4::detail::fsca_table();
  velt::fenv::reset_host();
  int checked = 0;
  for (uint32_t i = 2; i < 200; ++i) {
    const double truth = std::sin(double(i) * 2.0 * M_PI / 65536.0);
    const float nearest = float(truth);
    if (double(nearest) <= truth) continue;
    EXPECT_EQ(bits(t[2 * i]), bits(nearest)) << i;
    ++checked;
  }
  EXPECT_GT(checked, 10);
}

}  // namespace
