/*
 * Refills the array each round, sorts it through a function pointer and folds every 97th record
 * into a hash, which is printed for comparison between runs.
 */
#include "rt.h"
/* Quicksort of records with a comparison callback, many rounds. */
#define N 20000
struct rec { unsigned key; unsigned tag; };
static struct rec a[N];
typedef int (*cmp_fn)(const void*, const void*);
static void swap(struct rec* x, struct rec* y) { struct rec t = *x; *x = *y; *y = t; }
static void quicksort(struct rec* v, int lo, int hi, cmp_fn cmp) {
  while (lo < hi) {
    struct rec* pivot = &v[(lo + hi) >> 1];
    swap(pivot, &v[hi]);
    int s = lo;
    for (int i = lo; i < hi; ++i)
      if (cmp(&v[i], &v[hi]) < 0) swap(&v[i], &v[s++]);
    swap(&v[s], &v[hi]);
    /* Recursing into the smaller part and looping on the larger keeps the stack to about
       log2(20000), or 15, levels. */
    if (s - lo < hi - s) { quicksort(v, lo, s - 1, cmp); lo = s + 1; }
    else { quicksort(v, s + 1, hi, cmp); hi = s - 1; }
  }
}
static int by_key(const void* x, const void* y) {
  const struct rec* p = x;
  const struct rec* q = y;
  if (p->key != q->key) return p->key < q->key ? -1 : 1;
  /* Tags are unique and below 20,000, so ties have one order and the subtraction cannot overflow. */
  return (int)p->tag - (int)q->tag;
}
int main(void) {
  unsigned h = 0;
  for (int round = 0; round < 150; ++round) {
    for (int i = 0; i < N; ++i) { a[i].key = rng() & 0xFFFFF; a[i].tag = (unsigned)i; }
    quicksort(a, 0, N - 1, by_key);
    for (int i = 0; i < N; i += 97) h = h * 31 + a[i].key + a[i].tag;
  }
  put_hex("qsort", h);
  return (int)(h & 0x7F);
}
