/*
 * Runs the guest and supplies the events and hooks that act while it runs. run_body interprets the
 * program or enters translated code, and turns the exceptions that end it into a stop reason and
 * exit code. It works on the calling thread or, through run_on_game_thread, on a thread of its own
 * while the caller pumps. The rtc, watchdog and sampler events keep going by requesting themselves
 * again from their callbacks. The watchdog and the stopping hooks end a run by throwing StopRun,
 * which run_body catches.
 */
#include "host/run.h"

#include <cstdlib>
#include <exception>
#include <thread>

#include "host/crash.h"
#include "host/extension.h"
#include "host/profiler.h"
#include "runtime/interp/interpreter.h"

namespace velt::host {

namespace {

// Whatever way the body is left: the thread's CPU time, the profiler stopped,
// and on a game thread the done flag.
class BodyExit {
 public:
  BodyExit(RunState& run, bool profiling) : run_(run), profiling_(profiling) {}
  // The CPU time is read first, so that stopping the profiler and writing its file is not counted.
  // The done flag comes last, because the pumping thread stops waiting once it sees it; without a
  // game thread the pointer is null.
  ~BodyExit() {
    g_game_thread_cycles = thread_cpu_cycles();
    if (profiling_) host_profiler_stop();
    if (run_.done) run_.done->store(true, std::memory_order_seq_cst);
  }
  BodyExit(const BodyExit&) = delete;
  BodyExit& operator=(const BodyExit&) = delete;

