// Frame pacing: the two sleeps the live window paces the guest with, the
// pacing statistics it fills, and their end-of-run report.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace velt::host {

using SteadyTime = std::chrono::steady_clock::time_point;

// An ordinary sleep until t with relative sleeps, resumed after interruptions.
// Returns at once when t has passed; never earlier than t otherwise.
void pacing_sleep_until(SteadyTime t);

// A sub-millisecond sleep until t: an absolute wait on the monotonic clock
// with the finest timer slack, optionally finished by busy-waiting the last
// VELT_SPIN_MS milliseconds. Returns at once when t has passed.
void precise_sleep_until(SteadyTime t);

// The same with an explicit spin margin in microseconds (0: no busy-wait).
void precise_sleep_until(SteadyTime t, int64_t spin_us);

// The spin margin in microseconds that a VELT_SPIN_MS value gives
// (null: the variable is absent, which gives 0).
int64_t spin_margin_us(const char* value);

// Reads a millisecond setting from the environment: when the variable is
// present, sets ns to its value (atof) in whole nanoseconds; otherwise leaves
// ns unchanged.
void env_ms(const char* name, int64_t& ns);

// One guest frame that took too long, with what the host did in it.
struct LateFrame {
  uint64_t guest_frame = 0;
  float frame_ms = 0;
  uint64_t textures_decoded = 0;
  uint64_t pipelines_made = 0;
  float render_ms = 0;
  float decode_ms = 0;
};

// Pacing statistics of a windowed run; the live window fills them on the
// thread that runs the guest, report() reads them after that thread is done.
struct Pacing {
  std::vector<float> frame_ms;     // host milliseconds of each guest frame
  double overshoot_sum_ms = 0;     // measured sleep overshoots
  double overshoot_max_ms = 0;
  uint64_t sleeps = 0;
  std::vector<LateFrame> late_frames;
  std::vector<float> input_age_ms;  // pads read -> frame presented

  // The live window's bookkeeping between input steps.
  std::optional<SteadyTime> last_input_step;
  std::optional<SteadyTime> pads_read;
  uint64_t decoded_at_input = 0;    // renderer totals at the previous input step
  uint64_t pipelines_at_input = 0;
  uint64_t render_ns_at_input = 0;
  uint64_t decode_ns_at_input = 0;

  // Prints the pacing lines to standard output (nothing below 10 frames).
  void report() const;
};

}  // namespace velt::host
