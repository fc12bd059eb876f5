// Guest loads and stores through the console memory map, and scheduler
// catch-ups with the events of a typical run armed. Times are per access
// (per advance_to call for the scheduler).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/core/dc_memory.h"
#include "runtime/core/scheduler.h"

namespace {

using velt::mem::DcMemory;

// A map wired roughly like a run's: a few dozen device ranges, the catch-up
// test of the machine as its MMIO-access callback.
struct Wired {
  DcMemory mem;
  velt::sched::Scheduler sched;
  uint64_t cycles = 0;
  std::vector<velt::mem::RegisterFile> blocks;
  velt::mem::RegisterFile target{0x005F6800, 64};

  Wired() {
    blocks.reserve(24);
    for (uint32_t i = 0; i < 24; ++i) {
      uint32_t base = 0x00700000 + i * 0x10000;
      blocks.emplace_back(base, 64);
      mem.map_mmio(base, base + 0x100, &blocks.back());
    }
    mem.map_mmio(0x005F6800, 0x005F6900, &target);
    mem.mmio_access = [this] {
      if (sched.now < cycles) sched.advance_to(cycles);
    };
  }
};

// Keeps the compiler from seeing through the virtual slow paths.
velt::Memory& opaque(DcMemory& m) {
  velt::Memory* p = &m;
  benchmark::DoNotOptimize(p);
  return *p;
}

void BM_RamInlineLoad32(benchmark::State& state) {
  Wired w;
  velt::Memory& m = opaque(w.mem);
  uint32_t a = 0;
  uint32_t sum = 0;
  for (auto _ : state) {
    sum += m.read32(0x8C000000u + (a & 0xFFFFCu));
    a += 68;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RamInlineLoad32);

void BM_RamInlineStore32(benchmark::State& state) {
  Wired w;
  velt::Memory& m = opaque(w.mem);
  uint32_t a = 0;
  for (auto _ : state) {
    m.write32(0x8C000000u + (a & 0xFFFFCu), a);
    a += 68;
  }
  benchmark::ClobberMemory();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RamInlineStore32);

void BM_RamSlowLoad32(benchmark::State& state) {
  Wired w;
  velt::Memory& m = opaque(w.mem);
  uint32_t a = 0;
  uint32_t sum = 0;
  for (auto _ : state) {
    sum += m.read32_slow(0x8C000000u + (a & 0xFFFFCu));
    a += 68;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RamSlowLoad32);

// Stores with the write trace and hash on: every store takes the slow path.
void BM_RamSlowStore32Traced(benchmark::State& state) {
  Wired w;
  w.mem.trace_writes = true;
  w.mem.refresh_fast_path();
  velt::Memory& m = opaque(w.mem);
  uint32_t a = 0;
  for (auto _ : state) {
    m.write32(0x8C000000u + (a & 0xFFFFCu), a);
    a += 68;
  }
  benchmark::DoNotOptimize(w.mem.write_hash);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RamSlowStore32Traced);

void BM_DeviceRegisterRead32(benchmark::State& state) {
  Wired w;
  velt::Memory& m = opaque(w.mem);
  uint32_t sum = 0;
  for (auto _ : state) {
    w.cycles += 8;
    sum += m.read32(0xA05F6810u);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceRegisterRead32);

void BM_DeviceRegisterWrite32(benchmark::State& state) {
  Wired w;
  velt::Memory& m = opaque(w.mem);
  uint32_t v = 0;
  for (auto _ : state) {
    w.cycles += 8;
    m.write32(0xA05F6814u, ++v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceRegisterWrite32);

// 32-bit stores through the 32-bit view of video memory (textures written by
// the CPU), and 64-bit loads through the 64-bit view.
void BM_VramStore32(benchmark::State& state) {
  Wired w;
  velt::Memory& m = opaque(w.mem);
  uint32_t a = 0;
  for (auto _ : state) {
    m.write32(0xA5000000u + (a & 0x7FFFFCu), a);
    a += 68;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VramStore32);

void BM_VramLoad64(benchmark::State& state) {
  Wired w;
  velt::Memory& m = opaque(w.mem);
  uint32_t a = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    sum += m.read64_slow(0xA4000000u + (a & 0x7FFFF8u));
    a += 72;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VramLoad64);

// advance_to in steps of `range(0)` cycles with a run's events: periodic
// ones that re-arm themselves (scanline, sound sample, timers, clock) and
// one-shot ones that stay mostly disarmed (DMA ends, GD-ROM, render, Maple).
void BM_AdvanceTo(benchmark::State& state) {
  velt::sched::Scheduler s;
  struct Periodic {
    const char* name;
    uint64_t period;
  };
  const Periodic periodic[] = {{"spg-line", 6349},     {"aica.sample", 4535}, {"tmu0", 33333},
                               {"tmu1", 1000000},      {"rtc", 200000000},    {"watchdog", 20000000},
                               {"sampler", 2000000}};
  uint64_t fired = 0;
  std::vector<int32_t> ids(std::size(periodic));
  for (size_t k = 0; k < ids.size(); ++k) {
    uint64_t period = periodic[k].period;
    ids[k] = s.add(periodic[k].name, [&s, &fired, &ids, k, period](uint64_t, uint64_t) {
      ++fired;
      s.request(ids[k], period);
    });
    s.request(ids[k], period);
  }
  for (const char* name : {"g2dma0", "g2dma1", "g2dma2", "g2dma3", "gdrom-hle", "pvr-render", "maple-dma"})
    s.add(name, [&fired](uint64_t, uint64_t) { ++fired; });
  const uint64_t step = static_cast<uint64_t>(state.range(0));
  uint64_t t = 0;
  for (auto _ : state) {
    t += step;
    s.advance_to(t);
  }
  state.counters["events_per_call"] = benchmark::Counter(double(fired) / double(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdvanceTo)->Arg(200)->Arg(2000);

}  // namespace
