// The guest ABI runtime that translated SH-4 code calls: the registry of
// translated functions, indirect calls, resumption inside a function,
// non-local returns, the interrupt check point, RTE, TRAPA and untranslated
// instructions, and the hooks through which the machine model takes part.
// Without installed hooks the runtime is a bare harness: no interrupts, RTE
// restores SSR/SPC in place, and TRAPA or untranslated code end the run.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/core/ctx.h"
#include "runtime/core/memory.h"

namespace velt::sh4 {

using EntryFn = void (*)(Ctx&, Memory&);
using ResumeFn = void (*)(Ctx&, Memory&, uint32_t pc);

// One registered translated function. Addresses become physical (low 29
// bits) when registered.
struct FunctionEntry {
  uint32_t addr;        // guest start address
  EntryFn entry;        // runs the function from its start
  const uint16_t* sig;  // guest halfwords expected at addr; null = unsigned
  uint32_t sig_len;     // halfwords in sig
  uint32_t end;         // end address, exclusive; 0 = found by its start only
  ResumeFn resume;      // runs the function from a pc inside it; may be null
};

// Thrown when guest control leaves a translated function other than by its
// matching return; run_guest catches it and continues at pc.
struct NonLocalReturn {
  uint32_t pc;
};

// What the machine model supplies to the runtime.
class Hooks {
 public:
  virtual ~Hooks() = default;
  // A check point found cycles >= deadline.
  virtual void on_poll(Ctx& ctx, Memory& mem) = 0;
  // TRAPA #imm; ctx.pc holds the TRAPA's address.
  virtual void on_trapa(Ctx& ctx, Memory& mem, uint32_t imm) = 0;
  // RTE; ctx.pc holds the RTE's address.
  virtual void on_rte(Ctx& ctx, Memory& mem) = 0;
  // A call or jump to guest code that no translated function may serve.
  virtual void on_untranslated(Ctx& ctx, Memory& mem, uint32_t target) = 0;
  // Execution must continue at pc and no translated function resumes there.
  virtual void on_resume(Ctx& ctx, Memory& mem, uint32_t pc) { on_untranslated(ctx, mem, pc); }
  // Whether the RTE about to run ends a handler entered as a nested host call.
  virtual bool in_exception_frame() const { return true; }
};

// ---- registry ----

// Adds count records (copied) to the registry and empties the lookup cache.
void register_functions(const FunctionEntry* entries, uint64_t count);
// The entry function that starts at addr, or null. With mem null only
// unsigned entries can be found.
EntryFn find_function(uint32_t addr, Memory* mem);
// Addresses in [lo, hi) (physical) are left to the interpreter; lo == hi: none.
void set_interpret_range(uint32_t lo, uint32_t hi);
// Replaces the interpret functions, each [start, end); empty pairs are dropped.
void set_interpret_functions(const std::vector<std::pair<uint32_t, uint32_t>>& functions);

// ---- guest calls ----

void set_hooks(Hooks* h);
Hooks* hooks();

// Runs the guest code at target as a call (or the tail of a jump).
void call_indirect(Ctx& ctx, Memory& mem, uint32_t target);
// Continues guest execution at pc, inside or at the start of a function.
void resume_at(Ctx& ctx, Memory& mem, uint32_t pc);
// A translated function has no entry point for pc.
void resume_miss(Ctx& ctx, Memory& mem, uint32_t pc);
// Sets ctx.pc = target and throws NonLocalReturn{target}.
[[noreturn]] void nonlocal_return(Ctx& ctx, Memory& mem, uint32_t target);
// Runs guest code until it returns to the pr it was entered with, resuming
// after every non-local return.
void run_guest(Ctx& ctx, Memory& mem, uint32_t pc);
void run_guest(Ctx& ctx, Memory& mem, EntryFn f);
// The interrupt check point.
void deliver_irq(Ctx& ctx, Memory& mem);
// RTE: true = return normally from the handler; false = continue by a
// non-local return to ctx.pc.
bool rte(Ctx& ctx, Memory& mem);
// TRAPA #imm.
void trapa(Ctx& ctx, Memory& mem, uint32_t imm);
// An instruction without translation: sets ctx.pc = pc and throws
// std::runtime_error.
[[noreturn]] void unimplemented(Ctx& ctx, uint32_t opcode, uint32_t pc);
// One line of the return trace (VELT_TRACE_RETURNS names the file).
void trace_return(Ctx& ctx, Memory& mem, uint32_t addr);
// Whether the return trace has a file (a run loop asks once, not per return).
bool return_trace_on();

}  // namespace velt::sh4
