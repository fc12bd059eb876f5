// G2 DMA: the four channels between system memory and the G2 bus (sound chip,
// external devices, development port). Data moves at once; the end of a long
// transfer comes later on guest time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/dc_memory.h"
#include "runtime/core/holly/intc.h"
#include "runtime/core/mmio.h"
#include "runtime/core/scheduler.h"

namespace velt::holly {

class G2Dma : public mem::MmioHandler {
 public:
  static constexpr uint32_t kBase = 0x5F7800u;
  static constexpr uint32_t kEnd = 0x5F7900u;
  static constexpr uint32_t kBusId = 0x5F7880u;
  // Register offsets inside a channel's 0x20-byte block.
  static constexpr uint32_t kStag = 0x00, kStar = 0x04, kLen = 0x08, kDir = 0x0C;
  static constexpr uint32_t kTsel = 0x10, kEn = 0x14, kSt = 0x18, kSusp = 0x1C;
  static constexpr uint32_t kSuspIdle = 0x10;
  // Transfers longer than this end later, 4 cycles per byte.
  static constexpr uint32_t kShortLimit = 128;

  G2Dma(sched::Scheduler& scheduler, Intc& intc, mem::DcMemory& memory);
  G2Dma(const G2Dma&) = delete;
  G2Dma& operator=(const G2Dma&) = delete;

  uint32_t read(uint32_t address, uint32_t size) override;
  void write(uint32_t address, uint32_t value, uint32_t size) override;

  void start(unsigned channel);
  void finish(unsigned channel);

  // A channel's register by offset.
  uint32_t& reg(unsigned channel, uint32_t offset) { return regs[(channel & 3) * 8 + offset / 4]; }

  uint64_t transfers = 0;
  uint64_t bytes = 0;
  uint64_t refused = 0;
  uint64_t sound_ram_bytes = 0;
  sched::Scheduler& scheduler;
  Intc& intc;
  mem::DcMemory& memory;
  uint32_t regs[64] = {};
  int32_t events[4] = {-1, -1, -1, -1};

 private:
  // Channels whose data is being copied right now: a copy that reaches this
  // block's own start register must not start the same channel again inside
  // itself.
  uint32_t copying_ = 0;
};

}  // namespace velt::holly
