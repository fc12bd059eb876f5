// Run control: the run body that executes the guest (translated code, or the
// interpreter with --interpret), the runner's scheduler events ("rtc",
// "watchdog", "sampler"), the hooks it plugs into the memory map, the PowerVR
// core and the sync pulse generator, and the clean-up that leaves the machine
// safe to inspect once the run is over.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "host/captures.h"
#include "host/options.h"
#include "host/stop_run.h"
#include "runtime/core/abi.h"
#include "runtime/core/system.h"

namespace velt::host {

// Guest time: SH-4 cycles per second.
inline constexpr uint64_t kCyclesPerSecond = 200000000;
// Seconds from 1950-01-01 (the console clock's epoch) to 1970-01-01.
inline constexpr uint32_t kRtcEpochOffset = 631152000;

// CPU time of the thread that ran the guest, stored when the run body ends
// (nanoseconds of thread CPU time on this host; 0 until a run ended). The
// report prints it.
extern uint64_t g_game_thread_cycles;

// What the run body needs and what it reports.
struct RunState {
  explicit RunState(System& system) : system(system) {}

  System& system;
  uint32_t entry = 0;               // guest entry address
  sh4::EntryFn entry_fn = nullptr;  // its translated function; null without one
  bool interpret = false;           // --interpret: the interpreter runs the game
  std::string profile_path;         // host profile file; empty = no profiler
  uint32_t profile_interval = 1000; // microseconds
  std::atomic<bool>* done = nullptr;  // set when the body ends on a game thread

  const char* reason = "returned from the entry function";
  int exit_code = 0;
};

// Runs the guest once. A StopRun ends it with its reason; any std::exception
// with the reason "fault", a line on standard error and exit code 1. On every
// way out it records the thread's CPU time and stops the host profiler.
void run_body(RunState& run);

// Whether a run executes the guest on a game thread: only a windowed run,
// and not when VELT_SINGLE_THREAD is set to a value that is not empty and
// does not begin with "0".
bool runs_on_game_thread(bool windowed);

// Runs the body on a game thread while the calling thread calls `pump` (the
// window's event pump, which waits a few milliseconds each call) until the
// body is done, then joins the thread.
void run_on_game_thread(RunState& run, const std::function<void()>& pump);

// Four lines "  rN xxxxxxxx" of r0-r15, four registers a line.
void print_registers(FILE* out, const sh4::Ctx& ctx);

// ---- "rtc" -----------------------------------------------------------------

// The console clock's start value: seed + the 1950 offset when a seed is
// given; otherwise the host's local wall-clock time at `now` (the offset from
// UTC that applies at that moment, daylight-saving time included) + the 1950
// offset. Wraps modulo 2^32.
uint32_t rtc_initial_seconds(uint64_t seed, std::time_t now);

// Local time minus UTC at `now`, in seconds, daylight-saving time included.
int64_t local_utc_offset(std::time_t now);

// Adds "rtc": once per guest second it adds 1 to `seconds`. Armed one second
// ahead. Returns the event id.
int32_t add_rtc_event(sched::Scheduler& scheduler, uint32_t& seconds);

// ---- "watchdog" --------------------------------------------------------------

// The per-scanline check of the run's limits, the write-hash line of each
// frame and the first unmapped access.
struct Watchdog {
  Watchdog(System& system, bool& unmapped_reported) : system(system), unmapped_reported(unmapped_reported) {}

  // Adds the event with the generator's current line period and arms it.
  void add();
  // One firing at scheduler time `now`; throws StopRun at a limit.
  void fire(uint64_t now);

  System& system;
  bool& unmapped_reported;         // shared with the unmapped-access stop hook
  WriteHash* write_hash = nullptr; // --write-hash, or null
  bool stop_on_unmapped = false;   // VELT_STOP_ON_UNMAPPED
  uint64_t max_frames = 0;         // 0 = no limit
  uint64_t max_seconds = 0;        // 0 = no limit
  int32_t id = -1;
  uint64_t period = 0;             // cycles
};

// ---- "sampler" ---------------------------------------------------------------

// Adds "sampler", armed `period` cycles ahead; each firing takes one CPU
// sample of the register file into `samples`. Returns the event id.
int32_t add_sampler_event(System& system, uint64_t period, CpuSamples& samples);

// ---- hooks -------------------------------------------------------------------

// The memory map's fault callback under VELT_STOP_ON_UNMAPPED: at the first
// unmapped access (unless the watchdog reported one already) prints the
// access and the registers and throws StopRun "first unmapped memory access".
std::function<void(uint32_t address, uint32_t size, bool write)> make_unmapped_stop_hook(System& system,
                                                                                        bool& reported);

// The PowerVR core's first-data hook under --stop-on-ta.
std::function<void()> make_first_data_hook(bool& ta_seen);

// The sync pulse generator's vertical-blank hook: the extensions' on_vblank,
// the --press buttons of this frame into the port A controller's active-low
// button word (`pad_buttons`, null while there is no controller; untouched
// when there are no presses), then `bus_vblank` (the Maple bus; may be empty).
std::function<void()> make_vblank_hook(System& system, const std::vector<Press>& presses, uint16_t* pad_buttons,
                                       std::function<void()> bus_vblank);

// The buttons held at `frame`: the OR of every press with F <= frame < F + 2.
uint16_t pressed_at(const std::vector<Press>& presses, uint64_t frame);

}  // namespace velt::host