 private:
  RunState& run_;
  bool profiling_;
};

void interpret_game(RunState& run) {
  System& system = run.system;
  system.interpret_exceptions = true;
  // The run ends when the entry returns to the address it was entered with,
  // as a translated entry function's return does (pc 0 when nothing set pr).
  const uint32_t stop = system.ctx.pr;
  system.ctx.pc = run.entry;
  devinterp::Options options;
  options.call_translated = false;
  // Calls into the BIOS entry points still reach their registered functions.
  options.lo = 0x8C001000u;
  options.hi = 0x8C00100Cu;
  options.catch_nonlocal = false;
  options.max_steps = 0;
  // With catch_nonlocal off, a non-local return arrives here as an exception. Interpretation
  // resumes at its pc with the rest of the context as the guest left it, unless the pc is 0 or the
  // stop address, which ends the run.
  for (;;) {
    try {
      devinterp::run(system.ctx, system.memory, stop, options, nullptr);
      return;
    } catch (const sh4::NonLocalReturn& e) {
      if (e.pc == 0 || e.pc == stop) return;
      system.ctx.pc = e.pc;
    }
  }
}

}  // namespace

void run_body(RunState& run) {
  const bool profiling = !run.profile_path.empty();
  // Must run on the guest's own thread, since the profiler samples its caller.
  if (profiling) host_profiler_start(run.profile_path, run.profile_interval);
  // Declared outside the try block, so it is destroyed after a handler has set the reason and exit
  // code.
  BodyExit on_exit(run, profiling);
  System& system = run.system;
  try {
    if (run.interpret) {
      interpret_game(run);
    } else if (run.entry_fn) {
      sh4::run_guest(system.ctx, system.memory, run.entry_fn);
    } else {
      sh4::run_guest(system.ctx, system.memory, run.entry);
    }
  } catch (const StopRun& stop) {
    // A requested stop is no failure, so the exit code stays untouched.
    run.reason = stop.reason;
  } catch (const std::exception& e) {
    run.reason = "fault";
    std::fprintf(stderr, "fault: %s (hooks at fault: %p, system: %p)\n", e.what(),
                 static_cast<void*>(sh4::hooks()), static_cast<void*>(&system));
    run.exit_code = 1;
  }
}

bool runs_on_game_thread(bool windowed) {
  if (!windowed) return false;
  const char* single = std::getenv("VELT_SINGLE_THREAD");
  // Only the first character counts: unset, empty or anything starting with 0 keeps the game
  // thread, while "1" turns it off.
  return !(single && single[0] != '\0' && single[0] != '0');
}

void run_on_game_thread(RunState& run, const std::function<void()>& pump) {
  // The flag lives on this stack frame, so the thread is joined before run.done is cleared and the
  // frame ends. The loop has no wait of its own; pacing is up to pump.
  std::atomic<bool> done{false};
  run.done = &done;
  std::thread game([&run] {
    std::string error;
    crash_handler_attach_thread(error);
    run_body(run);
  });
  while (!done.load(std::memory_order_seq_cst)) pump();
  game.join();
  run.done = nullptr;
}

void print_registers(FILE* out, const sh4::Ctx& ctx) {
  for (unsigned i = 0; i < 16; i += 4)
    std::fprintf(out, "  r%-2u %08x  r%-2u %08x  r%-2u %08x  r%-2u %08x\n", i, ctx.r[i], i + 1, ctx.r[i + 1], i + 2,
                 ctx.r[i + 2], i + 3, ctx.r[i + 3]);
}

// ---- "rtc" -----------------------------------------------------------------

int64_t local_utc_offset(std::time_t now) {
  // The offset of the broken-down local time itself: unlike the difference of
  // mktime of the local and of the UTC broken-down time (whose DST flag is 0),
  // it includes daylight-saving time when that is in force at `now`.
  std::tm local{};
  // Without a local time the offset is 0, which leaves the clock at UTC.
  if (!localtime_r(&now, &local)) return 0;
  return static_cast<int64_t>(local.tm_gmtoff);
}

uint32_t rtc_initial_seconds(uint64_t seed, std::time_t now) {
  // A nonzero seed replaces the host clock, which makes the start time repeatable.
  if (seed != 0) return static_cast<uint32_t>(seed + kRtcEpochOffset);
  const int64_t local = static_cast<int64_t>(now) + local_utc_offset(now);
  return static_cast<uint32_t>(static_cast<uint64_t>(local) + kRtcEpochOffset);
}

int32_t add_rtc_event(sched::Scheduler& scheduler, uint32_t& seconds) {
  sched::Scheduler* s = &scheduler;
  // Added without a callback first, because the callback needs the id that add returns. It holds
  // seconds by reference, so that variable must outlive the event.
  const int32_t id = scheduler.add("rtc", nullptr);
  scheduler.events[static_cast<size_t>(id)].callback = [s, id, &seconds](uint64_t, uint64_t) {
    seconds += 1;
    s->request(id, kCyclesPerSecond);
  };
  scheduler.request(id, kCyclesPerSecond);
  return id;
}

// ---- "watchdog" --------------------------------------------------------------

void Watchdog::add() {
  period = static_cast<uint64_t>(system.spg.line_cycles);
  // The callback captures this, so the Watchdog must stay at its address while the event exists.
  id = system.scheduler.add("watchdog", [this](uint64_t now, uint64_t) { fire(now); });
  system.scheduler.request(id, period);
}

void Watchdog::fire(uint64_t now) {
  const uint64_t frame = system.spg.frames;
  // Comes before the limit checks, so the hash also gets the tick on which the run stops.
  if (write_hash && write_hash->is_open()) write_hash->on_watchdog(frame, now, system.memory);

  const mem::FaultLog& faults = system.memory.faults;
  if (!unmapped_reported && faults.total != 0) {
    unmapped_reported = true;
    const sh4::Ctx& ctx = system.ctx;
    std::fprintf(stderr, "first unmapped access by frame %llu (%.3f guest s): pc 0x%08x pr 0x%08x r15 0x%08x\n",
                 static_cast<unsigned long long>(frame), static_cast<double>(now) / static_cast<double>(kCyclesPerSecond),
                 ctx.pc, ctx.pr, ctx.r[15]);
    print_registers(stderr, ctx);
    const std::vector<mem::FaultRecord> records = faults.records();
    for (size_t i = 0; i < records.size() && i < 8; ++i)
      std::fprintf(stderr, "  %s%u 0x%08x x%llu\n", records[i].is_write ? "write" : "read", records[i].size,
                   records[i].addr, static_cast<unsigned long long>(records[i].count));
    if (stop_on_unmapped) throw StopRun{"first unmapped memory access"};
  }

  // A limit of 0 means none, here and for the seconds below.
  if (max_frames != 0 && frame >= max_frames) throw StopRun{"frame limit"};
  // now >= max_seconds * cycles-per-second, without overflowing the product.
  if (max_seconds != 0 && now / kCyclesPerSecond >= max_seconds) throw StopRun{"time limit"};
  // Reached only when nothing above threw, so a stopped run leaves no new request.
  system.scheduler.request(id, period);
}

// ---- "sampler" ---------------------------------------------------------------

int32_t add_sampler_event(System& system, uint64_t period, CpuSamples& samples) {
  System* sys = &system;
  const int32_t id = system.scheduler.add("sampler", nullptr);
  system.scheduler.events[static_cast<size_t>(id)].callback = [sys, id, period, &samples](uint64_t now, uint64_t) {
    samples.take(now, *sys);
    sys->scheduler.request(id, period);
  };
  system.scheduler.request(id, period);
  return id;
}

// ---- hooks -------------------------------------------------------------------

std::function<void(uint32_t, uint32_t, bool)> make_unmapped_stop_hook(System& system, bool& reported) {
  return [&system, &reported](uint32_t address, uint32_t size, bool write) {
    if (reported) return;
    // Set before the throw, so later unmapped accesses return quietly. The caller's flag is held
    // by reference and must outlive the hook.
    reported = true;
    const sh4::Ctx& ctx = system.ctx;
    std::fprintf(stderr, "unmapped %s%u of 0x%08x at frame %llu: pc 0x%08x pr 0x%08x r15 0x%08x\n",
                 write ? "write" : "read", size * 8, address, static_cast<unsigned long long>(system.spg.frames),
                 ctx.pc, ctx.pr, ctx.r[15]);
    print_registers(stderr, ctx);
    std::fprintf(stderr, "  guest call chain: not available on this platform\n");
    throw StopRun{"first unmapped memory access"};
  };
}

std::function<void()> make_first_data_hook(bool& ta_seen) {
  return [&ta_seen] {
    // Must precede the throw: finish_run turns a clean exit into 1 under stop_on_ta when this flag
    // is still false.
    ta_seen = true;
    throw StopRun{"first TA FIFO data"};
  };
}

uint16_t pressed_at(const std::vector<Press>& presses, uint64_t frame) {
  // Each press is held for two frames: one at frame 100 counts at 100 and 101, not at 102. Testing
  // p.frame <= frame first keeps the unsigned difference from wrapping, and overlapping presses
  // are combined.
  uint16_t held = 0;
  for (const Press& p : presses)
    if (p.frame <= frame && frame - p.frame < 2) held = static_cast<uint16_t>(held | p.buttons);
  return held;
}

std::function<void()> make_vblank_hook(System& system, const std::vector<Press>& presses, uint16_t* pad_buttons,
                                       std::function<void()> bus_vblank) {
  return [&system, &presses, pad_buttons, bus_vblank = std::move(bus_vblank)] {
    for (Extension* extension : extensions()) extension->on_vblank(system);
    // Pad bits are 0 while pressed, hence the inversion: 0x0008 is stored as 0xFFF7. This happens
    // before bus_vblank, and an empty press list leaves the pad's value alone.
    if (!presses.empty() && pad_buttons)
      *pad_buttons = static_cast<uint16_t>(~pressed_at(presses, system.spg.frames));
    if (bus_vblank) bus_vblank();
  };
}

}  // namespace velt::host
