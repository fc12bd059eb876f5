// SH-4 DMA controller: the four channels' registers and DMAOR, auto-request
// (memory-to-memory) transfers carried out at once, and the channel-end step
// for channel-2 transfers that the Holly system block performs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "runtime/core/memory.h"
#include "runtime/core/mmio.h"

namespace velt::sh4 {

class Dmac : public mem::MmioHandler {
 public:
  static constexpr uint32_t kBase = 0xFFA00000u;
  static constexpr uint32_t kDmaor = 0xFFA00040u;
  static constexpr uint32_t kEnd = 0xFFA00044u;

  static constexpr uint32_t kChcrDe = 1u << 0;
  static constexpr uint32_t kChcrTe = 1u << 1;
  static constexpr uint32_t kChcrIe = 1u << 2;
  static constexpr uint32_t kDmaorDme = 1u << 0;
  static constexpr uint32_t kDmaorNmif = 1u << 1;
  static constexpr uint32_t kDmaorAe = 1u << 2;

  struct Channel {
    uint32_t sar = 0;
    uint32_t dar = 0;
    uint32_t dmatcr = 0;
    uint32_t chcr = 0;
  };

  // Transfers go through `memory` by the same paths as guest loads and stores.
  explicit Dmac(Memory& memory) : memory(memory) {}
  Dmac(const Dmac&) = delete;
  Dmac& operator=(const Dmac&) = delete;

  uint32_t read(uint32_t address, uint32_t size) override;
  void write(uint32_t address, uint32_t value, uint32_t size) override;

  void manual_dma(unsigned channel);
  // Channel end of a transfer carried out elsewhere.
  void complete(unsigned channel);
  void reset();

  std::function<void(unsigned channel)> on_complete;
  uint64_t transfers = 0;
  Memory& memory;
  Channel channels[4];
  uint32_t dmaor = 0;

 private:
  // Set while a transfer runs, so that a transfer whose destination is this
  // controller's own CHCR cannot start itself again recursively.
  bool busy_ = false;
};

}  // namespace velt::sh4
