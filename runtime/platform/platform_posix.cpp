// POSIX (Linux) implementation of the runner's platform layer.
#include "runtime/platform/platform.h"

#include <ctype.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

// Turns off address and undefined-behaviour checking for functions that read raw stack memory,
// where reading across other functions' frames would otherwise be reported as an error.
#define VELT_NO_SANITIZE __attribute__((no_sanitize_address, no_sanitize("undefined")))

namespace velt::platform {

// ---- clocks and sleeps -------------------------------------------------------

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// An interrupted nanosleep leaves the unslept time in rem, and the loop sleeps just that, so
// signals do not stretch the total by whole restarts. Zero and negative durations return at once.
void sleep_for_ns(int64_t ns) {
  if (ns <= 0) return;
  timespec req{time_t(ns / 1000000000), long(ns % 1000000000)};
  timespec rem{};
  while (nanosleep(&req, &rem) == -1 && errno == EINTR) req = rem;
}

// The deadline is absolute on the same clock as monotonic_ns, so an interrupted wait restarts with
// an unchanged ts and gathers no drift. clock_nanosleep returns its error code directly and does
// not set errno, which is why rc is compared with EINTR. A negative deadline counts as already
// reached.
bool sleep_until_ns(int64_t deadline_ns) {
  if (deadline_ns < 0) return true;
  timespec ts{time_t(deadline_ns / 1000000000), long(deadline_ns % 1000000000)};
  int rc;
  while ((rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr)) == EINTR) {
  }
  return rc == 0;
}

// Asks the kernel for 1 ns of slack on the calling thread's timers, so its sleeps end closer to
// the requested time. Other running threads keep their own setting.
bool lower_timer_slack() { return prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0; }

uint64_t thread_cpu_time_ns() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint64_t thread_id() { return uint64_t(syscall(SYS_gettid)); }

bool raise_thread_priority() {
  // A nice value applies to one thread on Linux; unprivileged callers may only
  // lower their priority, so this quietly does nothing for them.
  return setpriority(PRIO_PROCESS, id_t(thread_id()), -20) == 0;
}

uint64_t unix_time_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec);
}

// The first of the three variables that is set and non-empty decides alone, following the usual
// locale precedence. "de_DE.UTF-8" is cut at '_' to two letters and gives 0x07. LC_ALL=C has one
// letter and gives 0, even when LANG names a listed language.
uint16_t desktop_language() {
  const char* locale = nullptr;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(name);
    if (v && *v) {
      locale = v;
      break;
    }
  }
  if (!locale) return 0;
  size_t n = strcspn(locale, "_.@");
  if (n != 2) return 0;
  char code[3] = {char(tolower((unsigned char)locale[0])), char(tolower((unsigned char)locale[1])), 0};
  static const struct {
    const char* code;
    uint16_t id;
  } kLanguages[] = {{"de", 0x07}, {"en", 0x09}, {"es", 0x0A}, {"fr", 0x0C},
                    {"it", 0x10}, {"ja", 0x11}, {"zh", 0x04}};
  for (const auto& l : kLanguages)
    if (strcmp(code, l.code) == 0) return l.id;
  return 0;
}

// Yields the calling thread's stack as [lo, hi), with lo the lowest address. pthread_getattr_np
// may allocate, so signal handlers use bounds recorded beforehand by attach_thread or
// ThreadSampler::open. The outputs are untouched on failure.
bool current_thread_stack(uintptr_t& lo, uintptr_t& hi) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
  void* addr = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || size == 0) return false;
  lo = uintptr_t(addr);
  hi = lo + size;
  return true;
}

// ---- stack walking -----------------------------------------------------------

