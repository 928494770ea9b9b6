// Test driver: runs the whole sequence with the seed given as the first
// argument; optional second and third arguments shorten the boot run and the
// extended evolution. Standard output, write errors and the exit status are
// the program's own (cli_run).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "run/cli.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s SEED [BOOT_STEPS [EXTENDED_STEPS]]\n", argv[0]);
    return 2;
  }
  RunConfig config{static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)), nullptr, stderr};
  if (argc > 2) config.boot_steps = static_cast<int32_t>(std::strtol(argv[2], nullptr, 10));
  if (argc > 3) config.extended_steps = static_cast<int32_t>(std::strtol(argv[3], nullptr, 10));
  return cli_run(config, STDOUT_FILENO);
}
