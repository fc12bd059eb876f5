// The SH-4 interpreter: runs guest code on the register file and memory
// interface that translated code uses, handing calls and tail jumps to
// translated functions where the options allow. Code in RAM is decoded once
// into blocks kept with the memory (Memory::code_cache) and dropped when its
// page is written; blocks that run often are translated to host code
// (block_code.h). Every count, check and trace is that of stepping one
// instruction at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/ctx.h"
#include "runtime/core/memory.h"

namespace velt::devinterp {

// How one run may leave the interpreter.
struct Options {
  bool call_translated = false;  // calls/tail jumps to any translated function run it
  uint32_t lo = 0;               // window [lo, hi) of targets that may go to translated
  uint32_t hi = 0;               // functions even when call_translated is false
  bool catch_nonlocal = false;   // a non-local return out of a called function continues here
  uint64_t max_steps = 0;        // step limit; 0 = none
};

// Counters of a run; never cleared by the interpreter, so a record passed to
// several runs collects totals.
struct Stats {
  uint64_t runs = 0;
  uint64_t steps = 0;             // instructions stepped, delay slots included
  uint64_t translated_calls = 0;  // calls and tail jumps into translated functions
};

// Result of run().
inline constexpr int kReachedStop = 0;   // a branch, return or tail call reached `stop`
inline constexpr int kExceptionReturn = 1;  // an rte ended an exception frame
inline constexpr int kStepLimit = 2;     // max_steps was reached

// Interprets from ctx.pc until a taken branch, a return or a tail-called
// translated function reaches `stop` (0), an rte ends an exception frame (1)
// or the step limit is reached (2). Exceptions of the runtime, translated
// code and the memory interface pass through.
int run(sh4::Ctx& ctx, Memory& mem, uint32_t stop, const Options& options, Stats* stats);

// Blocks of mem's decoded code that run as host code now. Hot blocks are
// translated on x86-64 Linux after VELT_DEVINTERP_JIT runs (16 when unset;
// "off" translates none); the results are the same either way.
size_t translated_blocks(const Memory& mem);

}  // namespace velt::devinterp
