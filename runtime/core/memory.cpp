#include "runtime/core/memory.h"

#include <cstdio>
#include <stdexcept>

namespace velt {

namespace {

[[noreturn]] void outside_ram(uint32_t a) {
  char text[64];
  std::snprintf(text, sizeof text, "BareMemory: access outside RAM at 0x%08x", a);
  throw std::out_of_range(text);
}

bool bare_area(uint32_t a) { return ((a >> 26) & 7) == 3; }

}  // namespace

BareMemory::BareMemory() : storage(new uint8_t[0x1000000]()) {
  ram = storage.get();
  fast_writes = true;
}

uint8_t BareMemory::read8_slow(uint32_t a) {
  if (!bare_area(a)) outside_ram(a);
  return storage[a & 0xFFFFFFu];
}

void BareMemory::write8_slow(uint32_t a, uint8_t v) {
  if (!bare_area(a)) outside_ram(a);
  storage[a & 0xFFFFFFu] = v;
  code_written(a & 0xFFFFFFu, 1);
}

// Wider accesses are assembled from bytes, so a value that runs past the end
// of RAM is tested byte by byte like its bytes would be.
namespace {

template <int N>
uint64_t bare_read(BareMemory& m, uint32_t a) {
  uint64_t v = 0;
  for (int i = 0; i < N; ++i) v |= uint64_t(m.BareMemory::read8_slow(a + i)) << (8 * i);
  return v;
}

template <int N>
void bare_write(BareMemory& m, uint32_t a, uint64_t v) {
  for (int i = 0; i < N; ++i) m.BareMemory::write8_slow(a + i, uint8_t(v >> (8 * i)));
}

}  // namespace

uint16_t BareMemory::read16_slow(uint32_t a) { return uint16_t(bare_read<2>(*this, a)); }
uint32_t BareMemory::read32_slow(uint32_t a) { return uint32_t(bare_read<4>(*this, a)); }
uint64_t BareMemory::read64_slow(uint32_t a) { return bare_read<8>(*this, a); }
void BareMemory::write16_slow(uint32_t a, uint16_t v) { bare_write<2>(*this, a, v); }
void BareMemory::write32_slow(uint32_t a, uint32_t v) { bare_write<4>(*this, a, v); }
void BareMemory::write64_slow(uint32_t a, uint64_t v) { bare_write<8>(*this, a, v); }

// The bare harness has no store queues: writes into them go nowhere.
void BareMemory::sq_write32(uint32_t, uint32_t) {}

void BareMemory::sq_flush(uint32_t) {}

}  // namespace velt
