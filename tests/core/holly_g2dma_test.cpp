/*
 * Drives the four-channel G2 DMA unit through its registers and checks the copied data, the
 * register state, the counters and the interrupts. A test fills a channel's registers with
 * program, then writes kSt to start it. The copy happens inside that write, while a longer
 * transfer reports its end later through the scheduler, so the tests advance guest time to see it.
 * Refused starts raise an error interrupt and move no data.
 */
#include "runtime/core/holly/g2dma.h"

#include <gtest/gtest.h>

namespace velt::holly {
namespace {

// Each channel has a register block of 0x20 bytes, so channel 2 begins at kBase + 0x40.
constexpr uint32_t ch_reg(unsigned c, uint32_t offset) { return G2Dma::kBase + 0x20 * c + offset; }

constexpr uint32_t kRam = 0x0C000000u;
constexpr uint32_t kSoundRam = 0x00800000u;

// The member order matters: g2 is built from the scheduler, intc and memory, and intc from
// sh4_intc, so those must be declared before their users.
struct G2Rig {
  sched::Scheduler scheduler;
  mem::DcMemory memory;
  sh4::Intc sh4_intc;
  Intc intc{sh4_intc};
  G2Dma g2{scheduler, intc, memory};

  G2Rig() {
    // Mapping the unit lets a DMA copy reach its own registers through memory, which the
    // self-overwriting test needs.
    memory.map_mmio(G2Dma::kBase, G2Dma::kEnd, &g2);
    // Each source word holds 0xA0000000 plus its own offset, so a word that lands in the wrong
    // place shows where it came from.
    for (uint32_t i = 0; i < 0x2000; i += 4) memory.write32(kRam + i, 0xA0000000u + i);
  }
  uint32_t rd(unsigned c, uint32_t off) { return g2.read(ch_reg(c, off), 4); }
  void wr(unsigned c, uint32_t off, uint32_t v) { g2.write(ch_reg(c, off), v, 4); }
  // Enables the channel but does not start it; the caller writes kSt afterwards and can change a
  // register in between.
  void program(unsigned c, uint32_t star, uint32_t stag, uint32_t len, uint32_t dir = 0) {
    wr(c, G2Dma::kStar, star);
    wr(c, G2Dma::kStag, stag);
    wr(c, G2Dma::kLen, len);
    wr(c, G2Dma::kDir, dir);
    wr(c, G2Dma::kEn, 1);
  }
  // Reads the wave RAM storage directly, past the memory map. The offset counts from the start of
  // wave RAM, not from a guest address.
  uint32_t wave32(uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, memory.wave_ram.get() + offset, 4);
    return v;
  }
};

TEST(G2DmaTest, RegistersAtConstruction) {
  G2Rig r;
  for (unsigned c = 0; c < 4; ++c) {
    EXPECT_EQ(r.rd(c, G2Dma::kSusp), 0x10u);
    EXPECT_EQ(r.rd(c, G2Dma::kSt), 0u);
  }
  EXPECT_EQ(r.g2.read(G2Dma::kBusId, 4), 0x12u);
  for (unsigned c = 0; c < 4; ++c) EXPECT_EQ(r.scheduler.events[r.g2.events[c]].name, "g2dma");
}

TEST(G2DmaTest, RegisterWriteRules) {
  G2Rig r;
  // Writing all ones shows which bits a register keeps. The addresses lose their low five bits and
  // top three; the length keeps its low bits and bit 31, so lengths such as 0x81 are possible.
  struct {
    uint32_t off, reads;
  } const cases[] = {{G2Dma::kStag, 0x1FFFFFE0}, {G2Dma::kStar, 0x1FFFFFE0}, {G2Dma::kLen, 0x9FFFFFFF},
                     {G2Dma::kDir, 1},          {G2Dma::kTsel, 1},          {G2Dma::kSusp, 0x11}};
  for (const auto& c : cases) {
    r.wr(1, c.off, 0xFFFFFFFF);
    EXPECT_EQ(r.rd(1, c.off), c.reads) << c.off;
  }
  r.g2.write(G2Dma::kBusId, 0, 4);
  EXPECT_EQ(r.g2.read(G2Dma::kBusId, 4), 0x12u);
  // This address has no write rule of its own and keeps the whole word.
  r.g2.write(0x5F7884, 0xCAFEF00D, 4);
  EXPECT_EQ(r.g2.read(0x5F7884, 4), 0xCAFEF00Du);
  EXPECT_EQ(r.g2.read(0x5F7886, 2), 0xCAFEF00Du);  // the containing word
}

TEST(G2DmaTest, DisabledChannelIgnoresStart) {
  G2Rig r;
  r.program(0, kRam, kSoundRam, 0x20);
  // Clearing the enable after programming leaves a complete setup whose start must be dropped
  // without a count or an interrupt.
  r.wr(0, G2Dma::kEn, 0);
  r.wr(0, G2Dma::kSt, 1);
  EXPECT_EQ(r.g2.transfers + r.g2.refused, 0u);
  EXPECT_EQ(r.intc.istnrm | r.intc.isterr, 0u);
  EXPECT_EQ(r.wave32(0), 0u);
}

TEST(G2DmaTest, ShortTransferEndsAtOnce) {
  G2Rig r;
  // Bit 31 asks the channel to disable itself at the end; the remaining bits give a length of 32
  // bytes.
  r.program(0, kRam, kSoundRam, 0x80000020);
  r.wr(0, G2Dma::kSt, 1);
  for (uint32_t i = 0; i < 32; i += 4) EXPECT_EQ(r.wave32(i), 0xA0000000u + i);
  EXPECT_EQ(r.wave32(32), 0u);
  EXPECT_EQ(r.g2.sound_ram_bytes, 32u);
  EXPECT_EQ(r.rd(0, G2Dma::kStar), 0x0C000020u);
  EXPECT_EQ(r.rd(0, G2Dma::kStag), 0x00800020u);
  EXPECT_EQ(r.rd(0, G2Dma::kLen), 0u);
  EXPECT_EQ(r.rd(0, G2Dma::kSt), 0u);
  EXPECT_EQ(r.rd(0, G2Dma::kEn), 0u);  // end mode bit 31
  EXPECT_EQ(r.rd(0, G2Dma::kSusp), 0x10u);
  EXPECT_TRUE(r.intc.raised(kIrqG2Dma0Done));
  // The end was signalled inside the start write, so no event may be left in the scheduler.
  EXPECT_EQ(r.scheduler.next_deadline(), sched::kNever);
}

struct EndCase {
  unsigned channel;
  uint32_t len;
  uint64_t end_after;  // cycles after the start; 0 = inside the start
};

TEST(G2DmaTest, EveryChannelSignalsItsEndOnGuestTime) {
  // Lengths up to 0x80 end inside the start write. Longer ones take 4 cycles per byte: 0x84 is 132
  // bytes and 528 cycles, 0x81 is 129 bytes and 516 cycles.
  const EndCase cases[] = {{0, 0x80, 0}, {1, 0x84, 528}, {2, 0x1000, 16384}, {3, 0x81, 516},
                           {0, 4, 0},    {3, 0x7F, 0}};
  for (const EndCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "channel " << c.channel << " len " << c.len);
    G2Rig r;
    const uint64_t t0 = 1000;
    r.scheduler.advance_to(t0);
    r.program(c.channel, kRam, kSoundRam + 0x1000, c.len);
    r.wr(c.channel, G2Dma::kSt, 1);
    // The data is there at once, whole words up to the next multiple of 4.
    uint32_t words = (c.len + 3) / 4;
    // For length 0x81, (129 + 3) / 4 gives 33 words: the word at index 32 is copied and the one at
    // index 33 is still zero.
    EXPECT_EQ(r.wave32(0x1000 + 4 * (words - 1)), 0xA0000000u + 4 * (words - 1));
    EXPECT_EQ(r.wave32(0x1000 + 4 * words), 0u);
    EXPECT_EQ(r.g2.transfers, 1u);
    // The counter takes the programmed length, 0x81 for instance, not the rounded-up size of the
    // copy.
    EXPECT_EQ(r.g2.bytes, c.len);
    const Irq done = kIrqG2Dma0Done + c.channel;
    if (c.end_after != 0) {
      EXPECT_EQ(r.rd(c.channel, G2Dma::kSt), 1u);
      EXPECT_EQ(r.rd(c.channel, G2Dma::kSusp) & 0x10, 0u);
      r.wr(c.channel, G2Dma::kSt, 1);  // ignored while pending
      EXPECT_EQ(r.g2.transfers, 1u);
      // One cycle before the end the data has moved, but the interrupt is not raised and the
      // address register still shows its starting value.
      r.scheduler.advance_to(t0 + c.end_after - 1);
      EXPECT_FALSE(r.intc.raised(done));
      EXPECT_EQ(r.rd(c.channel, G2Dma::kStar), kRam);
      r.scheduler.advance_to(t0 + c.end_after);
    }
    EXPECT_TRUE(r.intc.raised(done));
    EXPECT_EQ(r.rd(c.channel, G2Dma::kSt), 0u);
    EXPECT_EQ(r.rd(c.channel, G2Dma::kSusp) & 0x10, 0x10u);
    // The final addresses advance by the exact length, without rounding up to a word.
    EXPECT_EQ(r.rd(c.channel, G2Dma::kStar), kRam + c.len);
    EXPECT_EQ(r.rd(c.channel, G2Dma::kStag), kSoundRam + 0x1000 + c.len);
    EXPECT_EQ(r.rd(c.channel, G2Dma::kLen), 0u);
    EXPECT_EQ(r.rd(c.channel, G2Dma::kEn), 1u);  // no end-mode bit: stays enabled
    for (unsigned other = 0; other < 4; ++other) {
      if (other != c.channel) {
        EXPECT_FALSE(r.intc.raised(kIrqG2Dma0Done + other));
      }
    }
  }
}

