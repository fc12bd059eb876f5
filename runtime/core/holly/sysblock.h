// Holly system block (0x5F6800-0x5F68FF): channel-2 DMA to the tile
// accelerator, the YUV converter and video memory, the sort-DMA, bus and
// texture-path registers, and the soft-reset register.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "runtime/core/dc_memory.h"
#include "runtime/core/holly/intc.h"
#include "runtime/core/mmio.h"
#include "runtime/core/sh4/dmac.h"

namespace velt::holly {

class SysBlock : public mem::MmioHandler {
 public:
  static constexpr uint32_t kBase = 0x5F6800u;
  static constexpr uint32_t kEnd = 0x5F6900u;
  static constexpr uint32_t kC2dstat = 0x5F6800u;
  static constexpr uint32_t kC2dlen = 0x5F6804u;
  static constexpr uint32_t kC2dst = 0x5F6808u;
  static constexpr uint32_t kSdstaw = 0x5F6810u;
  static constexpr uint32_t kSdbaaw = 0x5F6814u;
  static constexpr uint32_t kSdwlt = 0x5F6818u;
  static constexpr uint32_t kSdlas = 0x5F681Cu;
  static constexpr uint32_t kSdst = 0x5F6820u;
  static constexpr uint32_t kDbreqm = 0x5F6840u;
  static constexpr uint32_t kBavlwc = 0x5F6844u;
  static constexpr uint32_t kC2dpryc = 0x5F6848u;
  static constexpr uint32_t kC2dmaxl = 0x5F684Cu;
  static constexpr uint32_t kReadOnly60 = 0x5F6860u;
  static constexpr uint32_t kTfrem = 0x5F6880u;
  static constexpr uint32_t kLmmode0 = 0x5F6884u;
  static constexpr uint32_t kLmmode1 = 0x5F6888u;
  static constexpr uint32_t kFfst = 0x5F688Cu;
  static constexpr uint32_t kSfres = 0x5F6890u;
  static constexpr uint32_t kSbrev = 0x5F689Cu;
  static constexpr uint32_t kRbsplt = 0x5F68A0u;

  // Register values of a refused channel-2 start.
  struct RefusedStart {
    uint32_t dmaor = 0;
    uint32_t sar2 = 0;
    uint32_t c2dstat = 0;
    uint32_t c2dlen = 0;
  };

  // `core` is the PowerVR core: channel-2 data for the tile accelerator and
  // the YUV converter goes to its 32-byte burst input, write_burst().
  SysBlock(sh4::Dmac& dmac, Intc& intc, mem::DcMemory& memory, mem::MmioHandler& core);
  SysBlock(const SysBlock&) = delete;
  SysBlock& operator=(const SysBlock&) = delete;

  uint32_t read(uint32_t address, uint32_t size) override;
  void write(uint32_t address, uint32_t value, uint32_t size) override;

  void ch2_dma();
  void reset();

  std::function<void()> on_soft_reset;
  uint64_t yuv_transfers = 0;
  uint64_t transfers = 0;
  uint64_t ta_bytes = 0;
  uint64_t texture_bytes = 0;
  uint64_t refused = 0;
  uint64_t sort_starts = 0;
  RefusedStart first_refused;
  RefusedStart last_refused;
  sh4::Dmac& dmac;
  Intc& intc;
  mem::DcMemory& memory;
  mem::MmioHandler& core;
  uint32_t regs[64] = {};

 private:
  uint32_t& reg(uint32_t address) { return regs[((address - kBase) >> 2) & 63]; }
  void refuse(const RefusedStart& snapshot);
};

}  // namespace velt::holly
