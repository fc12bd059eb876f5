// A test bus for the sound CPU: 2 MB of wave RAM in an array and a log of
// register accesses, with helpers that place code and run until an address.
#pragma once

#include "runtime/aica/arm7.h"
#include "support/arm_toolchain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Skips the test when the ARM cross tools are missing.
#define SKIP_WITHOUT_AS()                                                               \
  do {                                                                                  \
    if (std::string m = velt::test::arm_tools_missing(); !m.empty()) GTEST_SKIP() << m; \
  } while (0)

namespace velt::test {

struct RegAccess {
  bool write;
  uint32_t address;
  uint32_t value;
  uint32_t size;
  bool operator==(const RegAccess&) const = default;
};

class TestArmBus : public aica::ArmBus {
 public:
  TestArmBus() : ram(0x200000, 0) {}
  uint8_t* aram() override { return ram.data(); }
  uint32_t arm_reg_read(uint32_t address, uint32_t size) override {
    log.push_back({false, address, 0, size});
    return reg_value;
  }
  void arm_reg_write(uint32_t address, uint32_t value, uint32_t size) override {
    log.push_back({true, address, value, size});
  }

  void put32(uint32_t address, uint32_t value) { std::memcpy(&ram[address & 0x1FFFFC], &value, 4); }
  uint32_t get32(uint32_t address) const {
    uint32_t v;
    std::memcpy(&v, &ram[address & 0x1FFFFC], 4);
    return v;
  }
  void load(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::memcpy(&ram[address], bytes.data(), bytes.size());
  }

  std::vector<uint8_t> ram;
  std::vector<RegAccess> log;
  uint32_t reg_value = 0x8765'4321u;  // what every register read returns
};

// A released processor over a fresh test bus.
struct ArmRig {
  TestArmBus bus;
  aica::Arm7 arm{bus};
  ArmRig() {
    arm.reset();
    arm.set_enabled(true);
  }
  // Executes one instruction the way the run loop does; returns its cycles.
  int step() {
    const int32_t before = arm.cycle_balance;
    ++arm.instruction_count;
    arm.regs[15] = arm.pc + 8;
    arm.step();
    return arm.cycle_balance - before;
  }
  // Runs whole sample budgets until pc reaches `stop`; false after `max_runs`.
  bool run_until(uint32_t stop, int max_runs = 1'000'000) {
    for (int i = 0; i < max_runs; ++i) {
      if (arm.pc == stop) return true;
      arm.run(aica::kArmCyclesPerSample);
      if (!arm.enabled) return arm.pc == stop;
    }
    return arm.pc == stop;
  }
};

// Assembles `source` at `base`, loads it and points pc at it.
inline void place(ArmRig& rig, uint32_t base, const std::string& source) {
  std::vector<uint8_t> image;
  std::string error;
  ASSERT_TRUE(assemble_arm(source, base, &image, nullptr, &error)) << error;
  rig.bus.load(base, image);
  rig.arm.pc = base;
}

}  // namespace velt::test