VELT_NO_SANITIZE
size_t walk_frames(uintptr_t pc, uintptr_t fp, uintptr_t stack_lo, uintptr_t stack_hi,
                   uintptr_t* out, size_t max) {
  if (pc == 0 || max == 0) return 0;
  size_t n = 0;
  out[n++] = pc;
  // Frame record at fp: the caller's frame pointer, then the return address
  // (x86-64 after push rbp; mov rbp, rsp; AArch64's x29/x30 pair).
  while (n < max) {
    // Both words of the record must fit below stack_hi: with 8-byte words and stack_hi 0x8000, the
    // highest accepted fp is 0x7FF0. The separate test on stack_hi covers tiny values, where the
    // subtraction wraps around; bounds of 0 and 0 therefore stop the walk with just the pc.
    if (fp < stack_lo || fp > stack_hi - 2 * sizeof(uintptr_t) || stack_hi < 2 * sizeof(uintptr_t) ||
        (fp & (sizeof(uintptr_t) - 1)) != 0)
      break;
    const volatile uintptr_t* frame = reinterpret_cast<const volatile uintptr_t*>(fp);
    uintptr_t next = frame[0];
    uintptr_t ret = frame[1];
    if (ret == 0) break;
    out[n++] = ret;
    // Callers' frames lie at higher addresses, so a link that does not climb ends the walk. This
    // also guarantees that a corrupt, circular chain terminates. The return address was stored
    // before this test, so the last frame still counts.
    if (next <= fp) break;
    fp = next;
  }
  return n;
}

// ---- loaded modules ----------------------------------------------------------

namespace {

std::string program_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink does not terminate the buffer, so the length has to come from n.
  return std::string(buf, size_t(n));
}

// Adds the loader's load and unload counters into one generation number. Both only grow, so the
// sum changes even when a load and an unload cancel out: 10 loads and 3 unloads give 13, one more
// of each gives 15, while the difference stays 7. The size test skips the counters where the C
// library's structure lacks them.
int generation_cb(dl_phdr_info* info, size_t size, void* data) {
  auto* gen = static_cast<unsigned long long*>(data);
  if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs)
    *gen = info->dlpi_adds + info->dlpi_subs;
  return 1;  // the counters are the same in every entry
}

// Builds one Module from the span of an object's PT_LOAD segments. An object without such segments
// is skipped, and returning 0 continues the iteration.
int collect_cb(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<std::vector<Module>*>(data);
  uintptr_t lo = ~uintptr_t(0), hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    lo = std::min<uintptr_t>(lo, info->dlpi_addr + ph.p_vaddr);
    hi = std::max<uintptr_t>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  if (hi == 0) return 0;
  Module m;
  m.path = info->dlpi_name ? info->dlpi_name : "";
  if (m.path.empty() && out->empty()) m.path = program_path();  // the first entry is the program
  long page = sysconf(_SC_PAGESIZE);
  // Rounds the lowest segment address down to its page, as the loader maps whole pages. begin
  // keeps the unrounded address for the range test in find.
  m.base = lo & ~uintptr_t(page > 0 ? page - 1 : 4095);
  m.begin = lo;
  m.end = hi;
  out->push_back(std::move(m));
  return 0;
}

}  // namespace

void ModuleTable::refresh() {
  modules_.clear();
  dl_iterate_phdr(collect_cb, &modules_);
}

// Rescans the loader's list only when the generation differs from the one last seen, so repeated
// lookups cost one short callback and a linear search. The returned pointer refers into modules_,
// and a later call that refreshes the table invalidates it.
const Module* ModuleTable::find(uintptr_t addr) {
  unsigned long long gen = 0;
  dl_iterate_phdr(generation_cb, &gen);
  if (gen != generation_) {
    refresh();
    generation_ = gen;
  }
  for (const Module& m : modules_)
    if (addr >= m.begin && addr < m.end) return &m;
  return nullptr;
}

