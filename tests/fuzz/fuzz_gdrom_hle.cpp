// The BIOS's GD-ROM command model on arbitrary calls: the input is a list of
// eight-word records (function and flags, r4, r5, four parameters, guest
// cycles to let pass), made through the GD-ROM vector as translated code
// calls it, over a GD-ROM of three tracks. Flag 0x100 passes r5 as given in
// place of the parameter block's address, flag 0x200 sets r6 to -1.
//
// The machine is made once (making it zeroes 40 MB) and brought back to the
// same state for every input: clock at 0, devices and drive reset, main RAM
// as the BIOS installation left it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/core/dc_memory.h"
#include "runtime/core/helpers.h"
#include "runtime/core/system.h"
#include "runtime/hle/bios.h"
#include "support/disc_builder.h"

namespace {
constexpr uint32_t kParams = 0x8C0F0000u;
constexpr size_t kMaxRecords = 64;

struct Machine {
  velt::System sys;
  velt::hle::Bios bios{sys};
  velt::test::MemoryDisc disc;
  std::vector<uint8_t> ram;  // main RAM after the BIOS installation
  Machine() {
    using velt::gdrom::kHighDensityLba;
    sys.install();
    bios.install();
    disc.add_track(1, 0, 600, 2352, true);
    disc.add_track(2, 750, 1000, 2352, false);
    disc.add_track(3, kHighDensityLba, 5000, 2352, true);
    disc.finish();
    for (uint32_t lba = kHighDensityLba; lba < kHighDensityLba + 4; ++lba)
      disc.set_user(lba, velt::test::pattern_bytes(2048, lba));
    bios.disc = &disc;
    const uint8_t* main = sys.memory.main_ram.get();
    ram.assign(main, main + velt::mem::DcMemory::kRamSize);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velt;
  static Machine m;
  System& sys = m.sys;
  sys.scheduler.now = 0;
  for (size_t i = 0; i < sys.scheduler.deadlines.size(); ++i) sys.scheduler.deadlines.disarm(i);
  std::memcpy(sys.memory.main_ram.get(), m.ram.data(), m.ram.size());
  sys.reset();
  m.bios.install();
  m.bios.sectors_read = 0;

  sh4::Ctx& c = sys.ctx;
  for (size_t r = 0; r < kMaxRecords && (r + 1) * 32 <= size; ++r) {
    uint32_t w[8];
    for (int i = 0; i < 8; ++i) w[i] = load_le32(data + 32 * r + 4 * i);
    for (int i = 0; i < 4; ++i) sys.memory.write32(kParams + 4 * i, w[3 + i]);
    c.r[4] = w[1];
    c.r[5] = w[0] & 0x100 ? w[2] : kParams;
    c.r[6] = w[0] & 0x200 ? 0xFFFFFFFFu : 0;
    c.r[7] = w[0] & 0xF;
    c.pr = 0x0C020004u;
    c.pc = 0x0C020000u;
    m.bios.sys_gdrom(c, sys.memory);
    c.cycles += w[7] & 0x1FFFFF;
    sys.scheduler.advance_to(c.cycles);
  }
  return 0;
}
