// Memory-mapped device blocks as the console memory map sees them: the
// abstract handler, a plain register array and a region that ignores accesses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velt::mem {

// Base of every memory-mapped device block. `size` is 1, 2 or 4 bytes; the
// address is the 29-bit physical address for ranges attached with map_mmio and
// the full 32-bit address for ranges attached with map_p4.
class MmioHandler {
 public:
  virtual ~MmioHandler() = default;
  virtual uint32_t read(uint32_t address, uint32_t size) = 0;
  virtual void write(uint32_t address, uint32_t value, uint32_t size) = 0;
  // A 32-byte burst of eight words (store-queue flush); by default eight
  // 4-byte writes in address order.
  virtual void write_burst(uint32_t address, const uint32_t* words) {
    for (uint32_t i = 0; i < 8; ++i) write(address + 4 * i, words[i], 4);
  }
};

// A block of plain 32-bit registers starting at `base`. Reads return the whole
// word (the memory map keeps the low bits it needs); narrow writes merge one
// byte or half-word lane. Words beyond the array read 0 and ignore writes.
class RegisterFile : public MmioHandler {
 public:
  RegisterFile() = default;
  RegisterFile(uint32_t base, size_t word_count) : base(base), words(word_count, 0) {}

  uint32_t read(uint32_t address, uint32_t size) override { return load(address); }
  void write(uint32_t address, uint32_t value, uint32_t size) override {
    store(address, value, size);
  }

  // The word access itself, also used by the memory map without a virtual call.
  uint32_t load(uint32_t address) const {
    uint32_t index = (address - base) / 4;
    return index < words.size() ? words[index] : 0;
  }
  void store(uint32_t address, uint32_t value, uint32_t size) {
    uint32_t index = (address - base) / 4;
    if (index >= words.size()) return;
    if (size == 4) {
      words[index] = value;
      return;
    }
    uint32_t shift = 8 * (address & 3);
    uint32_t mask = static_cast<uint32_t>(uint64_t{size == 1 ? 0xFFu : 0xFFFFu} << shift);
    words[index] = (words[index] & ~mask) | (static_cast<uint32_t>(uint64_t{value} << shift) & mask);
  }

  uint32_t base = 0;
  std::vector<uint32_t> words;
};

// A block that reads 0 and ignores writes.
class NullRegion : public MmioHandler {
 public:
  uint32_t read(uint32_t, uint32_t) override { return 0; }
  void write(uint32_t, uint32_t, uint32_t) override {}
};

}  // namespace velt::mem
