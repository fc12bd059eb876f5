/*
 * Hashes a whole buffer in one call and formats the digest as text. Full 64-byte blocks are
 * compressed straight from the input; the remainder is padded in a local buffer and run through
 * the same step, each block updating the five-word state.
 */
#include "runtime/core/sha1.h"

#include <cstdio>
#include <cstring>

namespace velt {
namespace {

// Needs n from 1 to 31, since a shift by 32 would be undefined.
inline uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

void compress(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[80];
  for (unsigned i = 0; i < 16; ++i) {
    w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 |
           uint32_t(block[4 * i + 2]) << 8 | uint32_t(block[4 * i + 3]);
  }
  for (unsigned i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (unsigned i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t t = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

std::string sha1_hex(const uint8_t* data, size_t size) {
  uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

  size_t whole = size - size % 64;
  for (size_t at = 0; at < whole; at += 64) compress(state, data + at);

  // Tail: the remaining bytes, 0x80, zeros, and the bit length big-endian,
  // which takes one or two more blocks.
  uint8_t tail[128] = {};
  size_t rest = size - whole;
  // An empty input may come with a null pointer, which memcpy must not be given.
  if (rest) std::memcpy(tail, data + whole, rest);
  tail[rest] = 0x80;
  // 55 remaining bytes still fit one block with the marker and length (55 + 9 = 64); 56 need a
  // second.
  size_t tail_size = rest + 1 + 8 <= 64 ? 64 : 128;
  uint64_t bits = uint64_t(size) * 8;
  for (unsigned i = 0; i < 8; ++i) tail[tail_size - 1 - i] = uint8_t(bits >> (8 * i));
  for (size_t at = 0; at < tail_size; at += 64) compress(state, tail + at);

  char text[41];
  // Each call writes eight digits and a terminator that the next call overwrites; the last lands
  // in text[40].
  for (unsigned i = 0; i < 5; ++i) std::snprintf(text + 8 * i, 9, "%08x", unsigned(state[i]));
  return std::string(text, 40);
}

}  // namespace velt
