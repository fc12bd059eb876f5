// The guest SH-4 register file: one flat record that translated code, the
// interpreter, the machine, the BIOS and the replay checker all share.
#pragma once

#include <cstdint>

namespace velt::sh4 {

// Valid SR bits: MD, RB, BL, FD, M, Q, IMASK, S, T.
inline constexpr uint32_t kSrMask = 0x700083F3u;
inline constexpr uint32_t kSrRb = 1u << 29;
inline constexpr uint32_t kSrBl = 1u << 28;
inline constexpr uint32_t kSrMd = 1u << 30;
inline constexpr uint32_t kSrImask = 0xF0u;
inline constexpr uint32_t kFpscrMask = 0x3FFFFFu;

struct Ctx {
  uint32_t r[16];      // r0-r15; r0-r7 are the bank SR.RB selects
  uint32_t r_bank[8];  // the other bank of r0-r7
  uint32_t pc;         // last stored program counter (stale between stores)
  uint32_t pr;
  uint32_t gbr;
  uint32_t vbr;
  uint32_t sr;         // SR without T (bit 0 not kept up to date)
  uint32_t ssr;
  uint32_t spc;
  uint32_t sgr;
  uint32_t dbr;
  uint32_t mach;
  uint32_t macl;
  uint32_t fpul;
  uint32_t fpscr;      // kept to its low 22 bits
  uint32_t t;          // the authoritative T bit, 0 or 1
  uint32_t fr[16];     // FR0-FR15 of the bank FPSCR.FR selects
  uint32_t xf[16];     // the other floating-point bank
  uint64_t cycles;     // guest SH-4 cycles executed
  uint64_t deadline;   // next check point that must call deliver_irq; 0 = now, ~0 = never
};

// The full SR as the guest sees it.
inline uint32_t full_sr(const Ctx& c) { return (c.sr & ~1u) | (c.t & 1u); }

// Installs a new full SR value: bank swap on an RB change, deadline 0 when BL
// or IMASK changes, then the masked store. Every SR writer goes through this.
inline void write_sr(Ctx& c, uint32_t v) {
  if ((v ^ c.sr) & kSrRb) {
    for (int i = 0; i < 8; ++i) {
      uint32_t tmp = c.r[i];
      c.r[i] = c.r_bank[i];
      c.r_bank[i] = tmp;
    }
  }
  if ((c.sr ^ v) & 0x100000F0u) c.deadline = 0;
  c.sr = v & kSrMask;
  c.t = v & 1u;
}

}  // namespace velt::sh4
