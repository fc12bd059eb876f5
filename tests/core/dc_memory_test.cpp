/*
 * Drives a DcMemory map with guest addresses and checks where the accesses end up: in a host
 * buffer, at a device handler or in the fault log. The same accesses also feed the write journal,
 * the trace hash and the watch callback, which later tests compare. Inline accesses such as
 * write32 and direct calls such as write32_slow share that state, so a test that turns on
 * journalling, tracing or watching calls refresh_fast_path before it relies on inline stores being
 * recorded. The switch read from the environment is checked by restarting this same binary, whose
 * static initializer then reports through its exit status.
 */
#include "runtime/core/dc_memory.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using velt::mem::DcMemory;
using velt::mem::MmioHandler;
using velt::mem::NullRegion;
using velt::mem::RegisterFile;
using Record = DcMemory::WriteRecord;

// Child mode for FastPathSwitch: when started with VELT_TEST_FASTPATH_CHILD
// set to "on" or "off", build a map, check its inline paths and exit.
const int g_fastpath_child = [] {
  // Runs during static initialization, before main, so a child reports its result without running
  // a test. In an ordinary run the variable is unset and the initializer does nothing.
  const char* expect = std::getenv("VELT_TEST_FASTPATH_CHILD");
  if (expect == nullptr) return 0;
  DcMemory m;
  // The two states are not opposites: a map with some inline paths on and others off satisfies
  // neither and exits with 3.
  bool on = m.ram == m.main_ram.get() && m.fast_writes && m.sq == m.sq_buf;
  bool off = m.ram == nullptr && !m.fast_writes && m.sq == nullptr;
  bool ok = std::strcmp(expect, "on") == 0 ? on : off;
  // _Exit ends the process here without destructors or atexit handlers. Status 3 means a mismatch
  // and stays distinct from the 4 used when exec fails.
  std::_Exit(ok ? 0 : 3);
}();

// One logged access, shared by the device, fault and watch logs. The defaulted comparison lets a
// test compare a whole log, order included, with an expected vector.
struct Access {
  uint32_t addr;
  uint32_t value;
  uint32_t size;
  bool write;
  bool operator==(const Access&) const = default;
};

// A device that logs what reaches it and reads back a value made from the
// address.
struct Recorder : MmioHandler {
  std::vector<Access> log;
  uint32_t read(uint32_t a, uint32_t size) override {
    // The value is logged as 0 because a read carries none; what the caller gets back is checked
    // separately.
    log.push_back({a, 0, size, false});
    // The low half repeats the address, so the result shows which register answered: 0x005F80D4
    // reads as 0xC0DE80D4, and a 16-bit read of it as 0x80D4.
    return 0xC0DE0000u | (a & 0xFFFFu);
  }
  void write(uint32_t a, uint32_t v, uint32_t size) override { log.push_back({a, v, size, true}); }
};

enum class Where { ram, vram, wave, bios, flash, oc, sq, unmapped };

// Gives the host bytes behind a memory so that a test can check a store without trusting the
// address decoder that made it. The map keeps ownership, so the pointer must not outlive it.
uint8_t* buffer(DcMemory& m, Where w) {
  switch (w) {
    case Where::ram: return m.main_ram.get();
    case Where::vram: return m.vram.get();
    case Where::wave: return m.wave_ram.get();
    case Where::bios: return m.bios.get();
    case Where::flash: return m.flash.get();
    case Where::oc: return m.oc_ram.get();
    // The queue buffer is an array of 32-bit words; the cast lets the tables use byte offsets,
    // where word 9 is offset 36.
    case Where::sq: return reinterpret_cast<uint8_t*>(m.sq_buf);
    default: return nullptr;
  }
}

uint32_t buffer_size(Where w) {
  switch (w) {
    case Where::ram: return DcMemory::kRamSize;
    case Where::vram: return DcMemory::kVramSize;
    case Where::wave: return DcMemory::kWaveRamSize;
    case Where::bios: return DcMemory::kBiosSize;
    case Where::flash: return DcMemory::kFlashSize;
    case Where::oc: return DcMemory::kOcRamSize;
    // Two queues of eight 32-bit words, 32 bytes each, lie back to back.
    case Where::sq: return 64;
    default: return 0;
  }
}

// Copies instead of casting, so any byte offset works without alignment or aliasing trouble. The
// result follows host byte order, and the expected values assume little-endian.
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Stores through one guest address, looks for the word at the expected host offset, then reads it
// back at three sizes. All rows share one map.
TEST(DcMemoryDecode, MemoriesAndMirrors) {
  struct Row {
    uint32_t addr;
    Where where;
    uint32_t offset;
  };
  // RAM rows show the top three address bits dropped and a repeat every 16 MB. In the 32-bit video
  // view, words of the lower 4 MB go to even linear words and those of the upper 4 MB to odd ones:
  // 0x07C00008 is view offset 0x400008, so 2 * 8 + 4 = 0x14. On-chip RAM picks its 4 KB half by
  // bit 13 and ignores bit 12, so 0x7C002000 and 0x7C003000 meet at 0x1000. Store-queue rows keep
  // the low six bits.
  const Row rows[] = {
      {0x8C001000, Where::ram, 0x001000},   {0xAC001000, Where::ram, 0x001000},
      {0x0D001000, Where::ram, 0x001000},   {0x6FFFFFFC, Where::ram, 0xFFFFFC},
      {0xCC000010, Where::ram, 0x000010},   {0x00000000, Where::bios, 0},
      {0xA01FFFFC, Where::bios, 0x1FFFFC},  {0x00200000, Where::flash, 0},
      {0x0021FFFC, Where::flash, 0x1FFFC},  {0x803E0010, Where::flash, 0x10},
      {0x00800000, Where::wave, 0},         {0x00A00010, Where::wave, 0x10},
      {0xA0FFFFFC, Where::wave, 0x1FFFFC},  {0x04000010, Where::vram, 0x10},
      {0x04800010, Where::vram, 0x10},      {0x06000010, Where::vram, 0x10},
      {0xA47FFFF8, Where::vram, 0x7FFFF8},  {0x05000004, Where::vram, 0x8},
      {0x05400000, Where::vram, 0x4},       {0xA5400004, Where::vram, 0xC},
      {0x07C00008, Where::vram, 0x14},      {0x7C002000, Where::oc, 0x1000},
      {0x7C003000, Where::oc, 0x1000},      {0x7C001000, Where::oc, 0},
      {0x7FFFFFFC, Where::oc, 0x1FFC},      {0xE0000024, Where::sq, 36},
      {0xE3FFFFFC, Where::sq, 60},          {0xE0000044, Where::sq, 4},
  };
  DcMemory m;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "address 0x" << row.addr);
    m.write32_slow(row.addr, 0xA1B2C3D4);
    EXPECT_EQ(get32(buffer(m, row.where) + row.offset), 0xA1B2C3D4u);
    EXPECT_EQ(m.read32_slow(row.addr), 0xA1B2C3D4u);
    if (row.where != Where::sq) {  // store-queue words ignore the low address bits
      // Little-endian lanes: the bytes in memory are D4 C3 B2 A1, so offset 2 holds the upper half
      // and offset 1 holds C3.
      EXPECT_EQ(m.read16_slow(row.addr + 2), 0xA1B2u);
      EXPECT_EQ(m.read8_slow(row.addr + 1), 0xC3u);
    } else {
      // The aligned word comes back cut to its low 16 bits, so address + 2 still gives C3D4 and
      // not A1B2.
      EXPECT_EQ(m.read16_slow(row.addr + 2), 0xC3D4u);
    }
    EXPECT_EQ(m.faults.total, 0u);
    // Mirror rows share host bytes. Without this reset, a lost store through a later mirror could
    // pass on the value left by an earlier row.
    std::memset(buffer(m, row.where) + row.offset, 0, 4);
  }
}

