// The sound CPU on arbitrary code: the input's words from wave RAM address 0
// (the reset vector), run for 64 sample budgets with the FIQ line raised
// part way; register reads give the input's last word.
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/aica/arm7.h"
#include "runtime/core/helpers.h"

namespace {

constexpr size_t kRam = 0x200000;
constexpr size_t kMaxCode = 0x20000;

class Bus : public velt::aica::ArmBus {
 public:
  uint8_t* aram() override { return ram; }
  uint32_t arm_reg_read(uint32_t, uint32_t) override { return reg_value; }
  void arm_reg_write(uint32_t, uint32_t, uint32_t) override {}
  uint8_t* ram = nullptr;
  uint32_t reg_value = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Wave RAM outlives the inputs; each input clears what it or the program
  // before it may have touched by clearing it all.
  static std::vector<uint8_t> ram(kRam);
  std::memset(ram.data(), 0, kRam);
  const size_t code = size < kMaxCode ? size : kMaxCode;
  std::memcpy(ram.data(), data, code);
  Bus bus;
  bus.ram = ram.data();
  if (size >= 4) bus.reg_value = velt::load_le32(data + size - 4);
  velt::aica::Arm7 arm{bus};
  arm.reset();
  arm.set_enabled(true);
  for (int budget = 0; budget < 64; ++budget) {
    if (budget == 16) arm.interrupt_change(1, 2);
    if (budget == 24) arm.interrupt_change(0, 0);
    arm.run(velt::aica::kArmCyclesPerSample);
    if (!arm.enabled) break;
  }
  return 0;
}
