/*
 * Emulates the sound chip's registers, timers and interrupts, and produces its output one sample
 * at a time. Accesses from the SH4 and from the sound ARM meet in reg_read and reg_write, which
 * keep the bytes in regs and pass side effects on to the mixer, the timers or the interrupt lines.
 * sample_tick is the clock: it runs the ARM, steps the timers, mixes one sample and then schedules
 * itself again. Each processor has its own enable and pending bits, and its interrupt line is
 * worked out again from them after they change.
 */
#include "runtime/aica/aica.h"

#include <cstring>

#include "runtime/core/dc_memory.h"
#include "runtime/core/holly/intc.h"
#include "runtime/core/scheduler.h"

namespace velt::aica {

namespace {

constexpr uint32_t kScieb = 0x289C, kScipd = 0x28A0, kScire = 0x28A4;
constexpr uint32_t kScilv0 = 0x28A8, kScilv1 = 0x28AC, kScilv2 = 0x28B0;
constexpr uint32_t kMcieb = 0x28B4, kMcipd = 0x28B8, kMcire = 0x28BC;
constexpr uint32_t kArmReset = 0x2C00;
constexpr uint32_t kArmLevel = 0x2D00, kArmAck = 0x2D04;

}  // namespace

Aica::Aica(sched::Scheduler& scheduler, holly::Intc& intc, mem::DcMemory& memory)
    : arm(*this), mixer(regs, memory.wave_ram.get()), scheduler(&scheduler), intc(&intc), memory(&memory) {
  power_on();
  sample_event = scheduler.add("aica.sample", [this](uint64_t, uint64_t) { sample_tick(); });
  // Starts the chain that sample_tick keeps going. power_on leaves the event alone, so a reset
  // neither stops the sampling nor starts a second chain.
  scheduler.request(sample_event, kSampleCycles);
}

void Aica::power_on() {
  // One is the period that a zeroed timer register encodes, so these values agree with the cleared
  // registers.
  for (int t = 0; t < 3; ++t) timer_period[t] = timer_countdown[t] = 1;
  std::memset(regs, 0, sizeof regs);
  // Bit 0 set means the ARM is held; it stays disabled until a write to this register clears the
  // bit.
  regs[kArmReset] = 1;
  arm.reset();
  arm.set_enabled(false);
  mixer.reset();
}

void Aica::reset() { power_on(); }

uint8_t* Aica::aram() { return memory->wave_ram.get(); }

uint32_t Aica::read(uint32_t address, uint32_t size) { return reg_read((address - kBase) & 0x7FFF, size); }

void Aica::write(uint32_t address, uint32_t value, uint32_t size) {
  ++sh4_reg_writes;
  reg_write(address - kBase, value, size);
}

uint32_t Aica::arm_reg_read(uint32_t address, uint32_t size) {
  const uint32_t w = address & 0x7FFC;
  // The interrupt level and acknowledge registers belong to the ARM core, so they are answered
  // here and not from regs.
  if (w == kArmLevel) return arm.fiq_level;
  if (w == kArmAck) return 0;
  return reg_read(address, size);
}

void Aica::arm_reg_write(uint32_t address, uint32_t value, uint32_t size) {
  const uint32_t w = address & 0x7FFC;
  if (w == kArmLevel) return;
  if (w == kArmAck) {
    if (value & 1) arm.accept_interrupt();
    return;
  }
  ++arm_reg_writes;
  reg_write(address & 0x7FFF, value, size);
}

uint32_t Aica::reg_read(uint32_t address, uint32_t size) {
  const uint32_t o = address & 0x7FFF;
  if (o >= 0x2808 && o <= 0x2817) {
    // Nothing is returned from this call; the value is fetched from regs below, the same array the
    // mixer was given at construction.
    mixer.common_reg_read(o, size == 1);
  } else if (o >= 0x4000 && o <= 0x457F) {
    if (address & 2) return 0;
    return mixer.dsp_state_read(o, size);
  }
  if (size == 1) return regs[o];
  return get16(o);
}

void Aica::store(uint32_t offset, uint32_t value, uint32_t size) {
  if (size == 1)
    regs[offset & 0x7FFF] = static_cast<uint8_t>(value);
  else
    set16(offset, value);
}

void Aica::reg_write(uint32_t address, uint32_t value, uint32_t size) {
  const uint32_t o = address & 0x7FFF;
  const uint32_t w = address & 0x7FFC;
  // Registers hold 16 bits, so a 32-bit write keeps its low half: 0x12345678 is stored as 0x5678.
  if (size == 4) {
    size = 2;
    value &= 0xFFFF;
  }
  if (o < 0x2000) {
    ++channel_writes;
    store(o, value, size);
    // Each channel takes 0x80 bytes, which makes 64 channels below 0x2000. Address 0x184 is
    // channel 3, offset 4.
    mixer.channel_reg_written(o >> 7, address & 0x7F, size);
    return;
  }
  if (o > 0x2FFF) {
    if (address & 2) return;
    if (o >= 0x4000 && o <= 0x457F) {
      mixer.dsp_state_write(o, value, size);
      return;
    }
    ++dsp_writes;
    store(o, value, size);
    // The mixer is told after the store, so it can see the new contents when it reacts.
    if (o >= 0x3400 && o <= 0x3BFF) mixer.dsp_program_written();
    else if (o < 0x3400) mixer.dsp_coefficients_written();
    return;
  }
  if (w == 0x2804) {
    store(o, value, size);
    mixer.ring_buffer_written();
    return;
  }
  // kArmReset is let through because its case below handles single bytes itself.
  if ((o & 3) != 0 && w != kArmReset) {
    store(o, value, size);
    return;
  }
  switch (w) {
    case 0x2890:
    case 0x2894:
    case 0x2898:
      store(o, value, size);
      timer_written(static_cast<int>((w - 0x2890) / 4));
      break;
    case kScieb:
      set16(kScieb, value & 0x7FF);
      update_arm_interrupts();
      break;
    case kScipd:
      // A write can raise bit 5 alone; the timer and sample bits are set by the chip's own clock.
      if (value & 0x20) {
        ++sh4_to_arm_irqs;
        set16(kScipd, get16(kScipd) | 0x20);
        update_arm_interrupts();
      }
      break;
    case kScire:
      // Writing a one clears that pending bit, and zeros leave theirs as they were.
      set16(kScipd, get16(kScipd) & ~(value & 0x7FF));
      update_arm_interrupts();
      break;
    case kMcieb:
      set16(kMcieb, value & 0x7FF);
      update_sh4_interrupts();
      break;
    case kMcipd:
      if (value & 0x20) {
        set16(kMcipd, get16(kMcipd) | 0x20);
        ++arm_to_sh4_irqs;
        update_sh4_interrupts();
      }
      break;
    case kMcire:
      set16(kMcipd, get16(kMcipd) & ~(value & 0x7FF));
      update_sh4_interrupts();
      break;
    case kArmReset:
      if (size == 2) {
        regs[kArmReset + 1] = static_cast<uint8_t>(value >> 8);
        regs[kArmReset] = static_cast<uint8_t>(value & 1);
      } else {
        // A byte write may hit either half; masking the low byte afterwards keeps just bit 0 in it
        // for both cases.
        regs[o] = static_cast<uint8_t>(value);
        regs[kArmReset] &= 1;
      }
      arm.set_enabled((regs[kArmReset] & 1) == 0);
      break;
    default:
      store(o, value, size);
      break;
  }
}

void Aica::timer_written(int timer) {
  const uint32_t period = 1u << ((get16(0x2890 + 4u * static_cast<uint32_t>(timer)) >> 8) & 7);
  // Rewriting the count with the same period keeps the countdown running, so the timer's phase is
  // not disturbed.
  if (period != timer_period[timer]) timer_period[timer] = timer_countdown[timer] = period;
}

void Aica::step_timers() {
  for (int t = 0; t < 3; ++t) {
    // Countdowns are reloaded with a period of at least 1, so this decrement cannot pass below
    // zero.
    if (--timer_countdown[t] != 0) continue;
    timer_countdown[t] = timer_period[t];
    const uint32_t at = 0x2890 + 4u * static_cast<uint32_t>(t);
    const uint32_t r = get16(at);
    // The count has eight bits and interrupts on wrapping to 0: from 0xF0 with a period of 1, that
    // takes 16 samples.
    const uint32_t count = (r + 1) & 0xFF;
    set16(at, (r & 0xFF00) | count);
    if (count == 0) {
      // Timers 0, 1 and 2 give 0x40, 0x80 and 0x100, pending for both processors. The lines
      // themselves are updated later, by sample_tick.
      const uint32_t bit = 0x40u << t;
      set16(kScipd, get16(kScipd) | bit);
      set16(kMcipd, get16(kMcipd) | bit);
      ++timer_irqs;
    }
  }
}

uint32_t Aica::level_of(uint32_t bit) const {
  // Sources 7 to 10 share the level held in bit 7, so timers 1 and 2 have the same level. The
  // three registers supply the level's bits, lowest first.
  const uint32_t k = bit < 7 ? bit : 7;
  return ((get16(kScilv0) >> k) & 1) | (((get16(kScilv1) >> k) & 1) << 1) | (((get16(kScilv2) >> k) & 1) << 2);
}

void Aica::update_arm_interrupts() {
  const uint32_t m = get16(kScieb) & get16(kScipd);
  if (m == 0) {
    arm.interrupt_change(0, 0);
    return;
  }
  uint32_t level = 0;
  // The lowest active source decides the level, even when a higher one has a larger level set.
  for (uint32_t b = 0; b <= 10; ++b) {
    if (m & (1u << b)) {
      level = level_of(b);
      break;
    }
  }
  arm.interrupt_change(m, level);
}

void Aica::update_sh4_interrupts() {
  const bool pending = (get16(kMcieb) & get16(kMcipd)) != 0;
  const bool raised = intc->raised(holly::kIrqAica);
  // Acting on changes alone makes sh4_irq_raises count rises of the line, not samples during which
  // it stayed up.
  if (pending && !raised) {
    intc->raise(holly::kIrqAica);
    ++sh4_irq_raises;
  } else if (!pending && raised) {
    intc->clear(holly::kIrqAica);
  }
}

void Aica::sample_tick() {
  ++samples;
  // The ARM runs first, so the registers it writes in this slice already apply to the timers and
  // the mix below.
  arm.run(kArmCyclesPerSample);
  step_timers();
  // Bit 10 becomes pending for both processors on each sample, whether or not it is enabled.
  set16(kScipd, get16(kScipd) | 0x400);
  set16(kMcipd, get16(kMcipd) | 0x400);
  short l = 0, r = 0;
  mixer.sample(l, r);
  last_left = l;
  last_right = r;
  if (output) output(last_left, last_right);
  // Comes after the timer and sample bits are set, so one update per processor covers them all.
  update_arm_interrupts();
  update_sh4_interrupts();
  scheduler->request(sample_event, kSampleCycles);
}

}  // namespace velt::aica