// An unmapped read gives 0, an unmapped store is dropped, and both report a fault with the full
// guest address.
TEST(DcMemoryDecode, UnmappedAddresses) {
  // Several rows sit at the edge of a mapped area: 0x007FFFFC is the last word below wave memory,
  // 0x01000000 the first above it, and 0x03FFFFFC the last below video memory.
  const uint32_t rows[] = {0x08000000, 0x00400000, 0x007FFFFC, 0x01000000, 0x03FFFFFC,
                           0x10000000, 0xBF000020, 0x1F000000, 0xE4000000, 0xEC000000,
                           0xFF000040, 0xFFFFFFFC};
  DcMemory m;
  std::vector<Access> seen;
  m.on_fault = [&](uint32_t addr, uint32_t size, bool write) { seen.push_back({addr, 0, size, write}); };
  for (uint32_t a : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "address 0x" << a);
    seen.clear();
    m.faults.clear();
    EXPECT_EQ(m.read32_slow(a), 0u);
    // Repeats the read on purpose: the callback and the total count it again, but the log keeps
    // one entry for the same address, size and direction. That gives 5 faults in 4 entries.
    EXPECT_EQ(m.read32_slow(a), 0u);
    m.write8_slow(a, 1);
    EXPECT_EQ(m.read64_slow(a), 0u);
    m.write64_slow(a, ~0ull);
    // A 64-bit access to nowhere is one fault of size 8, unlike a 64-bit device access, which is
    // split into two words.
    EXPECT_EQ(seen, (std::vector<Access>{{a, 0, 4, false}, {a, 0, 4, false}, {a, 0, 1, true},
                                         {a, 0, 8, false}, {a, 0, 8, true}}));
    EXPECT_EQ(m.faults.total, 5u);
    EXPECT_EQ(m.faults.entries.size(), 4u);
  }
  m.faults.clear();
  EXPECT_EQ(m.read32_slow(0x08000000), 0u);
  EXPECT_EQ(m.faults.format(), "0x08000000 r4 x1\n");
}

TEST(DcMemoryDecode, DeviceRangesFirstMatchWins) {
  DcMemory m;
  Recorder spg, pvr, p4;
  // Ranges are searched in the order they were added, so the narrow range must come before the
  // wide one that contains it. In the reverse order the wide range would take 0x005F80D4.
  m.map_mmio(0x005F80D0, 0x005F8100, &spg);
  m.map_mmio(0x005F8000, 0x005FA000, &pvr);
  m.map_mmio(0x00600000, 0x00600100, nullptr);  // a range without handler
  m.map_mmio(0x00600000, 0x00700000, &pvr);
  m.map_p4(0xFFD80000, 0xFFD80030, &p4);
  int accesses = 0;
  // Counts the catch-up callback, which runs once for each access that reaches a handler.
  m.mmio_access = [&] { ++accesses; };

  EXPECT_EQ(m.read32_slow(0xA05F80D4), 0xC0DE80D4u);  // physical address reaches the handler
  m.write16_slow(0x005F8000, 0x1234);
  m.write8_slow(0xFFD80004, 0x56);
  EXPECT_EQ(m.read16_slow(0x805F80D8), 0x80D8u);  // low 16 bits of the handler's value
  EXPECT_EQ(spg.log, (std::vector<Access>{{0x005F80D4, 0, 4, false}, {0x005F80D8, 0, 2, false}}));
  EXPECT_EQ(pvr.log, (std::vector<Access>{{0x005F8000, 0x1234, 2, true}}));
  EXPECT_EQ(p4.log, (std::vector<Access>{{0xFFD80004, 0x56, 1, true}}));  // full address for P4
  EXPECT_EQ(accesses, 4);

  EXPECT_EQ(m.read32_slow(0x00600010), 0u);  // handler-less range ends the search
  EXPECT_EQ(m.faults.total, 1u);
  // The count has not moved: a range without a handler faults without the catch-up callback.
  EXPECT_EQ(accesses, 4);
  // The end of a range is exclusive. 0x00600100 is just past the null range, so the search goes on
  // to the wider one behind it.
  EXPECT_EQ(m.read32_slow(0x00600100), 0xC0DE0100u);
}

