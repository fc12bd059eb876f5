/*
 * Checks which route guest memory accesses take, inline or through the virtual slow functions, and
 * what status register writes do to a CPU context. A BareMemory subclass counts slow calls and
 * forwards them, so a test can assert both the route and the data. Each memory case builds a fresh
 * object, since counters and RAM contents persist between accesses. The context test instead walks
 * one object through successive writes, so its steps depend on their order.
 */
#include "runtime/core/ctx.h"
#include "runtime/core/memory.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Counts slow-path calls so tests can see which path an access took.
struct CountingMemory : velt::BareMemory {
  int slow16 = 0, slow32 = 0, wslow16 = 0, wslow32 = 0;
  uint16_t read16_slow(uint32_t a) override { ++slow16; return BareMemory::read16_slow(a); }
  uint32_t read32_slow(uint32_t a) override { ++slow32; return BareMemory::read32_slow(a); }
  void write16_slow(uint32_t a, uint16_t v) override { ++wslow16; BareMemory::write16_slow(a, v); }
  void write32_slow(uint32_t a, uint32_t v) override { ++wslow32; BareMemory::write32_slow(a, v); }
};

TEST(Memory, InlineWindowEdges) {
  CountingMemory m;
  struct Case { uint32_t addr; bool inline32; bool inline16; };
  // A read stays inline when its last byte fits below the 16 MB edge: at 0x8CFFFFFD a 32-bit read
  // would reach 0x8D000000, while a 16-bit read ends at 0x8CFFFFFE.
  const Case cases[] = {
      {0x8CFFFFFC, true, true},  {0x8CFFFFFD, false, true}, {0x8CFFFFFE, false, true},
      {0x8CFFFFFF, false, false}, {0x0C000000, true, true},  {0xAD000000, true, true},
  };
  for (const Case& c : cases) {
    m.slow16 = m.slow32 = 0;
    m.read32(c.addr);
    m.read16(c.addr);
    EXPECT_EQ(m.slow32, c.inline32 ? 0 : 1) << std::hex << c.addr;
    EXPECT_EQ(m.slow16, c.inline16 ? 0 : 1) << std::hex << c.addr;
  }
}

TEST(Memory, P4NeverInline) {
  CountingMemory m;
  // 0xEC000000 has area bits 011 but lies in P4.
  EXPECT_FALSE(velt::Memory::in_ram_window(0xEC000000));
  EXPECT_TRUE(velt::Memory::in_ram_window(0xCC000000));
  EXPECT_TRUE(velt::Memory::in_ram_window(0xCFFFFFFF));
  m.read32(0xEC000000);  // bare slow path serves it by its area bits
  EXPECT_EQ(m.slow32, 1);
}

TEST(Memory, StoreQueuePath) {
  CountingMemory m;
  uint32_t sq[16] = {};
  m.sq = sq;
  // Offset 0x24 is 36 bytes, so the word lands at index 36 / 4 = 9.
  m.write32(0xE0000024, 0xDEADBEEF);
  EXPECT_EQ(sq[9], 0xDEADBEEFu);
  EXPECT_EQ(m.wslow32, 0);
  EXPECT_THROW(m.write16(0xE0000024, 1), std::out_of_range);  // no 16-bit queue path
  // The counter rises before the base call throws, so the failed store still counts.
  EXPECT_EQ(m.wslow16, 1);
  m.sq = nullptr;
  EXPECT_THROW(m.write32(0xE0000024, 1), std::out_of_range);
  EXPECT_EQ(m.wslow32, 1);
}

TEST(Memory, StoresSlowWhenFastWritesOff) {
  CountingMemory m;
  m.fast_writes = false;
  m.write32(0x8C000000, 0x11223344);
  EXPECT_EQ(m.wslow32, 1);
  EXPECT_EQ(m.read32(0x8C000000), 0x11223344u);
  EXPECT_EQ(m.slow32, 0);
  // Mirrors name the same byte.
  EXPECT_EQ(m.read32(0xAF000000), 0x11223344u);
}

TEST(Memory, BareOutsideRamThrowsWithAddress) {
  velt::BareMemory m;
  try {
    m.read8_slow(0x04000010);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()), "BareMemory: access outside RAM at 0x04000010");
  }
}

TEST(Ctx, SrWrite) {
  velt::sh4::Ctx c{};
  for (int i = 0; i < 8; ++i) { c.r[i] = i; c.r_bank[i] = 100 + i; }
  c.deadline = 1234;
  velt::sh4::write_sr(c, 0x00000303);  // T, S, M, Q only
  EXPECT_EQ(c.deadline, 1234u);
  EXPECT_EQ(c.t, 1u);
  velt::sh4::write_sr(c, 0x000000F0);  // IMASK changes
  EXPECT_EQ(c.deadline, 0u);
  EXPECT_EQ(c.t, 0u);
  velt::sh4::write_sr(c, 0x200000F0);  // RB changes: banks swap
  EXPECT_EQ(c.r[0], 100u);
  EXPECT_EQ(c.r_bank[0], 0u);
  // T lives in c.t, so the stale bit 0 of c.sr must not show in the assembled value.
  c.sr = 1; c.t = 0;
  EXPECT_EQ(velt::sh4::full_sr(c), 0u);
}

}  // namespace
