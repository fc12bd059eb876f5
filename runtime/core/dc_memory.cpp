/*
 * Routes guest loads and stores to memory arrays, device handlers or the cache controller's
 * registers. decode turns an address into a host pointer or a device without side effects;
 * read_any and write_any act on the result and report addresses that nothing claims. Slow stores
 * into memory end in store_memory, and store queue bursts in sq_flush; both save the old bytes in
 * the journal before overwriting them, then update dirty video pages, write hash and watch.
 * refresh_fast_path derives the direct pointers from the journal, trace and watch settings, so it
 * has to run again when those change.
 */
#include "runtime/core/dc_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "runtime/core/helpers.h"

namespace velt::mem {

namespace {

constexpr uint64_t kFnvPrime = 0x100000001B3ull;

// VELT_NO_FASTPATH counts as set when present, non-empty and not beginning
// with "0". Read once per process.
bool no_fastpath() {
  static const bool value = env_on("VELT_NO_FASTPATH");
  return value;
}

bool is_control_register(uint32_t a) { return (a & 0xFFFFFFC0u) == 0xFF000000u; }

// Little-endian host, like the guest. The common widths are fixed-size copies.
inline uint64_t load_bytes(const uint8_t* p, uint32_t n) {
  switch (n) {
    case 1: return *p;
    case 2: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    case 4: { uint32_t v; std::memcpy(&v, p, 4); return v; }
    case 8: { uint64_t v; std::memcpy(&v, p, 8); return v; }
    // Other lengths come from accesses cut at the end of a memory; bytes not copied stay 0.
    default: { uint64_t v = 0; std::memcpy(&v, p, n); return v; }
  }
}

inline void store_bytes(uint8_t* p, uint64_t v, uint32_t n) {
  switch (n) {
    case 1: *p = static_cast<uint8_t>(v); return;
    case 2: { uint16_t w = static_cast<uint16_t>(v); std::memcpy(p, &w, 2); return; }
    case 4: { uint32_t w = static_cast<uint32_t>(v); std::memcpy(p, &w, 4); return; }
    case 8: std::memcpy(p, &v, 8); return;
    default: std::memcpy(p, &v, n); return;
  }
}

std::unique_ptr<uint8_t[]> zeroed(uint32_t size) { return std::unique_ptr<uint8_t[]>(new uint8_t[size]()); }

}  // namespace

DcMemory::DcMemory()
    : main_ram(zeroed(kRamSize)),
      vram(zeroed(kVramSize)),
      wave_ram(zeroed(kWaveRamSize)),
      bios(zeroed(kBiosSize)),
      flash(zeroed(kFlashSize)),
      oc_ram(zeroed(kOcRamSize)) {
  // Has to wait for the arrays, because it publishes the address of main_ram.
  refresh_fast_path();
}

DcMemory::~DcMemory() = default;

// The range is half-open and is compared with the 29-bit physical address, so one mapping serves
// the mirrors of a device.
void DcMemory::map_mmio(uint32_t start, uint32_t end, MmioHandler* handler) {
  mmio_ranges.push_back(Range{start, end, handler});
  last_read_device_ = {};
}

// Unlike map_mmio ranges, these are compared with the full 32-bit address.
void DcMemory::map_p4(uint32_t start, uint32_t end, MmioHandler* handler) {
  p4_ranges.push_back(Range{start, end, handler});
  last_read_device_ = {};
}

// Searches in mapping order: where ranges overlap, the one mapped first answers.
MmioHandler* DcMemory::find(const std::vector<Range>& ranges, uint32_t address) {
  for (const Range& r : ranges)
    if (r.start <= address && address < r.end) return r.handler;
  return nullptr;
}

void DcMemory::refresh_fast_path() {
  if (no_fastpath()) {
    ram = nullptr;
    fast_writes = false;
    sq = nullptr;
    return;
  }
  ram = main_ram.get();
  // Observed stores have to go through the slow functions, or the journal, trace and watch would
  // miss them. Reads are not observed, so ram stays published.
  bool see_every_store = journal_on || trace_writes || watch_armed();
  fast_writes = !see_every_store;
  sq = see_every_store ? nullptr : sq_buf;
}

// Address decoding without side effects and without the control-register rule.
inline DcMemory::Resolved DcMemory::decode(uint32_t a) const {
  Resolved r;
  // room is the number of bytes from the offset to the end of this memory; callers cut longer
  // accesses to it.
  auto memory = [&r](uint8_t* base, uint32_t size, uint32_t offset) {
    r.kind = Kind::memory;
    r.host = base + offset;
    r.room = size - offset;
  };
  auto device = [&r](MmioHandler* h, uint32_t address) {
    if (h == nullptr) return;
    r.kind = Kind::device;
    r.handler = h;
    r.device_address = address;
  };

  if (a >= 0xE0000000u) {
    if (a < 0xE4000000u) {
      // Store queues: the low two address bits are ignored.
      uint32_t word = ((a >> 5) & 1) * 8 + ((a >> 2) & 7);
      // At 0xE0000024 bit 5 picks the second queue and bits 2-4 its word 1, so word is 9 and the
      // byte offset 36.
      memory(reinterpret_cast<uint8_t*>(const_cast<uint32_t*>(sq_buf)), sizeof sq_buf, word * 4);
    } else {
      device(find(p4_ranges, a), a);
    }
    return r;
  }
  if ((a & 0xFC000000u) == 0x7C000000u) {
    // Address bit 13 becomes offset bit 12 and bit 12 is ignored: 0x7C002010 gives offset 0x1010.
    memory(oc_ram.get(), kOcRamSize, (a & 0xFFFu) | ((a >> 1) & 0x1000u));
    return r;
  }
  // Without the top three bits the segments coincide: 0x8C000000 and 0xAC000000 both become
  // 0x0C000000, case 3 below.
  uint32_t p = a & 0x1FFFFFFFu;
  switch (p >> 26) {
    case 0:
      // The masks make a memory smaller than its window repeat: flash keeps 17 bits, so 0x00220000
      // names the same byte as 0x00200000.
      if (p < 0x00200000u)
        memory(bios.get(), kBiosSize, a & 0x1FFFFFu);
      else if (p < 0x00400000u)
        memory(flash.get(), kFlashSize, a & 0x1FFFFu);
      else if (p >= 0x00800000u && p < 0x01000000u)
        memory(wave_ram.get(), kWaveRamSize, a & 0x1FFFFFu);
      else
        device(find(mmio_ranges, p), p);
      return r;
    case 1: {
      uint32_t off = a & 0x7FFFFFu;
      // Bit 24 selects the 32-bit view, whose addresses have to be translated to the linear offset
      // used by the array and the dirty pages.
      if (a & 0x01000000u) off = vram_map32(off);
      memory(vram.get(), kVramSize, off);
      // Set for video memory alone; the store functions take a value of 0 or more as the sign to
      // mark pages.
      r.vram_offset = static_cast<int32_t>(off);
      return r;
    }
    case 3:
      memory(main_ram.get(), kRamSize, a & 0xFFFFFFu);
      return r;
    default:
      device(find(mmio_ranges, p), p);
      return r;
  }
}

void DcMemory::unmapped(uint32_t a, uint32_t size, bool write) {
  if (on_fault) on_fault(a, size, write);
  faults.record(a, size, write);
}

// Runs before the handler is called. Device effects are not in the journal, so journal_device
// records that undoing it cannot take back everything that happened.
void DcMemory::device_enter() {
  if (mmio_access) mmio_access();
  if (journal_on) journal_device = true;
}

// decode plus the side effects of a real access. It does not set journal_device; sq_flush does
// that itself.
DcMemory::Resolved DcMemory::resolve(uint32_t address, uint32_t size, bool write) {
  Resolved r = decode(address);
  if (r.kind == Kind::device)
    if (mmio_access) mmio_access();
  if (r.kind == Kind::none) unmapped(address, size, write);
  return r;
}

template <int N>
uint64_t DcMemory::read_any(uint32_t a) {
  // Other widths at these addresses skip the register rule and are decoded like the rest of the P4
  // area.
  if (N == 4 && is_control_register(a)) {
    // Only the exact offsets name these registers; any other offset (a
    // misaligned one included) is a word of the cache controller's block.
    switch (a & 0x3Fu) {
      case 0x20: return tra;
      case 0x24: return expevt;
      case 0x28: return intevt;
      case 0x38: return qacr[0];
      case 0x3C: return qacr[1];
      default: return ccn[(a >> 2) & 15];
    }
  }
  // A guest polling one register skips decoding here. The null test keeps a record cleared by
  // map_mmio or map_p4 from matching.
  if (a == last_read_device_.address && last_read_device_.handler != nullptr) {
    device_enter();
    MmioHandler* h = last_read_device_.handler;
    const uint32_t d = last_read_device_.device_address;
    if constexpr (N == 8) {
      // The device sees two 4-byte reads, low word first; separate statements fix that order,
      // which matters when a read changes the device.
      uint64_t lo = h->read(d, 4);
      uint64_t hi = h->read(d + 4, 4);
      return lo | (hi << 32);
    }
    uint32_t v = h->read(d, N);
    return N == 1 ? (v & 0xFFu) : N == 2 ? (v & 0xFFFFu) : v;
  }
  Resolved r = decode(a);
  switch (r.kind) {
    case Kind::memory:
      // A value that would run past the end of its memory is cut there: the
      // missing bytes read as 0.
      return load_bytes(r.host, std::min<uint32_t>(N, r.room));
    case Kind::device: {
      // Control-register addresses are never remembered: a 4-byte read of
      // one takes the control-register rule, which comes before the device.
      if (!is_control_register(a)) last_read_device_ = {a, r.handler, r.device_address};
      device_enter();
      if constexpr (N == 8) {
        uint64_t lo = r.handler->read(r.device_address, 4);
        uint64_t hi = r.handler->read(r.device_address + 4, 4);
        return lo | (hi << 32);
      }
      uint32_t v = r.handler->read(r.device_address, N);
      // A handler may return more bits than were asked for, so narrow reads are trimmed to their
      // width.
      return N == 1 ? (v & 0xFFu) : N == 2 ? (v & 0xFFFFu) : v;
    }
    case Kind::none:
      break;
  }
  unmapped(a, N, false);
  return 0;
}

template <int N>
void DcMemory::write_any(uint32_t a, uint64_t value) {
  if (N == 4 && is_control_register(a)) {
    uint32_t v = static_cast<uint32_t>(value);
    switch (a & 0x3Fu) {
      // The masks keep only the bits these registers hold: writing 0xFFFFFFFF to tra leaves 0x3FC.
      case 0x20: tra = v & 0x3FCu; break;
      case 0x24: expevt = v & 0xFFFu; break;
      case 0x28: intevt = v & 0xFFFu; break;
      // The three bits kept here become address bits 26-28 of the burst target in sq_flush.
      case 0x38: qacr[0] = v & 0x1Cu; break;
      case 0x3C: qacr[1] = v & 0x1Cu; break;
      default: ccn[(a >> 2) & 15] = v; break;
    }
    return;
  }
  Resolved r = decode(a);
  switch (r.kind) {
    case Kind::memory:
      store_memory(r, a, value, N);
      return;
    case Kind::device:
      device_enter();
      if constexpr (N == 8) {
        r.handler->write(r.device_address, static_cast<uint32_t>(value), 4);
        r.handler->write(r.device_address + 4, static_cast<uint32_t>(value >> 32), 4);
      } else {
        r.handler->write(r.device_address, static_cast<uint32_t>(value), N);
      }
      return;
    case Kind::none:
      unmapped(a, N, true);
      return;
  }
}

void DcMemory::mark_vram(uint32_t offset, uint32_t bytes) {
  // With offset 0 and no bytes, the subtraction below would wrap and mark all pages.
  if (bytes == 0) return;
  // Pages are 4 KB, and a store across a boundary marks both: 4 bytes at 0xFFE touch pages 0 and
  // 1. The clamp keeps the index inside the bitsets.
  uint32_t last = std::min<uint32_t>((offset + bytes - 1) >> 12, kVramPages - 1);
  for (uint32_t n = offset >> 12; n <= last; ++n) {
    vram_dirty.set(n);
    // Counted only when the bit is newly set, so repeated stores to a page do not raise
    // fb_page_count.
    if (!fb_pages.test(n)) {
      fb_pages.set(n);
      ++fb_page_count;
      fb_pages_any = true;
    }
  }
  vram_dirty_any = true;
}

void DcMemory::trace_one(uint32_t a, uint64_t value, uint32_t size) {
  uint32_t p = a & 0x1FFFFFFFu;
  if (trace_writes) {
    // Clearing the segment bits lets runs that store the same pointer through different segments
    // produce the same hash.
    uint64_t v = (mask_segment && size == 4) ? (value & 0x1FFFFFFFu) : value;
    if (trace_from <= write_index && write_index < trace_to && trace) trace(write_index, a, v, size);
    // Each step multiplies the previous result, so the hash depends on the order of the stores as
    // well as on their contents.
    uint64_t h = write_hash;
    h = (h ^ p) * kFnvPrime;
    h = (h ^ v) * kFnvPrime;
    h = (h ^ size) * kFnvPrime;
    write_hash = h;
    // Advances for stores outside the trace window too, so an index names the same store whatever
    // window is chosen.
    ++write_index;
  }
  // The window is physical, while the callback receives the address as the guest used it.
  if (watch && watch_lo <= p && p < watch_hi) watch(a, static_cast<uint32_t>(value), size);
}

// The address under which a journal record of the word `step` bytes after a
// store's first word is kept. Following words of a store through the 32-bit
// view of video memory lie in linear order, which that view's addresses do
// not name; they are recorded under their 64-bit-view address so that undo and
// redo find them again.
static uint32_t following_word_address(uint32_t a, const DcMemory::Resolved& r, uint32_t step) {
  // A store at 0xA5000000 or above whose linear offset is 0x100 keeps its second word under
  // 0xA4000104, which decode maps straight to offset 0x104.
  if (r.vram_offset >= 0 && (a & 0x01000000u) != 0)
    return (a & 0xE0000000u) | 0x04000000u | (static_cast<uint32_t>(r.vram_offset) + step);
  return a + step;
}

void DcMemory::store_memory(const Resolved& r, uint32_t a, uint64_t value, uint32_t size) {
  // A store that would run past the end of its memory is cut there.
  uint32_t n = std::min(size, r.room);
  if (journal_on) {
    // Eight bytes become two records because the second word may need an address other than a + 4.
    // It gets none when the store was cut to 4 bytes or fewer.
    if (size == 8) {
      journal.push_back({a, load_bytes(r.host, std::min(4u, n)), value & 0xFFFFFFFFu, 4});
      if (n > 4)
        journal.push_back({following_word_address(a, r, 4), load_bytes(r.host + 4, n - 4), value >> 32, 4});
    } else {
      journal.push_back({a, load_bytes(r.host, n), value, size});
    }
  }
  store_bytes(r.host, value, n);
  if (r.vram_offset >= 0) mark_vram(static_cast<uint32_t>(r.vram_offset), n);
  note_ram_write(r.host, n);
  if (trace_writes || watch) {
    if (size == 8) {
      // Only the halves that landed: a store cut at the end of its memory
      // drops its high half, which then is neither traced, hashed nor watched.
      trace_one(a, value & 0xFFFFFFFFu, 4);
      if (n > 4) trace_one(a + 4, value >> 32, 4);
    } else {
      trace_one(a, value, size);
    }
  }
}

uint8_t DcMemory::read8_slow(uint32_t addr) { return static_cast<uint8_t>(read_any<1>(addr)); }
uint16_t DcMemory::read16_slow(uint32_t addr) { return static_cast<uint16_t>(read_any<2>(addr)); }
uint32_t DcMemory::read32_slow(uint32_t addr) {
  // A polled register: the remembered device at once, before the frame the
  // whole decoding needs.
  if (addr == last_read_device_.address && last_read_device_.handler != nullptr) {
    // This runs ahead of the control-register rule, which works only because read_any never
    // remembers such an address.
    device_enter();
    return last_read_device_.handler->read(last_read_device_.device_address, 4);
  }
  return static_cast<uint32_t>(read_any<4>(addr));
}
uint64_t DcMemory::read64_slow(uint32_t addr) { return read_any<8>(addr); }
void DcMemory::write8_slow(uint32_t addr, uint8_t value) { write_any<1>(addr, value); }
void DcMemory::write16_slow(uint32_t addr, uint16_t value) { write_any<2>(addr, value); }
void DcMemory::write32_slow(uint32_t addr, uint32_t value) { write_any<4>(addr, value); }
void DcMemory::write64_slow(uint32_t addr, uint64_t value) { write_any<8>(addr, value); }

// Only fills the queue; the words reach their target when sq_flush runs.
void DcMemory::sq_write32(uint32_t addr, uint32_t value) {
  sq_buf[((addr >> 5) & 1) * 8 + ((addr >> 2) & 7)] = value;
}

void DcMemory::sq_flush(uint32_t addr) {
  uint32_t q = (addr >> 5) & 1;
  // The queue's qacr supplies the upper address bits: with qacr[0] at 0x0C, a flush at 0xE0001000
  // goes to 0x0C001000. The low five bits are dropped, so bursts start on a 32-byte boundary.
  uint32_t target = (addr & 0x03FFFFE0u) | (qacr[q] << 24);
  const uint32_t* words = sq_buf + q * 8;
  // Resolved once for the whole burst, so an unclaimed target is reported as a single 4-byte fault
  // instead of eight.
  Resolved r = resolve(target, 4, true);
  if (r.kind == Kind::device) {
    if (journal_on) journal_device = true;
    r.handler->write_burst(r.device_address, words);
    return;
  }
  if (r.kind != Kind::memory) return;

  uint32_t n = std::min(32u, r.room);
  if (journal_on) {
    // One record per word, taken before the copy below destroys the old bytes.
    for (uint32_t i = 0; i < 8 && 4 * i < n; ++i) {
      uint32_t bytes = std::min(4u, n - 4 * i);
      journal.push_back({i == 0 ? target : following_word_address(target, r, 4 * i),
                         load_bytes(r.host + 4 * i, bytes), words[i], 4});
    }
  }
  std::memmove(r.host, words, n);
  if (r.vram_offset >= 0) mark_vram(static_cast<uint32_t>(r.vram_offset), n);
  note_ram_write(r.host, n);
  // A burst counts as eight separate stores in the hash, the write index and the watch.
  if (trace_writes || watch_armed())
    for (uint32_t i = 0; i < 8; ++i) trace_one(target + 4 * i, words[i], 4);
}

void DcMemory::replay_journal(bool undo) {
  auto apply = [this, undo](const WriteRecord& rec) {
    // Uses decode instead of resolve, so replaying does not trigger mmio_access.
    Resolved r = decode(rec.addr);
    if (r.kind == Kind::memory) {
      const uint32_t n = std::min(rec.length, r.room);
      store_bytes(r.host, undo ? rec.old_value : rec.new_value, n);
      note_ram_write(r.host, n);
    }
    else if (r.kind == Kind::none)
      unmapped(rec.addr, rec.length, true);
    // Devices are not written again.
  };
  // Undo runs from newest to oldest: a word that went from 1 to 2 to 3 returns to 2, then to 1. It
  // empties the journal, while redo leaves it in place.
  if (undo) {
    for (auto it = journal.rbegin(); it != journal.rend(); ++it) apply(*it);
    journal.clear();
  } else {
    for (const WriteRecord& rec : journal) apply(rec);
  }
}

void DcMemory::undo_journal() { replay_journal(true); }
void DcMemory::redo_journal() { replay_journal(false); }

// Accepts "address" or "address:length", the length being 4 by default. "0x8C001000:8" watches
// physical 0x0C001000 up to but not including 0x0C001008. Failure returns false with error set and
// keeps the previous window.
bool DcMemory::set_watch_window(const std::string& text, std::string& error) {
  auto bad = [&](const char* why) {
    error = "watch: " + std::string(why) + ": \"" + text + "\"";
    return false;
  };
  auto parse = [](const char* s, const char** end, uint64_t& out) {
    // strtoull would skip a leading blank and accept a sign, turning -1 into a huge number.
    if (*s == '\0' || *s == '-' || *s == '+' || *s == ' ') return false;
    // strtoull sets errno on overflow but does not clear it, so an older ERANGE would reject a
    // good number.
    errno = 0;
    char* e = nullptr;
    // Base 0 lets the prefix decide: 0x10 is 16, 010 is 8 and 10 is ten.
    unsigned long long v = std::strtoull(s, &e, 0);
    if (e == s || errno == ERANGE || v > 0xFFFFFFFFull) return false;
    *end = e;
    out = v;
    return true;
  };
  const char* s = text.c_str();
  const char* e = nullptr;
  uint64_t address = 0;
  uint64_t length = 4;
  if (!parse(s, &e, address)) return bad("bad address");
  if (*e == ':') {
    if (!parse(e + 1, &e, length)) return bad("bad length");
  }
  if (*e != '\0') return bad("bad address");
  uint64_t lo = address & 0x1FFFFFFFu;
  // The sum is formed in 64 bits, so an end that would not fit watch_hi is still seen here.
  if (lo + length > 0xFFFFFFFFull) return bad("window wraps past the end of the address space");
  watch_lo = static_cast<uint32_t>(lo);
  watch_hi = static_cast<uint32_t>(lo + length);
  return true;
}

}  // namespace velt::mem
