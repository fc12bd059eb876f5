// An effects program turned into x86-64 machine code once it holds still:
// one straight run of instructions per program, each step's fields, its
// coefficient, its memory address offset and the ring buffer's place built
// in as constants, and work whose results nothing reads (an accumulator,
// FRC_REG, Y_REG or ADRS_REG value overwritten before any step uses it, a
// MEMS or EFREG word written again before it is read, a memory read only
// such a MEMS write takes) left out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velt::aica {

struct DspStep;

// What one run of the program works on; the code addresses it through one
// pointer.
struct DspRun {
  // TEMP as the run sees it: word a is TEMP[(a + counter) & 0x7F]. The
  // window and the counter change every run; the pointers are set when the
  // code is made.
  int32_t* window = nullptr;
  uint32_t counter = 0;
  uint8_t* image = nullptr;
  uint8_t* ram = nullptr;
  // MIXS, and MEMS, which IWT writes and the inputs 0-31 read.
  const int32_t* mixs = nullptr;
  int32_t* mems = nullptr;
  // Y of the YSEL 1 steps (COEF >> 3) in the order they read them, one word
  // a step, or three for two steps that multiply together (the multiply
  // reads 16 bytes from its first).
  alignas(16) int32_t coefs[200] = {};
  // What the code reads most, in the 128 bytes before `to_float`, where
  // its pointer points, so that all of it takes one-byte offsets: MIXS
  // scaled to 24 bits, for the inputs the program reads (the code fills
  // them first, four words at a time); the bounds of a saturated value and
  // of half of one, the low 12 bits, and the byte order that takes bits
  // 8-23 of a word to bits 0-15 and clears the rest.
  alignas(16) int32_t mixs_in[16];
  int32_t high = 0x7FFFFF, low = -0x800000, half_high = 0x400000, half_low = -0x400000, low12 = 0xFFF;
  alignas(16) uint8_t middle_bytes[16] = {1, 2, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                          0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
  // By bits 11-23 of a value, what makes its memory float: in bits 0-15 the
  // BEXTR control that takes its mantissa (11 bits from where they start),
  // in bits 27-31 its sign and exponent (bits 11-15 of the float).
  uint32_t to_float[8192];
  // Every memory float's value.
  int32_t from_float[65536];

  // Fills the tables.
  DspRun();
};

// Where the program's memory accesses go: the ring buffer's byte address
// and size in halfwords minus 1.
struct DspRing {
  uint32_t base, mask;
};

class DspCode {
 public:
  // Whether this machine runs such code (x86-64 Linux with AVX, BMI1 and BMI2).
  static bool supported();

  DspCode();
  ~DspCode();
  DspCode(const DspCode&) = delete;
  DspCode& operator=(const DspCode&) = delete;

  // Makes the code for steps 0 to length - 1, with COEF and MADRS from the
  // register image (the coefficients go into `run`, which every run of the
  // code must be given); false (and no code) when the code memory is
  // missing or too small.
  bool build(const DspStep* program, int length, const uint8_t* image, DspRing ring, DspRun& run);
  bool ready() const { return entry_ != nullptr; }
  // Drops the code (the program changed).
  void clear() { entry_ = nullptr; }
  // One run: `run` holds the counter, window and pointers.
  void run(DspRun& state) const { entry_(&state); }

 private:
  uint8_t* memory_ = nullptr;
  size_t size_ = 0;
  void (*entry_)(DspRun*) = nullptr;
};

}  // namespace velt::aica
