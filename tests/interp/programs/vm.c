/*
 * Interprets a fixed bytecode program on a caller-supplied stack and mixes its result into a hash
 * forty times. Between runs, random bytes pick further operations on that hash through a second
 * switch. The bytecode must keep its own stack balanced, since run_vm checks only the step count.
 */
#include "rt.h"
/* A small bytecode machine: a dense switch becomes a jump table. */
enum { PUSH, ADD, SUB, MUL, DIV, MOD, DUP, SWAP, JNZ, DEC, SHL, SHR, XOR, AND, OR, NOT, NEG, ROT, HALT };
static unsigned run_vm(const unsigned char* code, unsigned* stack) {
  int sp = 0, pc = 0, steps = 0;
  for (;;) {
    if (++steps > 20000) return stack[0] ^ 0xdeadu;  /* bound the run whatever the compiler made of it */
    switch (code[pc++]) {
      case PUSH: stack[sp++] = (unsigned)(signed char)code[pc++]; break;
      case ADD: sp--; stack[sp - 1] += stack[sp]; break;
      case SUB: sp--; stack[sp - 1] -= stack[sp]; break;
      case MUL: sp--; stack[sp - 1] *= stack[sp]; break;
      /* A zero divisor yields 0, here and in MOD, instead of reaching the division. */
      case DIV: sp--; stack[sp - 1] = stack[sp] ? stack[sp - 1] / stack[sp] : 0; break;
      case MOD: sp--; stack[sp - 1] = stack[sp] ? stack[sp - 1] % stack[sp] : 0; break;
      case DUP: stack[sp] = stack[sp - 1]; sp++; break;
      case SWAP: { unsigned t = stack[sp - 1]; stack[sp - 1] = stack[sp - 2]; stack[sp - 2] = t; } break;
      /* Pops the condition; the signed offset counts from the byte after the operand. */
      case JNZ: { int off = (signed char)code[pc++]; volatile unsigned c = stack[--sp]; if (c != 0) pc += off; } break;
      case DEC: stack[sp - 1]--; break;
      case SHL: stack[sp - 1] <<= 3; break;
      case SHR: stack[sp - 1] >>= 5; break;
      case XOR: sp--; stack[sp - 1] ^= stack[sp]; break;
      case AND: sp--; stack[sp - 1] &= stack[sp]; break;
      case OR: sp--; stack[sp - 1] |= stack[sp]; break;
      case NOT: stack[sp - 1] = ~stack[sp - 1]; break;
      case NEG: stack[sp - 1] = 0u - stack[sp - 1]; break;
      case ROT: { unsigned t = stack[sp - 3]; stack[sp - 3] = stack[sp - 2]; stack[sp - 2] = stack[sp - 1]; stack[sp - 1] = t; } break;
      /* Mixing in the step count makes a wrong path show even if the value matches; prog takes 2 +
         100 * 18 + 5 = 1807 steps. */
      case HALT: return stack[sp - 1] ^ (unsigned)steps;
    }
  }
}
int main(void) {
  /* JNZ leaves pc at 27, and 27 - 23 = 4 is the SWAP that starts the loop. NOT then NEG adds 1, so
     acc 7 becomes 96 after MOD, 864 after XOR, 865, then 288 after DIV. */
  static const unsigned char prog[] = {
      PUSH, 7, PUSH, 100,                        /* acc, counter */
      /* loop: */ SWAP, PUSH, 13, MUL, PUSH, 5, ADD, PUSH, 97, MOD, DUP, SHL, XOR, NOT, NEG,
      PUSH, 3, DIV, SWAP, DEC, DUP, JNZ, -23, SWAP, PUSH, 1, SHR, OR, HALT};
  unsigned stack[64];
  unsigned long long h = 0;
  for (int round = 0; round < 40; ++round) {
    h = h * 31 + run_vm(prog, stack);
    char line[32];
    for (int i = 0; i < 32; ++i) line[i] = (char)rng();
    for (int i = 0; i < 32; ++i) {
      /* The mask gives 0 to 7 even for a negative char, so default handles exactly 7. */
      switch (line[i] & 7) {
        case 0: h += 1; break;
        case 1: h ^= h >> 7; break;
        case 2: h *= 3; break;
        case 3: h -= i; break;
        case 4: h += (unsigned char)line[i]; break;
        case 5: h = (h << 5) | (h >> 59); break;
        case 6: h ^= 0x5555; break;
        default: h += h >> 3; break;
      }
    }
  }
  put_hex("vm", h);
  return (int)(h & 0x7F);
}
