#include "run/cli.h"

#include <cstring>
#include <ctime>

namespace {

// What --help prints after CLI_USAGE_LINE.
const char kHelpBody[] =
    "\n"
    "Simulates a ring lattice of coupled phase oscillators and prints the run.\n"
    "The run is seeded from the clock unless a seed is given.\n"
    "\n"
    "  --seed N    seed the run with N (0 to 4294967295), to repeat a run exactly\n"
    "  --help      print this help and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Exit status: 0 after a full run; 1 when the lattice cannot be brought up;\n"
    "2 for a bad command line or when standard output cannot be written.\n";

bool same(const char* a, const char* b) {
  return std::strcmp(a, b) == 0;
}

// A bad command line: the first problem and what caused it.
CliArgs bad(CliProblem problem, const char* culprit) {
  return CliArgs{CLI_BAD, false, 0, problem, culprit};
}

}  // namespace

// Invariant: accepts one or more decimal digits (leading zeros allowed) whose
// value fits 32 bits; the running value is given up as soon as it passes
// 4294967295, so it never exceeds 4294967295 * 10 + 9, which fits 64 bits.
bool cli_parse_seed(const char* text, uint32_t* seed) {
  uint64_t value = 0;
  size_t digits = 0;
  for (const char* p = text; *p; ++p, ++digits) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > UINT32_MAX) return false;
  }
  if (digits == 0) return false;
  *seed = static_cast<uint32_t>(value);
  return true;
}

// Invariant: reads argv left to right and stops at the first problem; reads
// nothing beyond argv[argc - 1].
CliArgs cli_parse(int argc, const char* const* argv) {
  bool help = false, version = false, has_seed = false;
  uint32_t seed = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (same(a, "--help")) {
      help = true;
    } else if (same(a, "--version")) {
      version = true;
    } else if (same(a, "--seed") || std::strncmp(a, "--seed=", 7) == 0) {
      const char* value = a + 6;
      if (*value == '=') {
        ++value;
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        return bad(CLI_MISSING_SEED, nullptr);
      }
      if (!cli_parse_seed(value, &seed)) return bad(CLI_INVALID_SEED, value);
      has_seed = true;
    } else if (a[0] == '-' && a[1] != '\0') {
      return bad(CLI_UNKNOWN_OPTION, a);
    } else {
      return bad(CLI_EXTRA_ARGUMENT, a);
    }
  }
  const CliAction action = help ? CLI_HELP : version ? CLI_VERSION : CLI_RUN;
  return CliArgs{action, has_seed, seed, CLI_OK, nullptr};
}

void cli_print_problem(const CliArgs& args, FILE* err) {
  const char* culprit = args.culprit ? args.culprit : "";
  switch (args.problem) {
    case CLI_UNKNOWN_OPTION:
      std::fprintf(err, "orvane: unknown option '%s'\n", culprit);
      break;
    case CLI_MISSING_SEED:
      std::fputs("orvane: option '--seed' needs a value\n", err);
      break;
    case CLI_INVALID_SEED:
      std::fprintf(err, "orvane: invalid seed '%s': expected a whole number from 0 to 4294967295\n",
                   culprit);
      break;
    case CLI_EXTRA_ARGUMENT:
      std::fprintf(err, "orvane: unexpected argument '%s'\n", culprit);
      break;
    case CLI_OK:
      break;
  }
  std::fputs(CLI_USAGE_LINE, err);
  std::fflush(err);
}

void cli_print_help(FILE* out) {
  std::fputs(CLI_USAGE_LINE, out);
  std::fputs(kHelpBody, out);
}

int cli_run(RunConfig config, int out_fd) {
  CliOutput o;
  int status = CLI_EXIT_WRITE_ERROR;
  if (cli_output_open(&o, out_fd)) {
    config.out = o.stream;
    status = run_sequence_config(config);
  }
  return cli_output_close(&o, status, config.err);
}

// Invariant: a bad command line is reported before anything is allocated or
// written to out_fd; every other path goes through one CliOutput, so a write
// error always ends in status 2 and its one line.
int cli_main(int argc, const char* const* argv, int out_fd, FILE* err) {
  const CliArgs args = cli_parse(argc, argv);
  if (args.action == CLI_BAD) {
    cli_print_problem(args, err);
    return CLI_EXIT_USAGE;
  }
  if (args.action == CLI_RUN) {
    const uint32_t seed =
        args.has_seed ? args.seed : static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)));
    return cli_run(RunConfig{seed, nullptr, err}, out_fd);
  }
  CliOutput o;
  if (cli_output_open(&o, out_fd)) {
    if (args.action == CLI_HELP)
      cli_print_help(o.stream);
    else
      std::fputs(CLI_VERSION_LINE, o.stream);
  }
  return cli_output_close(&o, 0, err);
}
