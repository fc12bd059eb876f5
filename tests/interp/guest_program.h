// Runs a freestanding SH-4 Linux program (see support/sh4_toolchain.h) in the
// interpreter on a RAM-only memory, with its write and exit system calls
// (trapa #0x13) served the way qemu-sh4 serves them, so that the same image
// can be run on both and compared.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/core/memory.h"
#include "runtime/interp/interpreter.h"
#include "support/sh4_toolchain.h"

namespace velt::test {

struct GuestRun {
  bool exited = false;  // the program called exit
  int exit_code = -1;
  std::string out;      // bytes written to file descriptor 1
  devinterp::Stats stats;
};

// Loads the image at its base, sets r15 to a stack near the top of RAM,
// FPSCR to qemu's start value (PR = 1) and runs from the "_start" symbol (or
// the base). Returns false with a reason when the run failed (an exception
// or the step limit), true when the program exited.
bool run_in_interpreter(const Sh4Program& program, GuestRun* result, std::string* error,
                        uint64_t max_steps = 0);
// The same on a caller's memory (which is not cleared first: the program's
// .bss must then be zero already).
bool run_in_interpreter(const Sh4Program& program, BareMemory& mem, GuestRun* result,
                        std::string* error, uint64_t max_steps = 0);

}  // namespace velt::test
