// SH-4 timer unit: three 32-bit down-counters with reload registers and
// prescalers, counted from guest time (no ticking) and raising TUNI0-TUNI2.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/mmio.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/sh4/intc.h"

namespace velt::sh4 {

class Tmu : public mem::MmioHandler {
 public:
  static constexpr uint32_t kBase = 0xFFD80000u;
  static constexpr uint32_t kTocr = 0xFFD80000u;
  static constexpr uint32_t kTstr = 0xFFD80004u;
  static constexpr uint32_t kTcor0 = 0xFFD80008u;  // channel n: + 0xC * n
  static constexpr uint32_t kTcnt0 = 0xFFD8000Cu;
  static constexpr uint32_t kTcr0 = 0xFFD80010u;
  static constexpr uint32_t kTcpr2 = 0xFFD8002Cu;
  static constexpr uint32_t kEnd = 0xFFD80030u;

  static constexpr uint32_t kTcrUnie = 0x20;
  static constexpr uint32_t kTcrUnf = 0x100;
  // Longest single event request: one guest second.
  static constexpr int64_t kMaxDelay = 200000000;

  Tmu(sched::Scheduler& scheduler, Intc& intc);
  Tmu(const Tmu&) = delete;
  Tmu& operator=(const Tmu&) = delete;

  void reset();

  uint32_t read(uint32_t address, uint32_t size) override;
  void write(uint32_t address, uint32_t value, uint32_t size) override;

  // The current count; negative while an underflow is due but unprocessed.
  int64_t counter(unsigned ch) const;
  // The count as TCNT shows it: a due underflow is processed first.
  int64_t tcnt(unsigned ch);
  void set_counter(unsigned ch, int64_t value);
  void schedule(unsigned ch);
  void reload(unsigned ch, int64_t count);
  void on_event(unsigned ch);
  void update_irq(unsigned ch);
  void update_mode(unsigned ch);

  sched::Scheduler& scheduler;
  Intc& intc;
  int32_t events[3] = {-1, -1, -1};
  uint32_t tcor[3] = {};
  uint32_t mode[3] = {};
  uint16_t tcr[3] = {};
  uint8_t tstr = 0;
  uint8_t tocr = 0;
  uint32_t shift[3] = {4, 4, 4};
  bool running[3] = {};
  int64_t base[3] = {};

 private:
  int64_t ticks(unsigned ch) const { return static_cast<int64_t>(scheduler.now >> shift[ch]); }
};

}  // namespace velt::sh4
