// Writes the end-to-end tests' boot program (the guest side of
// e2e_fixture.h), assembled with the SH-4 cross tools, to the file named by
// the first argument. The optional second argument sets the mode word.
// Exit status 77 (with the reason on standard error) when the tools are
// missing, so that callers can skip.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/e2e_display_list.h"
#include "tests/support/sh4_toolchain.h"

namespace {

// Behaviour by the mode word at 0x8C010070: 0 return, 1 spin forever,
// 2 read an unmapped address and spin, 4 send a greeting through the serial
// port and return, 5 and 6 send the display list of e2e_display_list.h to the
// tile accelerator (5 through the store queues, 6 by channel-2 DMA), start a
// render, wait for its end and return; anything else an instruction the SH-4
// does not have. tests/support/e2e_fixture_entry.cpp is this program
// translated by hand (modes 0 to 4; the display-list modes are run by the
// interpreter). Modes of kStandalone write a program of their own instead,
// run by the interpreter only.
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
    tst     #4, r0
    bf      high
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
high:
    mov.l   high_ptr, r1
    jmp     @r1
    nop
    .align  2
high_ptr:
    .long   high_code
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
high_code:
    cmp/eq  #4, r0
    bt      hello
    cmp/eq  #5, r0
    bt      ta_sq
    cmp/eq  #6, r0
    bt      ta_dma
    .word   0xfffd
! TA_ISP_BASE = the list's parameter base, then TA_LIST_INIT.
ta_init:
    mov.l   isp_base_addr, r1
    mov.l   param_base, r0
    mov.l   r0, @r1
    mov.l   list_init_addr, r1
    mov.l   list_init_bit, r0
    rts
    mov.l   r0, @r1
! Eight words at a time into store queue 0 (QACR0 naming area 4), each
! block sent with a prefetch.
ta_sq:
    sts     pr, r13
    bsr     ta_init
    nop
    mov.l   qacr0_addr, r1
    mov     #0x10, r0
    mov.l   r0, @r1
    mov.l   list_addr, r4
    mov.l   list_blocks, r6
    mov.l   sq_base, r5
sq_loop:
    mov.l   @r4+, r0
    mov.l   r0, @r5
    mov.l   @r4+, r0
    mov.l   r0, @(4,r5)
    mov.l   @r4+, r0
    mov.l   r0, @(8,r5)
    mov.l   @r4+, r0
    mov.l   r0, @(12,r5)
    mov.l   @r4+, r0
    mov.l   r0, @(16,r5)
    mov.l   @r4+, r0
    mov.l   r0, @(20,r5)
    mov.l   @r4+, r0
    mov.l   r0, @(24,r5)
    mov.l   @r4+, r0
    mov.l   r0, @(28,r5)
    pref    @r5
    dt      r6
    bf      sq_loop
    bra     ta_render
    nop
! Channel 2 of the DMA controller with the system block's TA destination.
ta_dma:
    sts     pr, r13
    bsr     ta_init
    nop
    mov.l   dmaor_addr, r1
    mov.l   dmaor_value, r0
    mov.l   r0, @r1
    mov.l   sar2_addr, r1
    mov.l   list_addr, r0
    mov.l   r0, @r1
    mov.l   dmatcr2_addr, r1
    mov.l   list_blocks, r0
    mov.l   r0, @r1
    mov.l   chcr2_addr, r1
    mov.l   chcr2_value, r0
    mov.l   r0, @r1
    mov.l   c2dstat_addr, r1
    mov.l   ta_fifo, r0
    mov.l   r0, @r1
    mov.l   c2dlen_addr, r1
    mov.l   list_bytes, r0
    mov.l   r0, @r1
    mov.l   c2dst_addr, r1
    mov     #1, r0
    mov.l   r0, @r1
! PARAM_BASE, STARTRENDER, then wait for the render-end status bit.
ta_render:
    mov.l   param_base_addr, r1
    mov.l   param_base, r0
    mov.l   r0, @r1
    mov.l   start_render_addr, r1
    mov.l   r0, @r1
    mov.l   istnrm_addr, r1
render_wait:
    mov.l   @r1, r0
    tst     #4, r0
    bt      render_wait
    lds     r13, pr
    rts
    nop
    .align  2
isp_base_addr:
    .long   0xa05f8128
list_init_addr:
    .long   0xa05f8144
list_init_bit:
    .long   0x80000000
param_base_addr:
    .long   0xa05f8020
start_render_addr:
    .long   0xa05f8014
istnrm_addr:
    .long   0xa05f6900
qacr0_addr:
    .long   0xff000038
sq_base:
    .long   0xe0000000
dmaor_addr:
    .long   0xffa00040
dmaor_value:
    .long   0x8201
sar2_addr:
    .long   0xffa00020
dmatcr2_addr:
    .long   0xffa00028
chcr2_addr:
    .long   0xffa0002c
chcr2_value:
    .long   0x1241
c2dstat_addr:
    .long   0xa05f6800
c2dlen_addr:
    .long   0xa05f6804
c2dst_addr:
    .long   0xa05f6808
ta_fifo:
    .long   0x10000000
list_addr:
    .long   ta_list
)";

