// Writes the end-to-end tests' boot program (the guest side of
// e2e_fixture.h), assembled with the SH-4 cross tools, to the file named by
// the first argument. The optional second argument sets the mode word; modes
// 5 (pad) and 6 (card) are a separate program compiled from C, which talks
// to the Maple bus and has no translated twin (run it with --interpret).
// Exit status 77 (with the reason on standard error) when the tools are
// missing, so that callers can skip.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/sh4_toolchain.h"

namespace {

// Behaviour by the mode word at 0x8C010070: 0 return, 1 spin forever,
// 2 read an unmapped address and spin, 4 send a greeting through the serial
// port and return, anything else an instruction the SH-4 does not have.
// tests/support/e2e_fixture_entry.cpp is this program translated by hand.
const char kSource[] = R"(
    .text
    .global _start
_start:
    mov.l   mode_ptr, r1
    mov.l   @r1, r0
    cmp/eq  #0, r0
    bt      done
    cmp/eq  #1, r0
    bt      spin
    cmp/eq  #2, r0
    bt      unmapped
    cmp/eq  #4, r0
    bt      hello
    .word   0xfffd
done:
    rts
    nop
unmapped:
    mov.l   bad_ptr, r2
    mov.l   @r2, r3
spin:
    bra     spin
    nop
hello:
    mov.l   msg_ptr, r4
    mov.l   scftdr_ptr, r5
next:
    mov.b   @r4+, r0
    tst     r0, r0
    bt      done
    bra     next
    mov.b   r0, @r5
    .org    0x60
mode_ptr:
    .long   0x8c010070
bad_ptr:
    .long   0xb8000000
msg_ptr:
    .long   0x8c010074
scftdr_ptr:
    .long   0xffe8000c
    .org    0x70
mode:
    .long   0
message:
    .asciz  "Hello from the guest\n"
    .align  2
)";

// The Maple programs. Pad (PAD_MODE): a condition request to port A started
// at every vertical blank; each change of the button word goes to the serial
// port as "frame N buttons XXXX" (N counts the transfers, one per frame).
// Card (otherwise): block 7 of port A's card written in four phases, read
// back with block 255 (which must carry the format mark), "card ok" or "card
// bad STEP", then device information of ports B-D as "ports H H H" with each
// reply header. Interrupts stay masked: completion is polled in ISTNRM.
const char kMapleSource[] = R"(
#define R(a) (*(volatile unsigned int *)(a))
#define MDSTAR R(0xA05F6C04)
#define MDTSEL R(0xA05F6C10)
#define MDEN R(0xA05F6C14)
#define MDST R(0xA05F6C18)
#define ISTNRM R(0xA05F6900)
#define TABLE ((volatile unsigned int *)0xAC200000)
#define REPLY ((volatile unsigned int *)0xAC201000)
#define TABLE_PHYS 0x0C200000u
#define REPLY_PHYS 0x0C201000u

static void put(const char *s);
static void hex(unsigned v, int digits);
static void dec(unsigned v);
static void wait_dma(void);
static void transfer(void);
static unsigned pattern(unsigned offset);

