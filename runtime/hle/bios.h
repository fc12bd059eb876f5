// The high-level console BIOS: the six system vectors point at stub addresses
// whose host functions are registered like translated guest functions and
// answer the system-information, font, flash, miscellaneous and GD-ROM calls
// in host code. It also prepares low RAM, the boot register state and the
// disc's boot sectors (IP.BIN) before the game runs. GD-ROM reads reach guest
// RAM on guest time through the "gdrom-hle" event and end with Holly
// interrupt 14.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "runtime/core/ctx.h"
#include "runtime/core/memory.h"
#include "runtime/hle/flash.h"

namespace velt {
class System;
namespace gdrom {
class Disc;
}
}  // namespace velt

namespace velt::hle {

// Guest addresses of the system vectors and of the stubs they point at.
inline constexpr uint32_t kVectorSystem = 0x8C0000B0u;
inline constexpr uint32_t kVectorFont = 0x8C0000B4u;
inline constexpr uint32_t kVectorFlash = 0x8C0000B8u;
inline constexpr uint32_t kVectorGd = 0x8C0000BCu;
inline constexpr uint32_t kVectorGd2 = 0x8C0000C0u;
inline constexpr uint32_t kVectorMisc = 0x8C0000E0u;

inline constexpr uint32_t kStubSystem = 0x8C001000u;
inline constexpr uint32_t kStubFont = 0x8C001002u;
inline constexpr uint32_t kStubFlash = 0x8C001004u;
inline constexpr uint32_t kStubGd = 0x8C001006u;
inline constexpr uint32_t kStubMisc = 0x8C001008u;
inline constexpr uint32_t kStubGd2 = 0x8C00100Au;

// Where system information (function 0) puts the console identity.
inline constexpr uint32_t kIdentityArea = 0x8C000068u;
// Where setup_boot copies the boot track's first 16 sectors.
inline constexpr uint32_t kIpBinAddress = 0x8C008000u;
// The font's address in the BIOS ROM area.
inline constexpr uint32_t kFontAddress = 0xA0100020u;

// Cycle charges of one call.
inline constexpr uint64_t kCallCycles = 100;
inline constexpr uint64_t kGdCallCycles = 300;

// GD-ROM command slot states.
inline constexpr int32_t kGdFree = 0;
inline constexpr int32_t kGdBusy = 1;
inline constexpr int32_t kGdDone = 2;
inline constexpr int32_t kGdFailed = -1;

class Bios {
 public:
  explicit Bios(System& system);
  ~Bios();
  Bios(const Bios&) = delete;
  Bios& operator=(const Bios&) = delete;

  // Makes this the BIOS the stubs act on (registering them once per
  // process), formats the flash when its identity text is missing, writes
  // the six vectors and resets the GD-ROM state.
  void install();
  // Low RAM filled with 0xFF, install(), the boot register state with pc =
  // entry, the identity area, and IP.BIN from the disc's boot track.
  void setup_boot(uint32_t entry);

  // The calls, selected by the registers as the guest passes them.
  void sys_system(sh4::Ctx& ctx, Memory& mem);
  void sys_font(sh4::Ctx& ctx, Memory& mem);
  void sys_flashrom(sh4::Ctx& ctx, Memory& mem);
  void sys_misc(sh4::Ctx& ctx, Memory& mem);
  void sys_gdrom(sh4::Ctx& ctx, Memory& mem);

  // GD-ROM command model.
  // Function 0: queues command r4 with the four words at r5; the request id
  // or 0 when the slot is taken.
  uint32_t gd_request(sh4::Ctx& ctx, Memory& mem);
  // Carries out the queued command (from the main-loop call).
  void gd_exec(Memory& mem);
  // Starts the read that the parameters describe.
  void gd_start_read();
  // Cycles until the next read step.
  uint64_t gd_ticks() const;
  // One read step (the "gdrom-hle" event).
  void gd_tick();
  // The state after construction, install and function 3.
  void gd_reset();
  // Copies one 2048-byte sector to guest address dest.
  void write_sector(Memory& mem, uint32_t dest, const uint8_t* data);

  std::map<std::string, uint64_t> counters;
  uint64_t sectors_read = 0;
  Language language = Language::english;
  Region region = Region::other;
  Broadcast broadcast = Broadcast::ntsc;

  // GD-ROM command state.
  int32_t gd_status = kGdFree;
  uint32_t gd_cmd = 0;
  uint32_t gd_params[4] = {};
  uint32_t gd_result[4] = {};
  uint32_t request_id = 0;
  uint32_t next_request_id = 1;
  uint32_t read_lba = 0;
  uint32_t read_remaining = 0;
  uint32_t read_total = 0;
  uint32_t read_dest = 0;
  uint32_t drive_mode[4] = {0, 0xE10, 0x19, 8};
  uint32_t callback_words[2] = {};
  uint32_t data_mode[4] = {};
  bool seek_pending = false;

  System& system;
  Flash flash;
  gdrom::Disc* disc = nullptr;  // not owned; null = no disc
  int32_t gd_event = -1;

 private:
  void count(const char* key) { ++counters[key]; }
  // Brings the scheduler up to ctx's cycle counter.
  void catch_up(const sh4::Ctx& ctx);
  void gd_done() { gd_status = kGdDone; }
  void gd_session_info(Memory& mem, uint32_t p0, uint32_t p1);
};

// The host functions registered at the six stub addresses; they act on the
// BIOS that install() last ran on.
void hook_system(sh4::Ctx& ctx, Memory& mem);
void hook_font(sh4::Ctx& ctx, Memory& mem);
void hook_flash(sh4::Ctx& ctx, Memory& mem);
void hook_gd(sh4::Ctx& ctx, Memory& mem);
void hook_misc(sh4::Ctx& ctx, Memory& mem);

// The BIOS the stubs act on (null when none is installed).
Bios* installed_bios();

}  // namespace velt::hle
