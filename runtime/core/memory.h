// The guest-memory interface: inline paths into guest RAM and the store-queue
// buffer, and virtual slow paths that an implementation decodes itself.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

namespace velt {

class Memory {
 public:
  virtual ~Memory() = default;

  virtual uint8_t read8_slow(uint32_t addr) = 0;
  virtual uint16_t read16_slow(uint32_t addr) = 0;
  virtual uint32_t read32_slow(uint32_t addr) = 0;
  virtual uint64_t read64_slow(uint32_t addr) = 0;
  virtual void write8_slow(uint32_t addr, uint8_t value) = 0;
  virtual void write16_slow(uint32_t addr, uint16_t value) = 0;
  virtual void write32_slow(uint32_t addr, uint32_t value) = 0;
  virtual void write64_slow(uint32_t addr, uint64_t value) = 0;
  virtual void sq_write32(uint32_t addr, uint32_t value) = 0;
  virtual void sq_flush(uint32_t addr) = 0;

  uint8_t* ram = nullptr;     // 16 MB guest RAM for inline loads; null = none
  bool fast_writes = false;   // inline RAM stores allowed (only while ram is set)
  uint32_t* sq = nullptr;     // 16-word store-queue buffer; null = none

  // Decoded guest code kept by the interpreter: code_page has one byte per
  // 4 KiB page of RAM, non-zero while code_cache holds code decoded from that
  // page. Every store into RAM (inline or slow, DMA, store-queue flush, bulk
  // copy) reports itself through code_written, which has the cache drop the
  // page's code before it can run again.
  class CodeCache {
   public:
    virtual ~CodeCache() = default;
    virtual void drop_page(uint32_t page) = 0;
  };
  static constexpr uint32_t kCodePageShift = 12;
  static constexpr uint32_t kCodePages = 0x1000000u >> kCodePageShift;
  uint8_t code_page[kCodePages] = {};
  std::unique_ptr<CodeCache> code_cache;

  // Bytes [offset, offset + length) of RAM (offsets within the 16 MB) were
  // written.
  void code_written(uint32_t offset, uint32_t length) {
    if (length == 0) return;
    const uint32_t o = offset & 0xFFFFFFu;
    const uint32_t first = o >> kCodePageShift;
    uint32_t last = (o + length - 1) >> kCodePageShift;
    if (last >= kCodePages) last = kCodePages - 1;
    for (uint32_t p = first; p <= last; ++p) {
      if (code_page[p]) [[unlikely]] {
        code_page[p] = 0;
        if (code_cache) code_cache->drop_page(p);
      }
    }
  }
  // The inline test of a store of `size` bytes at RAM offset `offset`.
  void note_store(uint32_t offset, uint32_t size) {
    if ((code_page[offset >> kCodePageShift] | code_page[(offset + size - 1) >> kCodePageShift]) != 0)
        [[unlikely]]
      code_written(offset, size);
  }

  // Area 3 of the physical space (RAM, mirrored four times), excluding P4.
  static constexpr bool in_ram_window(uint32_t a) {
    return (a & 0x1C000000u) == 0x0C000000u && a <= 0xDFFFFFFFu;
  }

  uint8_t read8(uint32_t a) {
    if (ram && in_ram_window(a)) return ram[a & 0xFFFFFFu];
    return read8_slow(a);
  }

  void write8(uint32_t a, uint8_t v) {
    if (fast_writes && in_ram_window(a)) {
      ram[a & 0xFFFFFFu] = v;
      note_store(a & 0xFFFFFFu, 1);
      return;
    }
    write8_slow(a, v);
  }

  template <typename T>
  T fast_load(uint32_t a, T (Memory::*slow)(uint32_t)) {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4);
    if (ram && in_ram_window(a) && (a & 0xFFFFFFu) <= 0x1000000u - sizeof(T)) {
      T v;
      std::memcpy(&v, ram + (a & 0xFFFFFFu), sizeof(T));
      return v;
    }
    return (this->*slow)(a);
  }

  template <typename T>
  void fast_store(uint32_t a, T v, void (Memory::*slow)(uint32_t, T)) {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4);
    if (fast_writes && in_ram_window(a) && (a & 0xFFFFFFu) <= 0x1000000u - sizeof(T)) {
      std::memcpy(ram + (a & 0xFFFFFFu), &v, sizeof(T));
      note_store(a & 0xFFFFFFu, sizeof(T));
      return;
    }
    if constexpr (sizeof(T) == 4) {
      if (sq && (a & 0xFC000000u) == 0xE0000000u) {
        sq[(a >> 2) & 15] = v;
        return;
      }
    }
    (this->*slow)(a, v);
  }

  // Convenience forms used outside translated code.
  uint16_t read16(uint32_t a) { return fast_load<uint16_t>(a, &Memory::read16_slow); }
  uint32_t read32(uint32_t a) { return fast_load<uint32_t>(a, &Memory::read32_slow); }
  void write16(uint32_t a, uint16_t v) { fast_store<uint16_t>(a, v, &Memory::write16_slow); }
  void write32(uint32_t a, uint32_t v) { fast_store<uint32_t>(a, v, &Memory::write32_slow); }
};

// RAM-only memory for a bare harness: any access outside RAM throws
// std::out_of_range.
class BareMemory : public Memory {
 public:
  BareMemory();  // allocates storage and turns on the inline paths

  uint8_t read8_slow(uint32_t addr) override;
  uint16_t read16_slow(uint32_t addr) override;
  uint32_t read32_slow(uint32_t addr) override;
  uint64_t read64_slow(uint32_t addr) override;
  void write8_slow(uint32_t addr, uint8_t value) override;
  void write16_slow(uint32_t addr, uint16_t value) override;
  void write32_slow(uint32_t addr, uint32_t value) override;
  void write64_slow(uint32_t addr, uint64_t value) override;
  void sq_write32(uint32_t addr, uint32_t value) override;
  void sq_flush(uint32_t addr) override;

  std::unique_ptr<uint8_t[]> storage;  // the harness's own 16 MB RAM
};

}  // namespace velt
