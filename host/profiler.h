// Host profiler: samples the native call stack of the thread that runs the
// guest at a fixed interval and counts each distinct stack, written as
// module+offset frames that an offline tool can name with the program's
// symbols. Also the calling thread's CPU time for the end-of-run report.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace velt::host {

// Starts sampling the calling thread every interval_us microseconds (at least
// 100) into the profile file at path. Does nothing when a profiler runs.
void host_profiler_start(const std::string& path, uint32_t interval_us);

// Stops the sampler and writes the profile file. Does nothing when no
// profiler runs.
void host_profiler_stop();

// CPU time consumed by the calling thread so far, in nanoseconds (the
// thread's CPU-time clock; Linux offers no cycle counter per thread).
uint64_t thread_cpu_cycles();

// Appends one frame of a stack key: "<module file name>+<offset>" with the
// offset from the module's base in lower-case hexadecimal, or "?+<address>"
// for an address in no module.
class FrameNamer {
 public:
  FrameNamer();
  ~FrameNamer();
  FrameNamer(const FrameNamer&) = delete;
  FrameNamer& operator=(const FrameNamer&) = delete;
  void append(std::string& key, uintptr_t address);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velt::host
