/*
 * Counts scanlines on guest time with one scheduler event that asks for itself again. on_line()
 * advances the counter, raises the interrupts due on the new line, updates the blanking and field
 * state, then arms the event line_cycles ahead. A write to the control or load register goes
 * through recalc(), which changes the period and restarts the current line; the other registers
 * are compared only when a line is counted.
 */
#include "runtime/pvr/spg.h"

namespace velt::pvr {

namespace {

constexpr int64_t kGuestHz = 200000000;
constexpr int64_t kPixelHzFull = 27000000;
constexpr int64_t kPixelHzHalf = 13500000;
constexpr uint32_t kInterlace = 1u << 4;

}  // namespace

Spg::Spg(sched::Scheduler& scheduler, holly::Intc& intc) : scheduler(scheduler), intc(intc) {
  event = scheduler.add("spg-line", [this](uint64_t, uint64_t) { on_line(); });
  reset();
}

void Spg::reset() {
  spg_hblank_int = kResetHblankInt;
  spg_vblank_int = kResetVblankInt;
  spg_control = kResetControl;
  spg_hblank = kResetHblank;
  spg_load = kResetLoad;
  spg_vblank = kResetVblank;
  spg_width = kResetWidth;
  line = 0;
  in_vblank = false;
  field = false;
  frames = 0;
  // vclk_div survives a reset, so both periods are needed. They equal compute_line_cycles() for
  // the reset registers: 0x359 + 1 = 858 clocks, or 12711 cycles at 13.5 MHz and 6355 at 27 MHz.
  line_cycles = vclk_div ? 6355 : 12711;
  arm();
}

int64_t Spg::compute_line_cycles() const {
  int64_t clocks = static_cast<int64_t>(spg_load & 0x3FF) + 1;
  int64_t cycles = clocks * kGuestHz / (vclk_div ? kPixelHzFull : kPixelHzHalf);
  // Interlace halves the period, so 12711 becomes 6355.
  if (spg_control & kInterlace) cycles >>= 1;
  return cycles;  // at least 3: one 27 MHz clock is 7 cycles
}

void Spg::recalc() {
  line_cycles = compute_line_cycles();
  arm();
}

void Spg::set_vclk_div(bool full) {
  vclk_div = full;
  recalc();
}

uint32_t Spg::read(uint32_t address, uint32_t) {
  switch (address) {
    case kHblankInt: return spg_hblank_int;
    case kVblankInt: return spg_vblank_int;
    case kControl: return spg_control;
    case kHblank: return spg_hblank;
    case kLoad: return spg_load;
    case kVblank: return spg_vblank;
    case kWidth: return spg_width;
    case kStatus: {
      uint32_t status = line & 0x3FF;
      if (field) status |= 1u << 10;
      if (in_vblank)
        status |= (1u << 13) | (1u << 11);
      else if (line >= (spg_vblank & 0x3FF))
        status |= 1u << 11;
      return status;
    }
    default: return 0;
  }
}

void Spg::write(uint32_t address, uint32_t value, uint32_t) {
  switch (address) {
    case kHblankInt: spg_hblank_int = value; break;
    case kVblankInt: spg_vblank_int = value; break;
    case kControl: spg_control = value; recalc(); break;
    case kHblank: spg_hblank = value; break;
    case kLoad: spg_load = value; recalc(); break;
    case kVblank: spg_vblank = value; break;
    case kWidth: spg_width = value; break;
    default: break;
  }
}

void Spg::on_line() {
  uint32_t vcount = (spg_load >> 16) & 0x3FF;
  line = (line + 1) % (vcount + 1);
  if (line == (spg_vblank_int & 0x3FF)) intc.raise(holly::kIrqVblankIn);
  if (line == ((spg_vblank_int >> 16) & 0x3FF)) {
    intc.raise(holly::kIrqVblankOut);
    if (vblank) vblank();
  }
  if (line == (spg_vblank & 0x3FF)) in_vblank = true;
  // Tested after the start line, so equal start and end lines leave in_vblank false.
  if (line == ((spg_vblank >> 16) & 0x3FF)) in_vblank = false;
  switch ((spg_hblank_int >> 12) & 3) {
    case 0:
      if (line == ((spg_hblank_int >> 16) & 0x3FF)) intc.raise(holly::kIrqHblank);
      break;
    case 2: intc.raise(holly::kIrqHblank); break;
    default: break;
  }
  if (line == 0) {
    field = (spg_control & kInterlace) ? !field : false;
    frames += 1;
  }
  arm();
}

}  // namespace velt::pvr
