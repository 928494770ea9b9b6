// orvane: takes no input; the seed is the wall clock's low 32 bits.
#include <cstdio>
#include <ctime>

#include "run/run.h"

int main() {
  const uint32_t seed = static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)));
  return run_sequence(seed, stdout, stderr);
}
