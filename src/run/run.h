// The program's one fixed run: bring-up, boot run, reports, fold, extended
// evolution, teardown. Its output is a function of the seed alone.
//
// Where things are: this room (run/) holds the sequence and its context, the
// one record of everything a run owns; the model it drives is in sim/, the
// readers of its events in report/, the program around it in cli/, and the
// interface for other programs in include/orvane/orvane.h (api/).
#pragma once

#include <cstdint>
#include <cstdio>

#include "report/events.h"
#include "os/mem_limit.h"
#include "report/options.h"
#include "sim/checkpoint.h"
#include "sim/context.h"
#include "sim/lattice.h"

// Where a run stands, between two of its pieces: the places where a run
// that saves its state may stop and where its state is saved (state.h).
enum RunStage : int32_t {
  RUN_STAGE_START,     // nothing done: bring-up and the boot run's opening are next
  RUN_STAGE_BOOT,      // the constants made: boot step `step` is next (the boot steps: the reports)
  RUN_STAGE_FOLD,      // the reports after the boot run made: the fold is next
  RUN_STAGE_EXTENDED,  // the extended evolution's header made: its step `step` is next (its steps: the end)
};
struct RunCursor {
  RunStage stage;
  int32_t step;
};

/*
** One run's context: the model's context (generator, allocator, math, clock,
** stop flag, error lines), the readers of its events, the boot run's two
** high-precision constants and what the run has made. Nothing of a run lives
** anywhere else, so runs on several threads share nothing, and a run's whole
** state is this record and what it points to.
**
** run_context_init makes one for `config` with the text report alone on
** config.out (the pieces below, for a caller that runs them itself);
** run_sequence_config makes its own, with the files. run_context_release
** returns everything the run made; the record may be initialised again.
*/
struct RunContext {
  SimContext sim;
  RunSinks sinks;
  FILE* err;               // the error lines (sim.error writes them here)
  Slot phi, pi;            // empty until the boot run makes them
  Lattice* lattice;        // null until bring-up
  CheckpointStore* store;  // null: no checkpoints could be kept
  RunConfig config;        // the run's options (a copy)
  RunCursor at;            // where the run stands
  // Saving its state: the flag that ends the run's work (sim.stop and the
  // sinks' cut), requested by run_at alone, where a state can be saved; null
  // when the run saves none. The last save's steps, and whether a save failed.
  StopFlag* held;
  int64_t saved_steps;
  bool saved_at_end;
  bool save_failed;
};
void run_context_init(RunContext* run, const RunConfig& config);
void run_context_release(RunContext* run);

// Runs the whole sequence with the generator seeded by `seed`, writing status lines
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

// The sequence of `config` (report/options.h): its lengths, its ring, its
// files and its owner's hooks.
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
// allocations (its allocator's `refused`): when the status is 0 and failed
// is not, prints "orvane: N allocations failed; the results are not those of
// seed S" (N = 1: "1 allocation failed") to err and returns RUN_EXIT_STRICT.
// Otherwise returns `status` and prints nothing: a run that ended with 1 or 2
// has already said why it failed.
int run_strict_end(int status, uint64_t failed, uint32_t seed, FILE* err);


// ---- What a run is refused for before it starts ----------------------------

// One writer per file: true when no two of config's files (output, trace,
// phases, JSON) are the same file and none is the file that `out` (standard
// output) goes to, by name or by identity (file_same, file_is_stream:
// through hard and symbolic links too). Otherwise false, after the line
// "orvane: --trace and --json name the same file '<file>'" or "orvane:
// --json names the file standard output goes to, '<file>'" (the name as
// echo_arg shows it) on err. Looks at the file system;
// writes and allocates nothing of its own.
bool run_check_writers(const RunConfig& config, FILE* out, FILE* err);

// False, with "orvane: a ring of N slots (M after the fold) needs about X MiB
// of memory; <the limit>" on err, when what the run of `config` would take
// (run_memory_bytes) exceeds what the process can have now (`limit`,
// mem_limit: MEM_LIMIT_NONE refuses nothing). The limit is named as it is:
// "this machine has Y MiB available" (or "this machine has Y MiB", its
// memory, where what is available is not known), "the control group allows
// Y MiB (memory.max)" or "(memory.limit_in_bytes)", "the job object allows
// Y MiB (its process memory limit)" or "(its job memory limit)". A lower
// limit on the address space (ulimit -v) is not refused: the run degrades as
// Memory in the README says.
bool run_check_memory(const RunConfig& config, MemLimit limit, FILE* err);

// ---- The phases' pieces, for the run sequence and its tests ---------------

constexpr double RUN_DT = 0x1p-15;  // the step size of both evolution phases, seconds

// One lattice step of the run (step number `step` of `phase`) and its events:
// the lock, when the step's consensus check locked the domain, then the step
// itself when a reader wants steps. Returns run_sinks_ok after those events,
// true when there were none.
bool run_step(RunContext* run, RunPhase phase, int32_t step);

// The extended evolution: its header, `steps` steps and a progress line after
// every step whose number is a multiple of 100. Stops (false) at the first
// check that finds an output failed: nobody would see the steps after it.
bool run_extended(RunContext* run, int32_t steps);

// The run has come to `stage` and `step` (run->at). Without a state to save
// this is all, and true. A run that saves its state saves it here when a stop
// has been asked for on its owner's flag (then it requests `held` and
// returns false: the run ends here), when the steps taken so far are a
// multiple of save_every (once per count), and at the end (the extended
// evolution's last step done). False too when an output has failed (no
// state is saved then) or a save failed (save_failed).
bool run_at(RunContext* run, RunStage stage, int32_t step);

// The steps a run standing at `at` has taken.
int64_t run_steps_done(const RunConfig& config, RunCursor at);

// The extended evolution's steps from `from` on, as run_extended takes them.
bool run_extended_steps(RunContext* run, int32_t from, int32_t steps);

// A constant record as the constants report shows it.
RunConstant run_read_constant(const Slot& s);

// Reads the first-eight-slots report: one line for each of slots 0..7 that
// lattice_get_slot gives (which may create the first chunk, as the report
// always could). Returns the number of lines.
int32_t run_read_slots(Lattice* lattice, RunSlotLine lines[8]);