// A register read again and again (a guest polling it) reaches its own
// handler each time, whatever was read in between, at every size, with the
// catch-up before each read.
TEST(DcMemoryDecode, RepeatedDeviceReadsReachTheFirstMatchingHandler) {
  DcMemory m;
  Recorder spg, pvr;
  m.map_mmio(0x005F80D0, 0x005F8100, &spg);
  m.map_mmio(0x005F8000, 0x005FA000, &pvr);
  int accesses = 0;
  m.mmio_access = [&] { ++accesses; };
  EXPECT_EQ(m.read32_slow(0xA05F80D4), 0xC0DE80D4u);
  EXPECT_EQ(m.read32_slow(0xA05F80D4), 0xC0DE80D4u);
  // Switches to the other range and back again. A lookup result wrongly reused from the previous
  // access would send one of these reads to the wrong log.
  EXPECT_EQ(m.read32_slow(0xA05F8008), 0xC0DE8008u);
  EXPECT_EQ(m.read16_slow(0xA05F80D4), 0x80D4u);
  EXPECT_EQ(m.read8_slow(0xA05F80D4), 0xD4u);
  // Split into two 4-byte reads, low address first, with the second word in the upper half of the
  // result.
  EXPECT_EQ(m.read64_slow(0xA05F80D4), 0xC0DE80D8C0DE80D4ull);
  EXPECT_EQ(m.read32_slow(0x005F80D4), 0xC0DE80D4u);  // the same register through another segment
  EXPECT_EQ(m.read32_slow(0xA05F80D8), 0xC0DE80D8u);
  EXPECT_EQ(m.read32_slow(0xA05F8010), 0xC0DE8010u);
  EXPECT_EQ(m.read32_slow(0xA05F8010), 0xC0DE8010u);
  EXPECT_EQ(spg.log, (std::vector<Access>{{0x005F80D4, 0, 4, false},
                                          {0x005F80D4, 0, 4, false},
                                          {0x005F80D4, 0, 2, false},
                                          {0x005F80D4, 0, 1, false},
                                          {0x005F80D4, 0, 4, false},
                                          {0x005F80D8, 0, 4, false},
                                          {0x005F80D4, 0, 4, false},
                                          {0x005F80D8, 0, 4, false}}));
  EXPECT_EQ(pvr.log, (std::vector<Access>{{0x005F8008, 0, 4, false},
                                          {0x005F8010, 0, 4, false},
                                          {0x005F8010, 0, 4, false}}));
  // Ten calls but eleven handler reads: the 64-bit read makes two of them and runs the catch-up
  // callback once.
  EXPECT_EQ(accesses, 10);

  // A device over the control registers: narrow reads reach it, a 4-byte read
  // of the same address is still the register.
  Recorder p4;
  m.map_p4(0xFF000000, 0xFF000040, &p4);
  m.expevt = 0x160;
  EXPECT_EQ(m.read8_slow(0xFF000024), 0x24u);
  EXPECT_EQ(m.read32_slow(0xFF000024), 0x160u);
  // Repeated after the 4-byte read to show that the size of each access decides, not what the
  // address last resolved to.
  EXPECT_EQ(m.read8_slow(0xFF000024), 0x24u);
  EXPECT_EQ(p4.log, (std::vector<Access>{{0xFF000024, 0, 1, false}, {0xFF000024, 0, 1, false}}));
}

TEST(DcMemoryDecode, SixtyFourBitDeviceAccessIsTwoWords) {
  DcMemory m;
  Recorder dev;
  m.map_mmio(0x005F6800, 0x005F6900, &dev);
  int accesses = 0;
  m.mmio_access = [&] { ++accesses; };
  // The word at the lower address is read first and becomes the low half. Stores split the same
  // way, so 0x33334444 goes to 0x005F6820 before 0x11112222 goes to 0x005F6824.
  EXPECT_EQ(m.read64_slow(0xA05F6810), 0xC0DE6814C0DE6810ull);
  m.write64_slow(0x005F6820, 0x1111222233334444ull);
  EXPECT_EQ(dev.log, (std::vector<Access>{{0x005F6810, 0, 4, false},
                                          {0x005F6814, 0, 4, false},
                                          {0x005F6820, 0x33334444, 4, true},
                                          {0x005F6824, 0x11112222, 4, true}}));
  EXPECT_EQ(accesses, 2);
}

