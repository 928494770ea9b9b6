// Test driver: runs the whole sequence with the seed given as the first
// argument; optional second and third arguments shorten the boot run and the
// extended evolution. Standard output, write errors and the exit status are
// the program's own (cli_run). --emulated-fma first makes the math layer run
// what a CPU without FMA runs (the best implementation this CPU has without
// the fma instruction: vector code with fused multiply-add emulated),
// whatever this CPU offers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run/cli.h"
#include "xmath/xmath.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--emulated-fma") == 0) {
    xm_force_target(XM_WITHOUT_FMA);
    --argc;
    ++argv;
  }
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: orvane_seeded [--emulated-fma] SEED [BOOT_STEPS [EXTENDED_STEPS]]\n");
    return 2;
  }
  RunConfig config{static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)), nullptr, stderr};
  if (argc > 2) config.boot_steps = static_cast<int32_t>(std::strtol(argv[2], nullptr, 10));
  if (argc > 3) config.extended_steps = static_cast<int32_t>(std::strtol(argv[3], nullptr, 10));
  static CliOutput out;  // holds standard output's buffer for the process's lifetime
  cli_output_open(&out, stdout);
  cli_stream_binary(stderr);
  return cli_run(config, &out);
}
