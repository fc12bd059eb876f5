/*
 * Fills two static arrays from rng() in each round and folds a byte checksum, a word CRC and the
 * sorted array's end values into one printed hash.
 */
#include "rt.h"
/* Interpreter benchmark workload: checksums and an insertion sort over a buffer. */
#define N 4096
static unsigned buf[N];
static unsigned short halves[512];
static unsigned adler(const unsigned char* p, unsigned n) {
  unsigned a = 1, b = 0;
  for (unsigned i = 0; i < n; ++i) {
    a += p[i];
    /* One subtraction is enough: a was below 65521 and grew by at most 255. */
    if (a >= 65521) a -= 65521;
    b += a;
    if (b >= 65521) b -= 65521;
  }
  return (b << 16) | a;
}
static unsigned crc32(const unsigned* p, unsigned n) {
  unsigned c = ~0u;
  for (unsigned i = 0; i < n; ++i) {
    c ^= p[i];
    /* 0u - (c & 1) is all ones or zero, so the constant is applied without a branch. */
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}
static void isort(unsigned short* a, int n) {
  for (int i = 1; i < n; ++i) {
    unsigned short v = a[i];
    int j = i - 1;
    while (j >= 0 && a[j] > v) { a[j + 1] = a[j]; --j; }
    a[j + 1] = v;
  }
}
int main(void) {
  unsigned h = 0;
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < N; ++i) buf[i] = rng();
    for (int i = 0; i < 512; ++i) halves[i] = (unsigned short)rng();
    h ^= adler((const unsigned char*)buf, sizeof buf);
    /* The length counts words, so this reads the first 1024 of 4096. */
    h = h * 33 + crc32(buf, N / 4);
    isort(halves, 512);
    h += halves[0] + halves[511];
  }
  put_hex("bench", h);
  return (int)(h & 0x7F);
}