namespace {

// Advances p past the digits and leaves it on the first other character, so find_module_safe can
// check the separator next. Returns false if there was no digit at all.
bool parse_hex(const char*& p, uint64_t& v) {
  v = 0;
  const char* start = p;
  for (;; ++p) {
    char c = *p;
    if (c >= '0' && c <= '9') v = v * 16 + uint64_t(c - '0');
    else if (c >= 'a' && c <= 'f') v = v * 16 + uint64_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v = v * 16 + uint64_t(c - 'A' + 10);
    else break;
  }
  return p != start;
}

// Truncates to fit and always terminates, except that a capacity of 0 writes nothing.
void copy_text(char* dst, size_t cap, const char* src) {
  if (cap == 0) return;
  size_t i = 0;
  for (; src[i] && i + 1 < cap; ++i) dst[i] = src[i];
  dst[i] = 0;
}

}  // namespace

// Finds the module by parsing the kernel's map listing with fixed buffers and plain reads. Unlike
// ModuleTable::find, it needs neither the heap nor the loader's lock, which a crashed thread may
// hold. When nothing matches, path is left empty (if it has room) and base is 0.
bool find_module_safe(uintptr_t addr, char* path, size_t path_size, uintptr_t& base) {
  if (path_size) path[0] = 0;
  base = 0;
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Lines are "start-end perms offset dev inode path"; a module's base is the
  // start of its mapping at file offset 0, which precedes its other mappings.
  char chunk[2048];
  char line[SafeText::kPathRoom + 256];
  // Lives outside the read loop because a line may straddle two chunks. Characters beyond the
  // buffer are dropped, but the line still ends at its newline.
  size_t line_len = 0;
  char last_path[SafeText::kPathRoom] = {};
  uint64_t last_base = 0;
  bool found = false;
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got && !found; ++i) {
      char c = chunk[i];
      if (c != '\n') {
        if (line_len + 1 < sizeof line) line[line_len++] = c;
        continue;
      }
      line[line_len] = 0;
      line_len = 0;
      const char* p = line;
      uint64_t start = 0, end = 0, offset = 0;
      if (!parse_hex(p, start) || *p++ != '-' || !parse_hex(p, end)) continue;
      while (*p == ' ') ++p;
      while (*p && *p != ' ') ++p;  // perms
      while (*p == ' ') ++p;
      if (!parse_hex(p, offset)) continue;
      const char* file = strchr(p, '/');
      // Anonymous memory and entries such as [heap] have no slash and cannot name a module.
      if (!file) continue;
      if (offset == 0) {
        copy_text(last_path, sizeof last_path, file);
        last_base = start;
      }
      if (addr >= start && addr < end) {
        copy_text(path, path_size, file);
        // If the last mapping at offset 0 had the same path, its start is the base. Otherwise the
        // base is derived from this line alone: a start of 0x7f0000021000 at offset 0x21000 gives
        // 0x7f0000000000.
        base = strcmp(last_path, file) == 0 ? uintptr_t(last_base) : uintptr_t(start - offset);
        found = true;
      }
    }
    if (found) break;
  }
  close(fd);
  return found;
}

// ---- signal-safe output ------------------------------------------------------

SafeText& SafeText::str(const char* s) {
  while (s && *s && len_ + 1 < sizeof buf_) buf_[len_++] = *s++;
  buf_[len_] = 0;
  return *this;
}

// Digits come out lowest first into tmp and are copied back in reverse. For v = 0x2F and
// min_digits = 4, tmp holds "F200" and the text gains "002F". The do loop runs at least once, so
// zero prints as "0", and padding stops at 16 digits.
void SafeText::put_hex(uint64_t v, int min_digits, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char tmp[16];
  int n = 0;
  do {
    tmp[n++] = digits[v & 15];
    v >>= 4;
  } while (v && n < 16);
  while (n < min_digits && n < 16) tmp[n++] = '0';
  while (n > 0 && len_ + 1 < sizeof buf_) buf_[len_++] = tmp[--n];
  buf_[len_] = 0;
}

SafeText& SafeText::hex(uint64_t v) {
  put_hex(v, 1, false);
  return *this;
}

SafeText& SafeText::hex_upper(uint64_t v, int min_digits) {
  put_hex(v, min_digits, true);
  return *this;
}

