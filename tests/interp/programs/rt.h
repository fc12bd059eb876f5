/* Raw Linux system calls and output helpers for the freestanding programs. */
static long sys3(long n, long a, long b, long c) {
  register long r3 asm("r3") = n;
  register long r4 asm("r4") = a;
  register long r5 asm("r5") = b;
  register long r6 asm("r6") = c;
  /* r3 carries the call number in and the result out; the memory clobber makes buffer stores
     happen before the kernel reads them. */
  asm volatile("trapa #0x13" : "+r"(r3) : "r"(r4), "r"(r5), "r"(r6) : "memory", "r0");
  return r3;
}
static void put(const char* s, int n) { sys3(4, 1, (long)s, n); }
static void put_hex(const char* name, unsigned long long v) {
  /* '=', 16 digits and the newline take 18 bytes, leaving 46 for name. */
  char buf[64];
  int k = 0;
  while (name[k]) { buf[k] = name[k]; k++; }
  buf[k++] = '=';
  for (int i = 15; i >= 0; --i) buf[k++] = "0123456789abcdef"[(v >> (4 * i)) & 15];
  buf[k++] = '\n';
  put(buf, k);
}
/* Must stay non-zero: the shifts and XORs would map zero to itself. */
static unsigned rng_state = 12345u;
static unsigned rng(void) {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 17;
  rng_state ^= rng_state << 5;
  return rng_state;
}
