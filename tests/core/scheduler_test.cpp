/*
 * Exercises an event queue that moves a cycle clock to a target and runs callbacks whose deadlines
 * fall on the way. Hand-written cases pin tie order, clamping, lateness, nesting, exceptions and
 * profiling. A randomized case then drives the scheduler and a simple set-based model with the
 * same seeded script and compares firings, clock and next deadline. Events are added before they
 * are requested, because the id from add indexes the deadlines.
 */
#include "runtime/core/scheduler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

using velt::sched::kNever;
using velt::sched::Scheduler;

// One callback run as logged; the defaulted equality lets whole logs be compared, so order, clock
// and lateness are checked together.
struct Fire {
  int id;
  uint64_t now;
  uint64_t late;
  bool operator==(const Fire&) const = default;
};


TEST(Scheduler, EmptyQueueOnlyMovesTime) {
  Scheduler s;
  EXPECT_EQ(s.next_deadline(), kNever);
  s.advance_to(100);
  EXPECT_EQ(s.now, 100u);
  s.advance_to(50);  // time never goes back
  EXPECT_EQ(s.now, 100u);
}

TEST(Scheduler, AddGivesDenseIdsAndDisarmedEvents) {
  Scheduler s;
  EXPECT_EQ(s.add("a", [](uint64_t, uint64_t) {}), 0);
  EXPECT_EQ(s.add("b", [](uint64_t, uint64_t) {}), 1);
  ASSERT_EQ(s.events.size(), 2u);
  ASSERT_EQ(s.deadlines.size(), 2u);
  EXPECT_EQ(s.events[1].name, "b");
  EXPECT_EQ(s.deadlines[0], kNever);
  EXPECT_EQ(s.next_deadline(), kNever);
}

TEST(Scheduler, DeadlineOrderTiesAndBoundary) {
  Scheduler s;
  std::vector<Fire> log;
  for (int i = 0; i < 4; ++i)
    s.add("e" + std::to_string(i), [&log, i](uint64_t now, uint64_t late) { log.push_back({i, now, late}); });
  // Event 3 is requested before event 1 for the same cycle, yet the lower id must fire first.
  s.request(3, 10);
  s.request(1, 10);
  s.request(2, 5);
  s.request(0, 11);  // one past the target: stays armed
  EXPECT_EQ(s.next_deadline(), 5u);
  s.advance_to(10);
  EXPECT_EQ(log, (std::vector<Fire>{{2, 5, 0}, {1, 10, 0}, {3, 10, 0}}));
  EXPECT_EQ(s.now, 10u);
  EXPECT_EQ(s.deadlines[1], kNever);  // fired events are disarmed
  EXPECT_EQ(s.next_deadline(), 11u);
}

TEST(Scheduler, RequestZeroDisarmAndReplace) {
  Scheduler s;
  std::vector<Fire> log;
  s.add("a", [&](uint64_t now, uint64_t late) { log.push_back({0, now, late}); });
  s.add("b", [&](uint64_t now, uint64_t late) { log.push_back({1, now, late}); });
  s.advance_to(40);
  s.request(0, 0);      // due at once
  s.request(1, 5);
  s.request(1, kNever);  // disarmed again
  EXPECT_EQ(s.next_deadline(), 40u);
  s.request(0, 3);  // replaces the earlier deadline
  EXPECT_EQ(s.next_deadline(), 43u);
  s.advance_to(1000);
  // Event 0 fires at 40 + 3 = 43; had the old deadline survived, it would also have fired at 40.
  EXPECT_EQ(log, (std::vector<Fire>{{0, 43, 0}}));
}

TEST(Scheduler, HugeDelayDoesNotWrapRound) {
  Scheduler s;
  int calls = 0;
  s.add("far", [&](uint64_t, uint64_t) { ++calls; });
  s.advance_to(1000);
  s.request(0, kNever - 10);  // now + delay passes the end of the clock
  // The clamp stops one short of kNever, since that value marks a disarmed event and would lose
  // the request.
  EXPECT_EQ(s.deadlines[0], kNever - 1);
  s.advance_to(5000);
  EXPECT_EQ(calls, 0);
  s.request(0, kNever - s.now);  // lands exactly on all ones: still armed
  EXPECT_EQ(s.next_deadline(), kNever - 1);
}

TEST(Scheduler, CallbackRearmsWithinAndBeyondTarget) {
  Scheduler s;
  std::vector<Fire> log;
  // Captured by reference because the callback needs the id that add returns only after the
  // callback is built.
  int id = 0;
  id = s.add("tick", [&](uint64_t now, uint64_t late) {
    log.push_back({id, now, late});
    s.request(id, 4);
  });
  s.request(id, 4);
  s.advance_to(10);
  EXPECT_EQ(log, (std::vector<Fire>{{0, 4, 0}, {0, 8, 0}}));
  EXPECT_EQ(s.deadlines[0], 12u);  // left armed beyond the target
  EXPECT_EQ(s.now, 10u);
}

