// The GD-ROM drive as the BIOS's GD-ROM vector presents it: one command slot,
// commands that answer at the next main-loop call, and sector reads that move
// data from the disc into guest memory on guest time.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/system.h"
#include "runtime/core/helpers.h"
#include "runtime/gdrom/disc.h"
#include "runtime/hle/bios.h"

namespace velt::hle {

namespace {

// As a result in r0 this reads as -1; it also serves as the request id after a drive reset.
constexpr uint32_t kMinus1 = 0xFFFFFFFFu;
constexpr uint32_t kSectorBytes = 2048;
constexpr uint32_t kStepSectors = 5;
// Corresponds to a 200 MHz guest clock.
constexpr uint64_t kCyclesPerMs = 200000;
constexpr char kVersion[] = "GDC Version 1.10 1999-03-31 ";


bool trace_gdrom() {
  // The environment is looked up once, at the first call; later changes to the variable have no
  // effect.
  static const bool on = env_set("VELT_TRACE_GDROM");
  return on;
}

// VELT_GD_SEEK_MS as a number of milliseconds; false when absent, empty or
// not a number.
bool seek_ms(uint64_t& ms) {
  const char* text = std::getenv("VELT_GD_SEEK_MS");
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // Only text without leading digits is refused: "250ms" gives 250. A huge value is passed on and
  // clamped where the seek is armed.
  if (end == text) return false;
  ms = v;
  return true;
}

// Prints the VELT_TRACE_GDROM line of one GD-ROM call when the call ends,
// however it ends.
class Report {
 public:
  Report(const Bios& bios, const sh4::Ctx& ctx, Memory& mem)
      : bios_(bios), ctx_(ctx), mem_(mem), on_(trace_gdrom()) {}
  // Runs after the call has stored r0, so the line shows the result. The guest reads in print()
  // may throw, and an exception leaving a destructor would end the process.
  ~Report() {
    if (!on_) return;
    try {
      print();
    } catch (...) {
      std::fputc('\n', stderr);
    }
  }
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

 private:
  void print() {
    const uint32_t fn = ctx_.r[7], r4 = ctx_.r[4], r5 = ctx_.r[5];
    std::fprintf(stderr, "gdrom fn %2u r4 %08x r5 %08x -> r0 %08x  [status %d cmd %u remaining %u total %u req %u]",
                 fn, r4, r5, ctx_.r[0], bios_.gd_status, bios_.gd_cmd, bios_.read_remaining,
                 bios_.read_total, bios_.request_id);
    if (fn == 4 && r4 != 0) std::fprintf(stderr, " drv %u type %u", mem_.read32(r4), mem_.read32(r4 + 4));
    if (fn == 1 && r5 != 0)
      std::fprintf(stderr, " res %u %u %u %u", mem_.read32(r5), mem_.read32(r5 + 4), mem_.read32(r5 + 8),
                   mem_.read32(r5 + 12));
    if (fn == 0 && r5 != 0)
      std::fprintf(stderr, " params %08x %08x %08x %08x", mem_.read32(r5), mem_.read32(r5 + 4),
                   mem_.read32(r5 + 8), mem_.read32(r5 + 12));
    std::fputc('\n', stderr);
  }

