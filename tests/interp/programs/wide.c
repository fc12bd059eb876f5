/*
 * Fills records of mixed field widths, folds 64-bit multiply, divide, remainder and shift results
 * into h, then seeds a byte array from h and hashes it as halfwords.
 */
#include "rt.h"
/* 64-bit arithmetic through libgcc, byte and halfword memory work. */
struct rec { unsigned char tag; short s; int i; long long w; };
static struct rec recs[64];
static unsigned char bytes[1024];
int main(void) {
  unsigned long long h = 0xcbf29ce484222325ull;
  for (int i = 0; i < 64; ++i) {
    recs[i].tag = (unsigned char)rng();
    recs[i].s = (short)rng();
    recs[i].i = (int)rng();
    recs[i].w = ((long long)(int)rng() << 20) ^ rng();
  }
  for (int i = 0; i < 64; ++i) {
    /* 7 is odd, so i * 7 modulo 64 visits each record once, out of order. */
    struct rec r = recs[(i * 7) & 63];
    unsigned long long a = (unsigned long long)r.w * (unsigned)r.i;
    unsigned long long d = (unsigned)(r.i | 1) + 3;
    h ^= a / d;
    h += (unsigned long long)(r.w % 1000003);
    h = (h << 13) | (h >> 51);
    h ^= (long long)r.s * r.tag;
    h ^= (unsigned long long)((long long)r.w >> (r.tag & 31));
  }
  for (int i = 0; i < 1024; ++i) bytes[i] = (unsigned char)(i * 37 + (h >> (i & 31)));
  for (int k = 0; k < 8; ++k)
    for (int i = 1; i < 1024; ++i) bytes[i] = (unsigned char)(bytes[i] + bytes[i - 1] * 3);
  unsigned s = 0;
  /* The shift binds before the OR: the first byte is the low half. */
  for (int i = 0; i < 1024; i += 2) s = s * 33 + ((unsigned short)(bytes[i] | bytes[i + 1] << 8));
  put_hex("wide", h);
  put_hex("bytes", s);
  return (int)(s & 0x7F);
}
