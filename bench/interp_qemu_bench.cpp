// Compiled C workloads under qemu-sh4 (user mode) and under the interpreter,
// side by side: each program is built once with the SH-4 cross gcc -O2, run
// a few times on each, and the best wall times and the best processor times
// (user + system; the fairer measure on a busy machine) with their ratios
// are printed.
// Usage: interp_qemu_bench [runs [workload...]]   (default 3 runs of each of
// crc, qsort and xform)
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "interp/guest_program.h"
#include "support/sh4_toolchain.h"

namespace {

// Returns an empty string when the file cannot be opened, which main uses to detect an unknown
// workload.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Processor time of this whole process. It suits the interpreter, which runs in-process, while
// qemu's time has to come from children_seconds.
double process_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Processor time of the waited-for children so far.
double children_seconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

// Returns 0 when all outputs agree, 1 when a tool is missing, a build or run fails or outputs
// differ, and 2 for a bad run count or an unknown workload.
int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  // atoi gives 0 for text that is not a number, so that is refused here too. At least one run is
  // needed to replace the starting values of the minima.
  if (runs < 1) {
    std::fprintf(stderr, "interp_qemu_bench: runs must be a positive number\n");
    return 2;
  }
  for (const std::string& m : {velt::test::sh4_gcc_missing(), velt::test::qemu_sh4_missing()}) {
    if (!m.empty()) {
      std::fprintf(stderr, "interp_qemu_bench: %s\n", m.c_str());
      return 1;
    }
  }
  const std::string rt_dir = std::string(VELT_SOURCE_DIR) + "/tests/interp/programs";
  const std::string dir = std::string(VELT_SOURCE_DIR) + "/bench/interp_programs";
  const std::string start = slurp(rt_dir + "/start.s");
  std::printf("%-8s %9s %9s %7s   %9s %9s %7s %12s %10s\n", "workload", "qemu s", "interp s",
              "ratio", "qemu cpu", "intp cpu", "ratio", "guest insns", "interp M/s");
  int failures = 0;
  std::vector<std::string> names = {"crc", "qsort", "xform"};
  // Names on the command line replace the default list rather than adding to it.
  if (argc > 2) names.assign(argv + 2, argv + argc);
  for (const std::string& name : names) {
    const std::string source = slurp(dir + "/" + name + ".c");
    if (source.empty()) {
      std::fprintf(stderr, "interp_qemu_bench: no workload %s in %s\n", name.c_str(), dir.c_str());
      return 2;
    }
    velt::test::Sh4Program program;
    std::string error;
    // One build serves both sides, so they execute the same guest code and compile time stays out
    // of the measurements.
    if (!velt::test::compile_sh4_c(source, 0x0C010000, &program, &error,
                                   {"-I" + rt_dir}, {start})) {
      std::fprintf(stderr, "interp_qemu_bench: %s: %s\n", name.c_str(), error.c_str());
      return 1;
    }
    // Starting values larger than any real time. The four minima are kept separately, so the best
    // wall time and the best processor time may come from different runs.
    double best_qemu = 1e30, best_interp = 1e30, cpu_qemu = 1e30, cpu_interp = 1e30;
    std::string qemu_out;
    velt::test::GuestRun run;
    for (int i = 0; i < runs; ++i) {
      velt::test::QemuResult q;
      auto t0 = std::chrono::steady_clock::now();
      // The children's total covers all earlier qemu runs as well, so only the difference belongs
      // to this one. A child is counted once it has been waited for.
      double c0 = children_seconds();
      if (!velt::test::run_qemu_sh4(program, &q, &error, 120)) {
        std::fprintf(stderr, "interp_qemu_bench: %s: %s\n", name.c_str(), error.c_str());
        return 1;
      }
      best_qemu = std::min(best_qemu, seconds_since(t0));
      cpu_qemu = std::min(cpu_qemu, children_seconds() - c0);
      qemu_out = q.out;
      // Each run gets new memory, so nothing is left over from the previous one, and it is
      // constructed before the clocks are read.
      velt::BareMemory mem;
      t0 = std::chrono::steady_clock::now();
      c0 = process_seconds();
      if (!velt::test::run_in_interpreter(program, mem, &run, &error)) {
        std::fprintf(stderr, "interp_qemu_bench: %s: interpreter: %s\n", name.c_str(), error.c_str());
        return 1;
      }
      best_interp = std::min(best_interp, seconds_since(t0));
      cpu_interp = std::min(cpu_interp, process_seconds() - c0);
    }
    // Only the last run of each side is compared. A mismatch makes the exit status 1, but the row
    // is still printed and the remaining workloads still run.
    if (run.out != qemu_out) {
      std::fprintf(stderr, "interp_qemu_bench: %s: outputs differ: qemu \"%s\", interpreter \"%s\"\n",
                   name.c_str(), qemu_out.c_str(), run.out.c_str());
      ++failures;
    }
    // Ratios are interpreter over qemu, so 0.5 s against 2.0 s prints 4.00x, meaning the
    // interpreter is slower. The last column divides the last run's steps by the best processor
    // time: 500 million steps in 2.0 s prints 250.
    std::printf("%-8s %9.3f %9.3f %6.2fx   %9.3f %9.3f %6.2fx %12llu %10.0f\n", name.c_str(),
                best_qemu, best_interp, best_interp / best_qemu, cpu_qemu, cpu_interp,
                cpu_interp / cpu_qemu, static_cast<unsigned long long>(run.stats.steps),
                run.stats.steps / cpu_interp / 1e6);
  }
  return failures ? 1 : 0;
}
