// Test driver: runs the whole sequence with the seed given as the one argument.
#include <cstdio>
#include <cstdlib>

#include "run/run.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEED\n", argv[0]);
    return 2;
  }
  const unsigned long seed = std::strtoul(argv[1], nullptr, 10);
  return run_sequence(static_cast<uint32_t>(seed), stdout, stderr);
}