// Stores all ones and checks which bits stick, both in the field and through a read. A QACR keeps
// bits 2 to 4, hence 0x1C.
TEST(DcMemoryControlRegisters, MasksAndSizes) {
  DcMemory m;
  struct Row {
    uint32_t addr;
    uint32_t back;
    uint32_t* field;
  };
  const Row rows[] = {{0xFF000020, 0x3FC, &m.tra},     {0xFF000024, 0xFFF, &m.expevt},
                      {0xFF000028, 0xFFF, &m.intevt},  {0xFF000038, 0x1C, &m.qacr[0]},
                      {0xFF00003C, 0x1C, &m.qacr[1]},  {0xFF000010, 0xFFFFFFFF, &m.ccn[4]},
                      {0xFF000000, 0xFFFFFFFF, &m.ccn[0]}};
  m.trace_writes = true;
  m.journal_on = true;
  Recorder p4;
  // This range lies over the registers, so its empty log below proves that 32-bit accesses are
  // taken before the P4 ranges are searched.
  m.map_p4(0xFF000000, 0xFF000040, &p4);
  for (const Row& row : rows) {
    m.write32_slow(row.addr, 0xFFFFFFFF);
    EXPECT_EQ(*row.field, row.back);
    EXPECT_EQ(m.read32_slow(row.addr), row.back);
  }
  EXPECT_EQ(m.write_index, 0u);  // neither traced nor journalled
  EXPECT_TRUE(m.journal.empty());
  EXPECT_TRUE(p4.log.empty());

  // Only the exact offsets name TRA, EXPEVT, INTEVT and the QACRs: a
  // misaligned 32-bit access beside one of them is a cache-controller word.
  struct Misaligned {
    uint32_t addr;
    uint32_t word;  // index into ccn
  };
  // The word index is the low six address bits divided by four, rounded down: 0x26 / 4 gives 9 and
  // 0x3E / 4 gives 15.
  const Misaligned misaligned[] = {{0xFF000021, 8}, {0xFF000026, 9}, {0xFF00002B, 10}, {0xFF000039, 14},
                                   {0xFF00003E, 15}};
  for (const Misaligned& row : misaligned) {
    SCOPED_TRACE(testing::Message() << std::hex << row.addr);
    // A new map for each row, so a bit left by an earlier row cannot hide a store that went to the
    // wrong register.
    DcMemory fresh;
    fresh.write32_slow(row.addr, 0xFFFFFFFFu);
    EXPECT_EQ(fresh.ccn[row.word], 0xFFFFFFFFu);
    EXPECT_EQ(fresh.tra, 0u);
    EXPECT_EQ(fresh.expevt, 0u);
    EXPECT_EQ(fresh.intevt, 0u);
    EXPECT_EQ(fresh.qacr[0], 0u);
    EXPECT_EQ(fresh.qacr[1], 0u);
    EXPECT_EQ(fresh.read32_slow(row.addr), 0xFFFFFFFFu);
    // Gives TRA and the cache-controller word different contents, so the read shows which of them
    // answers at the misaligned address.
    fresh.tra = 0x100;
    fresh.ccn[row.word] = 0x5A5A;
    EXPECT_EQ(fresh.read32_slow(row.addr), 0x5A5Au);
  }

  // Other sizes fall to the P4 ranges, or are unmapped without one.
  m.expevt = 0x1A0;
  // 0x24 is the device's value. The register itself would have given 0xA0, the low byte of 0x1A0.
  EXPECT_EQ(m.read8_slow(0xFF000024), 0x24u);
  EXPECT_EQ(p4.log.size(), 1u);
  DcMemory bare;
  bare.expevt = 0x1A0;
  EXPECT_EQ(bare.read32_slow(0xFF000024), 0x1A0u);
  EXPECT_EQ(bare.read8_slow(0xFF000024), 0u);
  EXPECT_EQ(bare.faults.format(), "0xff000024 r1 x1\n");
}

