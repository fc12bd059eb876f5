// The AICA sound chip as both processors see it: a 32 KB block of 16-bit
// registers (the SH-4 reaches it at 0x700000, the ARM7 sound CPU wherever bit
// 23 of its address is set), three timers, the interrupt logic towards both
// processors, and the per-sample tick that runs the sound CPU, mixes one
// stereo sample and hands it to the runner's output callback.
#pragma once

#include <cstdint>
#include <functional>

#include "runtime/aica/arm7.h"
#include "runtime/aica/mixer.h"
#include "runtime/core/mmio.h"

namespace velt {
namespace sched {
class Scheduler;
}
namespace holly {
class Intc;
}
namespace mem {
class DcMemory;
}
}  // namespace velt

namespace velt::aica {

class Aica : public mem::MmioHandler, public ArmBus {
 public:
  static constexpr uint32_t kBase = 0x700000;
  static constexpr uint32_t kEnd = 0x708000;
  static constexpr uint64_t kSampleCycles = 4535;  // SH-4 cycles per 44.1 kHz sample

  Aica(sched::Scheduler& scheduler, holly::Intc& intc, mem::DcMemory& memory);
  ~Aica() override = default;
  Aica(const Aica&) = delete;
  Aica& operator=(const Aica&) = delete;

  // SH-4 side.
  uint32_t read(uint32_t address, uint32_t size) override;
  void write(uint32_t address, uint32_t value, uint32_t size) override;

  // Sound-CPU side.
  uint8_t* aram() override;
  uint32_t arm_reg_read(uint32_t address, uint32_t size) override;
  void arm_reg_write(uint32_t address, uint32_t value, uint32_t size) override;

  // Shared by both sides; the address is relative to the block.
  uint32_t reg_read(uint32_t address, uint32_t size);
  void reg_write(uint32_t address, uint32_t value, uint32_t size);

  // Power-on state of the image, timers, sound CPU and mixer; counters and the
  // scheduler event stay.
  void reset();

  void timer_written(int timer);
  void step_timers();
  uint32_t level_of(uint32_t bit) const;
  void update_arm_interrupts();
  void update_sh4_interrupts();
  void sample_tick();

  void set16(uint32_t offset, uint32_t value) {
    regs[offset & 0x7FFE] = static_cast<uint8_t>(value);
    regs[(offset & 0x7FFE) + 1] = static_cast<uint8_t>(value >> 8);
  }
  uint32_t get16(uint32_t offset) const {
    return regs[offset & 0x7FFE] | (uint32_t{regs[(offset & 0x7FFE) + 1]} << 8);
  }
  void store(uint32_t offset, uint32_t value, uint32_t size);

  std::function<void(short, short)> output;
  int16_t last_left = 0, last_right = 0;
  uint8_t regs[0x8000] = {};
  Arm7 arm;
  Mixer mixer;
  uint64_t samples = 0;
  uint64_t timer_irqs = 0;
  uint64_t sh4_irq_raises = 0;
  uint64_t channel_writes = 0;
  uint64_t dsp_writes = 0;
  uint64_t sh4_to_arm_irqs = 0;
  uint64_t arm_to_sh4_irqs = 0;
  uint64_t arm_reg_writes = 0;
  uint64_t sh4_reg_writes = 0;
  sched::Scheduler* scheduler;
  holly::Intc* intc;
  mem::DcMemory* memory;
  uint32_t timer_period[3] = {1, 1, 1};
  uint32_t timer_countdown[3] = {1, 1, 1};
  int32_t sample_event = -1;

 private:
  void power_on();
};

}  // namespace velt::aica
