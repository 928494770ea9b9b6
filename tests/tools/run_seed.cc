// Test driver: the program itself (its options, output, files and exit
// statuses: cli_main) with the math layer on a chosen implementation, which
// the program does not offer. --emulated-fma first makes the math layer run
// what a CPU without FMA runs (the best implementation this CPU has without
// the fma instruction: vector code with fused multiply-add emulated),
// whatever this CPU offers. --target NAME makes it run the implementation of
// that name (xm_math_name, with '_' for ' ' and no commas: AVX3, AVX2,
// scalar, AVX_emulated_fma, ...) when this CPU runs it, and fails otherwise:
// for timing and counting each. Every other argument is the program's, and
// it ends as the program does (a stopped run as its signal would end it).
//
//   orvane_seeded [--emulated-fma] [--target NAME] [ORVANE OPTIONS...]
#include <cstdio>
#include <cstring>
#include <string>

#include "os/stop.h"
#include "cli/cli.h"
#include "os/args.h"
#include "os/stream.h"
#include "xmath/xmath.h"

namespace {

// The math layer's name for an implementation, as --target spells it.
bool target_named(int64_t target, const char* want) {
  std::string name;
  for (const char* c = xm_math_name(xm_math(target)); *c; ++c)
    if (*c != ',') name += *c == ' ' ? '_' : *c;
  return name == want;
}

// The implementation called `name` into *target; false when this CPU runs none.
bool target_of(const char* name, int64_t* target) {
  int64_t candidates[16] = {XM_SCALAR, XM_SCALAR_EMULATED};
  const size_t n = 2 + xm_vector_targets(candidates + 2, 14);
  for (size_t i = 0; i < n; ++i) {
    if (!target_named(candidates[i], name)) continue;
    *target = candidates[i];
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  argv = args_utf8(argc, argv);
  int first = 1;  // the first of the program's own arguments
  int64_t math = XM_AUTO;
  while (first < argc) {
    if (std::strcmp(argv[first], "--emulated-fma") == 0) {
      math = XM_WITHOUT_FMA;
      ++first;
    } else if (std::strcmp(argv[first], "--target") == 0 && first + 1 < argc) {
      if (!target_of(argv[first + 1], &math)) {
        std::fprintf(stderr, "orvane_seeded: this CPU runs no implementation %s\n", argv[first + 1]);
        return 2;
      }
      first += 2;
    } else {
      break;
    }
  }
  // The program's argv: its name, then the arguments after the driver's own.
  argv[first - 1] = argv[0];
  static CliOutput out;  // holds standard output's buffer for the process's lifetime
  cli_output_open(&out, stdout);
  stream_binary(stderr);
  return stop_exit(cli_main(argc - first + 1, argv + first - 1, &out, stderr, math));
}
