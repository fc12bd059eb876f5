// The Maple bus on arbitrary descriptor tables as a guest writes them: the
// input's words are the table in guest RAM, walked twice by the bus with a
// controller, a formatted memory card and a vibration pack in every port (a
// blank card in port 0's third slot). Replies land wherever the table says.
//
// The machine is made once (making it zeroes 40 MB) and brought back to the
// same state for every input: clock at 0, devices reset, main RAM cleared,
// fresh peripherals.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "runtime/core/dc_memory.h"
#include "runtime/core/helpers.h"
#include "runtime/core/system.h"
#include "runtime/maple/maple.h"

namespace {
constexpr uint32_t kTable = 0x0C100000u;
constexpr size_t kMaxWords = 4096;

struct Machine {
  velt::System sys;
  velt::maple::Bus bus{sys.scheduler, sys.holly_intc, sys.memory};
  Machine() { sys.memory.map_mmio(velt::maple::Bus::kBase, velt::maple::Bus::kEnd, &bus); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velt;
  using namespace velt::maple;
  static Machine m;
  System& sys = m.sys;
  Bus& bus = m.bus;
  sys.scheduler.now = 0;
  for (size_t i = 0; i < sys.scheduler.deadlines.size(); ++i) sys.scheduler.deadlines.disarm(i);
  std::memset(sys.memory.main_ram.get(), 0, mem::DcMemory::kRamSize);
  sys.reset();
  bus.reset();
  for (unsigned port = 0; port < 4; ++port) {
    bus.attach(port, std::make_unique<Controller>());
    auto card = std::make_unique<MemoryCard>();
    card->format();
    std::unique_ptr<Device> device = std::move(card);
    bus.attach_expansion(port, 0, std::move(device));
    std::unique_ptr<Device> pack = std::make_unique<VibrationPack>();
    bus.attach_expansion(port, 1, std::move(pack));
  }
  std::unique_ptr<Device> blank = std::make_unique<MemoryCard>();
  bus.attach_expansion(0, 2, std::move(blank));

  const size_t words = std::min(size / 4, kMaxWords);
  for (size_t i = 0; i < words; ++i) sys.memory.write32(kTable + 4 * static_cast<uint32_t>(i), load_le32(data + 4 * i));
  for (int round = 0; round < 2; ++round) {
    bus.write(Bus::kMdstar, kTable, 4);
    bus.write(Bus::kMden, 1, 4);
    bus.write(Bus::kMdst, 1, 4);
    if (bus.event >= 0 && sys.scheduler.deadlines[bus.event] != sched::kNever)
      sys.scheduler.advance_to(sys.scheduler.deadlines[bus.event]);
  }
  return 0;
}