TEST(Scheduler, NestedCatchUpFiresEachEventOnceWithLateness) {
  Scheduler s;
  std::vector<Fire> log;
  // Event 0 at 10 reaches a "device register": the machine catches the queue
  // up to 30 inside it. Event 1 (at 20) fires inside; event 2 is armed only
  // after the nested catch-up passed its deadline 15, so it fires late.
  s.add("outer", [&](uint64_t now, uint64_t late) {
    log.push_back({0, now, late});
    s.advance_to(30);
    // Written directly because request counts from now, which is 30 here, and could not place a
    // deadline in the past.
    s.deadlines[2] = 15;
  });
  s.add("inner", [&](uint64_t now, uint64_t late) {
    EXPECT_EQ(s.depth, 2);
    log.push_back({1, now, late});
  });
  s.add("late", [&](uint64_t now, uint64_t late) { log.push_back({2, now, late}); });
  s.request(0, 10);
  s.request(1, 20);
  // The outer target is 25, but the nested call already moved the clock to 30, so it must stay
  // there.
  s.advance_to(25);
  EXPECT_EQ(log, (std::vector<Fire>{{0, 10, 0}, {1, 20, 0}, {2, 30, 15}}));
  EXPECT_EQ(s.now, 30u);
  EXPECT_EQ(s.depth, 0);
}

TEST(Scheduler, AdvanceBelowNowFiresDueEventsLate) {
  Scheduler s;
  std::vector<Fire> log;
  s.add("a", [&](uint64_t now, uint64_t late) { log.push_back({0, now, late}); });
  s.advance_to(100);
  s.deadlines[0] = 60;  // a deadline the queue already passed
  // Deadline 60 is within the target 70, so the event fires although now is 100, and its lateness
  // is 100 - 60 = 40.
  s.advance_to(70);
  EXPECT_EQ(log, (std::vector<Fire>{{0, 100, 40}}));
  EXPECT_EQ(s.now, 100u);
}

TEST(Scheduler, ThrowingCallbackLeavesConsistentState) {
  // Profiling is run both ways because a throw must unwind the depth and still count the call when
  // profiling is on.
  for (bool profile : {false, true}) {
    Scheduler s;
    s.profile = profile;
    s.add("stop", [](uint64_t, uint64_t) { throw std::runtime_error("stop"); });
    s.add("other", [](uint64_t, uint64_t) {});
    s.request(0, 10);
    s.request(1, 20);
    EXPECT_THROW(s.advance_to(50), std::runtime_error);
    EXPECT_EQ(s.depth, 0);
    EXPECT_EQ(s.now, 10u);  // the final move to 50 did not happen
    EXPECT_EQ(s.deadlines[0], kNever);
    EXPECT_EQ(s.deadlines[1], 20u);
    EXPECT_EQ(s.events[0].calls, profile ? 1u : 0u);
  }
}

TEST(Scheduler, ProfileCountsOutermostCallsOnly) {
  Scheduler s;
  s.profile = true;
  s.add("outer", [&](uint64_t now, uint64_t) { s.advance_to(now + 5); });
  s.add("inner", [](uint64_t, uint64_t) {});
  s.request(0, 1);
  s.request(1, 3);
  // The outer event fires at 1 and advances to 6, so the inner one at 3 runs nested even though
  // this target is 2.
  s.advance_to(2);
  EXPECT_EQ(s.events[0].calls, 1u);
  EXPECT_EQ(s.events[1].calls, 0u);  // nested: part of the outer call's time
  s.request(1, 1);
  s.advance_to(100);
  EXPECT_EQ(s.events[1].calls, 1u);
}

TEST(Scheduler, EmptyCallbackThrowsBadFunctionCall) {
  Scheduler s;
  s.add("empty", nullptr);
  s.request(0, 1);
  EXPECT_THROW(s.advance_to(5), std::bad_function_call);
  EXPECT_EQ(s.depth, 0);
}

// A plain reference queue: an ordered set of (deadline, id).
class Reference {
 public:
  int add(std::function<void(uint64_t, uint64_t)> cb) {
    callbacks.push_back(std::move(cb));
    deadline.push_back(kNever);
    return int(callbacks.size() - 1);
  }
  void request(int id, uint64_t delay) {
    // The old pair must be erased while its deadline is still known, or a stale entry would fire
    // later.
    if (deadline[id] != kNever) armed.erase({deadline[id], id});
    deadline[id] = delay == kNever ? kNever : now + delay;
    if (deadline[id] != kNever) armed.insert({deadline[id], id});
  }
  uint64_t next_deadline() const { return armed.empty() ? kNever : armed.begin()->first; }
  void advance_to(uint64_t time) {
    // The front is read afresh on each pass because a callback may arm, disarm or fire entries
    // itself.
    while (!armed.empty() && armed.begin()->first <= time) {
      auto [d, id] = *armed.begin();
      armed.erase(armed.begin());
      // Disarmed before the call so that a re-arm from inside the callback survives.
      deadline[id] = kNever;
      uint64_t late = d < now ? now - d : 0;
      if (d >= now) now = d;
      callbacks[id](now, late);
    }
    if (now < time) now = time;
  }
  uint64_t now = 0;