SafeText& SafeText::dec(uint64_t v) {
  // The largest 64-bit value has 20 decimal digits, so tmp cannot overflow.
  char tmp[21];
  int n = 0;
  do {
    tmp[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  while (n > 0 && len_ + 1 < sizeof buf_) buf_[len_++] = tmp[--n];
  buf_[len_] = 0;
  return *this;
}

SafeText& SafeText::sdec(int64_t v) {
  if (v < 0) {
    str("-");
    // Negates in unsigned arithmetic, since -v would overflow for the smallest int64_t; that value
    // prints as -9223372036854775808.
    return dec(uint64_t(0) - uint64_t(v));
  }
  return dec(uint64_t(v));
}

// Continues after short writes and interruptions. Any other error ends the output silently, as a
// crash report has nowhere to send it.
void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= size_t(n);
  }
}

int create_file(const char* path) { return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }

void close_file(int fd) {
  if (fd >= 0) close(fd);
}

// Appends the file's contents at fd's current position and leaves fd open for the caller. A file
// that cannot be opened adds nothing.
void copy_file_to(const char* path, int fd) {
  int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char buf[2048];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    write_all(fd, buf, size_t(n));
  }
  close(in);
}

// ---- fatal signals -----------------------------------------------------------

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Atomic because on_fault_signal may read it on any thread while install_fault_handler stores it.
std::atomic<FaultHandler> g_fault_handler{nullptr};

// Per thread: the stack bounds for backtraces (plain data, readable from a
// signal handler) and the owner of the alternate signal stack.
thread_local uintptr_t t_stack_lo = 0;
// Zero means that attach_thread has not recorded this thread's bounds; attached_stack reports that
// as false.
thread_local uintptr_t t_stack_hi = 0;

// Owns one mapping: a guard region at the low end, where a downward-growing stack would overrun,
// then the usable stack. size covers both parts, so the kernel's stack address is mem + guard
// while munmap takes mem and size.
struct AltStack {
  void* mem = nullptr;
  size_t size = 0;
  size_t guard = 0;
  ~AltStack() {
    if (!mem) return;
    // Release the stack only while it is still the thread's (a sanitizer
    // runtime may have replaced or released it already).
    stack_t cur{};
    if (sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == static_cast<char*>(mem) + guard) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      // The kernel must forget the stack before the memory goes away, or a later signal on this
      // thread would be delivered onto unmapped pages. If disabling fails, the mapping stays.
      if (sigaltstack(&off, nullptr) == 0) munmap(mem, size);
    }
  }
};
thread_local AltStack t_alt_stack;

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGPROF: return "SIGPROF";
    default: return "signal";
  }
}