// A RegisterFile store is merged into the byte lane named by the low address bits, while a load
// returns the whole word whatever those bits are.
TEST(DcMemoryHandlers, RegisterFileLanes) {
  DcMemory m;
  RegisterFile regs(0x005F7000, 2);
  NullRegion null;
  m.map_mmio(0x005F7000, 0x005F7010, &regs);
  m.map_mmio(0x005F7010, 0x005F7020, &null);
  regs.words[0] = 0x11223344;
  EXPECT_EQ(m.read8_slow(0x005F7001), 0x44u);  // low byte of the whole word
  EXPECT_EQ(m.read16_slow(0x005F7002), 0x3344u);
  m.write8_slow(0x005F7001, 0xAB);
  EXPECT_EQ(regs.words[0], 0x1122AB44u);
  m.write16_slow(0x005F7002, 0xCDEF);
  EXPECT_EQ(regs.words[0], 0xCDEFAB44u);
  // At byte offset 3 only one lane is left: 0x9876 shifted up by 24 bits keeps 0x76 and loses
  // 0x98.
  m.write16_slow(0x005F7003, 0x9876);  // lane mask cut to 32 bits
  EXPECT_EQ(regs.words[0], 0x76EFAB44u);
  m.write32_slow(0x005F7004, 0x55555555);
  EXPECT_EQ(regs.words[1], 0x55555555u);
  m.write32_slow(0x005F7008, 0x77);  // beyond the array: ignored, reads 0
  EXPECT_EQ(m.read32_slow(0x005F7008), 0u);
  // Called directly, because the map routes nothing below 0x005F7000 to this handler. The unsigned
  // subtraction wraps, and the bounds check must reject the result for both load and store.
  EXPECT_EQ(regs.load(0x005F6FFC), 0u);  // below base: a huge index
  regs.store(0x005F6FFC, 1, 4);
  m.write32_slow(0x005F7010, 9);
  EXPECT_EQ(m.read32_slow(0x005F7010), 0u);
  EXPECT_EQ(m.faults.total, 0u);
  uint32_t burst[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  RegisterFile big(0x100, 8);
  // A burst fills eight consecutive words from its start address, in order.
  big.write_burst(0x100, burst);
  EXPECT_EQ(big.words, std::vector<uint32_t>(burst, burst + 8));
}

TEST(DcMemoryStoreQueues, WritesAndFlush) {
  DcMemory m;
  // The low six address bits choose the slot: 0x24 / 4 is word 9, the second word of the second
  // queue.
  m.sq_write32(0xE0000024, 0x99);
  EXPECT_EQ(m.sq_buf[9], 0x99u);
  // The inline store path writes the same buffer.
  m.write32(0xE0000028, 0x77);
  EXPECT_EQ(m.sq_buf[10], 0x77u);

  for (uint32_t i = 0; i < 8; ++i) m.sq_buf[8 + i] = 0x1000 + i;
  // Bits 2 to 4 of the register become address bits 26 to 28: 0x0C gives 3, and 3 << 26 is
  // 0x0C000000.
  m.write32_slow(0xFF00003C, 0x0C);  // QACR1: area 3
  m.journal_on = true;
  // Needed after switching the journal on; otherwise the inline store below could bypass it.
  m.refresh_fast_path();
  // Plants a known old value under the second word of the burst, so that its journal record has
  // something other than zero to hold.
  m.write32(0x0C000024, 0xDEADBEEF);
  // Drops the record of the planted store, leaving just the eight from the flush.
  m.journal.clear();
  // Bit 5 selects the second queue and its QACR. The low 26 bits, rounded down to 32 bytes, supply
  // the rest of the target, 0x0C000020.
  m.sq_flush(0xE0000020);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(get32(m.main_ram.get() + 0x20 + 4 * i), 0x1000 + i);
  ASSERT_EQ(m.journal.size(), 8u);
  // A record holds the guest address, the old value, the new value and the size.
  EXPECT_EQ(m.journal[0], (Record{0x0C000020, 0, 0x1000, 4}));
  EXPECT_EQ(m.journal[1], (Record{0x0C000024, 0xDEADBEEF, 0x1001, 4}));
  EXPECT_EQ(m.journal[7], (Record{0x0C00003C, 0, 0x1007, 4}));
  EXPECT_FALSE(m.vram_dirty_any);
  EXPECT_EQ(m.fb_page_count, 0u);
}

TEST(DcMemoryStoreQueues, FlushToDeviceAndNowhere) {
  DcMemory m;
  Recorder ta;
  m.map_mmio(0x10000000, 0x10800000, &ta);
  int accesses = 0;
  m.mmio_access = [&] { ++accesses; };
  m.qacr[0] = 0x10;  // area 4
  for (uint32_t i = 0; i < 8; ++i) m.sq_buf[i] = i;
  m.journal_on = true;
  // Bit 5 is clear here, so the first queue and QACR0 are used: area 4 plus offset 0x7FFFC0 gives
  // 0x107FFFC0.
  m.sq_flush(0xE07FFFC0);
  ASSERT_EQ(ta.log.size(), 8u);
  EXPECT_EQ(ta.log[0], (Access{0x107FFFC0, 0, 4, true}));
  EXPECT_EQ(ta.log[7], (Access{0x107FFFDC, 7, 4, true}));
  // The handler sees eight word writes, but the catch-up callback runs once for the whole burst.
  EXPECT_EQ(accesses, 1);
  // A device store cannot be undone from the journal, so it sets this flag and leaves no record.
  EXPECT_TRUE(m.journal_device);
  EXPECT_TRUE(m.journal.empty());

  m.qacr[0] = 0x08;  // area 2: nothing there
  m.sq_flush(0xE0000000);
  // The whole burst counts as one fault at its first address, not eight.
  EXPECT_EQ(m.faults.format(), "0x08000000 w4 x1\n");
}

// A page is 4 KB of linear video memory, so 8 MB gives 2048 pages. fb_page_count goes up when a
// page is first marked, not on every store.
TEST(DcMemoryVram, DirtyPages) {
  DcMemory m;
  m.write8_slow(0xA5000001, 0xFF);
  EXPECT_TRUE(m.vram_dirty.test(0));
  EXPECT_TRUE(m.fb_pages.test(0));
  EXPECT_EQ(m.fb_page_count, 1u);
  EXPECT_TRUE(m.fb_pages_any);
  EXPECT_TRUE(m.vram_dirty_any);
  m.write8_slow(0xA5000002, 0xFF);
  EXPECT_EQ(m.fb_page_count, 1u);  // already set

  DcMemory b;
  b.qacr[1] = 0x04;
  // Offset 0x1FE0 lies in page 1, and all 32 bytes of the burst stay inside it.
  b.sq_flush(0xE0001FE0);  // physical 0x04001FE0
  EXPECT_EQ(b.vram_dirty.count(), 1u);
  EXPECT_TRUE(b.vram_dirty.test(1));
  EXPECT_EQ(b.fb_page_count, 1u);

  DcMemory c;
  c.write64_slow(0x04000FFC, ~0ull);  // spans pages 0 and 1
  EXPECT_TRUE(c.vram_dirty.test(0) && c.vram_dirty.test(1));
  EXPECT_EQ(c.fb_page_count, 2u);
  // View offset 0x7FFFFC is in the upper half: 2 * 0x3FFFFC + 4 is 0x7FFFFC again, in page 2047.
  c.write32_slow(0x057FFFFC, 1);  // last word of the 32-bit view: linear 0x7FFFFC
  EXPECT_TRUE(c.vram_dirty.test(2047));
  EXPECT_EQ(DcMemory::vram_map32(0x400004), 0xCu);
  // The two lowest bits pass through the mapping unchanged, so a byte keeps its place within the
  // word.
  EXPECT_EQ(DcMemory::vram_map32(0x7FFFFF), 0x7FFFFFu);
}

// Guest addresses are outside input: accesses that start in the last bytes of
// a memory are cut at its end and never touch host memory beyond it (the
// sanitizer build checks the host side).
TEST(DcMemoryBadInput, AccessesAtTheEndOfEveryMemory) {
  struct Row {
    uint32_t last_word;  // guest address of the memory's last 4 bytes
    Where where;
  };
  const Row rows[] = {{0x8CFFFFFC, Where::ram},   {0x047FFFFC, Where::vram}, {0x057FFFFC, Where::vram},
                      {0x009FFFFC, Where::wave},  {0x001FFFFC, Where::bios}, {0x0021FFFC, Where::flash},
                      {0x7C003FFC, Where::oc},    {0xE000003C, Where::sq}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "address 0x" << row.last_word);
    DcMemory m;
    m.journal_on = true;
    m.refresh_fast_path();
    uint8_t* base = buffer(m, row.where);
    uint32_t size = buffer_size(row.where);
    // The low half fills the last word and the high half has no room, so it is dropped. The read
    // below returns zeros in its place.
    m.write64_slow(row.last_word, 0x1122334455667788ull);
    EXPECT_EQ(get32(base + size - 4), 0x55667788u);
    EXPECT_EQ(get32(base), 0u);  // no wrap to the start
    EXPECT_EQ(m.read64_slow(row.last_word), 0x55667788ull);
    if (row.where == Where::sq) {  // the low address bits select nothing here
      m.undo_journal();
      EXPECT_EQ(get32(base + size - 4), 0u);
      continue;
    }
    // Two of the four bytes fit: DD and CC land above the existing 88 and 77, which makes
    // 0xCCDD7788.
    m.write32_slow(row.last_word + 2, 0xAABBCCDD);
    EXPECT_EQ(get32(base + size - 4), 0xCCDD7788u);
    EXPECT_EQ(m.read32_slow(row.last_word + 3), 0xCCu);
    // FF takes the last byte and EE falls off the end.
    m.write16_slow(row.last_word + 3, 0xEEFF);
    EXPECT_EQ(m.read16_slow(row.last_word + 3), 0xFFu);
    m.write8_slow(row.last_word + 3, 0x12);
    EXPECT_EQ(get32(base + size - 4), 0x12DD7788u);
    EXPECT_EQ(get32(base), 0u);
    // The journal holds what was stored; undo puts the zeros back and touches
    // nothing else.
    ASSERT_EQ(m.journal.size(), 4u);
    EXPECT_EQ(m.journal[0], (Record{row.last_word, 0, 0x55667788, 4}));
    m.undo_journal();
    EXPECT_EQ(get32(base + size - 4), 0u);
    EXPECT_EQ(get32(base), 0u);
    EXPECT_EQ(m.faults.total, 0u);
  }
  // The inline paths send the last bytes of RAM to the slow path.
  DcMemory m;
  // Starts two bytes before the end of RAM, so the store keeps CCDD and the load fills its upper
  // half with zeros.
  m.write32(0x8CFFFFFE, 0xAABBCCDD);
  EXPECT_EQ(m.read32(0x8CFFFFFE), 0xCCDDu);
  EXPECT_EQ(m.main_ram[0], 0u);
  // A store-queue burst into the last 32 bytes of RAM stays inside.
  for (uint32_t i = 0; i < 8; ++i) m.sq_buf[8 + i] = 0x01010101u * (i + 1);
  m.qacr[1] = 0x0C;
  // The target is 0x0FFFFFE0, a RAM mirror whose offset is 0xFFFFE0; the eighth word ends exactly
  // at the last byte.
  m.sq_flush(0xE3FFFFE0);
  EXPECT_EQ(get32(m.main_ram.get() + 0xFFFFFC), 0x08080808u);
  EXPECT_EQ(m.main_ram[0], 0u);
}

