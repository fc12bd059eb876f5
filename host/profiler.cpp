/*
 * Samples the call stack of one thread at intervals and writes how often each distinct stack was
 * seen. Starting opens the sampler on the calling thread and launches a second thread, which
 * captures, names and counts stacks until told to stop. The counts need no lock: the sampling
 * thread alone changes them, and stopping reads them after joining it. A global pointer marks a
 * running profile.
 */
#include "host/profiler.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <thread>
#include <unordered_map>

#include "host/crash.h"
#include "runtime/platform/platform.h"
#include "runtime/core/file_save.h"

namespace velt::host {

struct FrameNamer::Impl {
  platform::ModuleTable modules;
  std::unordered_map<uintptr_t, std::string> names;  // module base -> file name
};

FrameNamer::FrameNamer() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
FrameNamer::~FrameNamer() = default;

// Appends the module's file name and the hexadecimal offset from its base: 0x50001a40 in
// /usr/lib/libx.so loaded at 0x50000000 becomes "libx.so+1a40". Offsets do not depend on the load
// address, so keys stay comparable between runs. An address in no known module becomes
// "?+50001a40". The shortened name is cached by module base.
void FrameNamer::append(std::string& key, uintptr_t address) {
  char offset[24];
  const platform::Module* m = impl_->modules.find(address);
  if (!m) {
    std::snprintf(offset, sizeof offset, "%" PRIxPTR, address);
    key += "?+";
    key += offset;
    return;
  }
  auto it = impl_->names.find(m->base);
  if (it == impl_->names.end()) {
    size_t slash = m->path.find_last_of('/');
    std::string name = slash == std::string::npos ? m->path : m->path.substr(slash + 1);
    if (name.size() > 259) name.resize(259);
    it = impl_->names.emplace(m->base, std::move(name)).first;
  }
  std::snprintf(offset, sizeof offset, "+%" PRIxPTR, address - m->base);
  key += it->second;
  key += offset;
}

namespace {

using Clock = std::chrono::steady_clock;

struct Profiler {
  platform::ThreadSampler profiled;
  std::thread sampler;
  std::atomic<bool> stop{false};
  uint32_t interval_us = 1000;
  std::string path;
  std::unordered_map<std::string, uint64_t> stacks;
  uint64_t samples = 0;
  // Wakeups that captured no frames; they are not part of samples.
  uint64_t failed = 0;
  Clock::time_point start;
};

std::atomic<Profiler*> g_prof{nullptr};

void sampler_main(Profiler* p) {
  std::string error;
  crash_handler_attach_thread(error);  // best effort: a crash here is still reported without it
  platform::raise_thread_priority();
  platform::lower_timer_slack();
  FrameNamer namer;
  uintptr_t frames[platform::ThreadSampler::kMaxFrames];
  std::string key;
  while (!p->stop.load()) {
    // The sleep comes on top of the time spent capturing and naming, so the real rate is below one
    // sample per interval. The cast comes first so that the product is computed in 64 bits.
    platform::sleep_for_ns(int64_t(p->interval_us) * 1000);
    // The profiled thread runs on as soon as its handler has copied the
    // frames; naming and counting happen here afterwards.
    size_t n = p->profiled.sample(frames, platform::ThreadSampler::kMaxFrames);
    if (n == 0) {
      ++p->failed;
      continue;
    }
    key.clear();
    for (size_t i = 0; i < n; ++i) {
      if (i) key += ';';
      namer.append(key, frames[i]);
    }
    // A stack seen for the first time starts from a zero count.
    ++p->stacks[key];
    ++p->samples;
  }
}

}  // namespace

// Call this on the thread to be profiled. A call while a profile is running does nothing, and its
// path and interval are ignored.
void host_profiler_start(const std::string& path, uint32_t interval_us) {
  if (g_prof.load()) return;
  auto* p = new Profiler;
  // Intervals below 100 us are raised to 100, so 0 cannot make the sampling loop run without a
  // pause.
  p->interval_us = interval_us < 100 ? 100 : interval_us;
  p->path = path;
  p->start = Clock::now();
  std::string error;
  if (!p->profiled.open(error)) {
    std::fprintf(stderr, "profile: cannot sample this thread: %s\n", error.c_str());
    delete p;
    return;
  }
  g_prof.store(p);
  p->sampler = std::thread(sampler_main, p);
  std::printf("profile: sampling the game thread every %u us into %s\n", p->interval_us, path.c_str());
}

void host_profiler_stop() {
  Profiler* p = g_prof.load();
  if (!p) return;
  p->stop.store(true, std::memory_order_seq_cst);
  // The join must come before closing the sampler and reading the counts, because the other thread
  // uses both until its loop ends. It can take about one interval, as the stop flag is checked
  // once per round.
  p->sampler.join();
  double seconds = std::chrono::duration<double>(Clock::now() - p->start).count();
  p->profiled.close();

  const bool written = save_file(
      p->path,
      [&](FILE* f) {
        if (std::fprintf(f, "# tandril host profile: %llu samples over %.2f s, interval %u us, %llu failed\n",
                         static_cast<unsigned long long>(p->samples), seconds, p->interval_us,
                         static_cast<unsigned long long>(p->failed)) < 0)
          return false;
        for (const auto& [key, count] : p->stacks)
          if (std::fprintf(f, "%llu %s\n", static_cast<unsigned long long>(count), key.c_str()) < 0) return false;
        return true;
      },
      nullptr);
  if (written)
    std::printf("profile: %llu samples (%.0f per second, %llu failed) written to %s\n",
                static_cast<unsigned long long>(p->samples), seconds > 0 ? double(p->samples) / seconds : 0.0,
                static_cast<unsigned long long>(p->failed), p->path.c_str());
  else
    std::fprintf(stderr, "profile: cannot write %s (%llu samples lost)\n", p->path.c_str(),
                 static_cast<unsigned long long>(p->samples));
  // Cleared so that a later start is accepted again.
  g_prof.store(nullptr);
  delete p;
}

// The result is the thread's CPU time in nanoseconds, not a count of clock cycles.
uint64_t thread_cpu_cycles() { return platform::thread_cpu_time_ns(); }

}  // namespace velt::host
