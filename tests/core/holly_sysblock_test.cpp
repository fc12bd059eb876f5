/*
 * Tests the Holly system block, above all its channel 2 DMA, which feeds the graphics core or
 * video memory from system RAM. A transfer needs both sides set up: the SH-4 DMA controller holds
 * the source and count, the system block the destination and length. The start write then runs the
 * whole transfer before it returns. The destination address picks the tile accelerator, the YUV
 * converter or the texture path, and a recorder in place of the core captures the first two.
 */
#include "runtime/core/holly/sysblock.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace velt::holly {
namespace {

// Stands in for the PowerVR core's burst input: records every burst.
struct BurstRecorder : mem::MmioHandler {
  struct Burst {
    uint32_t address;
    std::array<uint32_t, 8> words;
  };
  std::vector<Burst> bursts;
  uint32_t read(uint32_t, uint32_t) override { return 0; }
  // Data for the core must arrive as bursts of eight words, so a single write fails the test.
  void write(uint32_t, uint32_t, uint32_t) override { ADD_FAILURE() << "single write"; }
  void write_burst(uint32_t address, const uint32_t* words) override {
    Burst b{address, {}};
    // The words are copied, so the record does not depend on the caller's buffer after the call.
    for (int i = 0; i < 8; ++i) b.words[i] = words[i];
    bursts.push_back(b);
  }
};

constexpr uint32_t kSource = 0x0C010000u;

// The member order matters: sb is built from dmac, intc, memory and core, so it must come after
// them.
struct SysBlockRig {
  mem::DcMemory memory;
  sh4::Intc sh4_intc;
  Intc intc{sh4_intc};
  sh4::Dmac dmac{memory};
  BurstRecorder core;
  SysBlock sb{dmac, intc, memory, core};

