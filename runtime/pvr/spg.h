// Holly's sync pulse generator: the SPG registers, a scanline counter on guest
// time, vblank/hblank interrupts, SPG_STATUS and the per-frame vblank hook.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "runtime/core/holly/intc.h"
#include "runtime/core/mmio.h"
#include "runtime/core/scheduler.h"

namespace velt::pvr {

class Spg : public mem::MmioHandler {
 public:
  static constexpr uint32_t kHblankInt = 0x5F80C8u;
  static constexpr uint32_t kVblankInt = 0x5F80CCu;
  static constexpr uint32_t kControl = 0x5F80D0u;
  static constexpr uint32_t kHblank = 0x5F80D4u;
  static constexpr uint32_t kLoad = 0x5F80D8u;
  static constexpr uint32_t kVblank = 0x5F80DCu;
  static constexpr uint32_t kWidth = 0x5F80E0u;
  static constexpr uint32_t kStatus = 0x5F810Cu;
  // The two mapped windows (ends exclusive).
  static constexpr uint32_t kRegsEnd = 0x5F80E4u;
  static constexpr uint32_t kStatusEnd = 0x5F8110u;

  static constexpr uint32_t kResetHblankInt = 0x031D0000u;
  static constexpr uint32_t kResetVblankInt = 0x00150104u;
  static constexpr uint32_t kResetControl = 0;
  static constexpr uint32_t kResetHblank = 0x007E0345u;
  static constexpr uint32_t kResetLoad = 0x01060359u;
  static constexpr uint32_t kResetVblank = 0x00150104u;
  static constexpr uint32_t kResetWidth = 0x07F1933Fu;

  Spg(sched::Scheduler& scheduler, holly::Intc& intc);
  Spg(const Spg&) = delete;
  Spg& operator=(const Spg&) = delete;

  void reset();
  uint32_t read(uint32_t address, uint32_t size) override;
  void write(uint32_t address, uint32_t value, uint32_t size) override;

  // Pixel clock from FB_R_CTRL bit 23: true 27 MHz, false 13.5 MHz.
  void set_vclk_div(bool full);
  // Line period anew from the registers and clock; restarts the current line.
  void recalc();
  // One counted line.
  void on_line();

  // Called at the vblank-out line, after its interrupt and before the next
  // line is armed; set once by whoever runs the machine.
  std::function<void()> vblank;

  uint32_t spg_hblank_int = kResetHblankInt;
  uint32_t spg_vblank_int = kResetVblankInt;
  uint32_t spg_control = kResetControl;
  uint32_t spg_hblank = kResetHblank;
  uint32_t spg_load = kResetLoad;
  uint32_t spg_vblank = kResetVblank;
  uint32_t spg_width = kResetWidth;

  sched::Scheduler& scheduler;
  holly::Intc& intc;
  int32_t event = -1;
  bool vclk_div = false;
  int64_t line_cycles = 12711;
  uint32_t line = 0;
  bool in_vblank = false;
  bool field = false;
  uint64_t frames = 0;

 private:
  int64_t compute_line_cycles() const;
  void arm() { scheduler.request(event, static_cast<uint64_t>(line_cycles)); }
};

}  // namespace velt::pvr
