// Error detection and correction of raw 2352-byte CD sectors (ECMA-130):
// the EDC checksum and the P and Q parity of Mode 1 and Mode 2 Form 1
// sectors, and a builder of complete Mode 1 sectors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velt::gdrom {

// The 12-byte sync pattern that opens every data sector: 00, ten FF, 00.
extern const uint8_t kCdSync[12];

// Byte positions inside a raw 2352-byte sector.
inline constexpr std::size_t kCdRawSectorBytes = 2352;
inline constexpr std::size_t kCdEccPOffset = 2076;  // 172 bytes of P parity
inline constexpr std::size_t kCdEccQOffset = 2248;  // 104 bytes of Q parity

// The sector EDC (CRC-32 of polynomial x^32 + x^31 + x^16 + x^15 + x^4 + x^3
// + x + 1, bits in reflected order, initial value 0, no final XOR) of `size`
// bytes. The sector stores it little-endian.
uint32_t cd_edc(const uint8_t* data, std::size_t size);

// Writes the P and Q parity (bytes 2076..2351) of a raw sector from its bytes
// 12..2247. In a Mode 2 sector (byte 15 == 2) the 4 header bytes count as
// zero, as the standard asks; the header itself is left as it is.
void cd_write_ecc(uint8_t* sector);

// True when the sector's stored P and Q parity match its contents.
bool cd_ecc_ok(const uint8_t* sector);

// Mode 1: EDC of bytes 0..2063 at 2064, zeros at 2068..2075, then P and Q.
void cd_write_mode1_edc_ecc(uint8_t* sector);

// Mode 2 Form 1: EDC of bytes 16..2071 (subheader and data) at 2072, then P
// and Q with the header counted as zero.
void cd_write_mode2_form1_edc_ecc(uint8_t* sector);

// Mode 2 Form 2: EDC of bytes 16..2347 at 2348; Form 2 has no P and Q.
void cd_write_mode2_form2_edc(uint8_t* sector);

// Builds the complete raw Mode 1 sector of `lba` (sync, header with the
// minute/second/frame address lba + 150 in BCD and mode 1, the 2048 user
// bytes, EDC, the zero gap and the P and Q parity) into `out` (2352 bytes).
void cd_build_mode1_sector(uint32_t lba, const uint8_t* user, uint8_t* out);

}  // namespace velt::gdrom