TEST(G2DmaTest, G2ToSystemMemory) {
  G2Rig r;
  for (uint32_t i = 0; i < 64; i += 4) r.memory.write32(kSoundRam + i, 0x5A000000u + i);
  // The last argument sets kDir to 1, which reverses the copy: kStag becomes the source and kStar
  // the destination.
  r.program(2, kRam + 0x4000, kSoundRam, 64, 1);
  r.wr(2, G2Dma::kSt, 1);
  for (uint32_t i = 0; i < 64; i += 4) EXPECT_EQ(r.memory.read32(kRam + 0x4000 + i), 0x5A000000u + i);
  // Sound RAM is only the source here, so the count of bytes written to it stays zero.
  EXPECT_EQ(r.g2.sound_ram_bytes, 0u);
  EXPECT_TRUE(r.intc.raised(kIrqG2Dma0Done + 2));
}

struct RefuseCase {
  const char* what;
  uint32_t star, stag, len;
};

TEST(G2DmaTest, RefusedStarts) {
  // The length 0x80000000 has only the end-mode bit set, so it is still a length of zero. A
  // refusal also clears the enable bit, and the guest must set it again before another start.
  const RefuseCase cases[] = {
      {"system side in area 0", 0x00800000, kSoundRam, 0x20},
      {"system side with bit 28", 0x1C000000, kSoundRam, 0x20},
      {"G2 side in area 1", kRam, 0x04000000, 0x20},
      {"G2 side in area 2", kRam, 0x08000000, 0x20},
      {"length 0", kRam, kSoundRam, 0},
      {"length 0 with end mode", kRam, kSoundRam, 0x80000000},
  };
  for (const RefuseCase& c : cases) {
    SCOPED_TRACE(c.what);
    G2Rig r;
    r.program(1, c.star, c.stag, c.len);
    r.wr(1, G2Dma::kSt, 1);
    EXPECT_EQ(r.g2.refused, 1u);
    EXPECT_EQ(r.g2.transfers, 0u);
    EXPECT_EQ(r.rd(1, G2Dma::kEn), 0u);
    EXPECT_EQ(r.rd(1, G2Dma::kSt), 0u);
    EXPECT_TRUE(r.intc.raised(kIrqG2DmaRefused));
    EXPECT_FALSE(r.intc.raised(kIrqG2Dma0Done + 1));
    EXPECT_EQ(r.wave32(0), 0u);
  }
}

