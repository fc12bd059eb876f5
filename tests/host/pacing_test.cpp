// Frame pacing sleeps and the pacing report.
#include "host/pacing.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velt::host::Pacing;

struct SleepCase {
  const char* name;
  void (*sleep)(velt::host::SteadyTime);
};

void precise_no_spin(velt::host::SteadyTime t) { velt::host::precise_sleep_until(t, 0); }
void precise_spin(velt::host::SteadyTime t) { velt::host::precise_sleep_until(t, 1500); }

const SleepCase kSleeps[] = {
    {"pacing", velt::host::pacing_sleep_until},
    {"precise", precise_no_spin},
    {"precise_spin_1.5ms", precise_spin},
};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

TEST(PacingSleep, EndsAtOrAfterItsDeadlineAndNotMuchLater) {
  for (const SleepCase& c : kSleeps) {
    for (auto wait : {300us, 2000us, 12000us}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(wait.count()) + " us");
      auto deadline = Clock::now() + wait;
      c.sleep(deadline);
      auto end = Clock::now();
      EXPECT_GE(end, deadline);
      // Loose, for loaded machines: catches a sleep that ignores its deadline
      // or takes its length in the wrong unit, nothing finer.
      EXPECT_LT(ms_between(deadline, end), 500.0);
    }
  }
}

TEST(PacingSleep, PastDeadlineReturnsAtOnce) {
  for (const SleepCase& c : kSleeps) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    c.sleep(start - 5ms);
    c.sleep(Clock::time_point{});
    EXPECT_LT(ms_between(start, Clock::now()), 5.0);
  }
}

// Signals without SA_RESTART cut sleeps short; both sleeps must go on.
std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

TEST(PacingSleep, InterruptedSleepsResumeUntilTheDeadline) {
  struct sigaction sa{}, old{};
  sa.sa_handler = count_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  for (const SleepCase& c : kSleeps) {
    SCOPED_TRACE(c.name);
    // On a loaded machine the signalling thread may not run during a sleep;
    // such an attempt proves nothing and is repeated.
    for (int attempt = 0; attempt < 5; ++attempt) {
      g_signals = 0;
      pthread_t self = pthread_self();
      std::atomic<bool> done{false};
      std::thread pest([&] {
        while (!done.load()) {
          pthread_kill(self, SIGUSR1);
          std::this_thread::sleep_for(2ms);
        }
      });
      auto deadline = Clock::now() + 40ms;
      c.sleep(deadline);
      auto end = Clock::now();
      int during = g_signals.load();
      done = true;
      pest.join();
      EXPECT_GE(end, deadline);
      if (during >= 2) break;
      EXPECT_LT(attempt, 4) << "no signal arrived during any sleep";
    }
  }
  sigaction(SIGUSR1, &old, nullptr);
}

// Voluntary context switches of this thread: a busy-wait makes none, a
// sleep at least one.
long voluntary_switches() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nvcsw;
}

TEST(PacingSleep, SpinMarginBusyWaitsOnlyTheLastStretch) {
  // A 1 ms sleep with a 1.5 ms margin is a pure busy-wait.
  long before = voluntary_switches();
  velt::host::precise_sleep_until(Clock::now() + 1ms, 1500);
  EXPECT_EQ(voluntary_switches() - before, 0);
  // A 10 ms sleep with the same margin blocks first, then busy-waits.
  before = voluntary_switches();
  auto deadline = Clock::now() + 10ms;
  velt::host::precise_sleep_until(deadline, 1500);
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_GE(voluntary_switches() - before, 1);
  // Without a margin a 20 ms sleep costs next to no CPU.
  uint64_t cpu0 = velt::platform::thread_cpu_time_ns();
  velt::host::precise_sleep_until(Clock::now() + 20ms, 0);
  EXPECT_LT(velt::platform::thread_cpu_time_ns() - cpu0, 5000000u);
}

TEST(PacingSleep, SpinMarginFromEnvironmentText) {
  struct {
    const char* value;
    int64_t us;
  } cases[] = {{nullptr, 0}, {"1.5", 1500}, {"2", 2000}, {"0", 0}, {"fast", 0}, {"0.25", 250}};
  for (const auto& c : cases) EXPECT_EQ(velt::host::spin_margin_us(c.value), c.us) << (c.value ? c.value : "absent");
}

TEST(PacingSleep, EnvironmentMillisecondsReader) {
  int64_t ns = 777;
  unsetenv("VELT_TEST_PACING_MS");
  velt::host::env_ms("VELT_TEST_PACING_MS", ns);
  EXPECT_EQ(ns, 777);
  setenv("VELT_TEST_PACING_MS", "2.5", 1);
  velt::host::env_ms("VELT_TEST_PACING_MS", ns);
  EXPECT_EQ(ns, 2500000);
  setenv("VELT_TEST_PACING_MS", "junk", 1);
  velt::host::env_ms("VELT_TEST_PACING_MS", ns);
  EXPECT_EQ(ns, 0);
  unsetenv("VELT_TEST_PACING_MS");
}

std::string report_of(const Pacing& p) {
  ::testing::internal::CaptureStdout();
  p.report();
  return ::testing::internal::GetCapturedStdout();
}

TEST(PacingReport, PrintsFrameInputAndLateFrameLines) {
  Pacing p;
  // Unsorted on purpose; 20.0 is not over 20 ms, 33.4 not over 33 ms, 33.5 is.
  p.frame_ms = {33.5f, 10, 16, 11, 20, 12, 33.4f, 13, 15, 14};
  p.overshoot_sum_ms = 3.0;
  p.overshoot_max_ms = 1.25;
  p.sleeps = 4;
  p.input_age_ms = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  p.late_frames.push_back({120, 40.4f, 3, 1, 12.6f, 5.2f});
  p.late_frames.push_back({7, 33.5f, 0, 0, 0.2f, 0});
  EXPECT_EQ(report_of(p),
            "pacing: 10 frames, mean 17.79 ms, p50 14.00 p95 33.40 p99 33.40 max 33.5 ms, 2 over 20 ms, 1 over 33 ms; "
            "sleep overshoot mean 0.75 max 1.25 ms (4 sleeps)\n"
            "pacing: input age at present (pads read -> frame presented): mean 5.50 ms, p50 6.00 p95 9.00 max 10.0 "
            "ms\n"
            "pacing: late frames (guest frame: ms, textures decoded, pipelines made, render ms, of which texture "
            "decode ms): 120:40/3t/1p/13r/5d 7:34/0t/0p/0r/0d\n");
}

TEST(PacingReport, FewFramesPrintNothingAndOptionalLinesNeedData) {
  Pacing p;
  p.frame_ms.assign(9, 16.7f);
  p.input_age_ms.assign(20, 3.0f);
  p.late_frames.push_back({1, 40, 0, 0, 0, 0});
  EXPECT_EQ(report_of(p), "");

  Pacing q;
  q.frame_ms.assign(10, 16.0f);
  q.input_age_ms.assign(9, 3.0f);  // below 10: no input-age line
  EXPECT_EQ(report_of(q),
            "pacing: 10 frames, mean 16.00 ms, p50 16.00 p95 16.00 p99 16.00 max 16.0 ms, 0 over 20 ms, 0 over 33 ms; "
            "sleep overshoot mean 0.00 max 0.00 ms (0 sleeps)\n");
}

}  // namespace
