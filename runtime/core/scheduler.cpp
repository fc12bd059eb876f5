#include "runtime/core/scheduler.h"

#include <chrono>
#include <utility>

namespace velt::sched {

// Members go in reverse order: the deadline array, then each event's callback
// and name, then the event array.
Scheduler::~Scheduler() = default;

int32_t Scheduler::add(std::string name, Callback callback) {
  Event e;
  e.name = std::move(name);
  e.callback = std::move(callback);
  events.push_back(std::move(e));
  deadlines.push_back(kNever);
  return static_cast<int32_t>(events.size() - 1);
}

void Scheduler::fire_due(uint64_t time) {
  for (;;) {
    // Strictly-smaller replacement keeps the lowest id among equal deadlines.
    const uint64_t* words = deadlines.data();
    size_t n = deadlines.size();
    size_t best = n;
    uint64_t d = kNever;
    for (size_t i = 0; i < n; ++i) {
      if (words[i] < d) {
        d = words[i];
        best = i;
      }
    }
    // d is now the exact smallest deadline; a callback below that arms an
    // event lowers the bound again through request.
    deadlines.floor = d;
    if (best == n || d > time) break;

    uint64_t late = 0;
    if (d < now)
      late = now - d;
    else
      now = d;

    deadlines.disarm(best);
    ++depth;
    struct DepthGuard {
      int32_t& depth;
      ~DepthGuard() { --depth; }
    } guard{depth};

    if (profile && depth == 1) {
      auto start = std::chrono::steady_clock::now();
      struct Timer {
        Scheduler& s;
        size_t id;
        std::chrono::steady_clock::time_point start;
        ~Timer() {
          auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
          Event& e = s.events[id];
          e.calls += 1;
          e.total_ns += static_cast<uint64_t>(ns);
        }
      } timer{*this, best, start};
      events[best].callback(now, late);
    } else {
      events[best].callback(now, late);
    }
  }
  if (now < time) now = time;
}

}  // namespace velt::sched