// Reads the interrupted code's registers from the saved signal context. All three outputs stay 0
// for a null context or another architecture, and walk_frames then returns no frames.
void context_registers(const void* context, uintptr_t& pc, uintptr_t& sp, uintptr_t& fp) {
  pc = sp = fp = 0;
  if (!context) return;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  pc = uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
  sp = uintptr_t(uc->uc_mcontext.gregs[REG_RSP]);
  fp = uintptr_t(uc->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
  pc = uintptr_t(uc->uc_mcontext.pc);
  sp = uintptr_t(uc->uc_mcontext.sp);
  fp = uintptr_t(uc->uc_mcontext.regs[29]);
#else
  (void)uc;
#endif
}

void die_by_signal(int sig) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // The default action must be in place before the signal is raised, or on_fault_signal would be
  // entered again.
  sigaction(sig, &dfl, nullptr);
  // A fault re-executes the faulting instruction on return and dies by the
  // default action; a sent signal (abort, kill) is raised again, pending until
  // the handler returns.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  raise(sig);
  // The signal is blocked while its own handler runs, so raise leaves it pending. Unblocking it
  // here lets it be delivered with the default action.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Gathers the fault details into a stack-allocated FaultInfo, runs the registered handler on the
// faulting thread, then ends the process by the same signal, so the parent sees the real cause of
// death.
void on_fault_signal(int sig, siginfo_t* si, void* context) {
  FaultInfo info;
  info.signal = sig;
  info.code = si ? si->si_code : 0;
  info.signal_name = signal_name(sig);
  info.context = context;
  context_registers(context, info.pc, info.sp, info.fp);
  // A positive si_code marks a fault raised by the kernel, where si_addr is meaningful. A signal
  // sent by kill or raise carries sender data in its place.
  if ((sig == SIGSEGV || sig == SIGBUS) && si && si->si_code > 0) {
    info.has_address = true;
    info.address = uintptr_t(si->si_addr);
#if defined(__x86_64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    // Bit 1 of the page-fault error code is set for a write and clear for a read, giving access 1
    // or 0. Other traps leave the field at its initial value.
    if (sig == SIGSEGV && uc && uc->uc_mcontext.gregs[REG_TRAPNO] == 14)  // page fault
      info.access = (uc->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
#endif
  }
  if (info.pc == 0 && si && si->si_code > 0 && sig != SIGABRT) info.pc = uintptr_t(si->si_addr);
  if (FaultHandler h = g_fault_handler.load()) h(info);
  die_by_signal(sig);
}

}  // namespace

// Prepares the calling thread for fault handling by recording its stack bounds and installing an
// alternate signal stack. Both are per thread, so each thread that needs them must call this
// itself. Calling again is cheap while the installed stack is still ours. Without an alternate
// stack, a stack overflow would leave the handler no room to run.
bool attach_thread(std::string& error) {
  if (t_stack_hi == 0) {
    uintptr_t lo = 0, hi = 0;
    if (current_thread_stack(lo, hi)) {
      t_stack_lo = lo;
      t_stack_hi = hi;
    }
  }
  if (t_alt_stack.mem) {
    stack_t cur{};
    if (sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == static_cast<char*>(t_alt_stack.mem) + t_alt_stack.guard)
      return true;
  }
  long page = sysconf(_SC_PAGESIZE);
  size_t guard = size_t(page > 0 ? page : 4096);
  size_t usable = 64 * 1024;
  long min_size = sysconf(_SC_SIGSTKSZ);
  if (min_size > 0 && size_t(min_size) * 4 > usable) usable = size_t(min_size) * 4;
  // Rounds up to whole pages. With 4096-byte pages and a reported size of 20000, four times that
  // is 80000, which becomes 81920, and total adds one guard page for 86016.
  usable = (usable + guard - 1) / guard * guard;
  size_t total = guard + usable;
  void* mem = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) {
    error = std::string("cannot map a signal stack: ") + strerror(errno);
    return false;
  }
  mprotect(mem, guard, PROT_NONE);  // an overrun of the signal stack faults instead of corrupting
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(mem) + guard;
  ss.ss_size = usable;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) != 0) {
    error = std::string("cannot install a signal stack: ") + strerror(errno);
    munmap(mem, total);
    return false;
  }
  if (t_alt_stack.mem) {
    // Our earlier stack was replaced by someone else; it is no longer in use.
    munmap(t_alt_stack.mem, t_alt_stack.size);
  }
  t_alt_stack.mem = mem;
  t_alt_stack.size = total;
  t_alt_stack.guard = guard;
  return true;
}

bool attached_stack(uintptr_t& lo, uintptr_t& hi) {
  lo = t_stack_lo;
  hi = t_stack_hi;
  return hi != 0;
}

