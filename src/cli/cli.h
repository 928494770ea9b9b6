// The program as a shell sees it: its options, its standard output and its
// exit status.
//
// Where things are: cli/ is the program (main.cc) and its command line, a
// client of the library (include/orvane/orvane.h) like any other, which
// adds the parsing, the help, standard output's buffering and error and the
// signal handlers. Nothing includes it.
//
//   orvane [-s N | --seed N] [--strict] [--boot-steps N] [--extended-steps N]
//          [--instances N] [--slots-per-instance S] [--no-fold]
//          [-o FILE | --output FILE] [--trace FILE] [--phases FILE] [--json FILE]
//          [--save-state FILE [--save-every N]] [--resume FILE] [--quiet] [--]
//          | --state-info FILE | --check | -h | --help | -V | --version
//
// Exit status: 0 after a full run (or --help, --version, or a --check that
// found all to match); 1 when the lattice cannot be brought up, or when
// --check found a difference; 2 for a bad command line (nothing is allocated or
// run; two options naming one file, or an option naming the file standard
// output goes to, included) or when standard output cannot be written, in
// which case standard error gets the one line "orvane: write error:
// <reason>", or when an option's file cannot be opened or written ("orvane:
// --json '<file>': <reason>", "orvane: --json: folder 'nodir' does not
// exist"; see run_file_line); 3 with --strict after a run that ended
// with 0 although some allocation failed (see run_strict_end); a run stopped
// by a signal ends as the signal would have ended it (os/stop.h): a shell
// sees 128 + its number, 130 for SIGINT.
//
// Standard error: besides the error lines, a run shows a status line that
// rewrites itself while it goes (cli/progress.h), only when standard error
// is a terminal; a run seeded from the clock first says its seed ("orvane:
// seeded from the clock: N; repeat with --seed N"); a run stopped by a
// signal ends with what it kept ("orvane: stopped by SIGINT after step 184
// of 1500; kept: 't.csv', 'r.json', state 's.bin'"). --quiet turns all three
// off. Every line about a bad command line ends with CLI_TRY_LINE.
//
// Standard output is the process's own stdout, made ready before anything is
// written to it and needing no heap (a run whose every allocation fails still
// prints its lines, see CliOutput). Each line reaches the descriptor when it
// is printed, so a reader of a pipe sees the run as it goes, and the run can
// stop at its next check after a failure (see run.h). The bytes are the same
// on every system: no "\r\n" on Windows. A closed pipe ends the program by
// SIGPIPE unless SIGPIPE is ignored; then it is a write error, as it always
// is on Windows, which has no SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "api/api.h"
#include "os/mem_limit.h"
#include "os/stream.h"
#include "report/echo.h"
#include "run/run.h"
#include "run/state.h"
#include "report/version.h"

constexpr int CLI_EXIT_USAGE = 2;
constexpr int CLI_EXIT_WRITE_ERROR = RUN_EXIT_WRITE_FAILED;
constexpr int CLI_EXIT_STRICT = RUN_EXIT_STRICT;

inline constexpr const char CLI_VERSION_LINE[] = "orvane " ORVANE_VERSION "\n";
inline constexpr const char CLI_USAGE_LINE[] =
    "usage: orvane [--seed N] [--strict] [--boot-steps N] [--extended-steps N] [--instances N] "
    "[--slots-per-instance S] [--no-fold] [--output FILE] [--trace FILE] [--phases FILE] [--json FILE] "
    "[--save-state FILE] [--save-every N] [--resume FILE] [--state-info FILE] [--quiet] [--check] [--help] "
    "[--version]\n";
// The last line of every complaint about the command line.
inline constexpr const char CLI_TRY_LINE[] = "Try 'orvane --help' for more information.\n";

// ---- Command line ---------------------------------------------------------

enum CliAction { CLI_RUN, CLI_HELP, CLI_VERSION, CLI_CHECK, CLI_STATE_INFO, CLI_BAD };

enum CliProblem {
  CLI_OK,
  CLI_UNKNOWN_OPTION,    // culprit: the option
  CLI_MISSING_SEED,      // culprit: "--seed" or "-s", the last argument
  CLI_INVALID_SEED,      // culprit: the value given
  CLI_EXTRA_ARGUMENT,    // culprit: the argument
  CLI_MISSING_FILE,      // culprit: the option, last or given an empty name
  CLI_STDOUT_FILE,       // culprit: the option, given "-" (standard output carries the report)
  CLI_MISSING_VALUE,     // culprit: a size or step option, the last argument
  CLI_INVALID_VALUE,     // culprit: the value given; option: the option it was given to
  CLI_RING_TOO_LARGE,    // instances x slots per instance beyond the 32-bit slot index
  CLI_TOO_MANY_STEPS,    // boot + extended steps beyond the 32-bit step counter
  CLI_CHECK_WITH_OPTION, // --check with an option of a run (a seed, a size, a file); culprit: it
  CLI_INFO_WITH_OPTION,  // --state-info with another option of a run; culprit: it
  CLI_EVERY_WITHOUT_STATE,  // --save-every without --save-state; culprit: --save-every
  CLI_DASH_FILE,         // culprit: the next argument, taken for a file but an option's look; option: the option
};

