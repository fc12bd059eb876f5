// An effects program turned into x86-64 machine code when it is written: one
// straight run of instructions per program, each step's fields built in as
// constants, work whose results nothing reads (an accumulator, FRC_REG,
// Y_REG or ADRS_REG value overwritten before any step uses it) left out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velt::aica {

struct DspStep;

// What one run of the program works on; the code addresses it through one
// pointer.
struct DspRun {
  int32_t in[64];  // inputs by IRA: MEMS (written back after the run), MIXS, EXTS, zero
  int32_t pipeline[4];
  uint32_t float_tops[32];  // by a memory float's top five bits: its top value bits and shift
  int32_t eleven;           // 11, for a conditional move
  uint32_t ring_mask, ring_base, counter;
  int32_t* temp;
  uint8_t* image;
  uint8_t* ram;
};

class DspCode {
 public:
  // Whether this machine runs such code (x86-64 Linux).
  static bool supported();

  DspCode();
  ~DspCode();
  DspCode(const DspCode&) = delete;
  DspCode& operator=(const DspCode&) = delete;

  // Makes the code for steps 0 to length - 1; false (and no code) when the
  // code memory is missing or too small.
  bool build(const DspStep* program, int length);
  bool ready() const { return entry_ != nullptr; }
  // One run: `run` holds the inputs, counter, ring and pointers.
  void run(DspRun& state) const { entry_(&state); }

 private:
  uint8_t* memory_ = nullptr;
  size_t size_ = 0;
  void (*entry_)(DspRun*) = nullptr;
};

}  // namespace velt::aica
