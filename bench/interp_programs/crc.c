/*
 * Fills a buffer from rng and runs chained CRC passes over it, each starting from the previous
 * result, so the one printed value depends on every pass.
 */
#include "rt.h"
/* Table-driven CRC-32 over a pseudo-random buffer, many passes. */
#define N 16384
static unsigned char buf[N];
static unsigned table[256];
static void make_table(void) {
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    table[i] = c;
  }
}
static unsigned crc32(const unsigned char* p, unsigned n, unsigned c) {
  c = ~c;
  for (unsigned i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}
int main(void) {
  make_table();
  for (int i = 0; i < N; ++i) buf[i] = (unsigned char)rng();
  unsigned h = 0;
  for (int pass = 0; pass < 12000; ++pass) {
    h = crc32(buf, N, h);
    /* With 12,000 passes and 16,384 bytes, each pass updates a different byte. */
    buf[pass & (N - 1)] ^= (unsigned char)h;
  }
  put_hex("crc", h);
  return (int)(h & 0x7F);
}
