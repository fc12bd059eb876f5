/*
 * Sorts ints ascending and shorts descending through one byte-wise quicksort, with the order
 * supplied by a comparison callback. The results are hashed and checked for order, and the exit
 * status is 3 if a pair is out of place.
 */
#include "rt.h"
#define N 700
static int data[N];
static short shorts[N];
typedef int (*cmp_fn)(const void*, const void*);
static int cmp_int(const void* a, const void* b) {
  int x = *(const int*)a, y = *(const int*)b;
  return x < y ? -1 : x > y;
}
static int cmp_short_desc(const void* a, const void* b) {
  /* Both operands promote to int, so the difference cannot overflow; cmp_int compares instead
     because int differences can. */
  return *(const short*)b - *(const short*)a;
}
static void swap_bytes(char* a, char* b, unsigned n) {
  while (n--) { char t = *a; *a++ = *b; *b++ = t; }
}
static void quick(char* base, int lo, int hi, unsigned size, cmp_fn cmp) {
  while (lo < hi) {
    char* pivot = base + ((lo + hi) / 2) * size;
    int i = lo, j = hi;
    /* The pivot is copied because swaps may move the original during partitioning; elements may be
       at most 8 bytes. */
    char pv[8];
    for (unsigned k = 0; k < size; ++k) pv[k] = pivot[k];
    while (i <= j) {
      while (cmp(base + i * size, pv) < 0) i++;
      while (cmp(base + j * size, pv) > 0) j--;
      if (i <= j) { swap_bytes(base + i * size, base + j * size, size); i++; j--; }
    }
    /* Recursing into the smaller part and looping on the larger keeps the stack depth logarithmic. */
    if (j - lo < hi - i) { quick(base, lo, j, size, cmp); lo = i; }
    else { quick(base, i, hi, size, cmp); hi = j; }
  }
}
int main(void) {
  for (int i = 0; i < N; ++i) { data[i] = (int)rng(); shorts[i] = (short)rng(); }
  quick((char*)data, 0, N - 1, sizeof(int), cmp_int);
  quick((char*)shorts, 0, N - 1, sizeof(short), cmp_short_desc);
  unsigned long long h = 0;
  int sorted = 1;
  for (int i = 0; i < N; ++i) {
    h = h * 1000003u + (unsigned)data[i] + (unsigned short)shorts[i];
    if (i && data[i - 1] > data[i]) sorted = 0;
    if (i && shorts[i - 1] < shorts[i]) sorted = 0;
  }
  put_hex("hash", h);
  put_hex("sorted", sorted);
  return sorted ? 0 : 3;
}
