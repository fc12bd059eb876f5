// A program that crashes on purpose, for the crash handler's tests.
// Usage: velt_crash_child BINDINGS_PATH MODE
//   env       crash through VELT_CRASH_TEST (exits 0 when it is absent)
//   thread    the same on a second thread
//   overflow  unbounded recursion on the main thread
//   abort     abort()
//   many      four threads fault at the same moment
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/crash.h"

namespace {

volatile long g_depth_limit = 1L << 40;  // far beyond any stack

// Each frame hands its buffer to the next, so no frame can be folded away.
__attribute__((noinline)) int recurse(volatile char* parent, long depth) {
  if (depth > g_depth_limit) return 0;
  volatile char pad[256];
  pad[0] = char(parent[0] + 1);
  int r = recurse(pad, depth + 1);
  return r + pad[1];
}

void attach_or_die() {
  std::string error;
  if (!velt::host::crash_handler_attach_thread(error)) {
    std::fprintf(stderr, "attach: %s\n", error.c_str());
    std::exit(3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);

  std::string error;
  if (!velt::host::install_crash_handler(error)) {
    std::fprintf(stderr, "install: %s\n", error.c_str());
    return 3;
  }
  if (std::strcmp(argv[1], "-") != 0) velt::host::set_crash_report_beside(argv[1]);
  std::string mode = argv[2];

  if (mode == "env") {
    velt::host::crash_test_if_requested();
    return 0;
  }
  if (mode == "thread") {
    std::thread t([] {
      attach_or_die();
      velt::host::crash_test_if_requested();
    });
    t.join();
    return 0;
  }
  if (mode == "overflow") {
    volatile char start[2] = {0, 0};
    return recurse(start, 0);
  }
  if (mode == "abort") std::abort();
  if (mode == "many") {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&ready] {
        attach_or_die();
        ready.fetch_add(1);
        while (ready.load() < 4) {
        }
        velt::host::crash_test_if_requested();
      });
    for (auto& t : threads) t.join();
    return 0;
  }
  return 2;
}