// The range of each size and step option (cli_parse checks it).
using CliRange = RunRange;
inline constexpr CliRange CLI_BOOT_STEPS_RANGE = RUN_BOOT_STEPS_RANGE;
inline constexpr CliRange CLI_EXTENDED_STEPS_RANGE = RUN_EXTENDED_STEPS_RANGE;
inline constexpr CliRange CLI_INSTANCES_RANGE = RUN_INSTANCES_RANGE;
inline constexpr CliRange CLI_SLOTS_RANGE = RUN_SLOTS_RANGE;

struct CliArgs {
  CliAction action = CLI_RUN;
  bool has_seed = false;    // --seed given (else the run is seeded by the clock)
  uint32_t seed = 0;
  CliProblem problem = CLI_OK;  // CLI_OK unless action is CLI_BAD
  const char* culprit = nullptr;  // points into argv; null when there is none
  const CliRange* range = nullptr;  // CLI_MISSING_VALUE, CLI_INVALID_VALUE: the option's
  const char* suggestion = nullptr;  // CLI_UNKNOWN_OPTION: the long option it may have meant, without "--"
  const char* option = nullptr;  // CLI_DASH_FILE: the option as written ("--trace", "-o")
  bool quiet = false;       // --quiet given: no status line, seed or stop note on standard error
  bool strict = false;      // --strict given
  // Each file option's FILE, in the order of RUN_FILE_OPTIONS (report/options.h),
  // pointing into argv; null when not given (for --output: standard output).
  const char* files[RUN_FILE_COUNT] = {};
  // The run's sizes and lengths; the defaults make the standard run.
  int32_t boot_steps = RUN_BOOT_STEPS;
  int32_t extended_steps = RUN_EXTENDED_STEPS;
  int32_t instances = RUN_INSTANCES;
  int32_t slots_per_instance = RUN_SLOTS_PER_INSTANCE;
  bool fold = true;  // --no-fold clears it
  int32_t save_every = 0;  // --save-every N; 0: not given
  // Which of the run's options were given (CLI_GIVEN_*): a resumed run
  // takes the others from its state.
  uint32_t given = 0;
  const char* save_state = nullptr;  // --save-state FILE
  const char* resume = nullptr;      // --resume FILE
  const char* state_info = nullptr;  // --state-info FILE
};
constexpr uint32_t CLI_GIVEN_BOOT_STEPS = 1, CLI_GIVEN_EXTENDED_STEPS = 2, CLI_GIVEN_INSTANCES = 4,
                   CLI_GIVEN_SLOTS = 8, CLI_GIVEN_NO_FOLD = 16;

// Reads argv[1..argc-1]; allocates nothing. Options: "--seed N", "--seed=N",
// "-s N", "-sN", "--strict", "--check", "--help" or "-h", "--version" or "-V", the
// sizes and lengths "--boot-steps N", "--extended-steps N", "--instances N",
// "--slots-per-instance S" (or "--boot-steps=N" ...; each a whole number in its
// CliRange, and the ring instances x S and the step count boot + extended
// within 32 bits) and "--no-fold", and the files "-o FILE" ("-oFILE",
// "--output FILE", "--output=FILE"; "-" is standard output, as without the
// option), "--trace FILE", "--phases FILE", "--json FILE" (or "--trace=FILE"
// ...; a file may not be empty, and but for --output not "-"; the run opens
// them); a later seed, size or file replaces an earlier one. A file (of
// these and of the state's options) given as the next argument may not
// begin with "-" (but for --output's "-"): "--trace --no-fold" is a slip,
// and a file of that name is written "--trace=--no-fold" or "./--no-fold".
// An unknown long option is offered the one it is closest to (a unique long
// option within a small edit distance, or the one it is a unique beginning
// of). "--quiet" goes with any action. Short options
// are not bundled ("-hV" is
// unknown; an option's long name after one dash, "-strict", is unknown too,
// with the long option suggested). "--check" takes no option of a run.
// Restart: "--save-state FILE" and "--save-every N" (1 to 2^31 - 1; only
// with --save-state), "--resume FILE" (the run's options may then be left
// out: they come from the state, and those given must agree with it, but
// --extended-steps, which may be raised), and "--state-info FILE", which
// takes no other option of a run.
// "--" ends the options: every argument after it is an extra
// argument, which is a problem like any other. Any problem makes the whole
// command line bad (the first problem is reported); otherwise --help wins over
// --version, which wins over --check (run_selfcheck), which wins over a run.
CliArgs cli_parse(int argc, const char* const* argv);

