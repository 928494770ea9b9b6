// Test driver: runs the whole sequence with the seed given as the first
// argument; optional second and third arguments shorten the boot run and the
// extended evolution. Standard output, write errors and the exit status are
// the program's own (cli_run). --emulated-fma first makes the math layer run
// what a CPU without FMA runs (the best implementation this CPU has without
// the fma instruction: vector code with fused multiply-add emulated),
// whatever this CPU offers. --trace, --phases and --json FILE write the
// program's files (given before the seed, each with its file as the next
// argument; checked by the program's own parser, not here).
//
//   orvane_seeded [--emulated-fma] [--trace F] [--phases F] [--json F] SEED [BOOT_STEPS [EXTENDED_STEPS]]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run/cli.h"
#include "xmath/xmath.h"

int main(int argc, char** argv) {
  RunConfig config{0, nullptr, stderr};
  --argc;
  ++argv;
  for (; argc > 0 && argv[0][0] == '-'; --argc, ++argv) {
    if (std::strcmp(argv[0], "--emulated-fma") == 0) {
      xm_force_target(XM_WITHOUT_FMA);
      continue;
    }
    if (argc < 2) break;
    const char** path = std::strcmp(argv[0], "--trace") == 0    ? &config.trace_path
                        : std::strcmp(argv[0], "--phases") == 0 ? &config.phases_path
                        : std::strcmp(argv[0], "--json") == 0   ? &config.json_path
                                                                : nullptr;
    if (!path) break;
    *path = argv[1];
    --argc;
    ++argv;
  }
  if (argc < 1 || argc > 3 || argv[0][0] == '-') {
    std::fprintf(stderr,
                 "usage: orvane_seeded [--emulated-fma] [--trace F] [--phases F] [--json F] SEED "
                 "[BOOT_STEPS [EXTENDED_STEPS]]\n");
    return 2;
  }
  config.seed = static_cast<uint32_t>(std::strtoul(argv[0], nullptr, 10));
  if (argc > 1) config.boot_steps = static_cast<int32_t>(std::strtol(argv[1], nullptr, 10));
  if (argc > 2) config.extended_steps = static_cast<int32_t>(std::strtol(argv[2], nullptr, 10));
  static CliOutput out;  // holds standard output's buffer for the process's lifetime
  cli_output_open(&out, stdout);
  cli_stream_binary(stderr);
  return cli_run(config, &out);
}
