/*
 * Holds the system block registers and carries out channel-2 DMA. The guest sets destination and
 * length here and the source in the SH-4 DMAC, then writes 1 to kC2dst, which runs ch2_dma() to
 * its end inside that write. Data goes to video memory or, in 32-byte bursts, to the PowerVR core,
 * and the end is signalled by an interrupt.
 */
#include "runtime/core/holly/sysblock.h"

namespace velt::holly {

namespace {

constexpr uint32_t kTaInput = 0x10000000u;
constexpr uint32_t kYuvBit = 1u << 23;
constexpr uint32_t kTextureBit = 1u << 24;
constexpr uint32_t kLmmode1Bit = 1u << 25;

}  // namespace

SysBlock::SysBlock(sh4::Dmac& dmac, Intc& intc, mem::DcMemory& memory, mem::MmioHandler& core)
    : dmac(dmac), intc(intc), memory(memory), core(core) {
  reset();
}

void SysBlock::reset() {
  for (uint32_t& r : regs) r = 0;
  reg(kC2dstat) = 0x10000000u;
  reg(kSdstaw) = 0x08000000u;
  reg(kSdbaaw) = 0x08000000u;
  reg(kTfrem) = 8;
  reg(kSbrev) = 0x0B;
}

uint32_t SysBlock::read(uint32_t address, uint32_t) {
  if (address < kBase || address >= kEnd) return 0;
  return reg(address);
}

void SysBlock::write(uint32_t address, uint32_t value, uint32_t) {
  if (address < kBase || address >= kEnd) return;
  switch (address) {
    case kC2dstat: reg(address) = (value & 0x03FFFFE0u) | 0x10000000u; break;
    case kC2dlen: reg(address) = value & 0x00FFFFE0u; break;
    case kC2dst:
      // The start bit is not stored, so the register reads 0 again as soon as the write returns.
      if (value & 1) ch2_dma();
      break;
    case kSdstaw:
    // Bit 27 is forced on and the address is aligned to 32 bytes: 0x0C000010 becomes 0x0C000000.
    case kSdbaaw: reg(address) = (value & 0x07FFFFE0u) | 0x08000000u; break;
    case kSdwlt:
    case kSdlas:
    case kDbreqm:
    case kLmmode0:
    case kLmmode1: reg(address) = value & 1; break;
    case kSdst:
      if (value & 1) sort_starts += 1;
      break;
    case kBavlwc: reg(address) = value & 0x1F; break;
    case kC2dpryc: reg(address) = value & 0xF; break;
    case kC2dmaxl: reg(address) = value & 3; break;
    case kReadOnly60:
    case kTfrem:
    case kFfst:
    case kSbrev: break;
    case kSfres:
      if (value == 0x7611 && on_soft_reset) on_soft_reset();
      break;
    case kRbsplt: reg(address) = value & 0x80000000u; break;
    default: reg(address) = value; break;
  }
}

void SysBlock::refuse(const RefusedStart& snapshot) {
  last_refused = snapshot;
  if (refused == 0) first_refused = snapshot;
  refused += 1;
}

void SysBlock::ch2_dma() {
  const RefusedStart snapshot{dmac.dmaor, dmac.channels[2].sar, reg(kC2dstat), reg(kC2dlen)};
  // Bits 15, 9 and 0 must be set and the upper half must be zero; the other low bits are not
  // tested.
  if ((snapshot.dmaor & 0xFFFF8201u) != 0x8201u) {
    refuse(snapshot);
    return;
  }
  const uint32_t source = snapshot.sar2 & 0x1FFFFFE0u;
  if (((source >> 26) & 7) != 3) {
    refuse(snapshot);
    dmac.dmaor |= sh4::Dmac::kDmaorAe;
    intc.raise(kIrqCh2DmaEnd);
    return;
  }
  const uint32_t dest = snapshot.c2dstat;
  const uint32_t len = snapshot.c2dlen;

  // Bit 25 of the destination picks which LMMODE register applies, and its value picks the
  // 0x04000000 or 0x05000000 window. Destination 0x11000000 with length 0x100 leaves 0x11000100 in
  // kC2dstat, so a following transfer continues there.
  if (dest & kTextureBit) {
    uint32_t lmmode = reg((dest & kLmmode1Bit) ? kLmmode1 : kLmmode0);
    uint32_t target = (dest & 0x00FFFFE0u) + (lmmode ? 0x05000000u : 0x04000000u);
    for (uint32_t off = 0; off < len; off += 4) memory.write32(target + off, memory.read32(source + off));
    reg(kC2dstat) = (((dest & 0x01FFFFE0u) + len) & 0x03FFFFE0u) | 0x10000000u;
    texture_bytes += len;
  } else {
    const uint32_t address = (dest & 0x01FFFFE0u) + kTaInput;
    uint32_t words[8];
    // The burst address stays the same for each block. The length register keeps only multiples of
    // 32, so the division leaves no remainder.
    for (uint32_t block = 0; block < len / 32; ++block) {
      for (uint32_t i = 0; i < 8; ++i) words[i] = memory.read32(source + 32 * block + 4 * i);
      core.write_burst(address, words);
    }
    ta_bytes += len;
    if (dest & kYuvBit) {
      yuv_transfers += 1;
      intc.raise(kIrqYuvDone);
    }
  }
  dmac.complete(2);
  transfers += 1;
  // The length is cleared before the interrupt is raised, so the registers already show the
  // finished state when the line goes up.
  reg(kC2dlen) = 0;
  intc.raise(kIrqCh2DmaEnd);
}

}  // namespace velt::holly
