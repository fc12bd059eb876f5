/*
 * Blocks the calling thread until a steady-clock deadline and prints a summary of recorded frame
 * times. A precise sleep has two phases: a blocking wait up to the spin margin, then a loop on the
 * clock. The blocking wait falls back from the platform's absolute sleep to repeated relative
 * ones. The report sorts copies, so the recorded order survives.
 */
#include "host/pacing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "runtime/platform/platform.h"

namespace velt::host {

namespace {

using Clock = std::chrono::steady_clock;

int64_t to_ns(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The variable is read once, on the first call; later changes to the environment have no effect.
int64_t env_spin_margin_us() {
  static const int64_t spin = spin_margin_us(std::getenv("VELT_SPIN_MS"));
  return spin;
}

// Sleeps until t without busy-waiting: an absolute wait on the monotonic
// clock (which steady_clock reads), or the relative sleeps of
// pacing_sleep_until when the host refuses it.
void wait_until(SteadyTime t) {
  // The flag is per thread, so each thread that waits here lowers its timer slack once, even if
  // its first deadline has already passed.
  thread_local bool prepared = false;
  if (!prepared) {
    prepared = true;
    platform::lower_timer_slack();
  }
  if (Clock::now() >= t) return;
  if (!platform::sleep_until_ns(to_ns(t))) pacing_sleep_until(t);
}

}  // namespace

void pacing_sleep_until(SteadyTime t) {
  auto now = Clock::now();
  if (now >= t) return;
  platform::sleep_for_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(t - now).count());
  // A relative sleep measured against another clock reading can come up a few
  // nanoseconds short; finish on the steady clock itself.
  while ((now = Clock::now()) < t)
    platform::sleep_for_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(t - now).count());
}

// The text is in milliseconds: "2.5" gives 2500. Text that atof cannot read gives 0, and a
// negative result also means no busy-wait to precise_sleep_until.
int64_t spin_margin_us(const char* value) {
  if (!value) return 0;
  return int64_t(std::atof(value) * 1000.0);
}

void precise_sleep_until(SteadyTime t) { precise_sleep_until(t, env_spin_margin_us()); }

void precise_sleep_until(SteadyTime t, int64_t spin_us) {
  if (spin_us > 0) {
    // With a margin of 2000 and a deadline 10 ms away, the thread blocks for about 8 ms and polls
    // the clock for the rest. With less than the margin left, it only polls.
    SteadyTime early = t - std::chrono::microseconds(spin_us);
    if (Clock::now() < early) wait_until(early);
    while (Clock::now() < t) {
    }
    return;
  }
  wait_until(t);
}

// A value of "16.5" stores 16500000. A variable that is present but not numeric stores 0 instead
// of keeping the default.
void env_ms(const char* name, int64_t& ns) {
  if (const char* v = std::getenv(name)) ns = int64_t(std::atof(v) * 1000000.0);
}

void Pacing::report() const {
  if (frame_ms.size() < 10) return;
  std::vector<float> sorted(frame_ms);
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  double sum = 0;
  size_t over20 = 0, over33 = 0;
  for (float f : sorted) {
    sum += f;
    if (f > 20.0f) ++over20;
    if (f > 33.4f) ++over33;
  }
  // The index is rounded down: with 100 frames, 0.95 * 99 = 94.05 picks index 94. No interpolation
  // takes place.
  auto pct = [&](double q) { return double(sorted[size_t(std::floor(q * double(n - 1)))]); };
  double overshoot_mean = sleeps ? overshoot_sum_ms / double(sleeps) : 0.0;
  std::printf(
      "pacing: %zu frames, mean %.2f ms, p50 %.2f p95 %.2f p99 %.2f max %.1f ms, %zu over 20 ms, %zu over 33 ms; "
      "sleep overshoot mean %.2f max %.2f ms (%llu sleeps)\n",
      n, sum / double(n), pct(0.5), pct(0.95), pct(0.99), double(sorted.back()), over20, over33, overshoot_mean,
      overshoot_max_ms, static_cast<unsigned long long>(sleeps));

  // Input ages have their own minimum of ten, since their count can differ from the frame count.
  // The median here is element m / 2, the upper middle of an even count.
  if (input_age_ms.size() >= 10) {
    std::vector<float> age(input_age_ms);
    std::sort(age.begin(), age.end());
    const size_t m = age.size();
    double age_sum = 0;
    for (float a : age) age_sum += a;
    std::printf(
        "pacing: input age at present (pads read -> frame presented): mean %.2f ms, p50 %.2f p95 %.2f max %.1f ms\n",
        age_sum / double(m), double(age[m / 2]), double(age[size_t(std::floor(0.95 * double(m - 1)))]),
        double(age.back()));
  }

  if (!late_frames.empty()) {
    std::printf(
        "pacing: late frames (guest frame: ms, textures decoded, pipelines made, render ms, of which texture decode "
        "ms):");
    for (const LateFrame& l : late_frames)
      std::printf(" %llu:%.0f/%llut/%llup/%.0fr/%.0fd", static_cast<unsigned long long>(l.guest_frame),
                  double(l.frame_ms), static_cast<unsigned long long>(l.textures_decoded),
                  static_cast<unsigned long long>(l.pipelines_made), double(l.render_ms), double(l.decode_ms));
    std::printf("\n");
  }
}

}  // namespace velt::host
