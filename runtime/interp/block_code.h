// Hot blocks of the interpreter's block cache as x86-64 machine code. A
// block's code runs a straight stretch of its common integer instructions on
// the register file in memory, with RAM loads and stores inline; whatever it
// cannot do (any other access, a store into a page holding decoded code, a
// branch taken out of the block) it leaves to the run loop by returning the
// block entry to go on at, before that instruction has changed anything.
// The code never calls out, so nothing can drop it while it runs. Its pages
// are writable only while code is written into them, read+exec otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/ctx.h"
#include "runtime/interp/decoder.h"

namespace velt::devinterp {

// A block's code: returns the entry where the run loop goes on, with bit 0
// set when that entry ends a bt/s or bf/s inside the block whose branch the
// code found taken (the loop then takes its side exit). The area
// tables are the run loop's (by the top 8 bits of an address, non-zero where
// RAM may be loaded or stored inline), code_page is Memory::code_page.
using BlockEntry = const void* (*)(sh4::Ctx* ctx, uint8_t* ram, const uint8_t* load_area,
                                   const uint8_t* store_area, const uint8_t* code_page);

// One step for the translator: an instruction, or the test of a branch
// inside the block.
struct CodeStep {
  enum Kind : uint8_t {
    kInstr,         // the instruction `word`
    kLeaveIfT,      // leave when T is 1 (bt inside the block, or the end of a bt/s whose slot keeps T)
    kLeaveIfNotT,   // leave when T is 0
    kTakenIfT,      // bt/s before its slot: taken when T is 1 (held until kLeaveIfTaken)
    kTakenIfNotT,   // bf/s
    kLeaveIfTaken,  // after that slot: leave when taken
  };
  uint16_t word;
  uint32_t pc;
  Kind kind;
  const void* leave;  // returned to run this step in the loop instead (or take the branch)
};

class BlockCode {
 public:
  // Whether this machine runs such code (x86-64 Linux).
  static bool supported();
  // Whether the translator does this instruction (as kInstr).
  static bool translatable(const sh4::Instr& in);

  BlockCode();
  ~BlockCode();
  BlockCode(const BlockCode&) = delete;
  BlockCode& operator=(const BlockCode&) = delete;

  // Code for the steps, returning `end` after the last; null when the code
  // memory cannot be mapped or is full (reset() then makes room).
  BlockEntry translate(const CodeStep* steps, size_t count, const void* end);
  // Forgets all code made so far; none of it may run again.
  void reset() { used_ = 0; }

 private:
  uint8_t* memory_ = nullptr;
  size_t size_ = 0;
  size_t used_ = 0;
};

}  // namespace velt::devinterp
