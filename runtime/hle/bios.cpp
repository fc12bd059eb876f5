/*
 * Answers the console's BIOS calls in host code. install() writes stub addresses into the vector
 * slots in guest memory and registers a hook for each stub, so a guest call through a vector lands
 * in a hook, which passes it to the Bios that g_bios points at. The sys_ methods here pick a
 * service from a guest register, charge kCallCycles and leave the result in r0. setup_boot()
 * prepares memory and registers for a start at entry, calling install() on the way.
 */
#include "runtime/hle/bios.h"

#include <cstring>

#include "runtime/core/abi.h"
#include "runtime/core/fenv.h"
#include "runtime/core/system.h"
#include "runtime/gdrom/disc.h"

namespace velt::hle {

namespace {

// Not owned. The last Bios to call install() gets the calls.
Bios* g_bios = nullptr;
// Stays true for the rest of the process: the hooks look up g_bios at call time, so one
// registration also serves a later Bios.
bool registered = false;

constexpr uint32_t kIdentityOffset = 0x1A000;
constexpr uint32_t kConsoleIdOffset = 0x1A056;
constexpr char kIdentityText[] = "Dreamcast  ";  // 11 bytes at 0x1A005
constexpr char kFactoryId[] = "00000Dreamcast  ";

constexpr sh4::FunctionEntry kHooks[6] = {
    {kStubSystem, &hook_system, nullptr, 0, 0, nullptr},
    {kStubFont, &hook_font, nullptr, 0, 0, nullptr},
    {kStubFlash, &hook_flash, nullptr, 0, 0, nullptr},
    {kStubGd, &hook_gd, nullptr, 0, 0, nullptr},
    {kStubMisc, &hook_misc, nullptr, 0, 0, nullptr},
    {kStubGd2, &hook_gd, nullptr, 0, 0, nullptr},
};

struct VectorRow {
  uint32_t vector, stub;
};
constexpr VectorRow kVectors[6] = {
    {kVectorSystem, kStubSystem}, {kVectorFont, kStubFont}, {kVectorFlash, kStubFlash},
    {kVectorGd, kStubGd},         {kVectorGd2, kStubGd2},   {kVectorMisc, kStubMisc},
};

constexpr uint32_t kMinus1 = 0xFFFFFFFFu;

}  // namespace

Bios* installed_bios() { return g_bios; }

Bios::Bios(System& system) : system(system), flash(system.memory.flash.get()) {
  gd_event = system.scheduler.add("gdrom-hle", [this](uint64_t, uint64_t) { gd_tick(); });
}

Bios::~Bios() {
  // Only the installed Bios clears the pointer, so destroying an older one leaves its successor in
  // service.
  if (g_bios == this) g_bios = nullptr;
  // The event's callback points at this object: make sure it cannot fire.
  system.scheduler.request(gd_event, sched::kNever);
}

void Bios::install() {
  g_bios = this;
  if (!registered) {
    sh4::register_functions(kHooks, 6);
    registered = true;
  }
  // The text is looked for after 5 leading bytes. An image that has it is kept with its contents;
  // one without it is formatted.
  if (std::memcmp(flash.data + kIdentityOffset + 5, kIdentityText, 11) != 0)
    flash.format(language, region, broadcast, kFactoryId);
  for (const VectorRow& v : kVectors) system.memory.write32(v.vector, v.stub);
  gd_reset();
}

void Bios::setup_boot(uint32_t entry) {
  // The fill comes before install(), so that it cannot overwrite vectors lying in these first 64
  // KB.
  std::memset(system.memory.main_ram.get(), 0xFF, 0x10000);
  install();

  sh4::Ctx& c = system.ctx;
  // Clears the whole context, cycles included, so registers not named below start at 0.
  std::memset(&c, 0, sizeof c);
  c.r[0] = 0xAC0005D8u;
  c.r[1] = 9;
  c.r[2] = 0xAC00940Cu;
  c.r[4] = 0xAC008300u;
  c.r[5] = 0xF4000000u;
  c.r[6] = 0xF4002000u;
  c.r[7] = 0x70;
  c.r[15] = 0x8C00F400u;
  c.pc = entry;
  c.pr = 0xAC00043Cu;
  c.gbr = 0x8C000000u;
  c.vbr = 0x8C000000u;
  c.sr = 0x400000F1u;
  c.t = 1;
  c.ssr = 0x40000001u;
  c.spc = 0x8C000776u;
  c.sgr = 0x8D000000u;
  c.dbr = 0x8C000010u;
  c.fpscr = 0x00040001u;
  // Has to follow the assignment of fpscr, from which the mode is taken.
  fenv::apply(fenv::mode_of(c.fpscr));

  // Service 0 fills the identity area in guest memory. It runs on a copy because it would
  // otherwise change the r0 and cycles just set up.
  sh4::Ctx scratch = c;
  scratch.r[7] = 0;
  sys_system(scratch, system.memory);

  if (disc == nullptr) return;
  const gdrom::Track* boot = disc->hd_track();
  if (boot == nullptr) return;
  uint8_t sector[gdrom::kUserBytes];
  // Copies up to 16 * 2048 = 32768 bytes. An unreadable sector ends the copy, and what was written
  // before it stays.
  for (uint32_t i = 0; i < 16; ++i) {
    if (!disc->read_user(boot->start + i, sector)) break;
    write_sector(system.memory, kIpBinAddress + 2048 * i, sector);
  }
}

void Bios::catch_up(const sh4::Ctx& ctx) { system.catch_up_to(ctx.cycles); }

void Bios::sys_system(sh4::Ctx& ctx, Memory& mem) {
  ctx.cycles += kCallCycles;
  count("sysinfo");
  switch (ctx.r[7]) {
    // Writes 8 + 5 + 11 = 24 bytes. Service 3 only hands out the address, so its caller relies on
    // this having run, as setup_boot() sees to.
    case 0: {
      uint32_t a = kIdentityArea;
      for (uint32_t i = 0; i < 8; ++i) mem.write8(a++, flash.data[kConsoleIdOffset + i]);
      for (uint32_t i = 0; i < 5; ++i) mem.write8(a++, flash.data[kIdentityOffset + i]);
      for (uint32_t i = 0; i < 11; ++i) mem.write8(a++, 0);
      ctx.r[0] = 0;
      break;
    }
    case 2:
      ctx.r[0] = ctx.r[4] < 10 ? 0x2C0u : kMinus1;
      break;
    case 3:
      ctx.r[0] = kIdentityArea;
      break;
    default:
      count("sysinfo.unknown");
      ctx.r[0] = kMinus1;
      break;
  }
}

void Bios::sys_font(sh4::Ctx& ctx, Memory&) {
  ctx.cycles += kCallCycles;
  count("font");
  switch (ctx.r[1]) {
    case 0: ctx.r[0] = kFontAddress; break;
    case 1:
    case 2: ctx.r[0] = 0; break;
    default: ctx.r[0] = kMinus1; break;
  }
}

void Bios::sys_flashrom(sh4::Ctx& ctx, Memory& mem) {
  ctx.cycles += kCallCycles;
  count("flashrom");
  // Every byte's image offset is taken modulo the image size, so no count
  // can reach past the 128 KB image.
  constexpr uint32_t kMask = Flash::kSize - 1;
  const uint32_t offset = ctx.r[4];
  const uint32_t addr = ctx.r[5];
  const uint32_t n = ctx.r[6];
  switch (ctx.r[7]) {
    case 0: {
      unsigned off = 0, size = 0;
      if (Flash::partition(ctx.r[4], off, size)) {
        mem.write32(addr, off);
        mem.write32(addr + 4, size);
        ctx.r[0] = 0;
      } else {
        ctx.r[0] = kMinus1;
      }
      break;
    }
    case 1:
      // At the end of the image the mask wraps to its start: offset 0x1FFFF with i = 1 gives
      // 0x20000, which becomes 0.
      for (uint32_t i = 0; i < n; ++i) mem.write8(addr + i, flash.data[(offset + i) & kMask]);
      ctx.r[0] = 0;
      break;
    case 2:
      // Like real flash, a write can clear bits but not set them: 0x3C written over 0xF0 leaves
      // 0x30. Success returns the byte count, not 0.
      for (uint32_t i = 0; i < n; ++i) flash.data[(offset + i) & kMask] &= mem.read8(addr + i);
      ctx.r[0] = n;
      break;
    case 3:
      ctx.r[0] = kMinus1;
      for (unsigned p = 0; p <= 4; ++p) {
        unsigned off = 0, size = 0;
        Flash::partition(p, off, size);
        // The first test keeps the unsigned subtraction from wrapping. An offset anywhere inside a
        // partition selects the whole of it; with no match r0 stays -1.
        if (offset >= off && offset - off < size) {
          flash.erase_partition(p);
          ctx.r[0] = 0;
        }
      }
      break;
    default:
      count("flashrom.unknown");
      ctx.r[0] = kMinus1;
      break;
  }
}

void Bios::sys_misc(sh4::Ctx& ctx, Memory&) {
  ctx.cycles += kCallCycles;
  count("sysmisc");
  switch (ctx.r[4]) {
    case 0: ctx.r[0] = 0xC0BEBCu; break;
    case 2: ctx.r[0] = disc != nullptr ? 0 : kMinus1; break;
    // An unknown selector gets 0 here, where sys_font() and sys_system() give -1.
    default: ctx.r[0] = 0; break;
  }
}

// With no BIOS installed (it was destroyed while the stubs stay registered)
// a call fails with r0 = -1 instead of reaching a dead object.
void hook_system(sh4::Ctx& ctx, Memory& mem) {
  if (g_bios) g_bios->sys_system(ctx, mem); else ctx.r[0] = kMinus1;
}
void hook_font(sh4::Ctx& ctx, Memory& mem) {
  if (g_bios) g_bios->sys_font(ctx, mem); else ctx.r[0] = kMinus1;
}
void hook_flash(sh4::Ctx& ctx, Memory& mem) {
  if (g_bios) g_bios->sys_flashrom(ctx, mem); else ctx.r[0] = kMinus1;
}
void hook_gd(sh4::Ctx& ctx, Memory& mem) {
  if (g_bios) g_bios->sys_gdrom(ctx, mem); else ctx.r[0] = kMinus1;
}
void hook_misc(sh4::Ctx& ctx, Memory& mem) {
  if (g_bios) g_bios->sys_misc(ctx, mem); else ctx.r[0] = kMinus1;
}

}  // namespace velt::hle
