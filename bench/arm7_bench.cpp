// Arm7::run on a compiled sound-driver-like workload (CRC, multiply-accumulate,
// signed sample sums, block copies, a jump table), one 512-cycle sample budget
// per call as the sound chip gives it. The figure is ARM instructions per
// host second; the full budget is at most about 3.8 million a guest second.
#include <benchmark/benchmark.h>

#include "aica/arm7_harness.h"
#include "support/arm_toolchain.h"

namespace {

// C source compiled for the ARM when the benchmark starts. test_main builds the CRC table once and
// then loops for ever, so the processor has work however many budgets it is given. Each pass
// stores its CRC, accumulator, step result and one copied word in result_buffer, which keeps those
// calculations in use, and noinline keeps mix and step as real calls.
const char kWorkload[] = R"(
typedef unsigned int u32;
typedef unsigned long long u64;
extern u32 result_buffer[];
static u32 table[256];
static signed char samples[512];
static const short wave[64] = {0, 3211, 6392, 9511, 12539, 15446, 18204, 20787, 23169, 25329, 27244,
  28897, 30272, 31356, 32137, 32609, 32767, 32609, 32137, 31356, 30272, 28897, 27244, 25329, 23169,
  20787, 18204, 15446, 12539, 9511, 6392, 3211, 0, -3211, -6392, -9511, -12539, -15446, -18204,
  -20787, -23169, -25329, -27244, -28897, -30272, -31356, -32137, -32609, -32767, -32609, -32137,
  -31356, -30272, -28897, -27244, -25329, -23169, -20787, -18204, -15446, -12539, -9511, -6392, -3211};
static u32 src[64], dst[64];

__attribute__((noinline)) static int mix(const short* w, int n, int vol) {
  int s = 0;
  for (int i = 0; i < n; ++i) s += (w[i] * vol) >> 8;
  return s;
}
__attribute__((noinline)) static u32 step(u32 k, u32 a, u32 b) {
  switch (k & 7) {
    case 0: return a + b; case 1: return a - b; case 2: return a ^ (b << 3); case 3: return (a >> 5) | b;
    case 4: return a * b; case 5: return (u32)((int)a >> (b & 31)); case 6: return a & ~b; default: return ~a;
  }
}

void test_main(void) {
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & -(c & 1));
    table[i] = c;
  }
  u32 crc = ~0u, v = 1;
  u64 acc = 0;
  for (;;) {
    for (int i = 0; i < 512; ++i) {
      samples[i] = (signed char)(crc >> 3);
      crc = table[(crc ^ (u32)i) & 0xFF] ^ (crc >> 8);
    }
    for (int i = 0; i < 64; ++i) { src[i] = crc + i; acc += (u64)src[i] * crc; }
    for (int i = 0; i < 64; ++i) dst[i] = src[63 - i];
    int sum = 0;
    for (int i = 0; i < 512; ++i) sum += samples[i];
    v = step(v, v + (u32)sum, (u32)mix(wave, 64, (int)(crc & 0xFF)));
    result_buffer[16] = crc; result_buffer[17] = (u32)acc; result_buffer[18] = v; result_buffer[19] = dst[5];
  }
}
)";

void BM_Arm7Run(benchmark::State& state) {
  using namespace velt::test;
  ArmProgram program;
  std::string error;
  // A failed build skips the benchmark with the build's own message instead of timing an empty
  // image.
  if (!build_arm({kWorkload}, {}, &program, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  ArmRig rig;
  rig.bus.load(0, program.image);
  // At 512 cycles a call this spends 512,000 cycles, so start-up and the 2,048 inner steps of the
  // table construction stay out of the figures.
  for (int i = 0; i < 1000; ++i) rig.arm.run(velt::aica::kArmCyclesPerSample);  // warm up
  // The counter keeps running from the rig's creation, so the warm-up is removed by subtracting
  // this reading.
  const uint64_t before = rig.arm.instruction_count;
  for (auto _ : state) rig.arm.run(velt::aica::kArmCyclesPerSample);
  const uint64_t executed = rig.arm.instruction_count - before;
  state.SetItemsProcessed(static_cast<int64_t>(executed));
  // kIsRate makes the library divide the total by the measured time, so the raw count is passed
  // here.
  state.counters["instructions_per_second"] =
      benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kIsRate);
  state.counters["instructions_per_run"] =
      static_cast<double>(executed) / static_cast<double>(state.iterations());
  // test_main never returns, so a pc below 0x10000 at the end is taken as having left the
  // workload, and the figures are replaced by an error.
  if (rig.arm.pc < 0x10000) state.SkipWithError("the workload left its loop");
}
BENCHMARK(BM_Arm7Run);

}  // namespace
