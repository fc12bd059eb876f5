// The console's real-time clock as the SH-4 sees it at 0x710000: a 32-bit
// count of seconds since 1950-01-01 (host local time) in two 16-bit halves,
// with a write-enable register guarding changes. The runner ticks `seconds`.
#pragma once

#include <cstdint>

#include "runtime/core/mmio.h"

namespace velt::aica {

class Rtc : public mem::MmioHandler {
 public:
  explicit Rtc(uint32_t seconds = 0) : seconds(seconds) {}

  // Registers by the low 8 bits of the address, any access size:
  // 0x00 high half, 0x04 low half, 0x08 write enable; others read 0.
  uint32_t read(uint32_t address, uint32_t size) override;
  void write(uint32_t address, uint32_t value, uint32_t size) override;

  uint32_t seconds = 0;       // bits 16-31 the high register, 0-15 the low
  uint32_t write_enable = 0;  // 0 or 1
};

}  // namespace velt::aica
