// Run control in-process: the run body's ways out, the watchdog's limits, the
// held --press buttons and the console clock's start value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <chrono>

#include "host/run.h"
#include "host/stop_run.h"

namespace velt::host {
namespace {

// These three entries cover the ways guest code can leave run_body: a plain return, a StopRun
// carrying its own reason, and any other exception, which becomes the reason "fault" with exit
// code 1.
void entry_returns(sh4::Ctx& ctx, Memory&) { ctx.cycles += 10; }
void entry_stops(sh4::Ctx&, Memory&) { throw StopRun{"frame limit"}; }
void entry_faults(sh4::Ctx&, Memory&) { throw std::runtime_error("bad guest"); }

TEST(RunBody, EveryWayOutKeepsItsReasonRecordsCpuTimeAndStopsTheProfiler) {
  struct Case {
    sh4::EntryFn fn;
    const char* reason;
    int exit_code;
  };
  const Case cases[] = {
      {entry_returns, "returned from the entry function", 0},
      {entry_stops, "frame limit", 0},
      {entry_faults, "fault", 1},
  };
  // The process id in the name keeps test processes running at the same time off each other's
  // profile.
  const std::filesystem::path profile =
      std::filesystem::temp_directory_path() / ("velt-run-body-" + std::to_string(::getpid()) + ".txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    System system;
    // The profile and the cycle counter outlive a case, so both are reset here. Otherwise what one
    // case left behind would satisfy the checks of the next.
    std::filesystem::remove(profile);
    g_game_thread_cycles = 0;
    std::atomic<bool> done{false};
    RunState run(system);
    run.entry = 0x8C010000u;
    run.entry_fn = c.fn;
    run.profile_path = profile.string();
    run.done = &done;
    run_body(run);
    EXPECT_STREQ(run.reason, c.reason);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_NE(g_game_thread_cycles, 0u);
    EXPECT_TRUE(done.load());
    EXPECT_TRUE(std::filesystem::exists(profile)) << "the profiler was not stopped";
  }
  std::filesystem::remove(profile);
}

TEST(RunBody, AWindowedRunUsesAGameThreadUnlessAskedNotTo) {
  const char* old = std::getenv("VELT_SINGLE_THREAD");
  // Copied into a string because the pointer from getenv may not survive the setenv and unsetenv
  // calls below.
  const std::string saved = old ? old : "";
  ::unsetenv("VELT_SINGLE_THREAD");
  EXPECT_FALSE(runs_on_game_thread(false));
  EXPECT_TRUE(runs_on_game_thread(true));
  ::setenv("VELT_SINGLE_THREAD", "0", 1);
  // Unset, "0" and empty all leave the game thread on; "1" turns it off. A run without a window
  // stays off it even with the variable unset.
  EXPECT_TRUE(runs_on_game_thread(true));
  ::setenv("VELT_SINGLE_THREAD", "", 1);
  EXPECT_TRUE(runs_on_game_thread(true));
  ::setenv("VELT_SINGLE_THREAD", "1", 1);
  EXPECT_FALSE(runs_on_game_thread(true));
  if (old)
    ::setenv("VELT_SINGLE_THREAD", saved.c_str(), 1);
  else
    ::unsetenv("VELT_SINGLE_THREAD");

  // The body runs on another thread while this one pumps until it is done.
  System system;
  RunState run(system);
  run.entry_fn = entry_stops;
  const std::thread::id main_thread = std::this_thread::get_id();
  int pumps = 0;
  run_on_game_thread(run, [&] {
    // The pump has to stay on the calling thread; only the run body moves to the other one.
    EXPECT_EQ(std::this_thread::get_id(), main_thread);
    ++pumps;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_STREQ(run.reason, "frame limit");
  // Once the call is over, the run must no longer point at a done flag.
  EXPECT_EQ(run.done, nullptr);
}

TEST(Watchdog, StopsAtTheFrameLimitBeforeTheTimeLimitAndOtherwiseRearms) {
  System system;
  bool reported = false;
  Watchdog watchdog(system, reported);
  watchdog.max_frames = 3;
  watchdog.max_seconds = 2;
  watchdog.add();
  EXPECT_EQ(watchdog.period, 12711u);

  // Calls fire directly with a chosen frame count and cycle time, and turns the StopRun into its
  // reason. An empty string means the watchdog let the run go on.
  const auto reason_at = [&](uint64_t frames, uint64_t now) -> std::string {
    system.spg.frames = frames;
    try {
      watchdog.fire(now);
    } catch (const StopRun& stop) {
      return stop.reason;
    }
    return "";
  };
  // Two frames of three and one cycle short of two seconds: neither limit is reached, so fire must
  // set its next deadline. That deadline counts from the scheduler's own time, not from the value
  // passed to fire.
  EXPECT_EQ(reason_at(2, 2 * kCyclesPerSecond - 1), "");
  EXPECT_EQ(system.scheduler.deadlines[static_cast<size_t>(watchdog.id)], system.scheduler.now + watchdog.period);
  EXPECT_EQ(reason_at(2, 2 * kCyclesPerSecond), "time limit");
  // Both limits are due here, and the frame limit is the one reported.
  EXPECT_EQ(reason_at(3, 2 * kCyclesPerSecond), "frame limit");

  // No limits: nothing stops, even at the end of time.
  watchdog.max_frames = 0;
  // Zero means no limit, for frames and seconds alike.
  watchdog.max_seconds = 0;
  EXPECT_EQ(reason_at(~uint64_t{0}, ~uint64_t{0} - 1), "");
  // A huge seconds limit does not wrap round into an early stop.
  watchdog.max_seconds = ~uint64_t{0} / 2;
  EXPECT_EQ(reason_at(0, 4 * kCyclesPerSecond), "");
}

TEST(Presses, EachPressIsHeldForTwoFramesAndPressesOfAFrameCombine) {
  const std::vector<Press> presses = {{100, 0x0004}, {101, 0x0002}, {0, 0x8000}};
  EXPECT_EQ(pressed_at(presses, 0), 0x8000);
  EXPECT_EQ(pressed_at(presses, 1), 0x8000);
  EXPECT_EQ(pressed_at(presses, 2), 0);
  EXPECT_EQ(pressed_at(presses, 99), 0);
  EXPECT_EQ(pressed_at(presses, 100), 0x0004);
  // The press of frame 100 is still held when that of frame 101 begins: 0x0004 | 0x0002 = 0x0006.
  EXPECT_EQ(pressed_at(presses, 101), 0x0006);
  EXPECT_EQ(pressed_at(presses, 102), 0x0002);
  EXPECT_EQ(pressed_at(presses, 103), 0);
  // On the last possible frame number, frame + 2 would wrap to 1, yet the press must still count
  // as held.
  EXPECT_EQ(pressed_at({{~uint64_t{0}, 1}}, ~uint64_t{0}), 1);

  // The vblank hook writes the active-low word only when there are presses.
  System system;
  uint16_t buttons = 0x1234;
  system.spg.frames = 101;
  make_vblank_hook(system, presses, &buttons, nullptr)();
  // The inverse of 0x0006 in 16 bits: a pressed button is a cleared bit.
  EXPECT_EQ(buttons, 0xFFF9);
  const std::vector<Press> none;
  buttons = 0x1234;
  make_vblank_hook(system, none, &buttons, nullptr)();
  EXPECT_EQ(buttons, 0x1234);
}

TEST(Clock, StartsFromTheSeedOrFromLocalTimeWithDaylightSavingTime) {
  EXPECT_EQ(rtc_initial_seconds(5, 0), 631152005u);
  // The seed is picked so that adding the epoch offset gives 2^32 + 3, which keeps only 3 in 32
  // bits.
  EXPECT_EQ(rtc_initial_seconds((uint64_t{1} << 32) - kRtcEpochOffset + 3, 0), 3u);

  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  const std::time_t winter = 1705320000;  // 2024-01-15 12:00 UTC
  const std::time_t summer = 1719835200;  // 2024-07-01 12:00 UTC
  EXPECT_EQ(local_utc_offset(winter), 3600);
  EXPECT_EQ(local_utc_offset(summer), 7200);
  // A seed of 0 selects the given time instead, moved by the local offset of that date, here two
  // hours.
  EXPECT_EQ(rtc_initial_seconds(0, summer), static_cast<uint32_t>(summer + 7200 + kRtcEpochOffset));
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(Clock, TheRtcEventTicksOncePerGuestSecond) {
  sched::Scheduler scheduler;
  uint32_t seconds = 10;
  add_rtc_event(scheduler, seconds);
  scheduler.advance_to(kCyclesPerSecond - 1);
  EXPECT_EQ(seconds, 10u);
  scheduler.advance_to(kCyclesPerSecond);
  EXPECT_EQ(seconds, 11u);
  // One jump across two second boundaries must tick twice, 11 to 13; the 5 extra cycles add
  // nothing.
  scheduler.advance_to(3 * kCyclesPerSecond + 5);
  EXPECT_EQ(seconds, 13u);
}

TEST(Hooks, TheUnmappedStopHookFiresOnceAndTheFirstDataHookStops) {
  System system;
  bool reported = false;
  auto hook = make_unmapped_stop_hook(system, reported);
  ::testing::internal::CaptureStderr();
  // Size 4 with the write flag false is what the message calls read32. This first call sets
  // reported before throwing, which is why the second call returns quietly.
  EXPECT_THROW(hook(0xB8000000u, 4, false), StopRun);
  EXPECT_NO_THROW(hook(0xB8000004u, 2, true));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("unmapped read32 of 0xb8000000 at frame 0: pc ", 0), 0u) << err;
  EXPECT_TRUE(reported);

  bool ta_seen = false;
  try {
    make_first_data_hook(ta_seen)();
    FAIL();
  } catch (const StopRun& stop) {
    EXPECT_STREQ(stop.reason, "first TA FIFO data");
  }
  // The flag must be set although the hook leaves by an exception.
  EXPECT_TRUE(ta_seen);
}

}  // namespace
}  // namespace velt::host
