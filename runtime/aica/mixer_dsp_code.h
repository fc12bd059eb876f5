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
  // TEMP as the run sees it: word a is TEMP[(a + counter) & 0x7F].
  int32_t window[128];
  uint32_t ring_mask, ring_base, counter;
  uint8_t* image;
  uint8_t* ram;
  // Constants: the bounds of a saturated value, in 32 and 64 bits.
  int32_t high = 0x7FFFFF, low = -0x800000;
  int64_t high64 = 0x7FFFFF, low64 = -0x800000;
  // By a memory float's top five bits: its top value bits and shift.
  uint32_t float_tops[32];
  // By bits 11-23 of a value: its memory float's sign and exponent, and in
  // the low bits the right shift that brings its mantissa to bit 0.
  uint16_t to_float[8192];

  // Fills the tables.
  DspRun();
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
  // Drops the code (the program changed).
  void clear() { entry_ = nullptr; }
  // One run: `run` holds the inputs, counter, ring and pointers.
  void run(DspRun& state) const { entry_(&state); }

 private:
  uint8_t* memory_ = nullptr;
  size_t size_ = 0;
  void (*entry_)(DspRun*) = nullptr;
};

}  // namespace velt::aica
