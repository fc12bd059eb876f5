// Holly interrupt controller: the normal, external and error status registers
// and the masks that route them to the SH-4's IRL levels 6, 4 and 2.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/mmio.h"
#include "runtime/core/sh4/intc.h"

namespace velt::holly {

// A Holly interrupt number: 0-31 are ISTNRM bits, 32-63 ISTEXT, 64-95 ISTERR.
using Irq = uint32_t;

inline constexpr Irq kIrqRenderDoneTsp = 0;
inline constexpr Irq kIrqRenderDoneIsp = 1;
inline constexpr Irq kIrqRenderDoneVideo = 2;
inline constexpr Irq kIrqVblankIn = 3;
inline constexpr Irq kIrqVblankOut = 4;
inline constexpr Irq kIrqHblank = 5;
inline constexpr Irq kIrqYuvDone = 6;
inline constexpr Irq kIrqMapleDone = 12;
inline constexpr Irq kIrqGdromDone = 14;
inline constexpr Irq kIrqG2Dma0Done = 15;  // channels 1-3: 16-18
inline constexpr Irq kIrqCh2DmaEnd = 19;
inline constexpr Irq kIrqAica = 33;
inline constexpr Irq kIrqG2DmaRefused = 79;

class Intc : public mem::MmioHandler {
 public:
  static constexpr uint32_t kBase = 0x5F6900u;
  static constexpr uint32_t kIstnrm = 0x5F6900u;
  static constexpr uint32_t kIstext = 0x5F6904u;
  static constexpr uint32_t kIsterr = 0x5F6908u;
  static constexpr uint32_t kIml2nrm = 0x5F6910u;
  static constexpr uint32_t kIml4nrm = 0x5F6920u;
  static constexpr uint32_t kIml6nrm = 0x5F6930u;
  static constexpr uint32_t kEnd = 0x5F6940u;

  explicit Intc(sh4::Intc& sh4_intc) : sh4_intc(sh4_intc) {}
  Intc(const Intc&) = delete;
  Intc& operator=(const Intc&) = delete;

  uint32_t read(uint32_t address, uint32_t size) override;
  void write(uint32_t address, uint32_t value, uint32_t size) override;

  void raise(Irq irq);
  void clear(Irq irq);
  bool raised(Irq irq) const;
  void reset();

  // Recomputes the three IRL lines and hands them to the SH-4 controller.
  void update_lines();

  uint32_t istnrm = 0, istext = 0, isterr = 0;
  uint32_t iml2nrm = 0, iml2ext = 0, iml2err = 0;
  uint32_t iml4nrm = 0, iml4ext = 0, iml4err = 0;
  uint32_t iml6nrm = 0, iml6ext = 0, iml6err = 0;
  sh4::Intc& sh4_intc;

 private:
  uint32_t* status_of(Irq irq) { return irq < 32 ? &istnrm : irq < 64 ? &istext : &isterr; }
  uint32_t* register_at(uint32_t address);
};

}  // namespace velt::holly
