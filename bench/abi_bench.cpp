// Cost of the guest ABI runtime's hot paths: inline RAM loads and stores, a
// direct call of a translated function, an indirect call through the lookup
// cache, and resumption inside a function.
#include <benchmark/benchmark.h>

#include "runtime/core/abi.h"
#include "tests/core/translated/fixtures.h"

namespace {

using velt::BareMemory;
using velt::Memory;
using velt::sh4::Ctx;

Ctx fresh_ctx() {
  Ctx ctx{};
  ctx.deadline = ~uint64_t{0};
  ctx.pr = 0x0C0FFFF0u;
  ctx.r[15] = 0x8C00F000u;
  return ctx;
}

void BM_InlineLoad32(benchmark::State& state) {
  BareMemory mem;
  uint32_t a = 0x8C100000u, sum = 0;
  for (auto _ : state) {
    sum += mem.fast_load<uint32_t>(a, &Memory::read32_slow);
    a = (a + 4) & 0x8C1FFFFCu;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_InlineLoad32);

void BM_InlineStore32(benchmark::State& state) {
  BareMemory mem;
  uint32_t a = 0x8C100000u, v = 0;
  for (auto _ : state) {
    mem.fast_store<uint32_t>(a, ++v, &Memory::write32_slow);
    a = (a + 4) & 0x8C1FFFFCu;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_InlineStore32);

void BM_InlineLoad8(benchmark::State& state) {
  BareMemory mem;
  uint32_t a = 0x8C100000u, sum = 0;
  for (auto _ : state) {
    sum += mem.read8(a);
    a = (a + 1) & 0x8C1FFFFFu;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_InlineLoad8);

// For comparison: a miss that pays the virtual slow path.
void BM_SlowLoad32(benchmark::State& state) {
  BareMemory mem;
  mem.ram = nullptr;
  mem.fast_writes = false;
  uint32_t sum = 0;
  for (auto _ : state) {
    sum += mem.fast_load<uint32_t>(0x8C100000u, &Memory::read32_slow);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_SlowLoad32);

// mov #7,r1; rts; nop, called directly.
void BM_DirectTranslatedCall(benchmark::State& state) {
  BareMemory mem;
  Ctx ctx = fresh_ctx();
  for (auto _ : state) {
    velt::gen::fn_0c08524e(ctx, mem);
    benchmark::DoNotOptimize(ctx.cycles);
  }
}
BENCHMARK(BM_DirectTranslatedCall);

// The same function through call_indirect; the lookup hits the cache.
void BM_CallIndirectCached(benchmark::State& state) {
  BareMemory mem;
  Ctx ctx = fresh_ctx();
  for (auto _ : state) {
    velt::sh4::call_indirect(ctx, mem, 0x8C08524Eu);
    benchmark::DoNotOptimize(ctx.cycles);
  }
}
BENCHMARK(BM_CallIndirectCached);

// resume_at a label inside a function: one pass of a loop body.
void BM_ResumeAt(benchmark::State& state) {
  BareMemory mem;
  Ctx ctx = fresh_ctx();
  for (auto _ : state) {
    ctx.r[4] = 1;
    velt::sh4::resume_at(ctx, mem, 0x0C010102u);
    benchmark::DoNotOptimize(ctx.cycles);
  }
}
BENCHMARK(BM_ResumeAt);

}  // namespace
