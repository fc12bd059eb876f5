/*
 * Mixes float and double work on the same inputs and hashes the raw bits of both running sums, so
 * that a rounding difference can show in the output.
 */
#include "rt.h"
/* Single and double precision mixed: the compiler switches FPSCR.PR. */
static float fsqrt_newton(float x) {
  /* The guess is never zero, which keeps x / g defined on the first pass. */
  float g = x > 1.0f ? x * 0.5f : 1.0f;
  for (int i = 0; i < 12; ++i) g = 0.5f * (g + x / g);
  return g;
}
static double horner(const double* c, int n, double x) {
  double s = 0;
  for (int i = n - 1; i >= 0; --i) s = s * x + c[i];
  return s;
}
union fbits { float f; unsigned u; };
union dbits { double d; unsigned long long u; };
int main(void) {
  static const double coef[6] = {1.0, -0.5, 0.041666666666, -0.0013888, 2.48e-5, -2.7e-7};
  unsigned long long h = 0;
  float facc = 0.0f;
  double dacc = 0.0;
  for (int i = 1; i < 400; ++i) {
    /* Gives -16 to just under 48 in steps of 1/1024, so x * 100 below fits an int easily. */
    float x = (float)(rng() & 0xFFFF) / 1024.0f - 16.0f;
    double y = horner(coef, 6, (double)x * 0.1);
    facc += x * 0.25f - fsqrt_newton(x * x + 1.0f);
    dacc = dacc * 0.999 + y / (double)i;
    int ti = (int)(x * 100.0f);
    float back = (float)ti;
    union fbits fb; fb.f = facc + back;
    union dbits db; db.d = dacc;
    h = h * 0x100000001b3ull ^ fb.u ^ db.u ^ (unsigned)ti;
    if (x > 3.0f && y < 0.5) h += 7;
    if ((double)x == y) h += 11;
  }
  float m[4] = {1.5f, -2.25f, 3.0f, 0.125f};
  float v[4] = {0.5f, 4.0f, -1.0f, 8.0f};
  float dot = 0;
  /* 0.75 - 9 - 3 + 1 = -10.25, exact in float, so d.u is 0xC1240000. */
  for (int i = 0; i < 4; ++i) dot += m[i] * v[i];
  union fbits d; d.f = dot;
  put_hex("fp", h);
  put_hex("dot", d.u);
  return (int)(h & 0x3F);
}