void _start(void) {
  volatile unsigned int *t = TABLE;
  volatile unsigned int *rep = REPLY;
  MDSTAR = TABLE_PHYS;
#ifdef PAD_MODE
  t[0] = 0x80000001u;
  t[1] = REPLY_PHYS;
  t[2] = 0x01002009u;
  t[3] = 0x01000000u;
  MDTSEL = 1;
  MDEN = 1;
  unsigned last = 0xFFFFFFFFu;
  for (unsigned frame = 0;; ++frame) {
    wait_dma();
    unsigned buttons = rep[2] & 0xFFFFu;
    if (buttons != last) {
      put("frame ");
      dec(frame);
      put(" buttons ");
      hex(buttons, 4);
      put("\n");
      last = buttons;
    }
  }
#else
  MDTSEL = 0;
  MDEN = 1;
  for (unsigned phase = 0; phase < 4; ++phase) {
    t[0] = 0x80000000u | 34;
    t[1] = REPLY_PHYS;
    t[2] = (34u << 24) | (0x01u << 8) | 12;
    t[3] = 0x02000000u;
    t[4] = (7u << 24) | (phase << 8);
    for (unsigned i = 0; i < 32; ++i) t[5 + i] = pattern(phase * 128 + 4 * i);
    transfer();
    if ((rep[0] & 0xFF) != 7) {
      put("card bad write\n");
      return;
    }
  }
  t[0] = 0x80000002u;
  t[2] = (2u << 24) | (0x01u << 8) | 11;
  t[4] = 7u << 24;
  transfer();
  if ((rep[0] & 0xFF) != 8 || rep[2] != (7u << 24)) {
    put("card bad read\n");
    return;
  }
  for (unsigned i = 0; i < 128; ++i) {
    if (rep[3 + i] != pattern(4 * i)) {
      put("card bad data\n");
      return;
    }
  }
  t[4] = 255u << 24;
  transfer();
  for (unsigned i = 0; i < 4; ++i) {
    if (rep[3 + i] != 0x55555555u) {
      put("card bad root\n");
      return;
    }
  }
  put("card ok\n");
  for (unsigned port = 1; port < 4; ++port) {
    volatile unsigned int *d = t + 3 * (port - 1);
    d[0] = (port == 3 ? 0x80000000u : 0) | (port << 16);
    d[1] = REPLY_PHYS + 0x100 * port;
    d[2] = (0x20u << 8) | 1;
  }
  transfer();
  put("ports");
  for (unsigned port = 1; port < 4; ++port) {
    put(" ");
    hex(rep[0x40 * port], 8);
  }
  put("\n");
#endif
}

static void put(const char *s) {
  while (*s) *(volatile unsigned char *)0xFFE8000C = (unsigned char)*s++;
}

static void hex(unsigned v, int digits) {
  char text[9];
  for (int i = digits - 1; i >= 0; --i) {
    text[i] = "0123456789abcdef"[v & 15];
    v >>= 4;
  }
  text[digits] = 0;
  put(text);
}

static void dec(unsigned v) {
  char text[12];
  int n = 11;
  text[n] = 0;
  do {
    unsigned q = 0;
    while (v >= 10) {
      v -= 10;
      ++q;
    }
    text[--n] = (char)('0' + v);
    v = q;
  } while (v != 0);
  put(text + n);
}

static void wait_dma(void) {
  while (!(ISTNRM & 0x1000u)) {
  }
  ISTNRM = 0x1000u;
}

static void transfer(void) {
  MDST = 1;
  wait_dma();
}

static unsigned pattern(unsigned offset) {
  unsigned w = 0;
  for (unsigned b = 0; b < 4; ++b) w |= ((offset + b) * 7u + 3u & 0xFFu) << (8 * b);
  return w;
}
)";

// The Maple program for mode 5 or 6, its entry at the boot address.
int make_maple_program(const char* out, unsigned long mode) {
  const std::string missing = velt::test::sh4_gcc_missing();
  if (!missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 77;
  }
  velt::test::Sh4Program program;
  std::string error;
  std::vector<std::string> flags = {"-fno-toplevel-reorder", "-fno-inline"};
  if (mode == 5) flags.push_back("-DPAD_MODE");
  if (!velt::test::compile_sh4_c(kMapleSource, 0x8C010000u, &program, &error, flags)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (program.symbol("_start") != 0x8C010000u) {
    std::fprintf(stderr, "unexpected layout: _start at 0x%08x\n", program.symbol("_start"));
    return 1;
  }
  if (!velt::test::write_file(out, program.image.data(), program.image.size(), &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT [MODE]\n", argv[0]);
    return 2;
  }
  if (argc > 2) {
    const unsigned long mode = std::strtoul(argv[2], nullptr, 0);
    if (mode == 5 || mode == 6) return make_maple_program(argv[1], mode);
  }
  const std::string missing = velt::test::sh4_binutils_missing();
  if (!missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 77;
  }
  velt::test::Sh4Program program;
  std::string error;
  if (!velt::test::assemble_sh4(kSource, 0x8C010000u, &program, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (program.symbol("mode") != 0x8C010070u || program.image.size() < 0x74) {
    std::fprintf(stderr, "unexpected layout: mode at 0x%08x\n", program.symbol("mode"));
    return 1;
  }
  if (argc > 2) {
    const unsigned long mode = std::strtoul(argv[2], nullptr, 0);
    for (int i = 0; i < 4; ++i) program.image[0x70 + i] = static_cast<uint8_t>(mode >> (8 * i));
  }
  if (!velt::test::write_file(argv[1], program.image.data(), program.image.size(), &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}
