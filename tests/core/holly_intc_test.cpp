/*
 * Checks how the Holly interrupt controller turns device events into interrupt levels on the SH-4
 * controller. Raising an event sets a status bit, and the masks of levels 2, 4 and 6 decide which
 * SH-4 lines become pending. The tests write masks and raise or clear events, then look at both
 * controllers, because a change in status or mask must reach the lines at once.
 */
#include "runtime/core/holly/intc.h"

#include <gtest/gtest.h>

namespace velt::holly {
namespace {

struct HollyRig {
  sh4::Intc sh4_intc;
  Intc intc{sh4_intc};
  // Tests the source's bit in the SH-4 controller's pending word, before any priority or IMASK
  // check.
  bool line(sh4::Irq irq) const { return (sh4_intc.pending >> irq) & 1; }
};

struct RouteCase {
  const char* what;
  Irq irq;
  uint32_t mask_address;  // the mask register that routes it
  uint32_t mask;
  sh4::Irq source;
  uint32_t intevt;
};

// Each status register reaches each IRL level through its own mask, and the
// SH-4 controller accepts the level only above IMASK.
TEST(HollyIntcTest, StatusBitsReachTheirLevelsThroughTheMasks) {
  // The mask address encodes the route: 0x5F691x is level 2, 0x5F692x level 4 and 0x5F693x level
  // 6. A last digit of 0 covers normal events, 4 external ones and 8 errors.
  const RouteCase cases[] = {
      {"vblank in to level 6", kIrqVblankIn, 0x5F6930, 0x8, sh4::kIrqIrl6, 0x320},
      {"vblank in to level 4", kIrqVblankIn, 0x5F6920, 0x8, sh4::kIrqIrl4, 0x360},
      {"vblank in to level 2", kIrqVblankIn, 0x5F6910, 0x8, sh4::kIrqIrl2, 0x3A0},
      {"sound chip to level 4", kIrqAica, 0x5F6924, 0x2, sh4::kIrqIrl4, 0x360},
      {"sound chip to level 6", kIrqAica, 0x5F6934, 0x2, sh4::kIrqIrl6, 0x320},
      {"G2 refusal to level 2", kIrqG2DmaRefused, 0x5F6918, 0x8000, sh4::kIrqIrl2, 0x3A0},
      {"G2 refusal to level 6", kIrqG2DmaRefused, 0x5F6938, 0x8000, sh4::kIrqIrl6, 0x320},
      {"ch2 DMA end to level 4", kIrqCh2DmaEnd, 0x5F6920, 1u << 19, sh4::kIrqIrl4, 0x360},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.what);
    HollyRig r;
    r.intc.write(c.mask_address, c.mask, 4);
    EXPECT_EQ(r.sh4_intc.pending, 0u);
    r.intc.raise(c.irq);
    EXPECT_TRUE(r.intc.raised(c.irq));
    EXPECT_EQ(r.sh4_intc.pending, 1u << c.source);
    uint32_t level = r.sh4_intc.priority(c.source);
    // The argument has the layout of the SH-4 status register, with IMASK in bits 4 to 7. A mask
    // one below the level lets the interrupt through; a mask equal to it blocks it.
    auto accepted = r.sh4_intc.select((level - 1) << 4);
    EXPECT_TRUE(accepted.valid);
    EXPECT_EQ(accepted.intevt, c.intevt);
    EXPECT_FALSE(r.sh4_intc.select(level << 4).valid);
    r.intc.clear(c.irq);
    EXPECT_FALSE(r.intc.raised(c.irq));
    EXPECT_EQ(r.sh4_intc.pending, 0u);
  }
}

TEST(HollyIntcTest, OneBitRoutedToSeveralLevels) {
  HollyRig r;
  r.intc.write(0x5F6930, 0x8, 4);
  r.intc.write(0x5F6910, 0x8, 4);
  r.intc.raise(kIrqVblankIn);
  EXPECT_TRUE(r.line(sh4::kIrqIrl6));
  EXPECT_FALSE(r.line(sh4::kIrqIrl4));
  EXPECT_TRUE(r.line(sh4::kIrqIrl2));
  // 0x10 is IMASK 1, which both pending levels exceed, so level 6 wins with code 0x320. 0x60 is
  // IMASK 6 and blocks both.
  EXPECT_EQ(r.sh4_intc.select(0x10).intevt, 0x320u);
  EXPECT_FALSE(r.sh4_intc.select(0x60).valid);
}

TEST(HollyIntcTest, NormalStatusIsWriteOneToClear) {
  HollyRig r;
  r.intc.write(0x5F6930, 0x18, 4);
  r.intc.raise(3);
  r.intc.raise(4);
  EXPECT_EQ(r.intc.read(Intc::kIstnrm, 4), 0x18u);
  // Writing zero acknowledges nothing; only the one bits of the value clear status.
  r.intc.write(Intc::kIstnrm, 0, 4);
  EXPECT_EQ(r.intc.read(Intc::kIstnrm, 4), 0x18u);
  r.intc.write(Intc::kIstnrm, 0x8, 4);
  EXPECT_EQ(r.intc.read(Intc::kIstnrm, 4), 0x10u);
  // Bits 3 and 4 share the level 6 line, so it stays up until the last of them is cleared.
  EXPECT_TRUE(r.line(sh4::kIrqIrl6));
  r.intc.write(Intc::kIstnrm, 0x10, 4);
  EXPECT_FALSE(r.line(sh4::kIrqIrl6));
}

TEST(HollyIntcTest, ExternalAndErrorStatusShowInNormal) {
  HollyRig r;
  r.intc.raise(kIrqAica);
  EXPECT_EQ(r.intc.read(Intc::kIstext, 4), 0x2u);
  // Bit 30 of the normal status summarises the external register and bit 31 the error register;
  // both follow their source rather than being latched.
  EXPECT_EQ(r.intc.read(Intc::kIstnrm, 4), 1u << 30);
  r.intc.write(Intc::kIstext, 0xFFFFFFFF, 4);  // only its device clears it
  EXPECT_EQ(r.intc.read(Intc::kIstext, 4), 0x2u);
  r.intc.clear(kIrqAica);
  EXPECT_EQ(r.intc.read(Intc::kIstnrm, 4), 0u);

  r.intc.raise(kIrqG2DmaRefused);
  EXPECT_EQ(r.intc.read(Intc::kIsterr, 4), 0x8000u);
  EXPECT_EQ(r.intc.read(Intc::kIstnrm, 4), 1u << 31);
  // Unlike the external status, the error status is cleared by writing ones, and its summary bit
  // goes with it.
  r.intc.write(Intc::kIsterr, 0x8000, 4);
  EXPECT_EQ(r.intc.read(Intc::kIsterr, 4), 0u);
  EXPECT_EQ(r.intc.read(Intc::kIstnrm, 4), 0u);
}

TEST(HollyIntcTest, MaskWrittenAfterTheStatusTakesEffectAtOnce) {
  HollyRig r;
  // The status is recorded even with no mask open, so opening one later raises the line and
  // closing it drops the line again.
  r.intc.raise(kIrqYuvDone);
  EXPECT_EQ(r.sh4_intc.pending, 0u);
  r.intc.write(0x5F6920, 1u << 6, 4);
  EXPECT_TRUE(r.line(sh4::kIrqIrl4));
  r.intc.write(0x5F6920, 0, 4);
  EXPECT_FALSE(r.line(sh4::kIrqIrl4));
}

TEST(HollyIntcTest, RegistersAndUnassignedAddresses) {
  HollyRig r;
  const uint32_t masks[] = {0x5F6910, 0x5F6914, 0x5F6918, 0x5F6920, 0x5F6924,
                            0x5F6928, 0x5F6930, 0x5F6934, 0x5F6938};
  for (uint32_t a : masks) {
    // Multiplying the address by 3 gives each mask a different value, so two registers sharing
    // storage would show.
    r.intc.write(a, a * 3, 4);
    EXPECT_EQ(r.intc.read(a, 4), a * 3);
  }
  EXPECT_EQ(r.intc.read(0x5F690C, 4), 0u);
  EXPECT_EQ(r.intc.read(0x5F693C, 4), 0u);
  r.intc.write(0x5F690C, 0xFFFFFFFF, 4);
  EXPECT_EQ(r.intc.read(0x5F690C, 4), 0u);
  r.intc.raise(kIrqVblankOut);
  r.intc.raise(kIrqAica);
  // The masks still hold the values from the loop, so the zero read back afterwards proves that
  // reset clears masks as well as status.
  r.intc.reset();
  EXPECT_EQ(r.intc.read(Intc::kIstnrm, 4), 0u);
  EXPECT_EQ(r.intc.read(0x5F6930, 4), 0u);
  EXPECT_EQ(r.sh4_intc.pending, 0u);
}

}  // namespace
}  // namespace velt::holly
