// The GDI reader on arbitrary texts with the track files they name.
#include "tests/fuzz/fuzz_disc_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velt::fuzz::open_disc_text(data, size, "disc.gdi");
  return 0;
}
