/*
 * Checks FaultLog on its own: calls to record are grouped by address, size and direction, then
 * read back through records or format. The total counts refused calls too, while the number of
 * distinct entries is capped.
 */
#include "runtime/core/fault_log.h"

#include <gtest/gtest.h>

namespace {

using velt::mem::FaultLog;

TEST(FaultLog, CountsDistinctAccesses) {
  FaultLog log;
  log.record(0x005F7018, 4, false);
  log.record(0x005F7018, 4, false);
  log.record(0x005F7018, 2, false);
  log.record(0x005F7018, 4, true);
  EXPECT_EQ(log.total, 4u);
  EXPECT_EQ(log.entries.size(), 3u);
  auto recs = log.records();
  ASSERT_EQ(recs.size(), 3u);
  // With equal addresses, writes sort after reads, so the write comes last.
  EXPECT_EQ(recs.back().is_write, true);
  uint64_t read4 = 0;
  for (auto& r : recs)
    if (!r.is_write && r.size == 4) read4 = r.count;
  EXPECT_EQ(read4, 2u);
}

TEST(FaultLog, RecordsSortedByAddressReadsFirst) {
  FaultLog log;
  log.record(0x14, 4, false);
  log.record(0x10, 4, true);
  log.record(0x10, 4, false);
  // Must sort last, which a signed address comparison would get wrong.
  log.record(0xFFFFFFF0, 8, true);
  log.record(0x0, 1, true);
  EXPECT_EQ(log.format(),
            "0x00000000 w1 x1\n"
            "0x00000010 r4 x1\n"
            "0x00000010 w4 x1\n"
            "0x00000014 r4 x1\n"
            "0xfffffff0 w8 x1\n");
}

TEST(FaultLog, BoundedAt4096Records) {
  FaultLog log;
  for (uint32_t i = 0; i < 4096; ++i) log.record(i * 4, 4, false);
  EXPECT_EQ(log.entries.size(), 4096u);
  EXPECT_EQ(log.dropped, 0u);
  log.record(0x10000000, 4, false);  // new: refused
  log.record(0, 4, false);           // repeat: still counted
  EXPECT_EQ(log.entries.size(), 4096u);
  EXPECT_EQ(log.dropped, 1u);
  // 4096 first accesses, one refused and one repeat make 4098.
  EXPECT_EQ(log.total, 4098u);
  std::string text = log.format();
  EXPECT_EQ(text.substr(0, 17), "0x00000000 r4 x2\n");
  const std::string tail = "(1 more unique faults not recorded)\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

  // Clearing also resets the dropped count, so the closing line disappears from the text.
  log.clear();
  EXPECT_EQ(log.format(), "");
  EXPECT_EQ(log.total, 0u);
  EXPECT_EQ(log.dropped, 0u);
}

}  // namespace
