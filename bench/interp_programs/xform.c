/*
 * Transforms the vertices back and forth between two arrays and hashes samples of the raw float
 * bits, so even a rounding difference can change the printed value.
 */
#include "rt.h"
/* Single-precision 4x4 matrix transforms of a vertex array. */
#define N 2048
static float in[N][4], out[N][4];
static float mat[4][4];
union fbits { float f; unsigned u; };
static void transform(float (*dst)[4], float (*src)[4], int n, float (*m)[4]) {
  for (int i = 0; i < n; ++i) {
    const float x = src[i][0], y = src[i][1], z = src[i][2], w = src[i][3];
    for (int r = 0; r < 4; ++r) dst[i][r] = m[r][0] * x + m[r][1] * y + m[r][2] * z + m[r][3] * w;
  }
}
int main(void) {
  for (int i = 0; i < N; ++i)
    for (int k = 0; k < 4; ++k) in[i][k] = (float)(rng() & 0xFFF) / 512.0f - 4.0f;
  /* Each row sums to 0.5 + 0.375 = 0.875, below 1, so repeated transforms cannot make the values
     grow without limit. */
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 4; ++k) mat[r][k] = (r == k ? 0.5f : 0.0f) + (float)((r * 4 + k) & 3) * 0.0625f;
  unsigned h = 0;
  for (int pass = 0; pass < 400; ++pass) {
    transform(out, in, N, mat);
    transform(in, out, N, mat);
    for (int i = 0; i < N; i += 61) { union fbits b; b.f = in[i][pass & 3]; h = h * 33 + b.u; }
    for (int i = 0; i < N; ++i) in[i][3] = 1.0f;
  }
  put_hex("xform", h);
  return (int)(h & 0x7F);
}