// A 64-bit store cut at the end of a memory traces, hashes and watches only
// the half that landed: the same as the one 32-bit store of that half.
TEST(DcMemoryBadInput, ACutSixtyFourBitStoreRecordsOnlyWhatLanded) {
  const uint32_t last_words[] = {0x8CFFFFFC, 0x047FFFFC, 0x009FFFFC, 0x0021FFFC, 0x7C003FFC};
  for (uint32_t last : last_words) {
    SCOPED_TRACE(testing::Message() << std::hex << "address 0x" << last);
    DcMemory cut, whole;
    std::vector<std::pair<uint32_t, uint32_t>> watched_cut, watched_whole;
    for (auto [m, seen] : {std::pair{&cut, &watched_cut}, std::pair{&whole, &watched_whole}}) {
      m->trace_writes = true;
      std::string error;
      // Covers the whole 29-bit physical space, so any store that lands is reported, including the
      // on-chip RAM row.
      ASSERT_TRUE(m->set_watch_window("0:0x20000000", error)) << error;
      // Copies the pointer into the callback, since the loop variable is gone by the time the
      // stores run. The vector it points to outlives both maps' use of it.
      m->watch = [seen](uint32_t address, uint32_t value, uint32_t) { seen->emplace_back(address, value); };
      m->refresh_fast_path();
    }
    cut.write64_slow(last, 0x1122334455667788ull);
    whole.write32_slow(last, 0x55667788u);
    // One store counted, not two: the half that was cut off must leave no mark in the index, the
    // hash or the watch log.
    EXPECT_EQ(cut.write_index, 1u);
    EXPECT_EQ(cut.write_hash, whole.write_hash);
    EXPECT_EQ(watched_cut, watched_whole);
    ASSERT_EQ(watched_cut.size(), 1u);
  }
}

TEST(DcMemoryJournal, SixtyFourBitStoreUndoRedo) {
  DcMemory m;
  m.journal_on = true;
  m.refresh_fast_path();
  EXPECT_FALSE(m.fast_writes);
  EXPECT_EQ(m.sq, nullptr);
  // Journalled as two 32-bit records, low word first, so each can be undone on its own.
  m.write64_slow(0x8C000000, 0x1122334455667788ull);
  EXPECT_EQ(m.journal, (std::vector<Record>{{0x8C000000, 0, 0x55667788, 4}, {0x8C000004, 0, 0x11223344, 4}}));
  m.undo_journal();
  EXPECT_TRUE(m.journal.empty());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(m.main_ram[i], 0u);
  m.redo_journal();  // nothing left to redo
  EXPECT_EQ(m.main_ram[0], 0u);
}

TEST(DcMemoryJournal, NewestFirstAndRedoKeepsJournal) {
  DcMemory m;
  // A seed other than zero tells a real restore from a buffer that was simply cleared.
  m.main_ram[0x100] = 0x5A;
  m.journal_on = true;
  m.refresh_fast_path();
  m.write32(0x8C000100, 1);
  // The second store to the same word makes order matter. Undo must put back 1 and then 0x5A;
  // oldest first would leave 1 behind.
  m.write32(0x8C000100, 2);
  m.write16(0x0C000104, 0xBEEF);
  m.write8(0xAC000106, 0x42);
  EXPECT_EQ(m.journal.back(), (Record{0xAC000106, 0, 0x42, 1}));
  // Undo empties the journal, so redo needs this copy.
  std::vector<Record> kept = m.journal;
  m.undo_journal();
  EXPECT_EQ(get32(m.main_ram.get() + 0x100), 0x5Au);
  EXPECT_EQ(get32(m.main_ram.get() + 0x104), 0u);
  m.journal = kept;
  m.redo_journal();
  // Redo runs oldest first, so the later store of 2 wins.
  EXPECT_EQ(get32(m.main_ram.get() + 0x100), 2u);
  EXPECT_EQ(get32(m.main_ram.get() + 0x104), 0x42BEEFu);
  EXPECT_EQ(m.journal, kept);
}

