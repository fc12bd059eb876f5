// Guest instructions per host second of the SH-4 interpreter: (a) a mix of
// random ordinary instructions in a loop, (b) a compiled C workload
// (checksums and a sort over a buffer). Counter "guest_ips" is the rate.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "interp/guest_program.h"
#include "runtime/core/abi.h"
#include "runtime/core/fenv.h"
#include "runtime/interp/decoder.h"
#include "runtime/interp/interpreter.h"
#include "support/sh4_toolchain.h"

namespace {

using velt::sh4::Op;

// A loop of random register-only and memory instructions (r8 points at a
// data buffer and is never written), closed by a backward branch.
void BM_RandomBlockMix(benchmark::State& state) {
  velt::BareMemory mem;
  std::mt19937 rng(1234);
  const uint32_t base = 0x0C010000, data = 0x0C100000;
  uint32_t pc = base;
  auto emit = [&](uint16_t w) {
    mem.write16(pc, w);
    pc += 2;
  };
  int emitted = 0;
  while (emitted < 1500) {
    const uint16_t w = static_cast<uint16_t>(rng());
    const velt::sh4::Instr in = velt::sh4::decode(w);
    const int op = static_cast<int>(in.op);
    bool ok = false;
    // Register-only arithmetic, logic, shifts and moves not writing r8.
    if ((op == 1 || op == 4 || (op >= 36 && op <= 62 && op != 44 && op != 53 && op != 54) ||
         (op >= 65 && op <= 73) || op == 76 || op == 77 || op == 81 || op == 84 ||
         (op >= 87 && op <= 102)) &&
        in.n != 8)
      ok = true;
    // Loads and stores through r8 with a displacement.
    if ((op == 17 || op == 18) && ((op == 17 && in.n == 8) || (op == 18 && in.m == 8 && in.n != 8)))
      ok = true;
    if (!ok) continue;
    emit(w);
    ++emitted;
  }
  const int32_t back = static_cast<int32_t>(base) - static_cast<int32_t>(pc + 4);
  emit(static_cast<uint16_t>(0xA000 | ((back / 2) & 0xFFF)));  // bra base
  emit(0x0009);
  velt::sh4::Ctx ctx{};
  velt::devinterp::Options options;
  options.max_steps = 10'000'000;
  uint64_t total = 0;
  for (auto _ : state) {
    std::memset(&ctx, 0, sizeof ctx);
    ctx.r[8] = data;
    ctx.pc = base;
    ctx.deadline = ~uint64_t(0);
    velt::devinterp::Stats stats;
    velt::devinterp::run(ctx, mem, 0xFFFFFFFE, options, &stats);
    total += stats.steps;
  }
  state.counters["guest_ips"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RandomBlockMix)->Unit(benchmark::kMillisecond);

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void BM_CompiledWorkload(benchmark::State& state) {
  if (auto m = velt::test::sh4_gcc_missing(); !m.empty()) {
    state.SkipWithError(m.c_str());
    return;
  }
  const std::string dir = std::string(VELT_SOURCE_DIR) + "/tests/interp/programs";
  velt::test::Sh4Program program;
  std::string error;
  if (!velt::test::compile_sh4_c(slurp(dir + "/bench.c"), 0x0C010000, &program, &error,
                                 {"-I" + dir}, {slurp(dir + "/start.s")})) {
    state.SkipWithError(error.c_str());
    return;
  }
  uint64_t total = 0;
  velt::BareMemory mem;  // the workload reinitialises all it uses
  for (auto _ : state) {
    velt::test::GuestRun run;
    if (!velt::test::run_in_interpreter(program, mem, &run, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    total += run.stats.steps;
  }
  state.counters["guest_ips"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CompiledWorkload)->Unit(benchmark::kMillisecond);

}  // namespace
