#include "runtime/core/sh4/dmac.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/core/dc_memory.h"

namespace velt::sh4 {
namespace {

constexpr uint32_t sar(unsigned ch) { return Dmac::kBase + 0x10 * ch; }
constexpr uint32_t dar(unsigned ch) { return Dmac::kBase + 0x10 * ch + 4; }
constexpr uint32_t dmatcr(unsigned ch) { return Dmac::kBase + 0x10 * ch + 8; }
constexpr uint32_t chcr(unsigned ch) { return Dmac::kBase + 0x10 * ch + 0xC; }

constexpr uint32_t kSrc = 0x8C010000u;
constexpr uint32_t kDst = 0x8C020000u;

struct DmacRig {
  mem::DcMemory memory;
  Dmac dmac{memory};

  DmacRig() {
    memory.map_p4(Dmac::kBase, Dmac::kEnd, &dmac);
    for (uint32_t i = 0; i < 0x400; ++i) memory.write8(kSrc + i, static_cast<uint8_t>(i * 7 + 1));
  }
  void program(unsigned ch, uint32_t src, uint32_t dst, uint32_t count) {
    dmac.write(Dmac::kDmaor, 0x8201, 4);
    dmac.write(sar(ch), src, 4);
    dmac.write(dar(ch), dst, 4);
    dmac.write(dmatcr(ch), count, 4);
  }
  uint8_t byte(uint32_t a) { return memory.read8(a); }
};

TEST(Sh4DmacTest, AutoRequestTransferRunsInsideTheWrite) {
  DmacRig r;
  r.program(0, kSrc, kDst, 2);
  r.dmac.write(chcr(0), 0x5441, 4);  // DM 1, SM 1, RS 4, TS 32 bytes, DE
  for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(r.byte(kDst + i), r.byte(kSrc + i)) << i;
  EXPECT_EQ(r.byte(kDst + 64), 0u);
  EXPECT_EQ(r.dmac.read(sar(0), 4), kSrc + 64);
  EXPECT_EQ(r.dmac.read(dar(0), 4), kDst + 64);
  EXPECT_EQ(r.dmac.read(dmatcr(0), 4), 0u);
  EXPECT_EQ(r.dmac.read(chcr(0), 4), 0x5443u);
  EXPECT_EQ(r.dmac.transfers, 1u);
}

struct UnitCase {
  uint32_t ts;
  uint32_t unit;
};

TEST(Sh4DmacTest, EveryUnitSizeAndAddressMode) {
  const UnitCase cases[] = {{0, 8}, {1, 1}, {2, 2}, {3, 4}, {4, 32}};
  for (const UnitCase& c : cases) {
    SCOPED_TRACE(c.unit);
    {  // both addresses increment
      DmacRig r;
      r.program(1, kSrc, kDst, 3);
      r.dmac.write(chcr(1), 0x5401 | (c.ts << 4), 4);
      for (uint32_t i = 0; i < 3 * c.unit; ++i) ASSERT_EQ(r.byte(kDst + i), r.byte(kSrc + i));
      EXPECT_EQ(r.byte(kDst + 3 * c.unit), 0u);
      EXPECT_EQ(r.dmac.channels[1].sar, kSrc + 3 * c.unit);
    }
    {  // source decrements, destination fixed: the last unit stays
      DmacRig r;
      r.program(1, kSrc + 0x100, kDst, 3);
      r.dmac.write(chcr(1), 0x2401 | (c.ts << 4), 4);
      uint32_t last = kSrc + 0x100 - 2 * c.unit;
      for (uint32_t i = 0; i < c.unit; ++i) ASSERT_EQ(r.byte(kDst + i), r.byte(last + i));
      EXPECT_EQ(r.byte(kDst + c.unit), 0u);
      EXPECT_EQ(r.dmac.channels[1].sar, kSrc + 0x100 - 3 * c.unit);
      EXPECT_EQ(r.dmac.channels[1].dar, kDst);
    }
  }
}

TEST(Sh4DmacTest, InvalidUnitSizesMoveNothing) {
  for (uint32_t ts : {5u, 6u, 7u}) {
    DmacRig r;
    r.program(0, kSrc, kDst, 2);
    r.dmac.write(chcr(0), 0x5401 | (ts << 4), 4);
    EXPECT_EQ(r.byte(kDst), 0u);
    EXPECT_EQ(r.dmac.channels[0].chcr & Dmac::kChcrTe, 0u);
    EXPECT_EQ(r.dmac.channels[0].dmatcr, 2u);
    EXPECT_EQ(r.dmac.transfers, 0u);
  }
}

TEST(Sh4DmacTest, ZeroCountMeansSixteenMegaUnits) {
  DmacRig r;
  r.memory.write8(kSrc + 0xFFFFFF, 0xA5);  // the last byte read (RAM mirrors)
  r.program(0, kSrc, kDst, 0);
  r.dmac.write(chcr(0), 0x1411, 4);  // SM 1, DM 0, bytes
  EXPECT_EQ(r.dmac.channels[0].sar, kSrc + 0x1000000);
  EXPECT_EQ(r.byte(kDst), 0xA5u);
  EXPECT_EQ(r.dmac.channels[0].dmatcr, 0u);
}

TEST(Sh4DmacTest, StartsOnlyFromAChcrWriteWithDmeTeAndRs) {
  DmacRig r;
  r.program(0, kSrc, kDst, 1);
  r.dmac.write(Dmac::kDmaor, 0, 4);
  r.dmac.write(chcr(0), 0x5441, 4);
  EXPECT_EQ(r.dmac.transfers, 0u);
  r.dmac.write(Dmac::kDmaor, 0x8201, 4);  // DME later starts nothing
  EXPECT_EQ(r.dmac.transfers, 0u);
  r.dmac.write(chcr(0), 0x5443, 4);  // a written TE cannot set TE: starts
  EXPECT_EQ(r.dmac.transfers, 1u);
  EXPECT_EQ(r.dmac.read(chcr(0), 4), 0x5443u);
  r.dmac.write(dmatcr(0), 1, 4);
  r.dmac.write(chcr(0), 0x5443, 4);  // TE still set: nothing
  EXPECT_EQ(r.dmac.transfers, 1u);
  r.dmac.write(chcr(0), 0x5441, 4);  // TE cleared: the next transfer
  EXPECT_EQ(r.dmac.transfers, 2u);
  r.dmac.write(chcr(0), 0x5241, 4);  // RS 2 (external request): not here
  EXPECT_EQ(r.dmac.transfers, 2u);
}

TEST(Sh4DmacTest, RegisterMasks) {
  DmacRig r;
  r.dmac.write(Dmac::kDmaor, 0xFFFFFFFF, 4);
  EXPECT_EQ(r.dmac.read(Dmac::kDmaor, 4), 0xFFFF8201u);
  r.dmac.dmaor |= Dmac::kDmaorNmif | Dmac::kDmaorAe;
  r.dmac.write(Dmac::kDmaor, 0x8207, 4);  // written 1s leave NMIF and AE set
  EXPECT_EQ(r.dmac.read(Dmac::kDmaor, 4), 0x8207u);
  r.dmac.write(Dmac::kDmaor, 0x8201, 4);
  EXPECT_EQ(r.dmac.read(Dmac::kDmaor, 4), 0x8201u);
  r.dmac.write(chcr(2), 0xFFFFFFFF, 4);
  EXPECT_EQ(r.dmac.read(chcr(2), 4), 0xFF0AFFF5u);
  r.dmac.write(chcr(0), 0xFFFFFFFF, 4);
  EXPECT_EQ(r.dmac.read(chcr(0), 4), 0xFF0FFFF5u);
  EXPECT_EQ(r.dmac.transfers, 0u);
  r.dmac.write(dmatcr(3), 0xFFFFFFFF, 4);
  EXPECT_EQ(r.dmac.read(dmatcr(3), 4), 0xFFFFFFu);
  EXPECT_EQ(r.dmac.read(Dmac::kEnd, 4), 0u);
  EXPECT_EQ(r.dmac.read(Dmac::kEnd + 0x20, 4), 0u);
  // Through the memory map, at its P4 address.
  r.memory.write32(0xFFA00010, 0x8C000040);
  EXPECT_EQ(r.memory.read32(0xFFA00010), 0x8C000040u);
  EXPECT_EQ(r.dmac.channels[1].sar, 0x8C000040u);
}

TEST(Sh4DmacTest, CompletionCallbackAndChannelEnd) {
  DmacRig r;
  std::vector<unsigned> ended;
  r.program(3, kSrc, kDst, 1);
  r.dmac.write(chcr(3), 0x5441, 4);  // IE clear: no callback
  r.dmac.on_complete = [&](unsigned ch) { ended.push_back(ch); };
  r.dmac.write(dmatcr(3), 1, 4);
  r.dmac.write(chcr(3), 0x5445, 4);  // IE set
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], 3u);
  // The channel end of a transfer carried out elsewhere.
  r.dmac.channels[2].dmatcr = 5;
  r.dmac.channels[2].chcr = 0x1204;
  r.dmac.complete(6);  // channel numbers wrap to 0-3
  EXPECT_EQ(r.dmac.channels[2].dmatcr, 0u);
  EXPECT_EQ(r.dmac.channels[2].chcr, 0x1206u);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[1], 2u);
  r.dmac.on_complete = nullptr;
  r.dmac.complete(2);  // empty callback: nothing to call
}

