// The host operating-system services the runner needs for frame pacing, the
// crash handler and the host profiler: sleeps on the monotonic clock, thread
// CPU time, fatal-signal handling on an alternate stack, thread sampling by
// signal and module lookup. One interface; platform_posix.cpp implements it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velt::platform {

// ---- clocks and sleeps -------------------------------------------------------

// Nanoseconds on the monotonic clock, the clock std::chrono::steady_clock reads.
int64_t monotonic_ns();

// Sleeps for ns nanoseconds with relative sleeps; an interrupted sleep goes on
// for the time that remains. Returns at once for ns <= 0.
void sleep_for_ns(int64_t ns);

// Sleeps until the monotonic clock reaches deadline_ns (an absolute wait, so
// interruptions cost nothing). False when the host refuses the absolute wait.
bool sleep_until_ns(int64_t deadline_ns);

// Asks for the finest timer slack on the calling thread, so that sleeps end
// as close to their deadline as the kernel allows. False when refused.
bool lower_timer_slack();

// CPU time consumed by the calling thread, in nanoseconds.
uint64_t thread_cpu_time_ns();

// The kernel's id of the calling thread.
uint64_t thread_id();

// Raises the calling thread's scheduling priority as far as allowed
// (best effort; false when nothing could be changed).
bool raise_thread_priority();

// Seconds since 1970-01-01 UTC.
uint64_t unix_time_seconds();

// The calling thread's stack as [lo, hi). False when unknown.
bool current_thread_stack(uintptr_t& lo, uintptr_t& hi);

// ---- desktop -----------------------------------------------------------------

// The primary language of the user's desktop as a Windows-style primary
// language id, read from the first non-empty of LC_ALL, LC_MESSAGES and LANG
// (the code before "_", "." or "@"): "de" 0x07, "en" 0x09, "es" 0x0A,
// "fr" 0x0C, "it" 0x10, "ja" 0x11, "zh" 0x04. 0 for any other language,
// "C", "POSIX" or none set.
uint16_t desktop_language();

// ---- stack walking -----------------------------------------------------------

// Walks a frame-pointer chain starting at pc: out[0] = pc, then the return
// address of each frame. A frame pointer is followed only while it lies inside
// [stack_lo, stack_hi), is aligned and grows toward hi, so a broken chain ends
// the walk instead of faulting. Safe inside a signal handler. Returns the
// number of addresses stored (at most max; 0 when pc is 0).
size_t walk_frames(uintptr_t pc, uintptr_t fp, uintptr_t stack_lo, uintptr_t stack_hi,
                   uintptr_t* out, size_t max);

// ---- loaded modules ----------------------------------------------------------

// One loaded executable image: the program or a shared library.
struct Module {
  std::string path;     // full path of the file
  uintptr_t base = 0;   // lowest mapped address of the image
  uintptr_t begin = 0;  // span of its loaded segments, [begin, end)
  uintptr_t end = 0;
};

// The process's loaded modules, re-read when libraries come or go.
class ModuleTable {
 public:
  // The module holding addr, or null when no module holds it.
  const Module* find(uintptr_t addr);

 private:
  void refresh();
  std::vector<Module> modules_;
  unsigned long long generation_ = ~0ull;
};

// Signal-safe module lookup for the crash handler: copies the path of the
// module mapping addr (truncated to fit, NUL-terminated) and its base.
// False, with an empty path and base 0, when no file maps addr.
bool find_module_safe(uintptr_t addr, char* path, size_t path_size, uintptr_t& base);

// ---- signal-safe output ------------------------------------------------------

// A fixed-size text buffer that formats without allocating, for use inside
// signal handlers. Text past the capacity is dropped.
class SafeText {
 public:
  static constexpr size_t kPathRoom = 4096;  // PATH_MAX: a whole path and more fit
  static constexpr size_t kCapacity = kPathRoom + 512;
  SafeText& str(const char* s);
  SafeText& hex(uint64_t v);       // lower-case, no "0x"
  SafeText& hex_upper(uint64_t v, int min_digits);  // upper-case, zero-padded
  SafeText& dec(uint64_t v);
  SafeText& sdec(int64_t v);
  const char* data() const { return buf_; }
  size_t size() const { return len_; }
  void clear() { len_ = 0; buf_[0] = 0; }

 private:
  void put_hex(uint64_t v, int min_digits, bool upper);
  char buf_[kCapacity] = {};
  size_t len_ = 0;
};

// write(2) until everything is written or an error other than EINTR.
void write_all(int fd, const char* data, size_t size);
inline void write_all(int fd, const SafeText& t) { write_all(fd, t.data(), t.size()); }

// Creates (or truncates) a file for writing; -1 on failure. Signal-safe.
int create_file(const char* path);
void close_file(int fd);
// Copies a file's bytes to fd (used for /proc/self/maps). Signal-safe.
void copy_file_to(const char* path, int fd);

// ---- fatal signals -----------------------------------------------------------

// What a fatal signal reports about the fault.
struct FaultInfo {
  int signal = 0;
  int code = 0;                 // si_code
  const char* signal_name = "";
  uintptr_t pc = 0;             // the faulting instruction
  uintptr_t sp = 0;
  uintptr_t fp = 0;
  bool has_address = false;     // true for memory faults
  uintptr_t address = 0;        // the address accessed
  int access = -1;              // 1 write, 0 read, -1 unknown
  const void* context = nullptr;  // the interrupted ucontext_t
};

using FaultHandler = void (*)(const FaultInfo&);

// Installs handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, run on the
// thread's alternate stack, and gives the calling thread one. The handler may
// return; the process then dies by the signal's default action.
bool install_fault_handler(FaultHandler handler, std::string& error);

// Gives the calling thread an alternate signal stack (so a stack overflow can
// still be reported) and records its stack bounds for backtraces. Idempotent;
// the stack is released when the thread ends.
bool attach_thread(std::string& error);

// Stack bounds recorded by attach_thread for the calling thread (signal-safe).
bool attached_stack(uintptr_t& lo, uintptr_t& hi);

// Appends the interrupted thread's general registers to t, four to a line.
void describe_registers(const void* context, SafeText& t);

// ---- thread sampling ---------------------------------------------------------

// Interrupts one thread with a signal and walks its stack in the signal
// handler into a preallocated slot, without allocating or locking there.
// One sampler at a time per process.
class ThreadSampler {
 public:
  static constexpr size_t kMaxFrames = 64;

  // Called on the thread to be sampled.
  bool open(std::string& error);
  // Called from another thread: interrupts the sampled thread and copies its
  // frames (innermost first) into out. Returns the count, 0 for a wake-up that
  // yielded nothing (the thread did not answer in time, or had no frame).
  size_t sample(uintptr_t* out, size_t max);
  void close();
  ~ThreadSampler() { close(); }

 private:
  bool open_ = false;
  unsigned long thread_ = 0;  // pthread_t
};

}  // namespace velt::platform
