// Test driver: runs the whole sequence with the seed given as the first
// argument; optional second and third arguments shorten the boot run and the
// extended evolution. Standard output, write errors and the exit status are
// the program's own (cli_run). --emulated-fma first makes the math layer run
// what a CPU without FMA runs (the best implementation this CPU has without
// the fma instruction: vector code with fused multiply-add emulated),
// whatever this CPU offers. --trace, --phases and --json FILE write the
// program's files (given before the seed, each with its file as the next
// argument; checked by the program's own parser, not here). --target NAME
// makes the math layer run the implementation of that name (xm_target_name,
// with '_' for ' ' and no commas: AVX3, AVX2, scalar, AVX_emulated_fma, ...)
// when this CPU runs it, and fails otherwise: for timing and counting each.
//
//   orvane_seeded [--emulated-fma] [--target NAME] [--trace F] [--phases F] [--json F] SEED
//                 [BOOT_STEPS [EXTENDED_STEPS]]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "run/cli.h"
#include "xmath/xmath.h"

namespace {

// The math layer's name for an implementation, as --target spells it.
bool target_named(const char* want) {
  std::string name;
  for (const char* c = xm_target_name(); *c; ++c)
    if (*c != ',') name += *c == ' ' ? '_' : *c;
  return name == want;
}

// Forces the implementation called `name`; false when this CPU runs none.
bool force_target_named(const char* name) {
  int64_t candidates[16] = {XM_SCALAR, XM_SCALAR_EMULATED};
  const size_t n = 2 + xm_vector_targets(candidates + 2, 14);
  for (size_t i = 0; i < n; ++i) {
    xm_force_target(candidates[i]);
    if (target_named(name)) return true;
  }
  xm_force_target(XM_AUTO);
  return false;
}

}  // namespace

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
    if (std::strcmp(argv[0], "--target") == 0) {
      if (!force_target_named(argv[1])) {
        std::fprintf(stderr, "orvane_seeded: this CPU runs no implementation %s\n", argv[1]);
        return 2;
      }
      --argc;
      ++argv;
      continue;
    }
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
                 "usage: orvane_seeded [--emulated-fma] [--target NAME] [--trace F] [--phases F] "
                 "[--json F] SEED [BOOT_STEPS [EXTENDED_STEPS]]\n");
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
