// Builds small ARMv4 programs for the sound CPU's tests with Debian's cross
// tools (arm-linux-gnueabi-gcc/as/ld) and runs them under qemu-arm with the
// SA-1110 model. One set of sources is linked twice at the same addresses:
// once as a wave-RAM image (vector table at 0, code from 0x10000) and once as
// a static Linux program, so that both runs see identical addresses.
//
// The shared stub `_start` sets sp, calls `test_main`, then (`result_store`)
// stores r0-r14 and NZCV into words 0-15 of `result_buffer` (1024 bytes),
// writes the buffer to standard output and exits through `swi 0`. On the
// sound CPU the first `swi` enters vector 0x08, where the test stops.
#pragma once

#include "support/sh4_toolchain.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velt::test {

inline constexpr uint32_t kArmCodeBase = 0x10000;     // code address in both links
inline constexpr uint32_t kArmResultAddress = 0x1F0000;  // result_buffer, fixed
inline constexpr uint32_t kArmResultBytes = 1024;     // size of result_buffer
inline constexpr uint32_t kArmSwiVector = 0x08;       // where a wave-RAM run stops

struct ArmProgram {
  std::vector<uint8_t> image;  // wave RAM from address 0
  std::vector<uint8_t> elf;    // static Linux program for qemu-arm
  std::map<std::string, uint32_t> symbols;  // name -> address (same in both links)
  std::string disassembly;     // objdump -d of the wave-RAM link

  uint32_t symbol(const std::string& name) const;
};

// Empty when the tools are present, else a one-line reason.
std::string arm_tools_missing();  // gcc, as, ld, objcopy, nm, objdump
std::string qemu_arm_missing();   // qemu-arm

// The first line of `objdump -d` text that shows an instruction the sound
// CPU does not execute (LDRH, STRH, BX, BLX, CLZ); empty when there is none.
std::string arm_forbidden_line(const std::string& disassembly);

// Compiles freestanding C for ARMv4 (-marm -march=armv4 -O2 -ffreestanding
// -nostdlib, no libgcc) and assembly, adds the stub and links both forms.
// `vectors` replaces the default vector table of the wave-RAM link (every
// vector a branch to itself, reset to _start). Refuses an image whose
// disassembly shows an instruction the sound CPU does not execute.
bool build_arm(const std::vector<std::string>& c_sources,
               const std::vector<std::string>& asm_sources, ArmProgram* out,
               std::string* error, const std::string& vectors = {});

// Assembles plain ARM assembly with its text at `base` into a raw image
// (bytes from `base` on) and its symbols; no stub, no forbidden-instruction
// check (tables of single encodings use .word for what `as` refuses).
bool assemble_arm(const std::string& source, uint32_t base, std::vector<uint8_t>* image,
                  std::map<std::string, uint32_t>* symbols, std::string* error);

// Runs the Linux link under `qemu-arm -cpu sa1110`.
bool run_qemu_arm(const ArmProgram& program, QemuResult* result, std::string* error,
                  int timeout_seconds = 20);

}  // namespace velt::test
