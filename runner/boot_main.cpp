/*
 * Prints a notice that no game can run yet and exits with code 0.
 */
#include <cstdio>

int main(int argc, char** argv) {
  std::printf("quorrel2: not yet able to run a game\n");
  return 0;
}
