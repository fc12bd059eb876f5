// The console's memory map as the guest sees it: main RAM, video memory (64-
// and 32-bit views), wave RAM, BIOS ROM area, flash, operand-cache RAM, the
// store queues and a few SH-4 control registers, with every other address
// routed to the device block attached to it. Unmapped accesses read 0, drop
// writes and are counted; guest writes can be journalled, hashed, traced and
// watched.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/fault_log.h"
#include "runtime/core/memory.h"
#include "runtime/core/mmio.h"

namespace velt::mem {

class DcMemory : public velt::Memory {
 public:
  static constexpr uint32_t kRamSize = 0x1000000;    // 16 MB main RAM
  static constexpr uint32_t kVramSize = 0x800000;    // 8 MB video memory
  static constexpr uint32_t kWaveRamSize = 0x200000; // 2 MB sound wave RAM
  static constexpr uint32_t kBiosSize = 0x200000;    // 2 MB BIOS ROM area
  static constexpr uint32_t kFlashSize = 0x20000;    // 128 KB flash
  static constexpr uint32_t kOcRamSize = 0x2000;     // 8 KB operand-cache RAM
  static constexpr uint32_t kVramPages = kVramSize / 4096;

  // One device range; `end` is exclusive; the handler is not owned.
  struct Range {
    uint32_t start = 0;
    uint32_t end = 0;
    MmioHandler* handler = nullptr;
  };

  // One store as the write journal keeps it.
  struct WriteRecord {
    uint32_t addr = 0;        // guest address as issued
    uint64_t old_value = 0;   // bytes at the destination before the store
    uint64_t new_value = 0;   // the value stored
    uint32_t length = 0;      // 1, 2 or 4
    bool operator==(const WriteRecord&) const = default;
  };

  enum class Kind { none, memory, device };

  // What an address decodes to.
  struct Resolved {
    Kind kind = Kind::none;
    uint8_t* host = nullptr;          // memory: the destination byte
    MmioHandler* handler = nullptr;   // device
    uint32_t device_address = 0;      // device: the address the handler receives
    uint32_t room = 0;                // memory: bytes from `host` to the end of its memory
    int32_t vram_offset = -1;         // memory: linear video-memory offset, or -1
  };

  DcMemory();
  ~DcMemory() override;
  DcMemory(const DcMemory&) = delete;
  DcMemory& operator=(const DcMemory&) = delete;

  // Wiring. Ranges are scanned from the front: the first one that contains an
  // address wins. map_mmio takes 29-bit physical addresses, map_p4 full ones.
  void map_mmio(uint32_t start, uint32_t end, MmioHandler* handler);
  void map_p4(uint32_t start, uint32_t end, MmioHandler* handler);
  static MmioHandler* find(const std::vector<Range>& ranges, uint32_t address);

  // Linear video-memory offset of an offset in the 32-bit view.
  static uint32_t vram_map32(uint32_t offset) {
    return ((offset & 0x3FFFFCu) << 1) | ((offset >> 20) & 4u) | (offset & 3u);
  }

  // Sets ram, fast_writes and sq anew from VELT_NO_FASTPATH and the
  // diagnostics; call after changing journal_on, trace_writes or the watch.
  void refresh_fast_path();

  // Decodes an address like a store or load of `size` bytes would (without
  // the control-register rule), running mmio_access for a device and the
  // unmapped-access path for nothing.
  Resolved resolve(uint32_t address, uint32_t size, bool write);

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

  // Write journal: restore memory to before the journalled stores (and empty
  // the journal), or apply them again (the journal stays).
  void undo_journal();
  void redo_journal();

  // Sets the write-watch window from text "ADDRESS[:LENGTH]" (automatic base,
  // length 4 by default): watch_lo = the address's low 29 bits, watch_hi =
  // watch_lo + length. Refuses malformed text and windows whose end wraps.
  bool set_watch_window(const std::string& text, std::string& error);

  bool watch_armed() const { return watch && watch_lo < watch_hi; }

  std::function<void()> mmio_access;
  uint32_t watch_lo = 1;
  uint32_t watch_hi = 0;
  std::function<void(uint32_t address, uint32_t value, uint32_t size)> watch;
  bool trace_writes = false;
  uint64_t write_hash = 0;
  uint64_t write_index = 0;
  uint64_t trace_from = ~uint64_t{0};
  uint64_t trace_to = 0;
  std::function<void(uint64_t index, uint32_t address, uint64_t value, uint32_t size)> trace;
  bool mask_segment = false;
  bool journal_on = false;
  bool journal_device = false;
  std::vector<WriteRecord> journal;
  std::function<void(uint32_t address, uint32_t size, bool write)> on_fault;
  uint32_t tra = 0;
  uint32_t expevt = 0;
  uint32_t intevt = 0;
  std::bitset<kVramPages> vram_dirty;
  bool vram_dirty_any = false;
  std::bitset<kVramPages> fb_pages;
  uint32_t fb_page_count = 0;
  bool fb_pages_any = false;
  uint32_t fb_dirty_lo = 0;
  uint32_t fb_dirty_hi = 0;
  std::unique_ptr<uint8_t[]> main_ram;
  std::unique_ptr<uint8_t[]> vram;      // linear (64-bit view) order
  std::unique_ptr<uint8_t[]> wave_ram;
  std::unique_ptr<uint8_t[]> bios;
  std::unique_ptr<uint8_t[]> flash;
  std::unique_ptr<uint8_t[]> oc_ram;
  std::vector<Range> mmio_ranges;
  std::vector<Range> p4_ranges;
  uint32_t sq_buf[16] = {};
  uint32_t qacr[2] = {};
  uint32_t ccn[16] = {};
  FaultLog faults;

 private:
  // The device register read last (a polled status register is read again
  // and again): its full address, handler and the address the handler gets.
  // Appending a range cannot change what an address already decoded to (the
  // first range wins), so the entry holds while the map only grows.
  struct LastDevice {
    uint32_t address = 0;
    MmioHandler* handler = nullptr;
    uint32_t device_address = 0;
  };
  LastDevice last_read_device_;

  Resolved decode(uint32_t a) const;
  void unmapped(uint32_t a, uint32_t size, bool write);
  void device_enter();
  template <int N>
  uint64_t read_any(uint32_t a);
  template <int N>
  void write_any(uint32_t a, uint64_t value);
  void store_memory(const Resolved& r, uint32_t a, uint64_t value, uint32_t size);
  // Tells the decoded-code cache of a store that landed in main RAM.
  void note_ram_write(const uint8_t* host, uint32_t n) {
    const uint8_t* base = main_ram.get();
    if (host >= base && host < base + kRamSize) code_written(static_cast<uint32_t>(host - base), n);
  }
  void mark_vram(uint32_t offset, uint32_t bytes);
  void trace_one(uint32_t a, uint64_t value, uint32_t size);
  void replay_journal(bool undo);
};

}  // namespace velt::mem
