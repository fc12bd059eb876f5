// Display-list throughput: TA blocks into the PowerVR core's burst input (the
// path of store-queue flushes and channel-2 DMA), and the parser turning the
// words into a frame. Both report bytes of list per second; 1 MB of list per
// frame at 60 frames/s and 20x real time needs 1.2 GB/s.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/core/dc_memory.h"
#include "runtime/core/holly/intc.h"
#include "runtime/pvr/spg.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/sh4/intc.h"
#include "runtime/pvr/core.h"
#include "runtime/render/display_list.h"

namespace {

uint32_t fw(float f) { return std::bit_cast<uint32_t>(f); }

// About `bytes` of textured, packed-colour strips of four vertices in the
// opaque and translucent lists, the shape of a typical game frame.
std::vector<uint32_t> make_list(size_t bytes) {
  std::vector<uint32_t> words;
  words.reserve(bytes / 4 + 64);
  uint32_t list = 0;
  while (words.size() * 4 < bytes) {
    const uint32_t pcw = 4u << 29 | list << 24 | 1u << 3 | 1u << 1;
    const uint32_t header[8] = {pcw, 0x80000000u, 0x20A40095u, 0x0001B000u, 0, 0, 0, 0};
    words.insert(words.end(), header, header + 8);
    for (uint32_t v = 0; v < 4; ++v) {
      const uint32_t vertex[8] = {7u << 29 | (v == 3 ? 1u << 28 : 0),
                                  fw(float(v * 10)),
                                  fw(float(v * 7)),
                                  fw(0.5f + v),
                                  fw(v & 1 ? 1.0f : 0.0f),
                                  fw(v & 2 ? 1.0f : 0.0f),
                                  0xFF808080u,
                                  0};
      words.insert(words.end(), vertex, vertex + 8);
    }
    if (words.size() * 4 >= bytes / 2 && list == 0) {
      const uint32_t end[8] = {0};
      words.insert(words.end(), end, end + 8);
      list = 2;
    }
  }
  const uint32_t end[8] = {0};
  words.insert(words.end(), end, end + 8);
  return words;
}

struct Rig {
  velt::mem::DcMemory memory;
  velt::sched::Scheduler scheduler;
  velt::sh4::Intc sh4_intc;
  velt::holly::Intc intc{sh4_intc};
  velt::pvr::Spg spg{scheduler, intc};
  velt::pvr::Core core{scheduler, intc, spg, memory};
};

void BM_CoreWriteBurst(benchmark::State& state) {
  const std::vector<uint32_t> words = make_list(static_cast<size_t>(state.range(0)));
  Rig rig;
  for (auto _ : state) {
    rig.core.write(0x5F8144u, 0x80000000u, 4);  // TA_LIST_INIT
    // Each block arrives from a small buffer, as store-queue flushes and the
    // system block's DMA hand it over.
    for (size_t i = 0; i < words.size(); i += 8) {
      std::memcpy(rig.memory.sq_buf, words.data() + i, 32);
      rig.core.write_burst(0x10000000u, rig.memory.sq_buf);
    }
    benchmark::DoNotOptimize(rig.core.ta.words.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * words.size() * 4));
}
BENCHMARK(BM_CoreWriteBurst)->Arg(1 << 20);

void BM_DisplayListFeedStream(benchmark::State& state) {
  const std::vector<uint32_t> words = make_list(static_cast<size_t>(state.range(0)));
  velt::render::DisplayList list;
  for (auto _ : state) {
    list.reset();
    list.feed_stream(words.data(), words.size());
    benchmark::DoNotOptimize(list.frame.vertices.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * words.size() * 4));
}
BENCHMARK(BM_DisplayListFeedStream)->Arg(1 << 20);

}  // namespace

namespace {

// The floor on this machine: copying the same bytes with memcpy in 32-byte
// pieces.
void BM_Memcpy32ByteBlocks(benchmark::State& state) {
  const std::vector<uint32_t> words = make_list(static_cast<size_t>(state.range(0)));
  std::vector<uint32_t> out(words.size());
  for (auto _ : state) {
    for (size_t i = 0; i < words.size(); i += 8) std::memcpy(out.data() + i, words.data() + i, 32);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * words.size() * 4));
}
BENCHMARK(BM_Memcpy32ByteBlocks)->Arg(1 << 20);

}  // namespace