  const Bios& bios_;
  const sh4::Ctx& ctx_;
  Memory& mem_;
  bool on_;
};

}  // namespace

// A step already scheduled is not cancelled here; gd_tick() ignores it because the slot is no
// longer busy. Request ids start again from 1.
void Bios::gd_reset() {
  gd_status = kGdFree;
  gd_cmd = 0;
  std::fill(std::begin(gd_params), std::end(gd_params), 0u);
  std::fill(std::begin(gd_result), std::end(gd_result), 0u);
  request_id = 0;
  next_request_id = 1;
  read_lba = read_remaining = read_total = read_dest = 0;
  drive_mode[0] = 0;
  drive_mode[1] = 0xE10;
  drive_mode[2] = 0x19;
  drive_mode[3] = 8;
  callback_words[0] = callback_words[1] = 0;
  std::fill(std::begin(data_mode), std::end(data_mode), 0u);
  seek_pending = false;
}

// r7 selects the function and r0 receives the result, but r6 = -1 diverts to a small group where
// functions 0 and 1 return 0 and higher ones -1. A command normally goes through function 0 to
// queue it, function 2 to run it and function 1 to poll it.
void Bios::sys_gdrom(sh4::Ctx& ctx, Memory& mem) {
  ctx.cycles += kGdCallCycles;
  if (ctx.r[6] == kMinus1) {
    count("misc");
    ctx.r[0] = ctx.r[7] >= 2 ? kMinus1 : 0;
    return;
  }
  count("gdrom");
  Report report(*this, ctx, mem);
  const uint32_t r4 = ctx.r[4], r5 = ctx.r[5];
  switch (ctx.r[7]) {
    case 0:
      ctx.r[0] = gd_request(ctx, mem);
      break;
    case 1: {
      // Read steps that are already due must run first, or the guest would see an outdated status
      // and byte count.
      catch_up(ctx);
      uint32_t r0 = 0;
      if (r4 == request_id) {
        if (r5 != 0)
          for (uint32_t i = 0; i < 4; ++i) mem.write32(r5 + 4 * i, gd_result[i]);
        r0 = static_cast<uint32_t>(gd_status);
        // A finished or failed status is reported once and then frees the slot. Until the guest
        // polls it, gd_request() refuses new commands. An unknown id gets 0, the same value as a
        // free slot.
        if (gd_status == kGdDone || gd_status == kGdFailed) gd_status = kGdFree;
      }
      ctx.r[0] = r0;
      break;
    }
    case 2:
      if (gd_status == kGdBusy) {
        catch_up(ctx);
        // Checked again because catching up may just have completed the command, which must not be
        // carried out a second time.
        if (gd_status == kGdBusy) gd_exec(mem);
      }
      ctx.r[0] = 0;
      break;
    case 3:
      gd_reset();
      ctx.r[0] = 0;
      break;
    case 4:
      catch_up(ctx);
      mem.write32(r4, disc != nullptr ? 1 : 7);
      mem.write32(r4 + 4, disc != nullptr ? disc->disc_type : 0);
      ctx.r[0] = 0;
      break;
    case 5:
      callback_words[0] = r4;
      callback_words[1] = r5;
      // Function 5 also clears the read-completion interrupt; function 11 stores the same two
      // words and leaves the interrupt alone.
      system.holly_intc.clear(holly::kIrqGdromDone);
      ctx.r[0] = 0;
      break;
    case 6:
    case 7:
    case 12:
    case 13:
      count("gdrom.streaming_unsupported");
      ctx.r[0] = kMinus1;
      break;
    case 8:
      if (r4 == request_id) {
        read_remaining = 0;
        seek_pending = false;
        // Parks the event so that no further step arrives. The aborted read raises no interrupt,
        // and sectors already copied stay in guest memory.
        system.scheduler.request(gd_event, sched::kNever);
        gd_status = kGdFree;
        ctx.r[0] = 0;
      } else {
        ctx.r[0] = kMinus1;
      }
      break;
    case 9:
      // Like an abort, the reset also ends a read or a timed seek in flight.
      read_remaining = 0;
      seek_pending = false;
      system.scheduler.request(gd_event, sched::kNever);
      gd_status = kGdFree;
      // Polls with the old id now return 0 and aborts with it return -1. next_request_id keeps
      // counting, unlike in gd_reset().
      request_id = kMinus1;
      ctx.r[0] = 0;
      break;
    case 10:
      for (uint32_t i = 0; i < 4; ++i) data_mode[i] = mem.read32(r4 + 4 * i);
      ctx.r[0] = 0;
      break;
    case 11:
      callback_words[0] = r4;
      callback_words[1] = r5;
      ctx.r[0] = 0;
      break;
    default:
      count("gdrom.unknown_fn");
      ctx.r[0] = kMinus1;
      break;
  }
}

// Only records the command; gd_exec() does the work at a later function 2 call. Parameters are
// copied now, so the guest may reuse its block afterwards. A null pointer gives four zero
// parameters.
uint32_t Bios::gd_request(sh4::Ctx& ctx, Memory& mem) {
  const uint32_t cmd = ctx.r[4], p = ctx.r[5];
  if (env_set("VELT_GD_CALLER")) {
    const uint32_t w0 = p != 0 ? mem.read32(p) : 0;
    const uint32_t w1 = p != 0 ? mem.read32(p + 4) : 0;
    std::fprintf(stderr, "gd caller %08x cmd %02x cycles %llu p0 %08x p1 %08x\n", ctx.pr, cmd,
                 static_cast<unsigned long long>(ctx.cycles), w0, w1);
  }
  if (gd_status != kGdFree) return 0;

  gd_cmd = cmd;
  for (uint32_t i = 0; i < 4; ++i) gd_params[i] = p != 0 ? mem.read32(p + 4 * i) : 0;
  std::fill(std::begin(gd_result), std::end(gd_result), 0u);
  // A zero read_total is how gd_exec() recognises a read that has not been started.
  read_remaining = read_total = 0;
  gd_status = kGdBusy;
  // Ids begin at 1, which leaves 0 to mean that the request was refused.
  request_id = next_request_id++;

  if (cmd == 17 && p != 0 && env_set("VELT_GD_STACK")) {
    std::fprintf(stderr, "gd stack pr %08x r15 %08x fad %u count %u w", ctx.pr, ctx.r[15], mem.read32(p),
                 mem.read32(p + 4));
    for (uint32_t i = 0; i < 24; ++i) std::fprintf(stderr, " %08x", mem.read32(ctx.r[15] + 20 + 4 * i));
    std::fputc('\n', stderr);
  }
  return request_id;
}

// Called again on each main-loop call while the slot is busy, so commands that span several calls
// must tolerate repetition: reads check read_total and timed seeks check seek_pending. The other
// commands finish or fail within one call.
void Bios::gd_exec(Memory& mem) {
  const uint32_t p0 = gd_params[0], p1 = gd_params[1], p2 = gd_params[2], p3 = gd_params[3];
  if (env_set("VELT_GD_LOG")) std::fprintf(stderr, "gd cmd %02x p0 %08x p1 %08x\n", gd_cmd, p0, p1);
  switch (gd_cmd) {
    case 16:
    case 17:
      if (read_remaining == 0 && read_total == 0) {
        // gd_tick() returns early when no sectors remain, so a zero-sector read started the normal
        // way would never leave the busy state.
        if (p1 == 0) {
          // Nothing to move: the read is over at once.
          gd_result[2] = gd_result[3] = 0;
          gd_status = kGdDone;
          system.holly_intc.raise(holly::kIrqGdromDone);
        } else {
          gd_start_read();
        }
      }
      break;
    case 19: {
      uint32_t words[gdrom::kTocWords];
      if (disc != nullptr)
        disc->toc(p0, words);
      else
        std::fill(std::begin(words), std::end(words), kMinus1);
      // Without a disc the guest still gets a full table, with every word set to -1, and the
      // command succeeds.
      for (uint32_t i = 0; i < gdrom::kTocWords; ++i) mem.write32(p1 + 4 * i, words[i]);
      gd_result[2] = gdrom::kTocWords * 4;
      gd_done();
      break;
    }
    case 20:
    case 21:
    case 22:
    case 23:
    case 32:
    case 33:
      count("gdrom.cdda");
      gd_done();
      break;
    case 24:
      callback_words[0] = 0;
      read_remaining = 0;
      gd_done();
      break;
    case 27: {
      uint64_t ms = 0;
      if (seek_ms(ms)) {
        // Armed once: later main-loop calls while the seek waits leave it be.
        if (!seek_pending) {
          seek_pending = true;
          // Keeps the product from overflowing and below kNever, which would leave the seek
          // waiting for good.
          const uint64_t limit = (sched::kNever - 1) / kCyclesPerMs;
          system.scheduler.request(gd_event, std::min(ms, limit) * kCyclesPerMs);
        }
      } else {
        count("gdrom.cdda");
        // With no delay configured the seek completes within this same call.
        gd_done();
      }
      break;
    }
    case 30:
      for (uint32_t i = 0; i < 4; ++i) mem.write32(p0 + 4 * i, drive_mode[i]);
      gd_result[2] = 10;
      gd_done();
      break;
    case 31:
      drive_mode[0] = p0;
      drive_mode[1] = p1;
      drive_mode[2] = p2;
      drive_mode[3] = p3;
      gd_result[2] = 10;
      gd_done();
      break;
    case 34: {
      const uint32_t n = std::min<uint32_t>(p1, 100);
      if (p1 != 0) {
        for (uint32_t i = 0; i < n; ++i) mem.write8(p2 + i, 0);
        // The reply is n zero bytes with byte 1 set to 1. The test keeps a one-byte buffer from
        // being overrun, and p1 = 0 writes nothing. A request for 300 bytes is cut to 100.
        if (p1 != 1) mem.write8(p2 + 1, 1);
      }
      gd_result[2] = n;
      gd_done();
      break;
    }
    case 35:
      gd_session_info(mem, p0, p1);
      gd_result[2] = 6;
      gd_done();
      break;
    case 40:
      for (uint32_t i = 0; i < 16; ++i) mem.write8(p0 + i, static_cast<uint8_t>(kVersion[i]));
      // The loop copies 16 characters without a terminator; this then replaces the last of them,
      // the 0 of "1.10", with the value 2.
      mem.write8(p0 + 15, 2);
      gd_done();
      break;
    default:
      count("gdrom.unknown_cmd");
      gd_result[0] = 5;
      // The next poll with this id returns -1, with 5 in the first result word, and frees the
      // slot.
      gd_status = kGdFailed;
      break;
  }
}

// p0 = 0 reports the track count and the lead-out, p0 = 2 the third track if there is one;
// otherwise the reply is track 1 at the base offset. The position goes out as three bytes, high
// byte first: 0x00B05E becomes 00 B0 5E.
void Bios::gd_session_info(Memory& mem, uint32_t p0, uint32_t p1) {
  uint32_t track = 1, fad = gdrom::kFadOffset;
  if (disc != nullptr) {
    if (p0 == 0) {
      track = static_cast<uint32_t>(disc->tracks.size());
      fad = disc->leadout_lba() + gdrom::kFadOffset;
    } else if (p0 == 2 && disc->tracks.size() > 2) {
      track = 3;
      fad = disc->tracks[2].start + gdrom::kFadOffset;
    }
  }
  const uint8_t reply[6] = {1, 0, static_cast<uint8_t>(track), static_cast<uint8_t>(fad >> 16),
                            static_cast<uint8_t>(fad >> 8), static_cast<uint8_t>(fad)};
  for (uint32_t i = 0; i < 6; ++i) mem.write8(p1 + i, reply[i]);
}

void Bios::gd_start_read() {
  // The guest gives a frame address whose low 24 bits count; the disc is addressed by sector
  // number, which is smaller by kFadOffset.
  read_lba = (gd_params[0] & 0xFFFFFF) - gdrom::kFadOffset;
  read_remaining = read_total = gd_params[1];
  read_dest = gd_params[2];
  gd_result[2] = gd_result[3] = 0;
  if (env_set("VELT_GD_READ_TRACE"))
    std::fprintf(stderr, "gd read frame %llu cycles %llu fad %u count %u\n",
                 static_cast<unsigned long long>(system.spg.frames),
                 static_cast<unsigned long long>(system.ctx.cycles), gd_params[0], gd_params[1]);
  system.scheduler.request(gd_event, gd_ticks());
}

// The delay follows what is left, not the size of the next step. A 12-sector read waits 1,000,000
// cycles with 12 left, 1,000,000 with 7 and 2 * 4096 = 8192 with 2.
uint64_t Bios::gd_ticks() const {
  if (read_remaining >= 6) return 1000000;
  if (read_remaining >= 1) return uint64_t{read_remaining} * 4096;
  return 1000;
}

void Bios::gd_tick() {
  // Timed seeks share the event with reads, so they are told apart first. A seek completes without
  // raising the interrupt.
  if (seek_pending) {
    seek_pending = false;
    gd_status = kGdDone;
    return;
  }
  if (gd_status != kGdBusy) return;
  const uint32_t n = std::min(read_remaining, kStepSectors);
  if (n == 0) return;
  uint8_t buffer[gdrom::kUserBytes];
  for (uint32_t i = 0; i < n; ++i) {
    if (disc != nullptr && disc->read_user(read_lba, buffer))
      write_sector(system.memory, read_dest, buffer);
    else
      count("gdrom.read_miss");
    read_lba += 1;
    read_dest += kSectorBytes;
    sectors_read += 1;
  }
  read_remaining -= n;
  // Running byte count that a poll can see mid-read: 10240 after the first step of a 12-sector
  // read.
  gd_result[2] = (read_total - read_remaining) * kSectorBytes;
  if (read_remaining == 0) {
    // Set before the interrupt is raised, so that whatever responds to it finds the read done.
    gd_status = kGdDone;
    system.holly_intc.raise(holly::kIrqGdromDone);
  } else {
    system.scheduler.request(gd_event, gd_ticks());
  }
}

// Either copies the sector in one go or issues 512 word stores through mem, which handle other
// destinations and let the diagnostics observe the data.
void Bios::write_sector(Memory& mem, uint32_t dest, const uint8_t* data) {
  mem::DcMemory& dc = system.memory;
  const uint32_t offset = dest & (mem::DcMemory::kRamSize - 1);
  // Straight into RAM only when the whole sector fits before the end of the
  // 16 MB and no diagnostic needs to see the stores.
  if (&mem == &dc && Memory::in_ram_window(dest) && offset <= mem::DcMemory::kRamSize - kSectorBytes &&
      !dc.trace_writes && !(dc.watch && dc.watch_lo < dc.watch_hi)) {
    std::memcpy(dc.main_ram.get() + offset, data, kSectorBytes);
    // The direct copy bypasses the ordinary store path, so the changed range has to be reported
    // explicitly.
    dc.code_written(offset, kSectorBytes);
    return;
  }
  for (uint32_t i = 0; i < kSectorBytes / 4; ++i) {
    uint32_t word;
    // Copying through a local avoids requiring data to be 4-byte aligned.
    std::memcpy(&word, data + 4 * i, 4);
    mem.write32(dest + 4 * i, word);
  }
}

}  // namespace velt::hle
