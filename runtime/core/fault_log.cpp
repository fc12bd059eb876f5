/*
 * Folds repeated guest accesses into one counted entry per packed key in an unordered map, and
 * sorts a copy for listing, so the text does not depend on hash order.
 */
#include "runtime/core/fault_log.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace velt::mem {

void FaultLog::record(uint32_t addr, uint32_t size, bool is_write) {
  ++total;
  // A 4-byte read at 0x10 gives 0x1008: address from bit 8 up, size in bits 1 to 7, direction in
  // bit 0.
  uint64_t k = key(addr, size, is_write);
  auto it = entries.find(k);
  if (it != entries.end()) {
    ++it->second.count;
    return;
  }
  // Tested only after the lookup failed, so known accesses keep counting when the map is full.
  if (entries.size() >= kMaxRecords) {
    ++dropped;
    return;
  }
  entries.emplace(k, FaultRecord{addr, size, is_write, 1});
}

std::vector<FaultRecord> FaultLog::records() const {
  std::vector<FaultRecord> out;
  out.reserve(entries.size());
  for (const auto& kv : entries) out.push_back(kv.second);
  std::sort(out.begin(), out.end(), [](const FaultRecord& a, const FaultRecord& b) {
    if (a.addr != b.addr) return a.addr < b.addr;
    if (a.is_write != b.is_write) return !a.is_write;
    return a.size < b.size;
  });
  return out;
}

std::string FaultLog::format() const {
  std::string text;
  char line[96];
  for (const FaultRecord& r : records()) {
    std::snprintf(line, sizeof line, "0x%08x %s%u x%llu\n", r.addr, r.is_write ? "w" : "r", r.size,
                  static_cast<unsigned long long>(r.count));
    text += line;
  }
  if (dropped != 0) {
    std::snprintf(line, sizeof line, "(%llu more unique faults not recorded)\n",
                  static_cast<unsigned long long>(dropped));
    text += line;
  }
  return text;
}

void FaultLog::clear() {
  entries.clear();
  total = 0;
  dropped = 0;
}

}  // namespace velt::mem