// A seed is 1 or more decimal digits (nothing else: no sign, blank or prefix)
// with a value up to 4294967295. False, *seed untouched, otherwise.
bool cli_parse_seed(const char* text, uint32_t* seed);

// The same rule for a whole number from min to max (0 <= min <= max <= 2^32 - 1).
bool cli_parse_number(const char* text, int64_t min, int64_t max, int64_t* value);

// The problem's one line ("orvane: ...") and CLI_TRY_LINE. The argument it
// names is shown as echo_arg shows it.

// The long option (without "--") that an unknown `arg` ("--extended-step",
// "--extended-step=30") most likely meant, or null: the one within edit
// distance 2 (1 for a name of up to 5 characters) of the part before any
// '=', when a single one is closest; else the one it is a unique beginning of.
const char* cli_suggest(const char* arg);
void cli_print_problem(const CliArgs& args, FILE* err);

// What --help prints: CLI_USAGE_LINE, the options and the exit statuses.
void cli_print_help(FILE* out);



// ---- Standard output ------------------------------------------------------

// The program's output stream. The stream itself is not owned: the process's
// stdout in the program (any stream in tests), never opened or closed here.
// The record holds the stream's buffer, so it must stay in place, unmoved, as
// long as the stream is written to (the program keeps it for the process's
// lifetime).
//
// `error` is the reason of the stream's write failure: errno as it stands when
// the record first finds the stream's error flag set (cli_output_failed, or at
// the latest cli_output_close), as cli_stream_error reads it, 0 while it has
// found none. The C library leaves the failed write's errno there; the run's
// own files set errno as they are written, so the run records the reason
// right after the failed write and leaves errno so when it ends
// (run_sinks_close); a failed allocation leaves errno alone (mem.h), and a
// later failed write of the same stream gives the same reason. Only a failed
// write sets the flag, so an allocation failure is never a write error.
struct CliOutput {
  FILE* stream;
  int error;
  unsigned console_code_page;  // Windows: the console's code page to put back; 0: none
  char buffer[STREAM_BUFFER_BYTES];
};

// Makes `stream` the program's output, before any other operation on it:
// binary mode, so that "\n" is written as is; line-buffered in o->buffer, or
// unbuffered where the C library has no line buffering (Windows, whose C
// runtime takes _IOLBF for full buffering), so either way each line reaches
// the descriptor as it is printed; and when the stream is a Windows console,
// its output code page set to UTF-8, in which the fold line's arrow is
// written. Allocates nothing and cannot fail.
void cli_output_open(CliOutput* o, FILE* stream);

// True once a write to the stream has failed; the first call that finds it
// so records errno in o->error (kept from then on; EIO if errno is 0).
bool cli_output_failed(CliOutput* o);

// Flushes the stream (it stays open) and puts back the console's code page.
// Returns `status` when every write succeeded; otherwise prints
// "orvane: write error: <strerror(o->error)>" to err and returns
// CLI_EXIT_WRITE_ERROR.
int cli_output_close(CliOutput* o, int status, FILE* err);


// ---- Whole program --------------------------------------------------------


// The library's run of `config` (api/api.h) with its standard output on
// `out` (an open CliOutput; the report goes to config.output_path instead
// when set) and its error lines on config.err. The library refuses a ring
// larger than what the process can have, or two writers of one file, with
// status 2 before anything runs; the latter is followed by CLI_TRY_LINE.
// Returns the run's status, or CLI_EXIT_WRITE_ERROR after the write-error
// line.
int cli_run(RunConfig config, CliOutput* out);

// The program: parses argv, then prints help, the version or the problem, or
// runs (seeded by --seed or the wall clock) with output on `out` (an open
// CliOutput) and error lines on err (a strict run under --strict), its math
// the implementation `math` (xmath.h; test drivers choose one). Before a
// run, the stop handlers are installed (stop_install). Returns the exit
// status, for main to pass to stop_exit.
int cli_main(int argc, const char* const* argv, CliOutput* out, FILE* err, int64_t math = XM_AUTO);

// The same with the owner's hooks of the run taken from `owner`: its math,
// clock, allocation failure hook and stats (report/options.h). The command
// line gives everything else, and the run stops on the program's signals.
// A test's seam: it sees what the program's run allocates.
int cli_main(int argc, const char* const* argv, CliOutput* out, FILE* err, const RunConfig& owner);

// A resumed run's options: config takes the state's (run_state_config),
// then what the command line gives that may differ (the files, --strict, a
// longer --extended-steps, the state to save). False after "orvane:
// --instances 100 conflicts with the state 's.bin', whose run has
// --instances 4096" (or the like for --seed, --boot-steps,
// --slots-per-instance, --no-fold and a shorter --extended-steps) on err.
bool cli_resume_config(const CliArgs& args, const RunStateHead& head, RunConfig* config, FILE* err);
