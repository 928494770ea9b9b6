// A run's options, as the command line (or a program) gives them: what the
// run sequence (run/run.h) does, and what the reports record of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/mem.h"
#include "os/rtc.h"
#include "os/stop.h"
#include "report/events.h"
#include "sim/context.h"
#include "sim/lattice.h"
#include "xmath/xmath.h"

// The standard run: its lengths and the ring it brings up (the command line
// may choose others; see RunConfig).
constexpr int32_t RUN_BOOT_STEPS = 500;
constexpr int32_t RUN_EXTENDED_STEPS = 1000;
constexpr int32_t RUN_INSTANCES = LATTICE_INSTANCES;
constexpr int32_t RUN_SLOTS_PER_INSTANCE = LATTICE_SLOTS_PER_INSTANCE;

// The range of each size and length, as the command line names and checks
// it (with the two sums: instances x slots within the 32-bit slot index,
// boot + extended steps within the 32-bit step counter).
struct RunRange {
  const char* option;  // "--boot-steps", ...
  int64_t min, max;
};
inline constexpr RunRange RUN_BOOT_STEPS_RANGE{"--boot-steps", 0, INT32_MAX};
inline constexpr RunRange RUN_EXTENDED_STEPS_RANGE{"--extended-steps", 0, INT32_MAX};
inline constexpr RunRange RUN_INSTANCES_RANGE{"--instances", 1, FOLD_MAX_INSTANCES};
inline constexpr RunRange RUN_SLOTS_RANGE{"--slots-per-instance", 1, INT32_MAX};
inline constexpr RunRange RUN_SAVE_EVERY_RANGE{"--save-every", 1, INT32_MAX};

// Exit statuses of a run.
constexpr int RUN_EXIT_OK = 0;             // the full run
constexpr int RUN_EXIT_NO_LATTICE = 1;     // the lattice could not be brought up
constexpr int RUN_EXIT_WRITE_FAILED = 2;   // `out` or an option's file could not be written
constexpr int RUN_EXIT_STRICT = 3;         // strict: the run went on although an allocation failed
// A run stopped by a signal ends with stop_status (os/stop.h): 128 + the
// signal's number on POSIX systems, STATUS_CONTROL_C_EXIT on Windows.

// What the allocator of a run counted (base/mem.h), from its start to its
// end; `pools_left` and `heap_left` are the pools and the heap blocks still
// live when everything was released (0 unless something leaked).
struct RunStats {
  uint64_t attempts;
  uint64_t failures;
  uint64_t refused;
  int pools_left;
  int64_t heap_left;
};

struct RunStateHead;  // run/state.h

// What a run tells its owner's progress hook (RunConfig::progress), beyond
// the model's own kinds (sim/context.h: the slots made, the fold's pairs):
// each step done (`done` of the phase's `total`, counted from 1), a line
// about to be written to the run's output (a report line) or to its error
// stream, and the run's end, after which it tells nothing more. The hook may
// write to the terminal, but never to the run's output, and must not touch
// the run: with it or without, the run takes the same draws and allocations
// and writes the same bytes.
enum RunProgressKind : int32_t {
  RUN_PROGRESS_SLOTS = SIM_PROGRESS_SLOTS,
  RUN_PROGRESS_FOLD = SIM_PROGRESS_FOLD,
  RUN_PROGRESS_BOOT,
  RUN_PROGRESS_EXTENDED,
  RUN_PROGRESS_LINE,
  RUN_PROGRESS_ERROR_LINE,
  RUN_PROGRESS_END,
};
using RunProgressFn = SimProgressFn;

// The run's options: its lengths and its ring (the defaults are the
// standard run: 500 boot and 1000 extended steps on 4096 instances of 4 slots,
// folded once) and the options' files. The sizes are the caller's to check
// (cli_parse does): instances x slots_per_instance within 32 bits, both at
// least 1, the steps at least 0 and their sum within 32 bits. A ring whose
// lattice cannot be brought up ends like any failed bring-up (status 1).
//
// Each file that a path names is opened before anything else happens; one
// that cannot be opened ends the run at once with status 2 and the line
// "orvane: --json '<path>': <reason>" (or "orvane: --json: folder 'nodir'
// does not exist", run_file_line) on `err`, before a byte is written to `out` or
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

  // The owner's hooks (the command line leaves them as they are).
  const StopFlag* stop = nullptr;   // the owner's stop flag (os/stop.h); null: never stopped
  int64_t math = XM_AUTO;           // the math implementation (xmath/xmath.h)
  RtcClock clock{};                 // the clock and sleep of the pacing (os/rtc.h)
  MemFailFn mem_fail = nullptr;     // the allocator's failure hook (base/mem.h)
  void* mem_fail_ctx = nullptr;
  RunStats* stats = nullptr;        // when set: the allocator's counts at the run's end
  const RunReaders* readers = nullptr;  // a program's readers of the events (report/events.h)
  bool* complete = nullptr;             // when set: whether the run went through every phase
  RunProgressFn progress = nullptr;     // when set: told how far the run has come (RunProgressKind)
  void* progress_user = nullptr;
  // Restart (run/state.h). With save_state_path the run's whole state is
  // written to that file, whole or absent, at the end, when a stop ends the
  // run, and, with save_every, after every save_every-th step (counted over
  // the whole run); a stop then ends the run only between steps, where a
  // state can be saved. With `resume` the run goes on from the state it
  // describes (read from resume_path), whose options the rest of this record
  // must hold (run_state_config fills them in).
  const char* save_state_path = nullptr;
  int32_t save_every = 0;  // 0: no periodic saves
  const char* resume_path = nullptr;
  const RunStateHead* resume = nullptr;
};

// The options' files, the one list of them: each option's names, the member
// of RunConfig that holds its path, and its line of --help. In this order a
// run opens, writes and ends them, and the command line reads them and
// checks them against one another. "-" names standard output for the
// report's own option (as if it were not given) and is refused by the
// others.
struct RunFileOption {
  const char* option;            // the long name, "--trace"
  const char* short_option;      // "-o"; null: none
  const char* RunConfig::*path;  // where a run's options keep the file's path
  bool dash_is_stdout;
  const char* help;              // the option's line of --help
};
inline constexpr RunFileOption RUN_FILE_OPTIONS[] = {
    {"--output", "-o", &RunConfig::output_path, true,
     "  -o, --output FILE  the report into FILE instead of standard output, the same bytes\n"},
    {"--trace", nullptr, &RunConfig::trace_path, false,
     "  --trace FILE    one CSV row per step: t, var, omega, consensus, locked, order R\n"},
    {"--phases", nullptr, &RunConfig::phases_path, false,
     "  --phases FILE   every slot's phase and amplitude at each checkpoint and at the end (CSV)\n"},
    {"--json", nullptr, &RunConfig::json_path, false,
     "  --json FILE     the whole run as one JSON document, written at its end\n"},
};
constexpr size_t RUN_FILE_COUNT = sizeof RUN_FILE_OPTIONS / sizeof RUN_FILE_OPTIONS[0];
