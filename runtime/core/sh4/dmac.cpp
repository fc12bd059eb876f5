/*
 * Turns guest register accesses into DMA work. A CHCR write that leaves a channel enabled, not
 * ended and in auto-request mode runs the whole transfer before the write returns, if DMAOR has
 * DME set. The copy goes unit by unit through the shared memory object, with SAR and DAR updated
 * as it proceeds. Transfers done elsewhere join only at the channel end, which leaves the same
 * register state and completion callback.
 */
#include "runtime/core/sh4/dmac.h"

namespace velt::sh4 {

namespace {

// Unit size in bytes by CHCR.TS; 0 = invalid, nothing moves.
constexpr uint32_t kSizes[8] = {8, 1, 2, 4, 32, 0, 0, 0};

int32_t step_of(uint32_t mode, uint32_t unit) {
  if (mode == 1) return static_cast<int32_t>(unit);
  if (mode == 2) return -static_cast<int32_t>(unit);
  return 0;
}

}  // namespace

uint32_t Dmac::read(uint32_t address, uint32_t) {
  if (address == kDmaor) return dmaor;
  uint32_t off = address - kBase;
  if (off >= 0x40) return 0;
  const Channel& c = channels[off / 16];
  switch (off & 15) {
    case 0: return c.sar;
    case 4: return c.dar;
    case 8: return c.dmatcr;
    default: return c.chcr;
  }
}

void Dmac::write(uint32_t address, uint32_t value, uint32_t) {
  if (address == kDmaor) {
    // NMIF and AE survive only if already set and written as 1, so a guest can clear them but not
    // raise them.
    dmaor = (value & 0xFFFF8201u) | (dmaor & value & (kDmaorNmif | kDmaorAe));
    return;
  }
  uint32_t off = address - kBase;
  if (off >= 0x40) return;
  unsigned n = off / 16;
  Channel& c = channels[n];
  switch (off & 15) {
    case 0: c.sar = value; break;
    case 4: c.dar = value; break;
    case 8: c.dmatcr = value & 0xFFFFFFu; break;
    default: {
      uint32_t keep = n < 2 ? 0xFF0FFFF5u : 0xFF0AFFF5u;
      c.chcr = (value & keep) | (c.chcr & value & kChcrTe);
      // Tested on the merged value: a TE still set blocks a restart until the guest writes 0 to
      // it.
      if ((c.chcr & 0xF03u) == 0x401u && (dmaor & kDmaorDme) && !busy_) manual_dma(n);
      break;
    }
  }
}

void Dmac::manual_dma(unsigned n) {
  n &= 3;
  Channel& c = channels[n];
  uint32_t unit = kSizes[(c.chcr >> 4) & 7];
  if (unit == 0) return;
  // A count of 0 stands for the full 2^24 units.
  uint32_t units = c.dmatcr ? c.dmatcr : 0x1000000u;
  // A downward step becomes its two's complement, so adding 0xFFFFFFFC moves the address back by
  // 4.
  uint32_t src_step = static_cast<uint32_t>(step_of((c.chcr >> 12) & 3, unit));
  uint32_t dst_step = static_cast<uint32_t>(step_of((c.chcr >> 14) & 3, unit));

  struct Guard {
    bool& flag;
    explicit Guard(bool& f) : flag(f) { flag = true; }
    ~Guard() { flag = false; }
  } guard(busy_);

  for (uint32_t i = 0; i < units; ++i) {
    uint32_t src = c.sar, dst = c.dar;
    switch (unit) {
      case 1: memory.write8(dst, memory.read8(src)); break;
      case 2: memory.write16(dst, memory.read16(src)); break;
      default:
        // Units of 8 and 32 bytes go as ascending longwords, even when the channel steps
        // downwards.
        for (uint32_t off = 0; off < unit; off += 4) memory.write32(dst + off, memory.read32(src + off));
        break;
    }
    c.sar = src + src_step;
    c.dar = dst + dst_step;
  }
  transfers += 1;
  c.dmatcr = 0;
  c.chcr |= kChcrTe;
  if ((c.chcr & kChcrIe) && on_complete) on_complete(n);
}

void Dmac::complete(unsigned n) {
  n &= 3;
  Channel& c = channels[n];
  c.dmatcr = 0;
  c.chcr |= kChcrTe;
  if ((c.chcr & kChcrIe) && on_complete) on_complete(n);
}

void Dmac::reset() {
  for (Channel& c : channels) c = Channel{};
  dmaor = 0;
}

}  // namespace velt::sh4