 private:
  std::vector<std::function<void(uint64_t, uint64_t)>> callbacks;
  std::vector<uint64_t> deadline;
  std::set<std::pair<uint64_t, int>> armed;
};

// The same scripted devices on either queue: each firing logs itself and then,
// by a hash of (id, now, firing number), re-arms itself, arms or disarms
// another event, or catches the queue up further (nested, at most two deep).
template <class Q>
std::vector<Fire> run_script(Q& q, uint32_t seed, int nevents, int nops, std::vector<uint64_t>& trail) {
  std::vector<Fire> log;
  std::vector<int> fired(nevents, 0);
  int nesting = 0;
  // The result depends on the seed and arguments alone, so both queues make the same choices as
  // long as their firings agree; a first difference then spreads.
  auto mix = [seed](uint64_t a, uint64_t b, uint64_t c) {
    uint64_t h = seed * 0x9E3779B97F4A7C15ull;
    for (uint64_t v : {a, b, c}) h = (h ^ v) * 0x100000001B3ull;
    return h ^ (h >> 29);
  };
  for (int i = 0; i < nevents; ++i) {
    // The callback holds references to locals here, so the queue must not advance once this
    // function has returned.
    q.add([&, i](uint64_t now, uint64_t late) {
      log.push_back({i, now, late});
      uint64_t h = mix(i, now, fired[i]++);
      switch (h % 6) {
        case 0:
        // A delay of at least 1 keeps an event from re-arming at the same cycle forever.
        case 1: q.request(i, 1 + (h >> 8) % 40); break;
        case 2: q.request(int((h >> 8) % nevents), 1 + (h >> 16) % 30); break;
        case 3: q.request(int((h >> 8) % nevents), kNever); break;
        case 4:
          if (nesting < 2) {
            ++nesting;
            q.advance_to(now + (h >> 8) % 25);
            --nesting;
          }
          break;
        default: break;
      }
    });
  }
  std::mt19937 rng(seed);
  for (int op = 0; op < nops; ++op) {
    uint32_t kind = rng() % 10;
    if (kind < 5) {
      int id = int(rng() % nevents);
      uint32_t pick = rng() % 8;
      uint64_t delay = pick == 0 ? 0 : pick == 1 ? kNever : rng() % 60;
      q.request(id, delay);
    } else if (kind < 9) {
      q.advance_to(q.now + rng() % 50);
    } else {
      // The guard keeps the unsigned subtraction from wrapping, since at most 19 is taken off a
      // clock above 20.
      q.advance_to(q.now > 20 ? q.now - rng() % 20 : 0);  // a target below now
    }
    // Recorded after each operation, so a divergence shows even when nothing fired.
    trail.push_back(q.now);
    trail.push_back(q.next_deadline());
  }
  return log;
}

struct RefAdapter {
  Reference r;
  // A reference, so the script reads the live clock; a copy of the adapter would stay bound to the
  // source's clock.
  uint64_t& now = r.now;
  void add(std::function<void(uint64_t, uint64_t)> cb) { r.add(std::move(cb)); }
  void request(int id, uint64_t d) { r.request(id, d); }
  void advance_to(uint64_t t) { r.advance_to(t); }
  uint64_t next_deadline() const { return r.next_deadline(); }
};

struct RealAdapter {
  Scheduler s;
  uint64_t& now = s.now;
  void add(std::function<void(uint64_t, uint64_t)> cb) { s.add("e", std::move(cb)); }
  void request(int id, uint64_t d) { s.request(id, d); }
  void advance_to(uint64_t t) { s.advance_to(t); }
  uint64_t next_deadline() const { return s.next_deadline(); }
};

TEST(Scheduler, MatchesReferenceOnRandomSequences) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    // Gives 1 to 12 events: seed 11 yields 12 and seed 12 yields 1.
    int nevents = 1 + int(seed % 12);
    RefAdapter ref;
    RealAdapter real;
    std::vector<uint64_t> ref_trail, real_trail;
    auto want = run_script(ref, seed, nevents, 300, ref_trail);
    auto got = run_script(real, seed, nevents, 300, real_trail);
    ASSERT_EQ(got, want) << "seed " << seed;
    ASSERT_EQ(real_trail, ref_trail) << "seed " << seed;
    ASSERT_EQ(real.s.depth, 0);
  }
}

}  // namespace
