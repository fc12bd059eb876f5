// The BIOS's system calls reached through its vectors: boot state, system
// information, font, flash and miscellaneous calls, and the boot sectors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/abi.h"
#include "runtime/core/fenv.h"
#include "runtime/core/system.h"
#include "runtime/hle/bios.h"
#include "support/disc_builder.h"

namespace velt::hle {
namespace {

// Installs the BIOS on a new System for each test, calls it as guest code would, and checks r0,
// guest memory, the flash image, cycles and counters. The fixture's call loads the argument
// registers, reads the target from the vector in guest memory and jumps there, so the vector and
// its stub are tested along with the handler. install or setup_boot has to come first, since they
// write the vectors. Steps within a test share one machine, so flash changed by one step is what
// the next one finds.
constexpr uint32_t kMinus1 = 0xFFFFFFFFu;
constexpr uint32_t kEntry = 0x8C010000u;

class BiosTest : public ::testing::Test {
 protected:
  // sys and bios are already constructed when this body runs; the BIOS itself is left for each
  // test to install, after it has set codes or a disc.
  BiosTest() { sys.install(); }

  // A call through a system vector as translated code makes it.
  uint32_t call(uint32_t vector, uint32_t r1, uint32_t r4, uint32_t r5, uint32_t r6, uint32_t r7) {
    sh4::Ctx& c = sys.ctx;
    c.r[1] = r1;
    c.r[4] = r4;
    c.r[5] = r5;
    c.r[6] = r6;
    c.r[7] = r7;
    // The return address is four bytes past pc: the jump and its delay slot, two bytes each.
    c.pr = 0x0C020004u;
    c.pc = 0x0C020000u;
    sh4::call_indirect(c, sys.memory, sys.memory.read32(vector));
    return c.r[0];
  }
  // The flash vector takes its function number in r7: 0 partition information, 1 read, 2 write, 3
  // delete.
  uint32_t flashrom(uint32_t fn, uint32_t r4, uint32_t r5 = 0, uint32_t r6 = 0) {
    return call(kVectorFlash, 0, r4, r5, r6, fn);
  }

  uint8_t byte(uint32_t a) { return sys.memory.read8(a); }
  // The flash bytes themselves, so a test can prepare or check them without going through the
  // BIOS.
  uint8_t* image() { return sys.memory.flash.get(); }

  // Must stay above bios, whose initialiser takes it.
  System sys;
  Bios bios{sys};
};

TEST_F(BiosTest, BootState) {
  // Nonzero values first, so the zeros expected below prove that setup_boot resets them.
  sys.ctx.cycles = 12345;
  sys.ctx.r[3] = 77;
  sys.ctx.r_bank[2] = 5;
  sys.ctx.fr[4] = 9;
  bios.setup_boot(kEntry);
  const sh4::Ctx& c = sys.ctx;
  const uint32_t r[16] = {0xAC0005D8u, 9, 0xAC00940Cu, 0, 0xAC008300u, 0xF4000000u, 0xF4002000u, 0x70,
                          0, 0, 0, 0, 0, 0, 0, 0x8C00F400u};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(c.r[i], r[i]) << "r" << i;
  for (uint32_t w : c.r_bank) EXPECT_EQ(w, 0u);
  for (uint32_t w : c.fr) EXPECT_EQ(w, 0u);
  EXPECT_EQ(c.pc, kEntry);
  EXPECT_EQ(c.pr, 0xAC00043Cu);
  EXPECT_EQ(c.gbr, 0x8C000000u);
  EXPECT_EQ(c.vbr, 0x8C000000u);
  // T is the lowest bit of SR, so the final 1 here and c.t have to agree.
  EXPECT_EQ(sh4::full_sr(c), 0x400000F1u);
  EXPECT_EQ(c.t, 1u);
  EXPECT_EQ(c.ssr, 0x40000001u);
  EXPECT_EQ(c.spc, 0x8C000776u);
  EXPECT_EQ(c.sgr, 0x8D000000u);
  EXPECT_EQ(c.dbr, 0x8C000010u);
  EXPECT_EQ(c.fpscr, 0x00040001u);
  // The OR is zero only if all three registers are.
  EXPECT_EQ(c.mach | c.macl | c.fpul, 0u);
  EXPECT_EQ(c.cycles, 0u);
  EXPECT_EQ(c.deadline, 0u);
  const fenv::Mode m = fenv::current();
  // The mode in force has to match FPSCR 0x00040001: its low bits select rounding to zero, and bit
  // 18 treats denormals as zero.
  EXPECT_EQ(m.round_to_zero, 1);
  EXPECT_EQ(m.flush_denormals, 1);

  // The vectors point at the stubs; the stubs themselves are 0xFF in RAM.
  const uint32_t vectors[6][2] = {{0x8C0000B0u, 0x8C001000u}, {0x8C0000B4u, 0x8C001002u},
                                  {0x8C0000B8u, 0x8C001004u}, {0x8C0000BCu, 0x8C001006u},
                                  {0x8C0000C0u, 0x8C00100Au}, {0x8C0000E0u, 0x8C001008u}};
  for (const auto& v : vectors) EXPECT_EQ(sys.memory.read32(v[0]), v[1]) << std::hex << v[0];
  for (uint32_t a = 0x8C001000u; a < 0x8C001004u; ++a) EXPECT_EQ(byte(a), 0xFFu);
  // The 0xFF fill ends just below the entry point, so it does not reach the place of the program.
  EXPECT_EQ(byte(0x8C00FFFFu), 0xFFu);
  EXPECT_EQ(byte(0x8C010000u), 0u);

  // The identity area from the freshly formatted flash (english, other, 0).
  const uint8_t identity[24] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, '0', '0', '1', '1', '0'};
  // The first eight bytes are those at flash 0x1A056, still erased here, and the next five are the
  // code digits at 0x1A000. The initialiser leaves the other eleven at zero.
  for (uint32_t i = 0; i < 24; ++i) EXPECT_EQ(byte(kIdentityArea + i), identity[i]) << i;
  EXPECT_EQ(byte(kIdentityArea + 24), 0xFFu);
  EXPECT_EQ(std::memcmp(image() + 0x1A005, "Dreamcast  ", 11), 0);

