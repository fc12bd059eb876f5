/*
 * Emulates the four G2 DMA channels behind one register block. A guest write to a channel's start
 * register leads to start(), which checks the addresses and copies the data at once. finish() then
 * closes the transfer, directly for a short one or through the channel's scheduler event for a
 * long one, and raises the interrupt.
 */
#include "runtime/core/holly/g2dma.h"

namespace velt::holly {

namespace {

constexpr Irq kDoneIrq[4] = {kIrqG2Dma0Done, kIrqG2Dma0Done + 1, kIrqG2Dma0Done + 2,
                             kIrqG2Dma0Done + 3};

uint32_t area_of(uint32_t address) { return (address >> 26) & 7; }

}  // namespace

G2Dma::G2Dma(sched::Scheduler& scheduler, Intc& intc, mem::DcMemory& memory)
    : scheduler(scheduler), intc(intc), memory(memory) {
  for (unsigned c = 0; c < 4; ++c) {
    reg(c, kSusp) = kSuspIdle;
    events[c] = scheduler.add("g2dma", [this, c](uint64_t, uint64_t) { finish(c); });
  }
  regs[(kBusId - kBase) / 4] = 0x12;
}

uint32_t G2Dma::read(uint32_t address, uint32_t) { return regs[(address >> 2) & 63]; }

void G2Dma::write(uint32_t address, uint32_t value, uint32_t) {
  uint32_t index = (address >> 2) & 63;
  if (index >= 32) {  // common registers
    if (index != (kBusId - kBase) / 4) regs[index] = value;
    return;
  }
  unsigned c = index / 8;
  uint32_t& r = regs[index];
  switch ((index % 8) * 4) {
    case kStag:
    case kStar: r = value & 0x1FFFFFE0u; break;
    case kLen: r = value & 0x9FFFFFFFu; break;
    case kDir:
    case kTsel:
    case kEn: r = value & 1; break;
    case kSt:
      // While a long transfer waits for its event the register holds 1, so a second start is
      // ignored; writing 0 cancels nothing.
      if ((value & 1) && r != 1) start(c);
      break;
    case kSusp: r = (r & kSuspIdle) | (value & 1); break;
  }
}

void G2Dma::start(unsigned c) {
  c &= 3;
  // The start register is still 0 during the copy, so copying_ is what stops a copy that writes to
  // it.
  if (reg(c, kEn) != 1 || (copying_ & (1u << c))) return;
  const uint32_t stag = reg(c, kStag);
  const uint32_t star = reg(c, kStar);
  const uint32_t len = reg(c, kLen) & 0x7FFFFFFFu;
  bool stag_ok = area_of(stag) == 0 || area_of(stag) == 3;
  bool star_ok = (star & (1u << 26)) && !(star & (1u << 28));
  if (!stag_ok || !star_ok || len == 0) {
    refused += 1;
    reg(c, kEn) = 0;
    reg(c, kSt) = 0;
    intc.raise(kIrqG2DmaRefused);
    return;
  }
  const bool to_system = reg(c, kDir) == 1;
  const uint32_t from = to_system ? stag : star;
  const uint32_t to = to_system ? star : stag;

  copying_ |= 1u << c;
  try {
    for (uint32_t off = 0; off < len; off += 4) memory.write32(to + off, memory.read32(from + off));
  } catch (...) {
    copying_ &= ~(1u << c);
    throw;
  }
  copying_ &= ~(1u << c);

  transfers += 1;
  bytes += len;
  if ((to & 0x1F800000u) == 0x00800000u) sound_ram_bytes += len;
  reg(c, kSusp) &= ~kSuspIdle;
  reg(c, kSt) = 1;
  // 256 bytes end 1024 cycles later; 128 bytes end before the guest's write returns.
  if (len > kShortLimit)
    scheduler.request(events[c], uint64_t{len} * 4);
  else
    finish(c);
}

void G2Dma::finish(unsigned c) {
  c &= 3;
  uint32_t len = reg(c, kLen);
  // Bit 31 of the length disables the channel at the end of the transfer.
  if (len & 0x80000000u) reg(c, kEn) = 0;
  uint32_t n = len & 0x7FFFFFFFu;
  // Both addresses move past the block, so a new start only needs a new length.
  reg(c, kStar) += n;
  reg(c, kStag) += n;
  reg(c, kSusp) |= kSuspIdle;
  reg(c, kLen) = 0;
  reg(c, kSt) = 0;
  intc.raise(kDoneIrq[c]);
}

}  // namespace velt::holly
