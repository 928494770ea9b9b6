// The program's one fixed run: bring-up, boot run, reports, fold, extended
// evolution, teardown. Its output is a function of the seed alone.
#pragma once

#include <cstdint>
#include <cstdio>

#include "sim/lattice.h"
#include "report/events.h"

// The standard run: its lengths and the ring it brings up (the command line
// may choose others; see RunConfig).
constexpr int32_t RUN_BOOT_STEPS = 500;
constexpr int32_t RUN_EXTENDED_STEPS = 1000;
constexpr int32_t RUN_INSTANCES = LATTICE_INSTANCES;
constexpr int32_t RUN_SLOTS_PER_INSTANCE = LATTICE_SLOTS_PER_INSTANCE;

// Exit statuses of a run.
constexpr int RUN_EXIT_OK = 0;             // the full run
constexpr int RUN_EXIT_NO_LATTICE = 1;     // the lattice could not be brought up
constexpr int RUN_EXIT_WRITE_FAILED = 2;   // `out` or an option's file could not be written
constexpr int RUN_EXIT_STRICT = 3;         // strict: the run went on although an allocation failed
// A run stopped by a signal ends with stop_status (os/stop.h): 128 + the
// signal's number on POSIX systems, STATUS_CONTROL_C_EXIT on Windows.

// Runs the whole sequence with rand15 seeded by `seed`, writing status lines
// to `out` and error lines to `err`. Returns the exit status: 0 after the full
// run, 1 when the lattice cannot be brought up, 2 when `out` shows a write
// error (its error flag) or an option's file failed, stop_status when a stop
// was asked for (os/stop.h).
//
// A run whose output cannot be written stops instead of computing on unseen:
// the outputs are tested (run_sinks_ok, events.h) after the opening lines (a
// failure there ends the run before anything is allocated), after every
// phase, after each boot-run checkpoint line, each progress line of the
// extended evolution and each lock line, and, when a trace is written, after
// every step. A stop asked for (stop_requested) is looked at in the same
// places and after every step: the run finishes the step under way and stops
// there. The run then releases everything it made and skips the closing
// line; it prints nothing about a failure of `out`, whose cause only the
// stream's owner knows. A stream that holds lines back (fully buffered) shows
// a failure only when it flushes, so the program's stream is line-buffered.
int run_sequence(uint32_t seed, FILE* out, FILE* err);

// The same sequence with its lengths and its ring chosen (the defaults are the
// standard run: 500 boot and 1000 extended steps on 4096 instances of 4 slots,
// folded once) and the options' files. The sizes are the caller's to check
// (cli_parse does): instances x slots_per_instance within 32 bits, both at
// least 1, the steps at least 0 and their sum within 32 bits. A ring whose
// lattice cannot be brought up ends like any failed bring-up (status 1).
//
// Each file that a path names is opened before anything else happens; one
// that cannot be opened ends the run at once with status 2 and the line
// "orvane: '<path>': <reason>" on `err`, before a byte is written to `out` or
// anything is allocated, and leaves every file as it was. A write error on a
// file ends the run like one on `out`, and its line names the file. Each file
// is written whole or not at all (os/file.h): it takes its name when the
// run ends, complete, stopped or failed elsewhere; one that failed keeps its
// target as it was. Without paths no file is touched and no step does any
// work beyond the run's own.
struct RunConfig {
  uint32_t seed;
  FILE* out;
  FILE* err;
  int32_t boot_steps = RUN_BOOT_STEPS;
  int32_t extended_steps = RUN_EXTENDED_STEPS;
  int32_t instances = RUN_INSTANCES;                    // the ring at bring-up
  int32_t slots_per_instance = RUN_SLOTS_PER_INSTANCE;  // one row of the ring
  bool fold = true;  // false: no fold, and no fold lines; the ring keeps its size
  const char* output_path = nullptr;  // the text report, into this file instead of `out`
  const char* trace_path = nullptr;   // one CSV row per step
  const char* phases_path = nullptr;  // every slot's phase and amplitude at each checkpoint and the end
  const char* json_path = nullptr;    // the run as one JSON document
  bool seed_from_clock = false;       // the seed was read from the clock (the JSON says so)
  // Strict: a run that would end with 0 although an allocation failed during
  // it ends with run_strict_end's line and RUN_EXIT_STRICT instead (which the
  // JSON document records); its output is otherwise the same.
  bool strict = false;
  // When set, the errno of the first failed write of `out` is kept here (0:
  // none), read right after the write, for the caller's error line.
  int* out_error = nullptr;
  // When set, the run's digest (events.h) is kept here, from RUN_DIGEST_START;
  // `out` may then be null, and the text report is digested without being written.
  uint64_t* digest = nullptr;
};
int run_sequence_config(const RunConfig& config);

// The slots of the ring at the end of the run: instances x slots_per_instance,
// doubled by the fold when the fold is asked for and the doubled ring stays
// within FOLD_MAX_INSTANCES and 32-bit indices (as prismatic_fold decides).
int64_t run_final_slots(const RunConfig& config);

// About what a run of `config` takes in memory: its ring's storage
// (lattice_storage_bytes, every slot of the final ring and at least the
// eight the report reads) and RUN_BASE_BYTES for the program itself.
constexpr uint64_t RUN_BASE_BYTES = uint64_t{8} << 20;
uint64_t run_memory_bytes(const RunConfig& config);

// The strict ending of a run that came to `status` after `failed` refused
// allocations (mem_refused() over the run): when the status is 0 and failed
// is not, prints "orvane: N allocations failed; the results are not those of
// seed S" (N = 1: "1 allocation failed") to err and returns RUN_EXIT_STRICT.
// Otherwise returns `status` and prints nothing: a run that ended with 1 or 2
// has already said why it failed.
int run_strict_end(int status, uint64_t failed, uint32_t seed, FILE* err);

// Where a run came from, as the JSON's "build" object records it: the
// program's version (ORVANE_VERSION, run/version.h, made by the build from
// CMakeLists.txt), the source's revision (`git describe --always --dirty` at
// build time; "unknown" in a build from a source tree without git), the
// compiler's name and version, and the operating system and architecture the
// program was built for.
struct RunBuild {
  const char* version;
  const char* revision;
  const char* compiler;  // "gcc 12.2.0", "clang 14.0.6"
  const char* os;        // "linux", "windows", ...
  const char* arch;      // "x86_64", "aarch64", "riscv64", "s390x", ...
};
RunBuild run_build();

// ---- The phases' pieces, for the run sequence and its tests ---------------

constexpr double RUN_DT = 0x1p-15;  // the step size of both evolution phases, seconds

// One lattice step of the run (step number `step` of `phase`) and its events:
// the lock, when the step's consensus check locked the domain, then the step
// itself when a reader wants steps. Returns run_sinks_ok after those events,
// true when there were none.
bool run_step(RunSinks* sinks, Lattice* lattice, RunPhase phase, int32_t step);

// The extended evolution: its header, `steps` steps and a progress line after
// every step whose number is a multiple of 100. Stops (false) at the first
// check that finds an output failed: nobody would see the steps after it.
bool run_extended(RunSinks* sinks, Lattice* lattice, int32_t steps);

// A constant record as the constants report shows it.
RunConstant run_read_constant(const Slot& s);

// Reads the first-eight-slots report: one line for each of slots 0..7 that
// lattice_get_slot gives (which may create the first chunk, as the report
// always could). Returns the number of lines.
int32_t run_read_slots(Lattice* lattice, RunSlotLine lines[8]);
