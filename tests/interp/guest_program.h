// Runs a freestanding SH-4 Linux program (see support/sh4_toolchain.h) in the
// interpreter on a RAM-only memory, with its write and exit system calls
// (trapa #0x13) served the way qemu-sh4 serves them, so that the same image
// can be run on both and compared. A program may also install a SIGUSR1
// handler and send itself the signal (rt_sigaction, getpid, kill): the one
// handler this supports puts the signal context's SR into r0, which here
// becomes r0 = the SR without Q, M and T, as qemu-sh4's signal context has it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/memory.h"
#include "runtime/interp/interpreter.h"
#include "support/sh4_toolchain.h"

namespace velt::test {

struct GuestRun {
  bool exited = false;  // the program called exit
  int exit_code = -1;
  std::string out;      // bytes written to file descriptor 1
  devinterp::Stats stats;
  uint64_t polls = 0;             // interrupt checks that reached the machine
  std::vector<uint32_t> sr_seen;  // the full SR at each kill(getpid(), SIGUSR1)
};

// How the interpreter runs the program.
struct GuestRunOptions {
  uint64_t max_steps = 0;
  // Non-zero: the interrupt deadline passes every this many cycles, so the
  // run loop's interrupt checks all reach the machine (which has nothing to
  // deliver and only sets the next deadline).
  uint64_t poll_every = 0;
  // Steps the run's record starts with: at or above the VELT_DEVINTERP_TRACE
  // budget nothing is traced and the run takes its fast paths; 0 with a
  // budget traces (to standard error) and takes the careful path throughout.
  uint64_t preset_steps = 0;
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
bool run_in_interpreter(const Sh4Program& program, BareMemory& mem, GuestRun* result,
                        std::string* error, const GuestRunOptions& options);

}  // namespace velt::test
