#include "host/crash.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/helpers.h"
#include "runtime/platform/platform.h"

namespace velt::host {

namespace {

std::atomic<int> g_once{0};
std::atomic<uint64_t> g_crash_thread{0};

// The report folder, with its separator; written before the run, read by the
// handler without locking.
char g_report_dir[platform::SafeText::kPathRoom] = {};
std::atomic<bool> g_report_dir_set{false};

void append_frame(platform::SafeText& t, uintptr_t addr) {
  char module[platform::SafeText::kPathRoom];
  uintptr_t base = 0;
  platform::find_module_safe(addr, module, sizeof module, base);
  t.str("0x").hex(addr).str(" (").str(module).str(" + 0x").hex(base ? addr - base : 0).str(")");
}

bool write_report(const platform::FaultInfo& f, const platform::SafeText& line, const char* path) {
  int fd = platform::create_file(path);
  if (fd < 0) return false;
  platform::write_all(fd, line.data() + 1, line.size() - 1);  // without the leading blank line
  platform::SafeText t;
  t.str("signal code: ").sdec(f.code).str("\n\nregisters:\n");
  platform::describe_registers(f.context, t);
  platform::write_all(fd, t);

  // Backtrace by frame pointers, within the faulting thread's own stack.
  uintptr_t frames[64];
  uintptr_t lo = 0, hi = 0;
  if (!platform::attached_stack(lo, hi) || f.sp < lo || f.sp >= hi) lo = hi = 0;
  else lo = f.sp;
  size_t n = platform::walk_frames(f.pc, f.fp, lo, hi, frames, 64);
  t.clear();
  t.str("\nbacktrace (frame pointers):\n");
  platform::write_all(fd, t);
  for (size_t i = 0; i < n; ++i) {
    t.clear();
    t.str("  #").dec(i).str(" ");
    append_frame(t, frames[i]);
    t.str("\n");
    platform::write_all(fd, t);
  }
  t.clear();
  t.str("\nmemory map:\n");
  platform::write_all(fd, t);
  platform::copy_file_to("/proc/self/maps", fd);
  platform::close_file(fd);
  return true;
}

// Runs on the faulting thread, on its signal stack: only signal-safe calls.
void on_crash(const platform::FaultInfo& f) {
  const uint64_t tid = platform::thread_id();
  if (g_once.exchange(1) != 0) {
    // A fault inside the handler dies at once; a fault on another thread
    // waits for the first report, which ends the process.
    if (g_crash_thread.load() != tid)
      for (int i = 0; i < 100; ++i) platform::sleep_for_ns(100000000);
    return;
  }
  g_crash_thread.store(tid);

  char module[platform::SafeText::kPathRoom];
  uintptr_t base = 0;
  platform::find_module_safe(f.pc, module, sizeof module, base);
  platform::SafeText line;
  line.str("\ncrash: signal ").dec(uint64_t(f.signal)).str(" (").str(f.signal_name).str(") at 0x").hex(f.pc);
  line.str(" (").str(module).str(" + 0x").hex(base ? f.pc - base : 0).str(") on thread ").dec(tid);
  if (f.has_address)
    line.str(", ").str(f.access == 1 ? "write" : f.access == 0 ? "read" : "access").str(" of 0x").hex(f.address);
  line.str("\n");
  platform::write_all(2, line);

  platform::SafeText path;
  if (g_report_dir_set.load(std::memory_order_acquire)) path.str(g_report_dir);
  path.str("crash-").dec(platform::unix_time_seconds()).str(".txt");
  if (path.size() >= platform::SafeText::kCapacity - 1) return;  // cut short: no trustworthy path
  if (write_report(f, line, path.data())) {
    platform::SafeText done;
    done.str("crash: report written to ").str(path.data()).str("\n");
    platform::write_all(2, done);
  }
}

}  // namespace

bool install_crash_handler(std::string& error) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  return platform::install_fault_handler(on_crash, error);
}

bool crash_handler_attach_thread(std::string& error) { return platform::attach_thread(error); }

void set_crash_report_beside(const std::string& bindings_path) {
  size_t cut = bindings_path.find_last_of("/\\");
  std::string dir = cut == std::string::npos ? std::string() : bindings_path.substr(0, cut + 1);
  if (dir.size() >= sizeof g_report_dir - 64) dir.clear();  // too long to hold: the current directory
  g_report_dir_set.store(false, std::memory_order_release);
  std::memcpy(g_report_dir, dir.c_str(), dir.size() + 1);
  g_report_dir_set.store(true, std::memory_order_release);
}

std::string crash_report_anchor() { return {}; }

__attribute__((no_sanitize_address, no_sanitize("undefined"), noinline))
void crash_test_if_requested() {
  if (!env_set("VELT_CRASH_TEST")) return;
  volatile uintptr_t address = 0;
  *reinterpret_cast<volatile int*>(address) = 0;
}

}  // namespace velt::host
