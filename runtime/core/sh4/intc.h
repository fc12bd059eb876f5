// SH-4 on-chip interrupt controller: ICR and IPRA-IPRC, one level-style
// pending bit per interrupt source, and the acceptance rule against SR.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/mmio.h"

namespace velt::sh4 {

// Interrupt sources of the on-chip controller.
enum Irq : uint32_t {
  kIrqIrl6 = 0,   // Holly's level-6 line
  kIrqIrl4 = 1,   // Holly's level-4 line
  kIrqIrl2 = 2,   // Holly's level-2 line
  kIrqTuni0 = 3,  // timer channel 0 underflow
  kIrqTuni1 = 4,
  kIrqTuni2 = 5,
  kIrqDmte0 = 6,  // DMA channel 0 transfer end
  kIrqDmte1 = 7,
  kIrqDmte2 = 8,
  kIrqDmte3 = 9,
  kIrqDmae = 10,  // DMA address error
  kIrqEri = 11,   // serial receive error
  kIrqRxi = 12,   // serial receive data full
  kIrqBri = 13,   // serial break
  kIrqTxi = 14,   // serial transmit data empty
};

inline constexpr uint32_t kIrqCount = 15;

class Intc : public mem::MmioHandler {
 public:
  struct Selection {
    uint32_t irq = 0;
    uint32_t intevt = 0;
    uint32_t level = 0;
    bool valid = false;
  };

  static constexpr uint32_t kBase = 0xFFD00000u;
  static constexpr uint32_t kIcr = 0xFFD00000u;
  static constexpr uint32_t kIpra = 0xFFD00004u;
  static constexpr uint32_t kIprb = 0xFFD00008u;
  static constexpr uint32_t kIprc = 0xFFD0000Cu;
  static constexpr uint32_t kEnd = 0xFFD00010u;

  uint32_t read(uint32_t address, uint32_t size) override;
  void write(uint32_t address, uint32_t value, uint32_t size) override;

  void set_pending(Irq irq, bool on) {
    if (irq >= kIrqCount) return;
    if (on)
      pending |= 1u << irq;
    else
      pending &= ~(1u << irq);
  }

  // The INTEVT code and priority level of a source; 0 for an unknown number.
  static uint32_t intevt(Irq irq);
  uint32_t priority(Irq irq) const;

  // The source accepted next under `sr` (full SR, T merged in); not valid when
  // nothing is pending above IMASK or SR.BL is set. Changes nothing.
  Selection select(uint32_t sr) const;

  uint16_t ipra = 0;
  uint16_t iprb = 0;
  uint16_t iprc = 0;
  uint16_t icr = 0;
  uint32_t pending = 0;  // bit n for source n
};

}  // namespace velt::sh4
