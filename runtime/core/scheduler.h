// The guest-time event queue: devices register named events once and arm them
// a number of SH-4 cycles ahead; advance_to fires due events in deadline order.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace velt::sched {

// Deadline and delay value meaning "disarmed".
inline constexpr uint64_t kNever = ~uint64_t{0};

// The deadline of each event, indexed by event id, with a lower bound of them
// all (`floor`) so that a catch-up with nothing due is one comparison. Every
// write through the index operator may lower a deadline, so it drops the bound
// to 0 (the next catch-up scans again); the scheduler itself writes through
// `set`, which keeps the bound.
class Deadlines {
 public:
  size_t size() const { return words_.size(); }
  uint64_t operator[](size_t i) const { return words_[i]; }
  uint64_t& operator[](size_t i) {
    floor = 0;
    return words_[i];
  }
  std::vector<uint64_t>::const_iterator begin() const { return words_.begin(); }
  std::vector<uint64_t>::const_iterator end() const { return words_.end(); }
  const uint64_t* data() const { return words_.data(); }

  void push_back(uint64_t d) {
    words_.push_back(d);
    if (d < floor) floor = d;
  }
  void set(size_t i, uint64_t d) {
    words_[i] = d;
    if (d < floor) floor = d;
  }
  // Disarming never lowers a deadline, so the bound stays.
  void disarm(size_t i) { words_[i] = ~uint64_t{0}; }

  // At or below every deadline; kNever when none is armed and nothing was
  // written since the last scan.
  uint64_t floor = ~uint64_t{0};

 private:
  std::vector<uint64_t> words_;
};

struct Event {
  std::string name;                                   // shown in the profile
  std::function<void(uint64_t now, uint64_t late)> callback;
  uint64_t total_ns = 0;                              // host time of profiled calls
  uint64_t calls = 0;                                 // number of profiled calls
};

class Scheduler {
 public:
  using Event = sched::Event;
  using Callback = std::function<void(uint64_t now, uint64_t late)>;

  Scheduler() = default;
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers an event (disarmed) and returns its id, 0 for the first.
  int32_t add(std::string name, Callback callback);

  // Arms event `id` at now + delay; a delay of kNever disarms it. A delay that
  // would run past the end of the clock arms the event at its last moment
  // rather than wrapping round to an early deadline.
  void request(int32_t id, uint64_t delay) {
    uint64_t when = now + delay;
    if (when < now || when == kNever) when = kNever - 1;
    deadlines.set(static_cast<size_t>(id), delay == kNever ? kNever : when);
  }

  // The smallest deadline of all events; kNever when none is armed.
  uint64_t next_deadline() const {
    uint64_t best = kNever;
    for (uint64_t d : deadlines) best = d < best ? d : best;
    return best;
  }

  // Fires every event due at or before `time`, in deadline order (lowest id
  // first on ties), then moves `now` to at least `time`. With nothing due
  // (`time` below every deadline) it only moves `now`.
  void advance_to(uint64_t time) {
    if (time < deadlines.floor) {
      if (now < time) now = time;
      return;
    }
    fire_due(time);
  }

  bool profile = false;              // time outermost callbacks
  int32_t depth = 0;                 // callbacks running right now
  std::deque<Event> events;          // index = event id; elements never move
  Deadlines deadlines;               // one per event; kNever = disarmed
  uint64_t now = 0;                  // current guest time in cycles

 private:
  // advance_to once some deadline may be due: the scan-and-fire loop.
  void fire_due(uint64_t time);
};

}  // namespace velt::sched
