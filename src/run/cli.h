// The program as a shell sees it: its options, its standard output and its
// exit status.
//
//   orvane [--seed N] | --help | --version
//
// Exit status: 0 after a full run (or --help, --version); 1 when the lattice
// cannot be brought up; 2 for a bad command line (nothing is allocated or
// run) or when standard output cannot be written, in which case standard
// error gets the one line "orvane: write error: <reason>".
//
// Standard output is a line-buffered stream that records why its first write
// failed (the errno of that write). Each line reaches the descriptor when it
// is printed, so a reader of a pipe sees the run as it goes, and the run can
// stop at its next check after a failure (see run.h). A closed pipe ends the
// program by SIGPIPE unless SIGPIPE is ignored; then it is a write error.
#pragma once

#include <cstdint>
#include <cstdio>

#include "run/run.h"

constexpr int CLI_EXIT_USAGE = 2;
constexpr int CLI_EXIT_WRITE_ERROR = RUN_EXIT_WRITE_FAILED;

inline constexpr const char CLI_VERSION_LINE[] = "orvane 2.7\n";
inline constexpr const char CLI_USAGE_LINE[] = "usage: orvane [--seed N] [--help] [--version]\n";

// ---- Command line ---------------------------------------------------------

enum CliAction { CLI_RUN, CLI_HELP, CLI_VERSION, CLI_BAD };

enum CliProblem {
  CLI_OK,
  CLI_UNKNOWN_OPTION,    // culprit: the option
  CLI_MISSING_SEED,      // "--seed" was the last argument
  CLI_INVALID_SEED,      // culprit: the value given
  CLI_EXTRA_ARGUMENT,    // culprit: the argument
};

struct CliArgs {
  CliAction action;
  bool has_seed;            // --seed given (else the run is seeded by the clock)
  uint32_t seed;
  CliProblem problem;       // CLI_OK unless action is CLI_BAD
  const char* culprit;      // points into argv; null when there is none
};

// Reads argv[1..argc-1]; allocates nothing. Options: "--seed N", "--seed=N",
// "--help", "--version"; a later --seed replaces an earlier one. Any problem
// makes the whole command line bad (the first problem is reported); otherwise
// --help wins over --version, which wins over a run.
CliArgs cli_parse(int argc, const char* const* argv);

// A seed is 1 or more decimal digits (nothing else: no sign, blank or prefix)
// with a value up to 4294967295. False, *seed untouched, otherwise.
bool cli_parse_seed(const char* text, uint32_t* seed);

// The problem's one line ("orvane: ...") and CLI_USAGE_LINE.
void cli_print_problem(const CliArgs& args, FILE* err);

// What --help prints: CLI_USAGE_LINE, the options and the exit statuses.
void cli_print_help(FILE* out);

// ---- Standard output ------------------------------------------------------

// A line-buffered stream on a descriptor that this record does not own (the
// descriptor is neither opened nor closed here). `error` is the errno of the
// first write that failed, captured inside that write; 0 while all went well.
// The record must stay in place while `stream` is open.
struct CliOutput {
  int fd;
  int error;
  FILE* stream;
  char buffer[4096];
};

// Opens o->stream on fd. False when the stream cannot be made (o->error is
// then its errno and o->stream null); nothing is written in that case.
bool cli_output_open(CliOutput* o, int fd);

// Flushes and closes o->stream (when open). Returns `status` when every write
// succeeded; otherwise prints "orvane: write error: <strerror(o->error)>" to
// err and returns CLI_EXIT_WRITE_ERROR.
int cli_output_close(CliOutput* o, int status, FILE* err);

// ---- Whole program --------------------------------------------------------

// The run sequence of `config` with its standard output on out_fd through a
// CliOutput (config.out is replaced); config.err stays. Returns the run's
// status, or CLI_EXIT_WRITE_ERROR after the write-error line.
int cli_run(RunConfig config, int out_fd);

// The program: parses argv, then prints help, the version or the problem, or
// runs (seeded by --seed or the wall clock) with output on out_fd and error
// lines on err. Returns the exit status.
int cli_main(int argc, const char* const* argv, int out_fd, FILE* err);