// Installs the handler process-wide but attaches just the calling thread; other threads need their
// own attach_thread call. If one sigaction fails, the signals handled before it keep the new
// handler.
bool install_fault_handler(FaultHandler handler, std::string& error) {
  // Stored before the signals are hooked, so that an early fault already finds it.
  g_fault_handler.store(handler);
  struct sigaction sa{};
  sa.sa_sigaction = on_fault_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  // Every fault signal is blocked while one is being handled. A second real fault inside the
  // handler then kills the process at once instead of recursing.
  for (int s : kFaultSignals) sigaddset(&sa.sa_mask, s);
  for (int s : kFaultSignals) {
    if (sigaction(s, &sa, nullptr) != 0) {
      error = std::string("cannot install the handler for ") + signal_name(s) + ": " + strerror(errno);
      return false;
    }
  }
  return attach_thread(error);
}

void describe_registers(const void* context, SafeText& t) {
  if (!context) return;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  static const struct {
    const char* name;
    int reg;
  } kRegs[] = {{"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI},
               {"rdi", REG_RDI}, {"rbp", REG_RBP}, {"rsp", REG_RSP}, {"r8", REG_R8},   {"r9", REG_R9},
               {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
               {"r15", REG_R15}, {"rip", REG_RIP}, {"eflags", REG_EFL}};
  int col = 0;
  // Prints four registers to a line. The 18 entries fill four lines and leave two over, and the
  // test after the loop closes that last line.
  for (const auto& r : kRegs) {
    t.str(col ? "  " : "").str(r.name).str(" ").hex_upper(uint64_t(uc->uc_mcontext.gregs[r.reg]), 16);
    if (++col == 4) {
      t.str("\n");
      col = 0;
    }
  }
  if (col) t.str("\n");
#elif defined(__aarch64__)
  for (int i = 0; i < 31; ++i) {
    t.str(i % 4 ? "  x" : "x").dec(uint64_t(i)).str(" ").hex_upper(uc->uc_mcontext.regs[i], 16);
    if (i % 4 == 3) t.str("\n");
  }
  // x28 to x30 leave the last row unfinished, so sp and pc continue it and end it.
  t.str("  sp ").hex_upper(uc->uc_mcontext.sp, 16).str("  pc ").hex_upper(uc->uc_mcontext.pc, 16).str("\n");
#else
  (void)uc;
#endif
}

// ---- thread sampling ---------------------------------------------------------

namespace {

constexpr int kSampleSignal = SIGPROF;
// A sample cycles kIdle, kArmed, kWriting, kDone and back to kIdle. When the signal is not handled
// in time, the sampler takes the slot back from kArmed to kIdle.
enum : int { kIdle = 0, kArmed = 1, kWriting = 2, kDone = 3 };

// The one preallocated slot the signal handler writes into. Only the sampled
// thread's handler writes, only after winning kArmed -> kWriting; the sampler
// reads after seeing kDone.
struct SampleSlot {
  std::atomic<int> state{kIdle};
  std::atomic<uint64_t> tid{0};
  uintptr_t stack_lo = 0;
  uintptr_t stack_hi = 0;
  size_t count = 0;
  uintptr_t frames[ThreadSampler::kMaxFrames] = {};
};
SampleSlot g_slot;
// Held from ThreadSampler::open to close. There is one g_slot for the process, so one thread can
// be sampled at a time.
std::atomic<bool> g_slot_taken{false};
std::atomic<bool> g_sample_handler_installed{false};

VELT_NO_SANITIZE
void on_sample_signal(int, siginfo_t*, void* context) {
  // The system call below may change errno, which the interrupted code might be about to read.
  int saved_errno = errno;
  // The acquire load pairs with the release store of tid in open, making the stack bounds written
  // before it visible here.
  if (uint64_t(syscall(SYS_gettid)) == g_slot.tid.load(std::memory_order_acquire)) {
    int expected = kArmed;
    // A signal that arrives after the sampler gave up finds the slot no longer armed and writes
    // nothing.
    if (g_slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) {
      uintptr_t pc, sp, fp;
      context_registers(context, pc, sp, fp);
      // Frames lie between the interrupted stack pointer and the stack's top;
      // everything in that range is mapped. Off the thread's own stack (on a
      // signal stack, say) only the pc is taken.
      uintptr_t lo = sp, hi = g_slot.stack_hi;
      // An empty range makes walk_frames return after storing the pc.
      if (sp < g_slot.stack_lo || sp >= hi) lo = hi = 0;
      g_slot.count = walk_frames(pc, fp, lo, hi, g_slot.frames, ThreadSampler::kMaxFrames);
      g_slot.state.store(kDone, std::memory_order_release);
    }
  }
  errno = saved_errno;
}

}  // namespace

// Must run on the thread to be sampled, since the stack bounds, thread id and pthread handle all
// come from the caller. Each failure after the slot is claimed releases it again, so a later
// attempt can succeed.
bool ThreadSampler::open(std::string& error) {
  if (open_) return true;
  bool expected = false;
  if (!g_slot_taken.compare_exchange_strong(expected, true)) {
    error = "another thread is being sampled";
    return false;
  }
  uintptr_t lo = 0, hi = 0;
  if (!current_thread_stack(lo, hi)) {
    g_slot_taken.store(false);
    error = "cannot find the thread's stack";
    return false;
  }
  if (!g_sample_handler_installed.load()) {
    // Installed once and kept: a sampling signal still in flight after the
    // sampler stops must find a handler, not the default action (which ends
    // the process).
    struct sigaction sa{};
    sa.sa_sigaction = on_sample_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    if (sigaction(kSampleSignal, &sa, nullptr) != 0) {
      g_slot_taken.store(false);
      error = std::string("cannot install the sampling signal handler: ") + strerror(errno);
      return false;
    }
    g_sample_handler_installed.store(true);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kSampleSignal);
  // A blocked signal would stay pending, and each sample would then time out.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  g_slot.state.store(kIdle);
  g_slot.stack_lo = lo;
  g_slot.stack_hi = hi;
  // Published last: once the handler sees this id, the bounds and state are in place.
  g_slot.tid.store(thread_id(), std::memory_order_release);
  thread_ = static_cast<unsigned long>(pthread_self());
  open_ = true;
  return true;
}

// Arms the slot, signals the target and waits for its handler to publish the frames. Returns 0 if
// closed, if the signal cannot be sent or if the thread does not respond in time. The target
// thread must still exist, as its pthread handle is used directly.
size_t ThreadSampler::sample(uintptr_t* out, size_t max) {
  if (!open_) return 0;
  g_slot.count = 0;
  g_slot.state.store(kArmed, std::memory_order_release);
  if (pthread_kill(pthread_t(thread_), kSampleSignal) != 0) {
    g_slot.state.store(kIdle);
    return 0;
  }
  const int64_t give_up = monotonic_ns() + 100000000;  // 100 ms
  for (int spins = 0;; ++spins) {
    int s = g_slot.state.load(std::memory_order_acquire);
    if (s == kDone) break;
    if (s == kArmed && monotonic_ns() > give_up) {
      int expected = kArmed;
      // Handler and sampler compete for the armed slot with the same kind of exchange, so exactly
      // one wins. Losing means the frames are being written, and the loop waits for kDone without
      // a time limit.
      if (g_slot.state.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) return 0;
      continue;  // the handler started meanwhile; it finishes quickly
    }
    // Yields at first because the answer usually comes quickly, then sleeps 20 microseconds per
    // round to avoid burning a core.
    if (spins < 200) {
      sched_yield();
    } else {
      sleep_for_ns(20000);
    }
  }
  size_t n = std::min(g_slot.count, max);
  for (size_t i = 0; i < n; ++i) out[i] = g_slot.frames[i];
  g_slot.state.store(kIdle, std::memory_order_release);
  return n;
}

void ThreadSampler::close() {
  if (!open_) return;
  // No thread has id 0, so a sampling signal that arrives late is ignored by the handler.
  g_slot.tid.store(0, std::memory_order_release);
  g_slot.state.store(kIdle);
  open_ = false;
  g_slot_taken.store(false);
}

}  // namespace velt::platform