  // No disc: the boot sectors' place keeps its fill.
  for (uint32_t i = 0; i < 16 * 2048; i += 2047) EXPECT_EQ(byte(kIpBinAddress + i), 0xFFu);
}

TEST_F(BiosTest, FlashIsFormattedOnlyWhenBlank) {
  // A blank image is formatted with the codes the BIOS holds.
  bios.language = Language::german;
  bios.region = Region::europe;
  bios.broadcast = Broadcast::pal;
  bios.install();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(image() + 0x1A000), 16), "00221Dreamcast  ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(image() + 0x1C000), 16), "KATANA_FLASH____");

  // An image with the identity text in place is left alone.
  std::memset(image(), 0x5A, 0x20000);
  // These 16 bytes are what makes the image count as formatted; the 0x5A around them would show
  // any other write.
  std::memcpy(image() + 0x1A000, "00102Dreamcast  ", 16);
  std::memcpy(image() + 0x1A056, "CONSOLE1", 8);
  bios.install();
  // Formatting would have put "KATANA_FLASH____" here.
  EXPECT_EQ(image()[0x1C000], 0x5Au);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(image() + 0x1A000), 16), "00102Dreamcast  ");
  // The area must now show the image's digits, 00102, and not the codes still set in bios, which
  // gave 00221 above.
  EXPECT_EQ(call(kVectorSystem, 0, 0, 0, 0, 0), 0u);
  const char want[] = "CONSOLE100102";
  for (uint32_t i = 0; i < 13; ++i) EXPECT_EQ(byte(kIdentityArea + i), uint8_t(want[i])) << i;
  for (uint32_t i = 13; i < 24; ++i) EXPECT_EQ(byte(kIdentityArea + i), 0u) << i;
}

