/*
 * Splits the 32-bit count of seconds into two 16-bit registers and accepts new halves only while
 * the write enable is 1.
 */
#include "runtime/aica/rtc.h"

namespace velt::aica {

uint32_t Rtc::read(uint32_t address, uint32_t) {
  switch (address & 0xFFu) {
    case 0x00: return seconds >> 16;
    case 0x04: return seconds & 0xFFFFu;
    case 0x08: return write_enable;
    default: return 0;
  }
}

void Rtc::write(uint32_t address, uint32_t value, uint32_t) {
  switch (address & 0xFFu) {
    case 0x00:
      // Writing the high half ends a setting: the low half goes first.
      if (write_enable != 1) return;
      seconds = (seconds & 0xFFFFu) | (value & 0xFFFFu) << 16;
      write_enable = 0;
      return;
    case 0x04:
      if (write_enable != 1) return;
      seconds = (seconds & 0xFFFF0000u) | (value & 0xFFFFu);
      return;
    case 0x08:
      // Only bit 0 is kept, so a guest that writes 2 locks the clock again.
      write_enable = value & 1u;
      return;
    default:
      return;
  }
}

}  // namespace velt::aica