TEST(DcMemoryJournal, DevicesAndUnmapped) {
  DcMemory m;
  Recorder dev;
  m.map_mmio(0x005F6800, 0x005F6900, &dev);
  m.journal_on = true;
  // Even a read marks the journal as having touched a device.
  m.read32_slow(0x005F6800);
  EXPECT_TRUE(m.journal_device);
  m.journal_device = false;
  m.write32_slow(0x005F6800, 5);
  EXPECT_TRUE(m.journal_device);
  m.write32_slow(0x08000000, 5);  // unmapped: no record
  EXPECT_TRUE(m.journal.empty());
  // Undo skips device records and sends unmapped ones to the fault path.
  m.journal = {{0x005F6800, 1, 2, 4}, {0x08000000, 1, 2, 4}};
  m.undo_journal();
  // Just the read and the write made above: undo sent nothing to the device.
  EXPECT_EQ(dev.log.size(), 2u);
  EXPECT_EQ(m.faults.entries.size(), 1u);
  // The direct store and the undo fault at the same address with the same size and direction, so
  // they share one entry.
  EXPECT_EQ(m.faults.total, 2u);
}

// Stores through the 32-bit view of video memory that cover more than one
// word lay the following words out in linear order; undo and redo must find
// exactly those bytes again.
TEST(DcMemoryJournal, UndoThroughThirtyTwoBitVramView) {
  DcMemory m;
  // Fills each word with its own offset, so a byte restored to the wrong place shows up in the
  // full comparison.
  for (uint32_t i = 0; i < DcMemory::kVramSize; i += 4) std::memcpy(m.vram.get() + i, &i, 4);
  std::vector<uint8_t> before(m.vram.get(), m.vram.get() + DcMemory::kVramSize);
  m.journal_on = true;
  m.refresh_fast_path();
  // View offset 0x400008 maps to 0x14. The second word follows linearly at 0x18; mapping its own
  // view address, 0x40000C, would give 0x1C instead.
  m.write64_slow(0xA5400008, 0x1122334455667788ull);  // linear 0x14, then 0x18
  EXPECT_EQ(get32(m.vram.get() + 0x14), 0x55667788u);
  EXPECT_EQ(get32(m.vram.get() + 0x18), 0x11223344u);
  for (uint32_t i = 0; i < 8; ++i) m.sq_buf[8 + i] = 0xF0 + i;
  m.qacr[1] = 0x04;
  m.sq_flush(0xE1000120);  // physical 0x05000120: linear 0x240 to 0x25F
  EXPECT_EQ(get32(m.vram.get() + 0x25C), 0xF7u);
  std::vector<Record> kept = m.journal;
  ASSERT_EQ(kept.size(), 10u);
  m.undo_journal();
  EXPECT_TRUE(std::equal(before.begin(), before.end(), m.vram.get()));
  m.journal = kept;
  m.redo_journal();
  EXPECT_EQ(get32(m.vram.get() + 0x18), 0x11223344u);
  EXPECT_EQ(get32(m.vram.get() + 0x244), 0xF1u);
  // The first word after the burst still holds its fill value, so redo stopped at 0x25F.
  EXPECT_EQ(get32(m.vram.get() + 0x260), 0x260u);
}

// Recomputes one step of the write hash independently of the map: address, value and size are
// mixed in that order, with the products wrapping at 64 bits.
uint64_t fnv_step(uint64_t h, uint64_t p, uint64_t v, uint64_t s) {
  const uint64_t P = 0x100000001B3ull;
  h = (h ^ p) * P;
  h = (h ^ v) * P;
  return (h ^ s) * P;
}

TEST(DcMemoryTrace, HashMaskAndWindow) {
  DcMemory m;
  struct Traced {
    uint64_t index;
    uint32_t addr;
    uint64_t value;
    uint32_t size;
    bool operator==(const Traced&) const = default;
  };
  std::vector<Traced> traced;
  m.trace = [&](uint64_t i, uint32_t a, uint64_t v, uint32_t s) { traced.push_back({i, a, v, s}); };
  m.trace_writes = true;
  // Cuts 32-bit values to their low 29 bits before hashing and tracing, so the same pointer stored
  // through different segments hashes alike.
  m.mask_segment = true;
  m.trace_from = 1;
  m.trace_to = 4;
  m.refresh_fast_path();
  EXPECT_FALSE(m.fast_writes);
  m.write32(0x8C001234, 0x8C001234);     // masked to 0x0C001234
  m.write8(0xAC000010, 0xFF);            // bytes never masked
  m.write64_slow(0x8C000020, 0xAC0000008C000000ull);  // two 32-bit writes
  m.write16_slow(0x05000002, 0xFFFF);
  m.write32_slow(0x005F6800, 1);  // unmapped: not traced
  uint64_t h = 0;
  h = fnv_step(h, 0x0C001234, 0x0C001234, 4);
  h = fnv_step(h, 0x0C000010, 0xFF, 1);
  h = fnv_step(h, 0x0C000020, 0x0C000000, 4);
  h = fnv_step(h, 0x0C000024, 0x0C000000, 4);
  h = fnv_step(h, 0x05000002, 0xFFFF, 2);
  EXPECT_EQ(m.write_hash, h);
  EXPECT_EQ(m.write_index, 5u);
  // The window includes trace_from and excludes trace_to. The callback gets the full guest
  // address, while the hash above uses the physical one.
  EXPECT_EQ(traced, (std::vector<Traced>{{1, 0xAC000010, 0xFF, 1},
                                         {2, 0x8C000020, 0x0C000000, 4},
                                         {3, 0x8C000024, 0x0C000000, 4}}));
}

TEST(DcMemoryTrace, WindowOfFiveFromTen) {
  DcMemory m;
  std::vector<uint64_t> indexes;
  m.trace = [&](uint64_t i, uint32_t, uint64_t, uint32_t) { indexes.push_back(i); };
  m.trace_writes = true;
  m.trace_from = 10;
  m.trace_to = 15;
  m.refresh_fast_path();
  for (uint32_t i = 0; i < 12; ++i) m.sq_buf[i] = i;
  m.write32(0xE0000000, 0);  // a store-queue word is a memory store
  m.qacr[0] = 0x0C;
  m.sq_flush(0xE0000000);    // eight more
  for (int i = 0; i < 11; ++i) m.write32(0x8C000000, i);
  // One queue word takes index 0, the flush takes 1 to 8 and the eleven RAM stores take 9 to 19.
  // The window opens at the second of those RAM stores.
  EXPECT_EQ(m.write_index, 20u);
  EXPECT_EQ(indexes, (std::vector<uint64_t>{10, 11, 12, 13, 14}));
}

