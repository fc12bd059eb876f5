/*
 * Derives three down-counters from the scheduler's clock instead of ticking them. A running
 * channel stores the count plus the elapsed prescaled ticks in base, so its current count is one
 * subtraction; a stopped channel stores the count itself. Each change to a count, prescaler or run
 * state must rebase and rearm the channel's event. When that event or a TCNT read finds a negative
 * count, the channel reloads from TCOR and updates its interrupt line.
 */
#include "runtime/core/sh4/tmu.h"

#include <string>

namespace velt::sh4 {

namespace {

// Outside the 3-bit TPSC range, so the first update_mode after a reset does not return early.
constexpr uint32_t kNoMode = 0xFFFF;

// TPSC 0 to 4 divide by 16, 64, 256, 1024 and 4096 cycles; other values fall back to 16.
uint32_t shift_of(uint32_t tpsc) { return tpsc <= 4 ? 4 + 2 * tpsc : 4; }

}  // namespace

Tmu::Tmu(sched::Scheduler& scheduler, Intc& intc) : scheduler(scheduler), intc(intc) {
  for (unsigned ch = 0; ch < 3; ++ch) {
    events[ch] = scheduler.add("tmu" + std::to_string(ch),
                               [this, ch](uint64_t, uint64_t) { on_event(ch); });
  }
  reset();
}

void Tmu::reset() {
  for (unsigned ch = 0; ch < 3; ++ch) {
    tcor[ch] = 0xFFFFFFFFu;
    tcr[ch] = 0;
    mode[ch] = kNoMode;
    shift[ch] = 4;
    running[ch] = false;
    base[ch] = 0xFFFFFFFFll;
    scheduler.request(events[ch], sched::kNever);
    update_mode(ch);
    set_counter(ch, 0xFFFFFFFFll);
  }
  tstr = 0;
  tocr = 0;
}

int64_t Tmu::counter(unsigned ch) const {
  return running[ch] ? base[ch] - ticks(ch) : base[ch];
}

int64_t Tmu::tcnt(unsigned ch) {
  int64_t count = counter(ch);
  if (count < 0) {
    reload(ch, count);
    count = counter(ch);
  }
  return count;
}

void Tmu::set_counter(unsigned ch, int64_t value) {
  if (running[ch]) {
    base[ch] = value + ticks(ch);
    schedule(ch);
  } else {
    base[ch] = value;
    scheduler.request(events[ch], sched::kNever);
  }
}

void Tmu::schedule(unsigned ch) {
  if (!running[ch]) {
    scheduler.request(events[ch], sched::kNever);
    return;
  }
  int64_t count = counter(ch);
  // Underflow comes one tick after zero, and the part of the current tick already gone is
  // deducted. With count 2, shift 4 and now 35, that is 3 * 16 - 3 = 45 cycles, reaching tick 5 at
  // cycle 80.
  int64_t steps = count + 1 > 0 ? count + 1 : 0;
  int64_t phase = static_cast<int64_t>(scheduler.now & ((uint64_t{1} << shift[ch]) - 1));
  int64_t delay = (steps << shift[ch]) - phase;
  // A count already at -1 on an unaligned clock is due now, not in the past.
  if (delay < 0) delay = 0;
  // A longer wait is split: on_event finds the count not yet negative and schedules the rest.
  if (delay > kMaxDelay) delay = kMaxDelay;
  scheduler.request(events[ch], static_cast<uint64_t>(delay));
}

void Tmu::reload(unsigned ch, int64_t count) {
  tcr[ch] |= kTcrUnf;
  intc.set_pending(static_cast<Irq>(kIrqTuni0 + ch), (tcr[ch] & kTcrUnie) != 0);
  // Carries lateness into the next period: with TCOR 9, a count of -1 reloads to 9 and -3 to 7.
  // More than a whole period late, it is held at 0.
  int64_t next = count + static_cast<int64_t>(tcor[ch]) + 1;
  if (next < 0) next = 0;
  set_counter(ch, next);
}

void Tmu::on_event(unsigned ch) {
  if (!running[ch]) return;
  int64_t count = counter(ch);
  if (count < 0)
    reload(ch, count);
  else
    schedule(ch);
}

void Tmu::update_irq(unsigned ch) {
  intc.set_pending(static_cast<Irq>(kIrqTuni0 + ch),
                   (tcr[ch] & kTcrUnf) && (tcr[ch] & kTcrUnie));
}

void Tmu::update_mode(unsigned ch) {
  update_irq(ch);
  uint32_t tpsc = tcr[ch] & 7;
  if (tpsc == mode[ch]) return;
  uint32_t new_shift = shift_of(tpsc);
  if (running[ch]) {
    // Shifts base by the change in tick number so the count does not jump. At cycle 1000, going
    // from shift 4 to 6 changes the ticks from 62 to 15, so base drops by 47.
    base[ch] += static_cast<int64_t>(scheduler.now >> new_shift) -
                static_cast<int64_t>(scheduler.now >> shift[ch]);
  }
  shift[ch] = new_shift;
  mode[ch] = tpsc;
  schedule(ch);
}

uint32_t Tmu::read(uint32_t address, uint32_t) {
  if (address == kTocr) return tocr;
  if (address == kTstr) return tstr;
  if (address < kTcor0 || address >= kTcpr2) return 0;
  uint32_t off = address - kTcor0;
  unsigned ch = off / 12;
  switch (off % 12) {
    case 0: return tcor[ch];
    case 4: return static_cast<uint32_t>(tcnt(ch));
    case 8: return tcr[ch];
    default: return 0;
  }
}

void Tmu::write(uint32_t address, uint32_t value, uint32_t) {
  if (address == kTocr) {
    tocr = static_cast<uint8_t>(value & 1);
    return;
  }
  if (address == kTstr) {
    tstr = static_cast<uint8_t>(value & 7);
    for (unsigned ch = 0; ch < 3; ++ch) {
      bool on = (tstr >> ch) & 1;
      if (on == running[ch]) continue;
      // Must be read before the running flag flips, because the flag decides how base is
      // interpreted.
      int64_t count = counter(ch);
      running[ch] = on;
      set_counter(ch, count);
    }
    return;
  }
  if (address < kTcor0 || address >= kTcpr2) return;
  uint32_t off = address - kTcor0;
  unsigned ch = off / 12;
  switch (off % 12) {
    case 0: tcor[ch] = value; break;
    case 4: set_counter(ch, static_cast<int64_t>(value)); break;
    case 8: {
      uint32_t keep = ch == 2 ? 0x2FFu : 0xFFu;
      tcr[ch] = static_cast<uint16_t>((value & keep) | (tcr[ch] & value & kTcrUnf));
      update_mode(ch);
      break;
    }
    default: break;
  }
}

}  // namespace velt::sh4
