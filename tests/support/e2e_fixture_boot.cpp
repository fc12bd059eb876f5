// Writes the end-to-end tests' boot program (the guest side of
// e2e_fixture.h), assembled with the SH-4 cross tools, to the file named by
// the first argument. The optional second argument sets the mode word.
// Exit status 77 (with the reason on standard error) when the tools are
// missing, so that callers can skip.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

struct Standalone {
  unsigned long mode;
  const char* source;
};
const Standalone kStandalone[] = {
    {32, kAdjustedSource},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT [MODE]\n", argv[0]);
    return 2;
  }
  const std::string missing = velt::test::sh4_binutils_missing();
  if (!missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 77;
  }
  const unsigned long mode = argc > 2 ? std::strtoul(argv[2], nullptr, 0) : 0;
  for (const Standalone& own : kStandalone) {
    if (own.mode != mode) continue;
    velt::test::Sh4Program program;
    std::string error;
    if (!velt::test::assemble_sh4(own.source, 0x8C010000u, &program, &error) ||
        !velt::test::write_file(argv[1], program.image.data(), program.image.size(), &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    return 0;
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