// Mode 32: sets the game's adjusted display-mode flag byte and loops forever,
// so that the game port's vertical-blank work writes its view scale.
const char kAdjustedSource[] = R"(
    .text
    .global _start
_start:
    mov.l   flag_ptr, r2
    mov     #1, r3
    mov.b   r3, @r2
spin:
    bra     spin
    nop
    .align  2
flag_ptr:
    .long   0x8c0c52dc
)";

// The Maple programs (modes 7 and 8). Pad (PAD_MODE): a condition request to port A started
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

// Programs of their own, chosen by mode: assembly, or C compiled with the
// given macro defined (empty: none).
struct Standalone {
  unsigned long mode;
  const char* source;
  bool c;
  const char* define;
};
const Standalone kStandalone[] = {
    {7, kMapleSource, true, "-DPAD_MODE"},
    {8, kMapleSource, true, ""},
    {32, kAdjustedSource, false, ""},
};

// Builds one program of kStandalone with its entry at the boot address.
int make_standalone(const Standalone& own, const char* out) {
  const std::string missing = own.c ? velt::test::sh4_gcc_missing() : velt::test::sh4_binutils_missing();
  if (!missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 77;
  }
  velt::test::Sh4Program program;
  std::string error;
  bool built = false;
  if (own.c) {
    std::vector<std::string> flags = {"-fno-toplevel-reorder", "-fno-inline"};
    if (*own.define) flags.push_back(own.define);
    built = velt::test::compile_sh4_c(own.source, 0x8C010000u, &program, &error, flags);
  } else {
    built = velt::test::assemble_sh4(own.source, 0x8C010000u, &program, &error);
  }
  if (built && program.symbol("_start") != 0x8C010000u) {
    error = "unexpected layout: _start at " + std::to_string(program.symbol("_start"));
    built = false;
  }
  if (!built || !velt::test::write_file(out, program.image.data(), program.image.size(), &error)) {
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
  const unsigned long mode = argc > 2 ? std::strtoul(argv[2], nullptr, 0) : 0;
  for (const Standalone& own : kStandalone)
    if (own.mode == mode) return make_standalone(own, argv[1]);
  const std::string missing = velt::test::sh4_binutils_missing();
  if (!missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 77;
  }
  // The display list's size and words close the program.
  const velt::test::DisplayListBuilder list = velt::test::e2e::ta_display_list();
  std::string source = kSource;
  source += "param_base:\n    .long   " + std::to_string(velt::test::e2e::kTaParamBase) + "\n";
  source += "list_blocks:\n    .long   " + std::to_string(list.blocks()) + "\n";
  source += "list_bytes:\n    .long   " + std::to_string(list.blocks() * 32) + "\n";
  source += "    .align  5\nta_list:\n";
  for (uint32_t word : list.words()) source += "    .long   " + std::to_string(word) + "\n";

  velt::test::Sh4Program program;
  std::string error;
  if (!velt::test::assemble_sh4(source, 0x8C010000u, &program, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (program.symbol("mode") != 0x8C010070u || program.image.size() < 0x74) {
    std::fprintf(stderr, "unexpected layout: mode at 0x%08x\n", program.symbol("mode"));
    return 1;
  }
  if (argc > 2) {
    for (int i = 0; i < 4; ++i) program.image[0x70 + i] = static_cast<uint8_t>(mode >> (8 * i));
  }
  if (!velt::test::write_file(argv[1], program.image.data(), program.image.size(), &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}