TEST_F(BiosTest, CallsThroughTheVectors) {
  bios.install();
  struct Case {
    uint32_t vector, r1, r4, r7;
    uint32_t r0;
    const char* key;
    const char* extra;  // nullptr: no second key
  };
  const Case cases[] = {
      {kVectorSystem, 0, 9, 2, 0x2C0, "sysinfo", nullptr},
      {kVectorSystem, 0, 10, 2, kMinus1, "sysinfo", nullptr},
      {kVectorSystem, 0, 0, 3, kIdentityArea, "sysinfo", nullptr},
      {kVectorSystem, 0, 0, 1, kMinus1, "sysinfo", "sysinfo.unknown"},
      {kVectorSystem, 0, 0, 4, kMinus1, "sysinfo", "sysinfo.unknown"},
      {kVectorFont, 0, 0, 0, 0xA0100020u, "font", nullptr},
      {kVectorFont, 1, 0, 0, 0, "font", nullptr},
      {kVectorFont, 2, 0, 0, 0, "font", nullptr},
      {kVectorFont, 3, 0, 0, kMinus1, "font", nullptr},
      {kVectorFlash, 0, 0, 4, kMinus1, "flashrom", "flashrom.unknown"},
      {kVectorFlash, 0, 5, 0, kMinus1, "flashrom", nullptr},
      {kVectorMisc, 0, 0, 0, 0xC0BEBCu, "sysmisc", nullptr},
      {kVectorMisc, 0, 2, 0, kMinus1, "sysmisc", nullptr},
      {kVectorMisc, 0, 7, 0, 0, "sysmisc", nullptr},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so the size check below sees only the keys this call added.
    bios.counters.clear();
    const uint64_t before = sys.ctx.cycles;
    EXPECT_EQ(call(c.vector, c.r1, c.r4, 0x8C0E0000u, 0, c.r7), c.r0) << c.key << " r7 " << c.r7;
    // Unknown functions and refused arguments cost the same cycles as calls that succeed.
    EXPECT_EQ(sys.ctx.cycles - before, kCallCycles) << c.key;
    EXPECT_EQ(bios.counters[c.key], 1u) << c.key;
    // Checked before the extra key is looked up, because [] would insert a missing key and hide
    // its absence.
    EXPECT_EQ(bios.counters.size(), c.extra ? 2u : 1u) << c.key;
    if (c.extra) {
      EXPECT_EQ(bios.counters[c.extra], 1u) << c.extra;
    }
  }

  // With a disc the miscellaneous call reports it.
  test::MemoryDisc disc;
  disc.add_track(1, 0, 10, 2048, true);
  disc.finish();
  // The same call returned -1 in the table above, when no disc was attached.
  bios.disc = &disc;
  EXPECT_EQ(call(kVectorMisc, 0, 2, 0, 0, 0), 0u);
}

