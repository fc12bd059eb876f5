#include "runtime/gdrom/cd_ecc.h"

#include <array>
#include <cstring>

namespace velt::gdrom {

const uint8_t kCdSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

namespace {

struct Tables {
  std::array<uint32_t, 256> edc{};
  std::array<uint8_t, 256> mul2{};     // x * alpha in GF(2^8), polynomial 0x11D
  std::array<uint8_t, 256> div3{};     // x / (1 + alpha)

  Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t e = i;
      for (int k = 0; k < 8; ++k) e = (e >> 1) ^ ((e & 1) ? 0xD8018001u : 0u);
      edc[i] = e;
      uint8_t m = static_cast<uint8_t>((i << 1) ^ ((i & 0x80) ? 0x11D : 0));
      mul2[i] = m;
      div3[static_cast<uint8_t>(i ^ m)] = static_cast<uint8_t>(i);
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// One parity family over the 2064 (P) or 2236 (Q) bytes from sector byte 12:
// `majors` code words, each of `minors` bytes taken `step` bytes apart
// (wrapping), whose two parity bytes go to dest[major] and
// dest[major + majors].
void parity(const uint8_t* src, uint32_t majors, uint32_t minors, uint32_t major_mult, uint32_t step,
            uint8_t* dest) {
  const Tables& t = tables();
  const uint32_t size = majors * minors;
  for (uint32_t major = 0; major < majors; ++major) {
    uint32_t index = (major >> 1) * major_mult + (major & 1);
    uint8_t a = 0, b = 0;
    for (uint32_t minor = 0; minor < minors; ++minor) {
      uint8_t v = src[index];
      index += step;
      if (index >= size) index -= size;
      a ^= v;
      b ^= v;
      a = t.mul2[a];
    }
    a = t.div3[t.mul2[a] ^ b];
    dest[major] = a;
    dest[major + majors] = a ^ b;
  }
}

void compute_pq(const uint8_t* sector, uint8_t* p, uint8_t* q) {
  // Work on a copy of bytes 12..2351 so that the Mode 2 header can count as
  // zero without touching the caller's sector.
  uint8_t work[kCdRawSectorBytes - 12];
  std::memcpy(work, sector + 12, sizeof work);
  if (sector[15] == 2) std::memset(work, 0, 4);
  parity(work, 86, 24, 2, 86, work + (kCdEccPOffset - 12));
  parity(work, 52, 43, 86, 88, work + (kCdEccQOffset - 12));
  std::memcpy(p, work + (kCdEccPOffset - 12), 172);
  std::memcpy(q, work + (kCdEccQOffset - 12), 104);
}

void put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint8_t bcd(uint32_t v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }

}  // namespace

uint32_t cd_edc(const uint8_t* data, std::size_t size) {
  const Tables& t = tables();
  uint32_t e = 0;
  for (std::size_t i = 0; i < size; ++i) e = (e >> 8) ^ t.edc[(e ^ data[i]) & 0xFF];
  return e;
}

void cd_write_ecc(uint8_t* sector) {
  uint8_t p[172], q[104];
  compute_pq(sector, p, q);
  std::memcpy(sector + kCdEccPOffset, p, sizeof p);
  std::memcpy(sector + kCdEccQOffset, q, sizeof q);
}

bool cd_ecc_ok(const uint8_t* sector) {
  uint8_t p[172], q[104];
  compute_pq(sector, p, q);
  return std::memcmp(sector + kCdEccPOffset, p, sizeof p) == 0 &&
         std::memcmp(sector + kCdEccQOffset, q, sizeof q) == 0;
}

void cd_write_mode1_edc_ecc(uint8_t* sector) {
  put_le32(sector + 2064, cd_edc(sector, 2064));
  std::memset(sector + 2068, 0, 8);
  cd_write_ecc(sector);
}

void cd_write_mode2_form1_edc_ecc(uint8_t* sector) {
  put_le32(sector + 2072, cd_edc(sector + 16, 2056));
  cd_write_ecc(sector);
}

void cd_write_mode2_form2_edc(uint8_t* sector) { put_le32(sector + 2348, cd_edc(sector + 16, 2332)); }

void cd_build_mode1_sector(uint32_t lba, const uint8_t* user, uint8_t* out) {
  std::memcpy(out, kCdSync, sizeof kCdSync);
  const uint32_t fad = lba + 150;
  out[12] = bcd(fad / (75 * 60));  // minutes past 99 carry on into A0, B0, ...
  out[13] = bcd(fad / 75 % 60);
  out[14] = bcd(fad % 75);
  out[15] = 1;
  std::memcpy(out + 16, user, 2048);
  cd_write_mode1_edc_ecc(out);
}

}  // namespace velt::gdrom