// A G2-side range that runs past the end of sound RAM's mirror reaches
// unmapped space: those writes are dropped and logged, nothing beyond wave
// RAM is touched, and the start of wave RAM is left alone.
TEST(G2DmaTest, TransferPastTheEndOfSoundRamStaysInside) {
  G2Rig r;
  // Of the 0x40 bytes, the first 32 fill the mirror's last 32, at wave RAM offset 0x1FFFE0. The
  // other eight words start at 0x01000000, and each adds one fault.
  r.program(0, kRam, 0x00FFFFE0, 0x40);
  r.wr(0, G2Dma::kSt, 1);
  for (uint32_t i = 0; i < 32; i += 4) EXPECT_EQ(r.wave32(0x1FFFE0 + i), 0xA0000000u + i);
  for (uint32_t i = 0; i < 32; i += 4) EXPECT_EQ(r.wave32(i), 0u);
  EXPECT_EQ(r.memory.faults.total, 8u);
  EXPECT_TRUE(r.intc.raised(kIrqG2Dma0Done));
}

// A copy into the channel's own registers that writes its start bit does not
// start the channel again from inside the copy.
TEST(G2DmaTest, CopyIntoItsOwnStartRegisterDoesNotRecurse) {
  G2Rig r;
  const uint32_t image[8] = {G2Dma::kBase, kRam + 0x1000, 0x20, 0, 0, 1, 1, 0};
  for (uint32_t i = 0; i < 8; ++i) r.memory.write32(kRam + 0x1000 + 4 * i, image[i]);
  // A length of 0x20 covers the channel's whole register block, so the copy overwrites the setup
  // it is running from. The image repeats the source, destination and length programmed here.
  r.program(0, kRam + 0x1000, G2Dma::kBase, 0x20);
  r.wr(0, G2Dma::kSt, 1);
  EXPECT_EQ(r.g2.transfers, 1u);
  EXPECT_EQ(r.rd(0, G2Dma::kSt), 0u);
  EXPECT_TRUE(r.intc.raised(kIrqG2Dma0Done));
}

}  // namespace
}  // namespace velt::holly
