/*
 * Checks how an interrupt controller picks a request from pending sources, their levels and the
 * status register, and which register bits it keeps. Levels are fixed for the IRL lines and come
 * from 4-bit fields in the priority registers for the on-chip sources. Selection reads the pending
 * state without changing it, so a source stays selectable until its line is lowered.
 */
#include "runtime/core/sh4/intc.h"

#include <gtest/gtest.h>

#include <vector>

namespace velt::sh4 {
namespace {

// sr carries the mask level in bits 4 to 7 and the blocking bit at bit 28; intevt and level are
// expected to be 0 when valid is false.
struct SelectCase {
  const char* what;
  std::vector<Irq> pending;
  uint16_t ipra;
  uint16_t iprc;
  uint32_t sr;
  bool valid;
  uint32_t intevt;
  uint32_t level;
};

TEST(Sh4IntcTest, SelectFollowsLevelsMaskAndOrder) {
  // A level must exceed the mask, so IRL 6 passes at 5 and fails at 6. In ipra 0x5600, TMU0 has
  // level 5 and TMU1 has 6, so code 0x420 wins.
  const SelectCase cases[] = {
      {"nothing pending", {}, 0, 0, 0x00, false, 0, 0},
      {"BL blocks everything", {kIrqIrl6}, 0, 0, 0x10000000, false, 0, 0},
      {"IMASK 15 blocks IRL 6", {kIrqIrl6}, 0, 0, 0xF0, false, 0, 0},
      {"IMASK 5 accepts IRL 6", {kIrqIrl6}, 0, 0, 0x50, true, 0x320, 6},
      {"IMASK 6 blocks IRL 6", {kIrqIrl6}, 0, 0, 0x60, false, 0, 0},
      {"IRL 4", {kIrqIrl4}, 0, 0, 0x00, true, 0x360, 4},
      {"IRL 2 under IMASK 1", {kIrqIrl2}, 0, 0, 0x10, true, 0x3A0, 2},
      {"timer at level 0 never", {kIrqTuni0}, 0, 0, 0x00, false, 0, 0},
      {"TMU0 wins a tie with TMU1", {kIrqTuni0, kIrqTuni1}, 0x5500, 0, 0, true, 0x400, 5},
      {"TMU1 at a higher level", {kIrqTuni0, kIrqTuni1}, 0x5600, 0, 0, true, 0x420, 6},
      {"IRL 6 wins a tie with TMU2", {kIrqIrl6, kIrqTuni2}, 0x0060, 0, 0, true, 0x320, 6},
      {"TMU2 at 7 beats IRL 6", {kIrqIrl6, kIrqTuni2}, 0x0070, 0, 0, true, 0x440, 7},
      {"IRL 4 over TMU0 at 3", {kIrqTuni0, kIrqIrl4}, 0x3000, 0, 0, true, 0x360, 4},
      {"DMA sources share IPRC", {kIrqDmae, kIrqDmte2}, 0, 0x0300, 0, true, 0x680, 3},
      {"serial sources share IPRC", {kIrqTxi, kIrqRxi}, 0, 0x0020, 0, true, 0x720, 2},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(c.what);
    Intc intc;
    intc.ipra = c.ipra;
    intc.iprc = c.iprc;
    for (Irq irq : c.pending) intc.set_pending(irq, true);
    Intc::Selection s = intc.select(c.sr);
    EXPECT_EQ(s.valid, c.valid);
    EXPECT_EQ(s.intevt, c.intevt);
    EXPECT_EQ(s.level, c.level);
    if (c.valid) {
      EXPECT_EQ(Intc::intevt(static_cast<Irq>(s.irq)), c.intevt);
    } else {
      EXPECT_EQ(s.irq, 0u);
    }
  }
}

TEST(Sh4IntcTest, PendingIsLevelStyle) {
  Intc intc;
  intc.set_pending(kIrqIrl4, true);
  EXPECT_TRUE(intc.select(0).valid);
  EXPECT_TRUE(intc.select(0).valid);  // accepting does not clear it
  intc.set_pending(kIrqIrl4, false);
  EXPECT_FALSE(intc.select(0).valid);
  intc.set_pending(static_cast<Irq>(15), true);  // unknown source: ignored
  intc.set_pending(static_cast<Irq>(40), true);
  EXPECT_EQ(intc.pending, 0u);
  EXPECT_EQ(Intc::intevt(static_cast<Irq>(15)), 0u);
  EXPECT_EQ(intc.priority(static_cast<Irq>(15)), 0u);
}

TEST(Sh4IntcTest, RegistersKeepTheirBits) {
  Intc intc;
  intc.write(Intc::kIcr, 0xFFFF, 2);
  intc.write(Intc::kIprb, 0xFFFF, 2);
  // A 4-byte write keeps the low 16 bits, so this reads back as 0x5678.
  intc.write(Intc::kIpra, 0x12345678, 4);
  intc.write(Intc::kIprc, 0xABCD, 2);
  EXPECT_EQ(intc.read(Intc::kIcr, 2), 0xC380u);
  EXPECT_EQ(intc.read(Intc::kIprb, 2), 0xFFF0u);
  EXPECT_EQ(intc.read(Intc::kIpra, 2), 0x5678u);
  EXPECT_EQ(intc.read(Intc::kIprc, 2), 0xABCDu);
  EXPECT_EQ(intc.read(Intc::kIcr + 2, 2), 0u);
  EXPECT_EQ(intc.read(0xFFD0000E, 2), 0u);
  intc.write(Intc::kIcr + 2, 0xFFFF, 2);
  EXPECT_EQ(intc.pending, 0u);
  // The new level of a source counts at the next select.
  intc.set_pending(kIrqTuni0, true);
  // Level 0 silences the timer without clearing its pending bit, so raising the level to 1 makes
  // it selectable again with no new request.
  intc.write(Intc::kIpra, 0x0000, 2);
  EXPECT_FALSE(intc.select(0).valid);
  intc.write(Intc::kIpra, 0x1000, 2);
  EXPECT_EQ(intc.select(0).intevt, 0x400u);
}

}  // namespace
}  // namespace velt::sh4
