// The real-time clock block: reads of both halves, the write-enable guard
// and the order a guest sets the clock in, and the runner's tick carrying
// the low half into the high one.
#include "runtime/aica/rtc.h"

#include "host/run.h"
#include "runtime/core/scheduler.h"

#include <gtest/gtest.h>

#include <vector>

namespace velt::test {
namespace {

using host::add_rtc_event;
using host::kCyclesPerSecond;
using host::rtc_initial_seconds;

// Base that each test adds its register offsets to. The clock decodes just the low 8 bits, so base
// + 0x100 is the same register as base + 0x00.
constexpr uint32_t kBase = 0x710000;

// Offset 0x00 holds the high 16 bits and 0x04 the low 16, so 0x12345678 reads as 0x1234 and 0x5678
// at each access size. The enable at 0x08 starts at 0.
TEST(Rtc, ReadsTheHalvesAndWriteEnable) {
  aica::Rtc rtc(0x12345678u);
  for (uint32_t size : {1u, 2u, 4u}) {
    EXPECT_EQ(rtc.read(kBase + 0x00, size), 0x1234u);
    EXPECT_EQ(rtc.read(kBase + 0x04, size), 0x5678u);
    EXPECT_EQ(rtc.read(kBase + 0x08, size), 0u);
    EXPECT_EQ(rtc.read(kBase + 0x0C, size), 0u);
  }
  EXPECT_EQ(rtc.read(kBase + 0x100, 4), 0x1234u);  // low 8 bits select
}

// Each case starts from 0xAAAABBBB, so a half that was not written still shows as AAAA or BBBB. A
// high write clears the enable, which is why the low half has to go first.
TEST(Rtc, WritesNeedTheEnableAndTheHighHalfEndsThem) {
  struct Write { uint32_t offset, value; };
  struct Case {
    const char* name;
    std::vector<Write> writes;
    uint32_t seconds;
    uint32_t enable;
  };
  const Case cases[] = {
      {"disabled writes change nothing", {{0x00, 0x1111}, {0x04, 0x2222}}, 0xAAAABBBBu, 0},
      {"low then high", {{0x08, 1}, {0x04, 0x1234}, {0x00, 0x0056}}, 0x00561234u, 0},
      {"low keeps the enable", {{0x08, 1}, {0x04, 0x1234}}, 0xAAAA1234u, 1},
      {"high first: the low write is ignored", {{0x08, 1}, {0x00, 0x0056}, {0x04, 0x1234}}, 0x0056BBBBu, 0},
      {"only bit 0 of the enable and the low 16 bits count", {{0x08, 0xFF}, {0x04, 0xFFFF1234u}}, 0xAAAA1234u, 1},
      {"enable cleared again", {{0x08, 1}, {0x08, 2}, {0x04, 0x1234}}, 0xAAAABBBBu, 0},
      {"other offsets ignored", {{0x08, 1}, {0x0C, 0x1234}}, 0xAAAABBBBu, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aica::Rtc rtc(0xAAAABBBBu);
    for (const Write& w : c.writes) rtc.write(kBase + w.offset, w.value, 4);
    EXPECT_EQ(rtc.seconds, c.seconds);
    EXPECT_EQ(rtc.read(kBase + 0x08, 4), c.enable);
  }
}

TEST(Rtc, TheRunnersTickCarriesIntoTheHighHalf) {
  sched::Scheduler scheduler;
  aica::Rtc rtc(0x0000FFFFu);
  add_rtc_event(scheduler, rtc.seconds);
  // One cycle short of the second must not tick yet.
  scheduler.advance_to(kCyclesPerSecond - 1);
  EXPECT_EQ(rtc.seconds, 0x0000FFFFu);
  scheduler.advance_to(kCyclesPerSecond);
  EXPECT_EQ(rtc.read(kBase + 0x04, 2), 0u);
  EXPECT_EQ(rtc.read(kBase + 0x00, 2), 1u);
  // Cycle counts are absolute. This single step spans two more seconds, and both ticks must run:
  // 0x00010000 becomes 0x00010002.
  scheduler.advance_to(3 * kCyclesPerSecond);
  EXPECT_EQ(rtc.seconds, 0x00010002u);
  // The seeded start: 1 + the seconds from 1950 to 1970.
  EXPECT_EQ(rtc_initial_seconds(1, 0), 631152001u);
  // The two halves that a guest would read from the seeded value.
  EXPECT_EQ(631152001u >> 16, 0x259Eu);
  EXPECT_EQ(631152001u & 0xFFFF, 0x9D81u);
}

}  // namespace
}  // namespace velt::test
