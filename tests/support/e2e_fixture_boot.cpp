// Writes the end-to-end tests' boot program (the guest side of
// e2e_fixture.h), assembled with the SH-4 cross tools, to the file named by
// the first argument. The optional second argument sets the mode word.
// Exit status 77 (with the reason on standard error) when the tools are
// missing, so that callers can skip.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/sh4_toolchain.h"

namespace {

// Behaviour by the mode word at 0x8C010070: 0 return, 1 spin forever,
// 2 read an unmapped address and spin, 4 send a greeting through the serial
// port and return, anything else an instruction the SH-4 does not have.
// tests/support/e2e_fixture_entry.cpp is this program translated by hand.
// Mode 5 writes a program of its own instead (kAdjustedSource), run by the
// interpreter only.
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

// Mode 5: sets the game's adjusted display-mode flag byte and loops forever,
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

constexpr unsigned long kAdjustedMode = 5;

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
  velt::test::Sh4Program program;
  std::string error;
  const unsigned long mode = argc > 2 ? std::strtoul(argv[2], nullptr, 0) : 0;
  if (mode == kAdjustedMode) {
    if (!velt::test::assemble_sh4(kAdjustedSource, 0x8C010000u, &program, &error) ||
        !velt::test::write_file(argv[1], program.image.data(), program.image.size(), &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  if (!velt::test::assemble_sh4(kSource, 0x8C010000u, &program, &error)) {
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