  SysBlockRig() {
    memory.map_mmio(SysBlock::kBase, SysBlock::kEnd, &sb);
    // Fills 256 bytes with the word number plus 0x1000, so a received word tells its place in the
    // source.
    for (uint32_t i = 0; i < 64; ++i) memory.write32(kSource + 4 * i, 0x1000 + i);
  }
  // DMAOR, SAR2, DMATCR2 as the game sets them, then SB_C2DSTAT, SB_C2DLEN.
  void program(uint32_t dmaor, uint32_t sar2, uint32_t dest, uint32_t len) {
    dmac.write(sh4::Dmac::kDmaor, dmaor, 4);
    dmac.write(0xFFA00020, sar2, 4);
    // The DMA controller counts units of 32 bytes, while kC2dlen takes bytes: a length of 0x40
    // gives a count of 2.
    dmac.write(0xFFA00028, len / 32, 4);
    dmac.write(0xFFA0002C, 0x1241, 4);  // SM 1, RS 2 (external request), TS 32 bytes, DE
    sb.write(SysBlock::kC2dstat, dest, 4);
    sb.write(SysBlock::kC2dlen, len, 4);
  }
  // 0xA05F6808 is the uncached SH-4 alias of physical 0x005F6808. This start also tests the
  // mapping, while program writes to the block directly.
  void start() { memory.write32(0xA05F6808, 1); }  // through the memory map
};

struct MaskCase {
  uint32_t address;
  uint32_t reads;  // after writing all ones
};

TEST(SysBlockTest, RegisterWriteRules) {
  // Each register is written with all ones to show which bits survive. The length loses its low
  // five bits, so it stays a multiple of 32, and the last two addresses keep the whole word.
  const MaskCase cases[] = {
      {SysBlock::kC2dstat, 0x13FFFFE0}, {SysBlock::kC2dlen, 0x00FFFFE0},
      {SysBlock::kSdstaw, 0x0FFFFFE0},  {SysBlock::kSdbaaw, 0x0FFFFFE0},
      {SysBlock::kSdwlt, 1},            {SysBlock::kSdlas, 1},
      {SysBlock::kDbreqm, 1},           {SysBlock::kBavlwc, 0x1F},
      {SysBlock::kC2dpryc, 0xF},        {SysBlock::kC2dmaxl, 3},
      {SysBlock::kReadOnly60, 0},       {SysBlock::kTfrem, 8},
      {SysBlock::kLmmode0, 1},          {SysBlock::kLmmode1, 1},
      {SysBlock::kFfst, 0},             {SysBlock::kSbrev, 0x0B},
      {SysBlock::kRbsplt, 0x80000000},  {SysBlock::kSdst, 0},
      {0x5F6850, 0xFFFFFFFF},           {0x5F68FC, 0xFFFFFFFF},
  };
  SysBlockRig r;
  EXPECT_EQ(r.sb.read(SysBlock::kC2dstat, 4), 0x10000000u);
  EXPECT_EQ(r.sb.read(SysBlock::kSdstaw, 4), 0x08000000u);
  EXPECT_EQ(r.sb.read(SysBlock::kSdbaaw, 4), 0x08000000u);
  for (const MaskCase& c : cases) {
    r.sb.write(c.address, 0xFFFFFFFF, 4);
    EXPECT_EQ(r.sb.read(c.address, 4), c.reads) << std::hex << c.address;
  }
  EXPECT_EQ(r.sb.sort_starts, 1u);  // the all-ones write to SB_SDST
  // The value 2 has bit 0 clear, so it starts no sort and the count stays at 1.
  r.sb.write(SysBlock::kSdst, 2, 4);
  EXPECT_EQ(r.sb.sort_starts, 1u);
  r.sb.write(SysBlock::kC2dst, 0xFFFFFFFE, 4);  // bit 0 clear: nothing
  EXPECT_EQ(r.sb.read(SysBlock::kC2dst, 4), 0u);
  EXPECT_EQ(r.sb.refused + r.sb.transfers, 0u);
  EXPECT_EQ(r.sb.read(SysBlock::kEnd, 4), 0u);
}

TEST(SysBlockTest, SoftResetCallbackOnlyForItsKey) {
  SysBlockRig r;
  r.sb.write(SysBlock::kSfres, 0x7611, 4);  // no callback: no effect
  int resets = 0;
  r.sb.on_soft_reset = [&] { ++resets; };
  r.sb.write(SysBlock::kSfres, 0x7610, 4);
  // Differs from the key only in bit 16, so the whole word must be compared and not just its low
  // half.
  r.sb.write(SysBlock::kSfres, 0x17611, 4);
  EXPECT_EQ(resets, 0);
  r.sb.write(SysBlock::kSfres, 0x7611, 4);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(r.sb.read(SysBlock::kSfres, 4), 0u);
}

TEST(SysBlockTest, TileAcceleratorTransferEndsInsideTheWrite) {
  SysBlockRig r;
  r.program(0x8201, kSource, 0x10000000, 0x40);
  r.start();
  ASSERT_EQ(r.core.bursts.size(), 2u);
  for (uint32_t b = 0; b < 2; ++b) {
    // Both bursts go to the same address: this destination is an input port and does not advance
    // as memory would.
    EXPECT_EQ(r.core.bursts[b].address, 0x10000000u);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(r.core.bursts[b].words[i], 0x1000 + 8 * b + i);
  }
  EXPECT_EQ(r.sb.ta_bytes, 64u);
  EXPECT_EQ(r.sb.transfers, 1u);
  EXPECT_EQ(r.dmac.read(0xFFA00028, 4), 0u);                           // DMATCR2
  EXPECT_NE(r.dmac.read(0xFFA0002C, 4) & sh4::Dmac::kChcrTe, 0u);      // CHCR2.TE
  // The source register keeps its starting value although the count has run down to zero.
  EXPECT_EQ(r.dmac.read(0xFFA00020, 4), kSource);                      // SAR2 stays
  EXPECT_EQ(r.sb.read(SysBlock::kC2dlen, 4), 0u);
  EXPECT_EQ(r.sb.read(SysBlock::kC2dstat, 4), 0x10000000u);
  EXPECT_TRUE(r.intc.raised(kIrqCh2DmaEnd));
  EXPECT_FALSE(r.intc.raised(kIrqYuvDone));
  EXPECT_EQ(r.dmac.transfers, 0u);  // not a DMAC auto-request transfer
}

TEST(SysBlockTest, YuvConverterInput) {
  SysBlockRig r;
  // Bit 23 of the destination selects the converter. The 0x60 bytes make three bursts, and the end
  // raises the converter's interrupt as well as the channel's.
  r.program(0x8201, kSource, 0x10800000, 0x60);
  r.start();
  ASSERT_EQ(r.core.bursts.size(), 3u);
  for (const auto& b : r.core.bursts) EXPECT_EQ(b.address, 0x10800000u);
  EXPECT_EQ(r.sb.yuv_transfers, 1u);
  EXPECT_TRUE(r.intc.raised(kIrqYuvDone));
  EXPECT_TRUE(r.intc.raised(kIrqCh2DmaEnd));
}

struct TextureCase {
  uint32_t dest;
  uint32_t lmmode0, lmmode1;
  uint32_t lands_at;  // guest address of the first word
  uint32_t dest_after;
};

TEST(SysBlockTest, TexturePathWritesVideoMemory) {
  // Bit 25 of the destination chooses the mode register: 0x11000000 uses kLmmode0 and 0x13000000
  // uses kLmmode1. Mode 0 lands in the 64-bit view at 0x04000000, mode 1 in the 32-bit view at
  // 0x05000000. Afterwards bit 25 is gone, so 0x13000000 becomes 0x11000020.
  const TextureCase cases[] = {
      {0x11000000, 0, 0, 0x04000000, 0x11000020},
      {0x11000000, 1, 0, 0x05000000, 0x11000020},
      {0x13000000, 1, 0, 0x04000000, 0x11000020},
      {0x13000000, 0, 1, 0x05000000, 0x11000020},
      {0x11000100, 0, 0, 0x04000100, 0x11000120},
  };
  for (const TextureCase& c : cases) {
    SCOPED_TRACE(c.dest);
    SysBlockRig r;
    r.sb.write(SysBlock::kLmmode0, c.lmmode0, 4);
    r.sb.write(SysBlock::kLmmode1, c.lmmode1, 4);
    r.program(0x8201, kSource, c.dest, 0x20);
    r.start();
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(r.memory.read32(c.lands_at + 4 * i), 0x1000 + i);
    // The word after the 32 bytes must be untouched.
    EXPECT_EQ(r.memory.read32(c.lands_at + 32), 0u);
    EXPECT_TRUE(r.core.bursts.empty());
    EXPECT_EQ(r.sb.read(SysBlock::kC2dstat, 4), c.dest_after);
    EXPECT_EQ(r.sb.texture_bytes, 32u);
    EXPECT_TRUE(r.intc.raised(kIrqCh2DmaEnd));
  }
}

TEST(SysBlockTest, ClosedGateRefusesSilently) {
  // The gate opens for 0x8201. Each value here differs from it in one bit: 15, 9, 0 and 16 in
  // turn.
  for (uint32_t dmaor : {0x0201u, 0x8001u, 0x8200u, 0x18201u}) {
    SCOPED_TRACE(dmaor);
    SysBlockRig r;
    r.program(dmaor, kSource, 0x10000000, 0x40);
    r.start();
    r.start();
    EXPECT_EQ(r.sb.refused, 2u);
    EXPECT_TRUE(r.core.bursts.empty());
    EXPECT_EQ(r.intc.istnrm, 0u);
    // A refusal leaves the length in place, so the second start meets the same setup and is
    // counted again.
    EXPECT_EQ(r.sb.read(SysBlock::kC2dlen, 4), 0x40u);
    EXPECT_EQ(r.sb.first_refused.dmaor, r.dmac.dmaor);
    EXPECT_EQ(r.sb.first_refused.sar2, kSource);
    EXPECT_EQ(r.sb.first_refused.c2dstat, 0x10000000u);
    EXPECT_EQ(r.sb.first_refused.c2dlen, 0x40u);
  }
  SysBlockRig r;
  r.program(0x0201, kSource, 0x10000000, 0x40);
  r.start();
  // A new length between two refusals tells the records apart: the first one stays frozen at 0x40,
  // the last one follows with 0x20.
  r.sb.write(SysBlock::kC2dlen, 0x20, 4);
  r.start();
  EXPECT_EQ(r.sb.first_refused.c2dlen, 0x40u);
  EXPECT_EQ(r.sb.last_refused.c2dlen, 0x20u);
}

TEST(SysBlockTest, SourceOutsideRamFlagsAnAddressError) {
  SysBlockRig r;
  // The source 0x04000000 is video memory, not system RAM. Unlike a closed gate, this refusal sets
  // the address error flag and raises the end interrupt, but the length stays and the transfer-end
  // bit is not set.
  r.program(0x8201, 0x04000000, 0x10000000, 0x40);
  r.start();
  EXPECT_EQ(r.sb.refused, 1u);
  EXPECT_NE(r.dmac.read(sh4::Dmac::kDmaor, 4) & sh4::Dmac::kDmaorAe, 0u);
  EXPECT_TRUE(r.intc.raised(kIrqCh2DmaEnd));
  EXPECT_EQ(r.sb.read(SysBlock::kC2dlen, 4), 0x40u);
  EXPECT_EQ(r.dmac.read(0xFFA0002C, 4) & sh4::Dmac::kChcrTe, 0u);
  EXPECT_TRUE(r.core.bursts.empty());
}

// A transfer that runs past the end of RAM or of video memory stays in guest
// space: the source beyond RAM is unmapped (reads 0), the texture target
// beyond the 64-bit view continues in the 32-bit view.
TEST(SysBlockTest, TransfersPastTheEndOfAMemoryStayInside) {
  SysBlockRig r;
  // These are the last 32 bytes of the RAM area. The second burst reads from 0x10000000, where
  // eight unmapped words give zeros and eight faults.
  for (uint32_t i = 0; i < 8; ++i) r.memory.write32(0x0FFFFFE0 + 4 * i, 0xE0 + i);
  r.program(0x8201, 0x0FFFFFE0, 0x10000000, 0x40);
  r.start();
  ASSERT_EQ(r.core.bursts.size(), 2u);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(r.core.bursts[0].words[i], 0xE0 + i);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(r.core.bursts[1].words[i], 0u);
  EXPECT_EQ(r.memory.faults.total, 8u);

  SysBlockRig t;
  t.program(0x8201, kSource, 0x11FFFFE0, 0x40);  // the last 32 bytes of video memory
  t.start();
  const uint8_t* vram = t.memory.vram.get();
  for (uint32_t i = 0; i < 8; ++i) {
    uint32_t word;
    // Reads the video memory storage directly; 0x7FFFE0 is 8 MiB less 32 bytes.
    std::memcpy(&word, vram + 0x7FFFE0 + 4 * i, 4);
    EXPECT_EQ(word, 0x1000 + i);
    // The second burst, source words 8 to 15, starts at 0x05000000, the address right after the
    // 64-bit view.
    EXPECT_EQ(t.memory.read32(0x05000000 + 4 * i), 0x1008 + i);
  }
  // 0x11FFFFE0 plus 0x40 gives 0x12000020, and no fault is counted because both halves hit mapped
  // memory.
  EXPECT_EQ(t.sb.read(SysBlock::kC2dstat, 4), 0x12000020u);
  EXPECT_EQ(t.memory.faults.total, 0u);
}

}  // namespace
}  // namespace velt::holly