TEST_F(BiosTest, FlashCalls) {
  bios.install();
  constexpr uint32_t kBuf = 0x8C0E0000u;

  // Partition information.
  EXPECT_EQ(flashrom(0, 2, kBuf), 0u);
  // The buffer receives the partition's offset, then its size.
  EXPECT_EQ(sys.memory.read32(kBuf), 0x1C000u);
  EXPECT_EQ(sys.memory.read32(kBuf + 4), 0x4000u);
  EXPECT_EQ(flashrom(0, 4, kBuf), 0u);
  EXPECT_EQ(sys.memory.read32(kBuf), 0u);
  EXPECT_EQ(sys.memory.read32(kBuf + 4), 0x10000u);

  // Read, byte by byte, offsets wrapping at the end of the image.
  for (uint32_t i = 0; i < 4; ++i) image()[0x1FFFE + i - (i >= 2 ? 0x20000 : 0)] = uint8_t(0xA0 + i);
  // The four bytes come from 0x1FFFE, 0x1FFFF, 0 and 1, and arrive as 0xA0 to 0xA3.
  EXPECT_EQ(flashrom(1, 0x1FFFE, kBuf, 4), 0u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(byte(kBuf + i), 0xA0 + i) << i;
  EXPECT_EQ(flashrom(1, 0xFFFFFFFFu, kBuf, 2), 0u);  // 0xFFFFFFFF wraps to 0x1FFFF, then 0
  EXPECT_EQ(byte(kBuf), 0xA1u);
  EXPECT_EQ(byte(kBuf + 1), 0xA2u);

  // Write only clears bits; the offset wraps as well.
  image()[0x10000] = 0xF0;
  sys.memory.write8(kBuf, 0x0F);
  // The result is the number of bytes written, and the stored byte is old AND new: 0xF0 and 0x0F
  // give 0.
  EXPECT_EQ(flashrom(2, 0x10000, kBuf, 1), 1u);
  EXPECT_EQ(image()[0x10000], 0x00u);
  sys.memory.write8(kBuf, 0xFF);
  // Writing 0xFF over 0 still counts as one byte but cannot set a bit again; only delete does
  // that.
  EXPECT_EQ(flashrom(2, 0x10000, kBuf, 1), 1u);
  EXPECT_EQ(image()[0x10000], 0x00u);
  EXPECT_EQ(flashrom(2, 0x10000, kBuf, 0), 0u);
  // Both bytes are set to 0xFF first, since an AND with any cleared bit would spoil the values
  // written.
  image()[0x1FFFF] = 0xFF;
  image()[0] = 0xFF;
  sys.memory.write8(kBuf, 0x11);
  sys.memory.write8(kBuf + 1, 0x22);
  // 0x3FFFF modulo the image size 0x20000 is 0x1FFFF, so the second byte lands at 0.
  EXPECT_EQ(flashrom(2, 0x3FFFF, kBuf, 2), 2u);
  EXPECT_EQ(image()[0x1FFFF], 0x11u);
  EXPECT_EQ(image()[0], 0x22u);

  // Delete erases the partitions holding the offset.
  std::memset(image() + 0x18000, 0, 0x8000);
  // Any offset inside a partition erases all of it: 0x1C010 clears 0x1C000 to 0x1FFFF, and the
  // zeros just below stay.
  EXPECT_EQ(flashrom(3, 0x1C010), 0u);
  for (uint32_t a = 0x1C000; a < 0x20000; a += 0x3FF) EXPECT_EQ(image()[a], 0xFFu);
  EXPECT_EQ(image()[0x1BFFF], 0u);
  EXPECT_EQ(image()[0x18000], 0u);
  EXPECT_EQ(flashrom(3, 0x10000), 0u);
  EXPECT_EQ(image()[0x10000], 0xFFu);
  EXPECT_EQ(image()[0x1A000], 0u);
  // Delete does not wrap its offset as read and write do: 0x20000 is refused, not taken as 0.
  EXPECT_EQ(flashrom(3, 0x20000), kMinus1);
  EXPECT_EQ(image()[0x1A000], 0u);
}

TEST_F(BiosTest, BootSectorsFromTheDisc) {
  test::MemoryDisc disc;
  disc.add_track(1, 0, 600, 2352, true);
  disc.add_track(2, 750, 100, 2352, false);
  disc.add_track(3, 45000, 100, 2352, true);
  disc.finish();
  // Each sector gets its own pattern, so one copied to the wrong place would not match.
  for (uint32_t lba = 45000; lba < 45016; ++lba) disc.set_user(lba, test::pattern_bytes(2048, lba));
  // The eleventh of the sixteen boot sectors, so ten are copied before the failure.
  disc.failing.insert(45010);
  bios.disc = &disc;
  // The disc has to be attached before this call, which does the copying. The sectors come from
  // track 3 at 45000, although track 1 is a data track too.
  bios.setup_boot(kEntry);
  uint8_t* ram = sys.memory.main_ram.get();
  for (uint32_t i = 0; i < 10; ++i)
    EXPECT_EQ(std::memcmp(ram + 0x8000 + 2048 * i, test::pattern_bytes(2048, 45000 + i).data(), 2048), 0) << i;
  // The copy stops at the first sector that cannot be read.
  for (uint32_t i = 10 * 2048; i < 16 * 2048; i += 511) EXPECT_EQ(ram[0x8000 + i], 0xFFu) << i;
  EXPECT_EQ(call(kVectorMisc, 0, 2, 0, 0, 0), 0u);

  // A disc without a data track: nothing is copied.
  test::MemoryDisc audio;
  audio.add_track(1, 0, 100, 2352, false);
  audio.finish();
  bios.disc = &audio;
  // A second boot fills the area with 0xFF again, so nothing of the first disc's ten sectors is
  // left.
  bios.setup_boot(kEntry);
  for (uint32_t i = 0; i < 16 * 2048; i += 511) EXPECT_EQ(ram[0x8000 + i], 0xFFu) << i;
}

TEST(BiosLifetime, StubsWithoutABios) {
  System sys;
  {
    // The inner scope destroys the BIOS while the System and its stubs live on.
    Bios bios(sys);
    bios.install();
    EXPECT_EQ(installed_bios(), &bios);
  }
  // The destructor takes the BIOS out of the global pointer, so the stubs do not reach a dead
  // object.
  EXPECT_EQ(installed_bios(), nullptr);
  sys.ctx.r[1] = 0;
  // Called at the stub's own address, not through the vector. With a BIOS installed, r1 0 would
  // return 0xA0100020; without one the stub answers -1.
  sh4::call_indirect(sys.ctx, sys.memory, kStubFont);
  EXPECT_EQ(sys.ctx.r[0], kMinus1);
}

}  // namespace
}  // namespace velt::hle