// Guest-chosen addresses that run off the end of a memory never reach host
// memory beyond it: RAM mirrors wrap, and past wave RAM the bytes reach
// unmapped space where writes are dropped and logged.
TEST(Sh4DmacTest, TransfersPastTheEndOfAMemoryStayInside) {
  DmacRig r;
  const uint32_t end_of_ram = 0x8CFFFFF0u;
  for (uint32_t i = 0; i < 16; ++i) r.memory.write8(0x8C000000u + i, static_cast<uint8_t>(0x30 + i));
  for (uint32_t i = 0; i < 16; ++i) r.memory.write8(end_of_ram + i, static_cast<uint8_t>(0xE0 + i));
  r.program(0, end_of_ram, kDst, 1);
  r.dmac.write(chcr(0), 0x5441, 4);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(r.byte(kDst + i), 0xE0 + i);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(r.byte(kDst + 16 + i), 0x30 + i);  // wrapped

  r.program(1, kSrc, 0xA0FFFFF0u, 1);  // the last 16 bytes of wave RAM's mirror
  r.dmac.write(chcr(1), 0x5441, 4);
  const uint8_t* wave = r.memory.wave_ram.get();
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(wave[0x1FFFF0 + i], r.byte(kSrc + i));
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(wave[i], 0u);
  EXPECT_EQ(r.memory.faults.total, 4u);  // four dropped 4-byte writes
}

// A transfer whose destination is the controller's own CHCR cannot restart
// itself from inside the transfer.
TEST(Sh4DmacTest, TransferIntoItsOwnControlRegisterDoesNotRecurse) {
  DmacRig r;
  for (uint32_t i = 0; i < 64; ++i) r.memory.write32(kSrc + 4 * i, 0x0441);  // DE, RS 4, TS 4
  r.program(0, kSrc, chcr(0), 64);
  r.dmac.write(chcr(0), 0x1431, 4);  // SM 1, DM 0 (fixed), 4-byte units
  EXPECT_EQ(r.dmac.transfers, 1u);
  EXPECT_EQ(r.dmac.channels[0].sar, kSrc + 256);
  EXPECT_EQ(r.dmac.channels[0].chcr, 0x0443u);
}

}  // namespace
}  // namespace velt::sh4