TEST(DcMemoryWatch, WindowOnFirstByte) {
  DcMemory m;
  std::vector<Access> seen;
  m.watch = [&](uint32_t a, uint32_t v, uint32_t s) { seen.push_back({a, v, s, true}); };
  std::string error;
  // Without a length the window is four bytes, 0x0C000100 to 0x0C000103. Stores are compared by
  // physical address but reported with the address the guest used.
  ASSERT_TRUE(m.set_watch_window("0x0C000100", error));
  m.refresh_fast_path();
  EXPECT_FALSE(m.fast_writes);
  m.write32(0xAC000100, 0x12345678);
  m.write32(0x0C0000FC, 1);
  m.write64_slow(0x8C0000FC, 0x0000000200000003ull);  // the high half is in the window
  EXPECT_EQ(seen, (std::vector<Access>{{0xAC000100, 0x12345678, 4, true}, {0x8C000100, 2, 4, true}}));

  seen.clear();
  ASSERT_TRUE(m.set_watch_window("0x0C000102:2", error));
  m.write32(0x0C000100, 7);  // covers the window, starts below it
  m.write16(0x0C000102, 7);
  EXPECT_EQ(seen, (std::vector<Access>{{0x0C000102, 7, 2, true}}));
}

TEST(DcMemoryWatch, WindowText) {
  struct Row {
    const char* text;
    bool ok;
    uint32_t lo, hi;
  };
  // An address is cut to its low 29 bits and the upper bound is exclusive. 0x1FFFFFFF + 0xE0000000
  // is 0xFFFFFFFF, the highest bound that fits in 32 bits; one more byte overflows and is refused.
  const Row rows[] = {{"0x8C000100", true, 0x0C000100, 0x0C000104},
                      {"0x0c000100:16", true, 0x0C000100, 0x0C000110},
                      {"201326848:0x10", true, 0x0C000100, 0x0C000110},
                      {"0x1FFFFFFF:0xE0000000", true, 0x1FFFFFFF, 0xFFFFFFFF},
                      {"0x1FFFFFFF:0xE0000001", false, 0, 0},
                      {"0xFFFFFFFF:0xFFFFFFFF", false, 0, 0},
                      {"0x100000000", false, 0, 0},
                      {"", false, 0, 0},
                      {"zz", false, 0, 0},
                      {"0x100:", false, 0, 0},
                      {"0x100:4x", false, 0, 0},
                      {"-1", false, 0, 0}};
  DcMemory m;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // An empty window with recognizable bounds, so a rejected text that still changed one of them
    // is caught.
    m.watch_lo = 1;
    m.watch_hi = 0;
    std::string error;
    EXPECT_EQ(m.set_watch_window(row.text, error), row.ok);
    if (row.ok) {
      EXPECT_EQ(m.watch_lo, row.lo);
      EXPECT_EQ(m.watch_hi, row.hi);
      EXPECT_TRUE(error.empty());
    } else {
      // rfind with position 0 tests for a prefix without searching the rest of the message.
      EXPECT_EQ(error.rfind("watch: ", 0), 0u) << error;
      EXPECT_EQ(m.watch_lo, 1u);  // the window is left as it was
      EXPECT_EQ(m.watch_hi, 0u);
    }
  }
}

// The callback runs before the fault is logged, so an exception thrown from it reaches the caller
// and leaves the total at 0.
TEST(DcMemoryFault, ThrowingCallbackStopsBeforeTheLog) {
  DcMemory m;
  m.on_fault = [](uint32_t, uint32_t, bool) { throw std::runtime_error("first unmapped memory access"); };
  EXPECT_THROW(m.write32_slow(0x08000000, 1), std::runtime_error);
  EXPECT_EQ(m.faults.total, 0u);
  EXPECT_THROW(m.read64_slow(0x10000000), std::runtime_error);
}

TEST(DcMemoryFastPath, DiagnosticsTurnInlineStoresOff) {
  DcMemory m;
  EXPECT_EQ(m.ram, m.main_ram.get());
  EXPECT_TRUE(m.fast_writes);
  EXPECT_EQ(m.sq, m.sq_buf);
  m.watch = [](uint32_t, uint32_t, uint32_t) {};
  m.refresh_fast_path();
  EXPECT_TRUE(m.fast_writes);  // window still empty
  // Setting the bounds directly has no effect on the inline paths until refresh_fast_path is
  // called.
  m.watch_lo = 0;
  m.watch_hi = 4;
  m.refresh_fast_path();
  EXPECT_FALSE(m.fast_writes);
  EXPECT_EQ(m.ram, m.main_ram.get());  // loads stay inline
  m.watch = nullptr;
  m.refresh_fast_path();
  EXPECT_TRUE(m.fast_writes);
}

// Each case needs a new process, because the child's static initializer builds its map from the
// environment it was started with.
TEST(DcMemoryFastPath, NoFastPathSwitch) {
  struct Row {
    const char* value;  // null: unset
    const char* expect;
  };
  const Row rows[] = {{nullptr, "on"}, {"", "on"}, {"0", "on"}, {"0x", "on"}, {"1", "off"}, {"yes", "off"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (row.value)
        setenv("VELT_NO_FASTPATH", row.value, 1);
      else
        unsetenv("VELT_NO_FASTPATH");
      setenv("VELT_TEST_FASTPATH_CHILD", row.expect, 1);
      // Restarts the running binary through Linux's /proc. The initializer exits before main, so
      // the list option matters only if it does not.
      execl("/proc/self/exe", "mem_tests", "--gtest_list_tests", static_cast<char*>(nullptr));
      // Reached only when exec fails. _exit keeps the forked copy from running the parent's exit
      // handlers or flushing its buffers a second time.
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // 0 means the inline paths matched the expectation, 3 that they did not, and 4 that the binary
    // could not be started.
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
