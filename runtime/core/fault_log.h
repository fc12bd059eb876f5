// A bounded log of distinct guest accesses (address, size, direction) with a
// count each: unmapped memory accesses, untranslated call targets.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace velt::mem {

struct FaultRecord {
  uint32_t addr = 0;      // guest address as issued
  uint32_t size = 0;      // 1, 2, 4 or 8 bytes
  bool is_write = false;
  uint64_t count = 0;     // occurrences of this access
};

class FaultLog {
 public:
  static constexpr size_t kMaxRecords = 4096;

  // Counts one access; a new distinct access is refused (and counted in
  // `dropped`) once kMaxRecords records exist.
  void record(uint32_t addr, uint32_t size, bool is_write);

  // All records, by address and, at equal addresses, reads before writes.
  std::vector<FaultRecord> records() const;

  // One "0x%08x %s%u x%llu" line per record, then the count of refused ones.
  std::string format() const;

  void clear();

  static uint64_t key(uint32_t addr, uint32_t size, bool is_write) {
    return (uint64_t{addr} << 8) | (uint64_t{size & 0x7F} << 1) | (is_write ? 1u : 0u);
  }

  std::unordered_map<uint64_t, FaultRecord> entries;
  uint64_t total = 0;
  uint64_t dropped = 0;
};

}  // namespace velt::mem
