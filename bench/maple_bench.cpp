// The Maple bus's cost per transfer (start_dma walking a four-port condition
// table, complete storing the replies) and a memory-card block write with the
// save of the whole image that follows it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "runtime/core/system.h"
#include "runtime/maple/maple.h"

namespace {

using namespace velt;

void BM_FourPortConditionTransfer(benchmark::State& state) {
  System sys;
  maple::Bus bus(sys.scheduler, sys.holly_intc, sys.memory);
  for (unsigned port = 0; port < 4; ++port) {
    bus.attach(port, std::make_unique<maple::Controller>());
    bus.attach_expansion(port, 1, std::make_unique<maple::VibrationPack>());
  }
  // Four entries of four words each: control word, reply address, frame header and requested
  // function.
  const uint32_t table = 0x0C100000u;
  for (uint32_t port = 0; port < 4; ++port) {
    const uint32_t at = table + 16 * port;
    // Only the last entry has the top bit set, marking the end of the table. Port 3 gives
    // 0x80030001, port 1 gives 0x00010001.
    sys.memory.write32(at, (port == 3 ? 0x80000000u : 0) | port << 16 | 1);
    sys.memory.write32(at + 4, 0x0C200000u + 0x20 * port);
    sys.memory.write32(at + 8, 0x01002009u);
    sys.memory.write32(at + 12, maple::kFunctionController);
  }
  bus.write(maple::Bus::kMdstar, table, 4);
  bus.write(maple::Bus::kMden, 1, 4);
  for (auto _ : state) {
    // The start bit is set again for each transfer, and complete is called directly because this
    // loop never advances the scheduler.
    bus.mdst = 1;
    bus.start_dma();
    bus.complete();
  }
  benchmark::DoNotOptimize(sys.memory.read32(0x0C200000u));
}
BENCHMARK(BM_FourPortConditionTransfer)->Unit(benchmark::kMicrosecond);

void BM_CardBlockWriteWithSave(benchmark::State& state) {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char folder[] = "/tmp/velt-maple-bench-XXXXXX";
  if (!::mkdtemp(folder)) {
    state.SkipWithError("cannot make a temporary folder");
    return;
  }
  const std::string path = std::string(folder) + "/card.bin";
  maple::MemoryCard card;
  card.format();
  card.save_as(path);
  // The function, the block address and 32 data words make the 34 words passed to handle, with 128
  // bytes of data.
  uint32_t words[2 + 32] = {maple::kFunctionStorage, 0};
  for (uint32_t i = 0; i < 32; ++i) words[2 + i] = i * 0x01010101u;
  uint32_t phase = 0;
  for (auto _ : state) {
    // The phase cycles through 0 to 3, giving 0x09000000, 0x09000100, 0x09000200 and 0x09000300,
    // so four writes cover 512 bytes before the cycle repeats.
    words[1] = 9u << 24 | (phase & 3) << 8;
    ++phase;
    maple::Payload reply;
    if (card.handle(12, words, 34, reply) != maple::kReplyAck) state.SkipWithError("the save failed");
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_CardBlockWriteWithSave)->Unit(benchmark::kMicrosecond);

}  // namespace
