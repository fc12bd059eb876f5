/*
 * Holds the interrupt priority registers and chooses which pending source the CPU takes next.
 * Devices set level-style bits in the pending mask; the selection compares each pending source's
 * level with the IMASK field of SR. It does not clear the bit it picks, so a source stays eligible
 * until its device withdraws it.
 */
#include "runtime/core/sh4/intc.h"

namespace velt::sh4 {

namespace {

// Indexed by Irq, so the order must follow the enum.
constexpr uint32_t kIntevt[kIrqCount] = {
    0x320, 0x360, 0x3A0,                 // IRL 6, 4, 2
    0x400, 0x420, 0x440,                 // TUNI0-2
    0x640, 0x660, 0x680, 0x6A0, 0x6C0,   // DMTE0-3, DMAE
    0x700, 0x720, 0x740, 0x760,          // ERI, RXI, BRI, TXI
};

constexpr uint32_t kSrBlBit = 1u << 28;

}  // namespace

uint32_t Intc::read(uint32_t address, uint32_t) {
  switch (address) {
    case kIcr: return icr;
    case kIpra: return ipra;
    case kIprb: return iprb;
    case kIprc: return iprc;
    default: return 0;
  }
}

void Intc::write(uint32_t address, uint32_t value, uint32_t) {
  switch (address) {
    case kIcr: icr = static_cast<uint16_t>(value & 0xC380u); break;
    case kIpra: ipra = static_cast<uint16_t>(value); break;
    case kIprb: iprb = static_cast<uint16_t>(value & 0xFFF0u); break;
    case kIprc: iprc = static_cast<uint16_t>(value); break;
    default: break;
  }
}

uint32_t Intc::intevt(Irq irq) { return irq < kIrqCount ? kIntevt[irq] : 0; }

uint32_t Intc::priority(Irq irq) const {
  switch (irq) {
    case kIrqIrl6: return 6;
    case kIrqIrl4: return 4;
    case kIrqIrl2: return 2;
    case kIrqTuni0: return (ipra >> 12) & 15;
    case kIrqTuni1: return (ipra >> 8) & 15;
    case kIrqTuni2: return (ipra >> 4) & 15;
    case kIrqDmte0:
    case kIrqDmte1:
    case kIrqDmte2:
    case kIrqDmte3:
    case kIrqDmae: return (iprc >> 8) & 15;
    case kIrqEri:
    case kIrqRxi:
    case kIrqBri:
    case kIrqTxi: return (iprc >> 4) & 15;
    default: return 0;
  }
}

Intc::Selection Intc::select(uint32_t sr) const {
  Selection best;
  if (pending == 0 || (sr & kSrBlBit)) return best;
  uint32_t imask = (sr >> 4) & 15;
  for (uint32_t n = 0; n < kIrqCount; ++n) {
    if (!(pending & (1u << n))) continue;
    uint32_t level = priority(static_cast<Irq>(n));
    // A level equal to IMASK is still masked, so a source with priority 0 can never be accepted.
    if (level <= imask) continue;
    // The strict comparison gives ties to the lower number: with TUNI0 and TUNI1 both at 5 and
    // IMASK 4, TUNI0 wins.
    if (!best.valid || level > best.level) {
      best.irq = n;
      best.intevt = kIntevt[n];
      best.level = level;
      best.valid = true;
    }
  }
  return best;
}

}  // namespace velt::sh4
