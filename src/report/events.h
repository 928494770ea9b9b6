// The run's observable events and the readers that turn them into output.
//
// Where things are: report/ turns a run into output: the options a run is
// given (options.h), the events and their readers (this header: text.cc,
// csv.cc, json.cc, digest.cc), the build's record and the escaping of names
// in error lines (echo.h). It includes sim/ for what the events carry, and
// os/ for the files; never the run that emits the events.
//
// One stream of events, several readers. The run sequence (run.cc, boot.cc)
// is the only writer: it hands each event, in the order it happens, to
// run_emit, which passes it to every open reader:
//
//   the text report   always, on the run's output stream (standard output, or
//                     the file of --output): the program's report lines, byte
//                     for byte as they have always been;
//   the trace         --trace FILE: one CSV row per lattice step;
//   the phases        --phases FILE: CSV, every slot's phase and amplitude at
//                     each checkpoint and at the end of the run;
//   the JSON          --json FILE: the whole run as one document, written when
//                     the run ends.
//
// No layer below this one prints a status or report line or looks at a
// stream's error state. A reader reads only what its event carries: the
// lattice's global fields through a const record, slots only through
// lattice_made_slot, which makes nothing, creates nothing and draws nothing.
// So reading a run cannot change it: with or without the files, the run takes
// the same random draws, makes the same chunks and slots, and prints the same
// bytes.
//
// The readers only format. Their files are opened, replaced and removed by
// the file layer (os/file.h): each is written under FILE.part and takes
// its name when the run ends, whole, or is removed, so a file named by an
// option holds either what it held before or a whole file of this run.
//
// The run goes on while run_emit returns true: false once an output has
// failed (run_sinks_ok, the one place write errors are looked at) or a stop
// has been asked for on the run's stop flag (os/stop.h); the run stops at the
// first event after which it is false. A file records the errno of its first
// failed open, write, close or replace, read inside the failing call;
// run_sinks_close names the file and that reason.
//
// Ownership: the run sequence owns its RunSinks (on its stack) and, through
// it, the open files and the JSON document; `out` belongs to the run's caller
// unless it is the file of --output.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "base/hash.h"
#include "sim/checkpoint.h"
#include "os/file.h"
#include "os/stop.h"
#include "sim/context.h"
#include "sim/lattice.h"

struct RunConfig;

enum RunPhase : int32_t { RUN_PHASE_BOOT, RUN_PHASE_EXTENDED };

// "boot" or "extended", as the trace and the JSON name a phase.
inline const char* run_phase_name(RunPhase phase) {
  return phase == RUN_PHASE_BOOT ? "boot" : "extended";
}

enum RunEventKind {
  RUN_EV_START,            // before bring-up: the opening lines; config, math, times
  RUN_EV_BOOT_BEGIN,       // the boot run's first line
  RUN_EV_BOOT_NO_LATTICE,  // the boot run was given no lattice
  RUN_EV_BOOT_READY,       // the constants are made: the announcement lines
  RUN_EV_LOCK,             // the step just taken locked the domain (lattice's lock_*)
  RUN_EV_STEP,             // a step taken: phase, step (only made when sinks want steps)
  RUN_EV_CHECKPOINT,       // a checkpoint save after boot step `step`: saved, store
  RUN_EV_BOOT_DONE,        // the steps-done line; step is the boot run's step count
  RUN_EV_CONSTANTS,        // the constants report: phi, pi
  RUN_EV_SLOTS,            // the first-eight-slots report: slots, slot_count
  RUN_EV_CHECKPOINTS,      // the checkpoint report: store (null: none)
  RUN_EV_FOLD_BEGIN,       // just before the fold
  RUN_EV_FOLD_DONE,        // just after it
  RUN_EV_EXTENDED_BEGIN,   // the extended evolution's header; step is its step count
  RUN_EV_PROGRESS,         // a progress line after extended step `step`
  RUN_EV_FINAL,            // the lattice as the run leaves it, before teardown; complete
  RUN_EV_END,              // after teardown: complete (the closing line follows a full run),
                           // stopped_by, times
};

// A high-precision constant as the constants report shows it.
struct RunConstant {
  double value;      // ap_to_double of the record
  int64_t exponent;
  uint64_t words;    // num_words
};

// A slot's |A|, the modulus of its complex amplitude: sqrt(amp_im^2 + a^2)
// with a = ap_to_double of the slot (the magnitude of its high-precision
// first component), in this order of operations (the report prints it).
inline double run_slot_amp(const Slot& s) {
  const double a = ap_to_double(&s);
  return std::sqrt(s.amp_im * s.amp_im + a * a);
}

// One line of the first-eight-slots report, read by the run.
struct RunSlotLine {
  int32_t index;  // the slot; the report numbers it D(index + 1)
  double amp;     // run_slot_amp
  double phi, w, base;
  int64_t exponent;
  uint32_t flags;
};

// One event. `kind` says which of the other fields it fills (see RunEventKind);
// the pointers are valid only during run_emit.
struct RunEvent {
  RunEventKind kind;
  RunPhase phase = RUN_PHASE_BOOT;
  int32_t step = 0;
  const Lattice* lattice = nullptr;  // every event between bring-up and teardown
  const CheckpointStore* store = nullptr;
  CheckpointSaved saved{};
  RunConstant phi{}, pi{};
  const RunSlotLine* slots = nullptr;
  int32_t slot_count = 0;
  const RunConfig* config = nullptr;  // START
  const char* math = nullptr;         // START: the math layer's implementation
  bool complete = false;              // FINAL, END: the run went through every phase
  const char* stopped_by = nullptr;   // END: the signal that stopped the run (stop_name); null: none
  int64_t wall_s = 0;                 // START, END: the wall clock, seconds since 1970 (UTC)
  int64_t clock_ns = 0;               // START, END: the monotonic clock (rtc_now_ns)
};

// What a reader has written so far: its bytes and their FNV-1a 64 hash
// (base/hash.h), kept while `on` (a run that saves its state). A saved state
// records them, so that the run resumed from it can check that the file it
// continues begins with exactly these bytes.
struct RunTally {
  bool on = false;
  uint64_t bytes = 0;
  uint64_t hash = HASH_FNV_START;
};
inline void run_tally(RunTally* t, const void* data, size_t size) {
  if (!t || !t->on) return;
  t->bytes += size;
  t->hash = hash_fnv1a_bytes(t->hash, data, size);
}

// An output file asked for by an option: a file of the file layer, whose
// `path` is the name as given (null when not asked for), with its tally and
// the flag whose request cuts a snapshot short (null: none does).
struct RunFile : FileOut {
  RunTally tally;
  const StopFlag* cut = nullptr;
};

struct RunJson;  // the JSON document, built as the run goes (json.cc)

// A program's readers (the library's, api/orvane.cc): the same events as
// values, on the run's thread as they happen. Any member may be null.
//   report        the text report's bytes, exactly as standard output shows them
//   trace         each step, as the trace file's row shows it
//   slot          each slot of a snapshot (each checkpoint, and the end of a
//                 complete run), as the phases file's row shows it; then
//   snapshot_end  once per snapshot: `whole` false when a stop cut it short
//                 (its rows are then only the first of the ring's)
//   record        the run record, the JSON document of --json, at the end
struct RunTraceRow {
  const char* phase;  // "boot" or "extended"
  int32_t step;
  double t, var, omega;
  int32_t consensus;
  bool locked;
  double order, mean_phase;
};
struct RunSlotRow {
  const char* at;  // "checkpoint" or "end"
  int32_t step;
  int32_t slot;
  double phi, amp;
};
struct RunReaders {
  void* user;
  void (*report)(void* user, const char* text, size_t size);
  void (*trace)(void* user, const RunTraceRow& row);
  void (*slot)(void* user, const RunSlotRow& row);
  void (*snapshot_end)(void* user, const char* at, int32_t step, bool whole);
  void (*record)(void* user, const char* json, size_t size);
};

struct RunSinks {
  FILE* out;  // the text report: the caller's stream or report.stream (null: not written)
  RunFile report, trace, phases, json;  // report: --output, the text report's own file
  RunJson* doc;       // while `json` is open
  uint32_t seed;      // the run's seed, a column of both CSV files
  bool wants_steps;   // a reader takes RUN_EV_STEP: without one, no step event is made
  uint64_t* digest;   // the caller's; null, or the digest below, kept up as the run goes
  int out_error;      // errno of the first failed write of `out`, read right after it; 0: none
  const StopFlag* stop;  // the run's stop flag (os/stop.h); null: never stopped
  const RunReaders* readers;  // the caller's (null: none)
  // The flag whose request ends the run's work at once (run_emit turns
  // false, a snapshot is cut short): `stop` itself, unless the run saves its
  // state and so stops only where a state can be saved (run/run.h).
  const StopFlag* cut;
  RunTally report_tally;  // the text report's bytes, on `out`
  // The owner's progress hook (RunConfig::progress), told before each event
  // that may write a report line (RUN_PROGRESS_LINE); null: none.
  SimProgressFn progress;
  void* progress_user;
};

// Readers on `out` alone (the text report): what a run without options has.
RunSinks run_sinks_text(FILE* out);

// The text report and the files that config asks for, each opened here (its
// temporary file made, file.h), before anything is written or allocated by
// the run; with config.output_path the text report goes to that file instead
// of config.out. Not OK when one cannot be opened, or when one option's
// target is another's temporary file: then "orvane: --json '<name>': <reason>" (the
// name shown whole, as echo_name shows it) or "orvane: --trace names the
// temporary file of --json, '<name>'" has gone to `err`, every file opened
// here is abandoned again (no temporary file is left, no target has
// changed), and nothing needs closing. RUN_OPEN_STOPPED: a signal came while
// an open waited (for a pipe's reader), and nothing was said.
//
// A run that saves its state (config.save_state_path) keeps the tallies of
// the report, the trace and the phases, and makes the JSON document even
// without --json, since a saved state carries it. A resumed run is given
// `prefixes`, what the interrupted run had written to each of the three
// when its state was saved (RUN_PREFIX_*): each of its files that is a
// regular file begins again with those bytes, read from the file as the
// interrupted run left it (its target, as a stop published it, or its
// temporary file, as a run killed outright left it) and checked against the
// tally; the new file then goes on from there. Not OK, after the line
// "orvane: --trace 'a.csv' cannot be continued: neither it nor 'a.csv.part'
// begins with the 1234 bytes that the run saved in 's.bin' had written", or
// "orvane: --trace 'a.csv' cannot be continued: the run saved in 's.bin' wrote
// no trace", when no such start is found. A stream (standard output, a pipe)
// gets only what follows.
enum RunOpen { RUN_OPEN_OK, RUN_OPEN_FAILED, RUN_OPEN_STOPPED };
constexpr size_t RUN_PREFIX_NAME_BYTES = 4096;
struct RunPrefix {
  bool written;  // the interrupted run wrote this output
  uint64_t bytes, hash;  // its tally when the state was saved
  char temp_name[RUN_PREFIX_NAME_BYTES];  // its temporary file ("": none, a stream)
};
enum { RUN_PREFIX_REPORT, RUN_PREFIX_TRACE, RUN_PREFIX_PHASES, RUN_PREFIX_COUNT };
RunOpen run_sinks_open(RunSinks* sinks, const RunConfig& config, FILE* err,
                       const RunPrefix* prefixes = nullptr, const char* state_path = nullptr);

// The line of a file that failed: "orvane: --json 'nodir/r.json': <reason>",
// or "orvane: --json: folder 'nodir' does not exist" when the reason is that
// a folder on its way is missing; without an option (null) "orvane:
// '<name>': <reason>". The names are shown whole, as echo_name shows them.
// `creating`: the file was to be made (a missing folder is named as such);
// false for a file read, which may be the one missing.
void run_file_line(FILE* err, const char* option, const char* name, int error, bool creating = true);

// Records a failure of `out` that shows now (its error flag), with errno as
// the failing call left it.
void run_sinks_note_out(RunSinks* sinks);

// Hands the event to every open reader, in a fixed order (text, trace,
// phases, JSON). Returns run_sinks_ok, and false once a stop is asked for.
bool run_emit(RunSinks* sinks, const RunEvent& event);

// False once the output stream or any file has failed (a failure that a stop
// caused, stop_excuses, is none).
bool run_sinks_ok(const RunSinks* sinks);

// Ends the files. A run that ended with 0, 3 or a stop's status: the report,
// the trace and the phases are brought to the disk, then the JSON document is
// written with the status that the run ends with and brought to the disk
// too, and only then does each take its target's name. A run that failed
// (`status` 1 or 2) or whose file fails on the way changes no target: every
// file is abandoned (the targets keep what they had), and each file that
// failed is named on `err`: "orvane: --json '<name>': <reason>". Returns `status`,
// or 2 when a file failed.
int run_sinks_close(RunSinks* sinks, int status, FILE* err);

// ---- The readers (called by run_emit only) --------------------------------

// The text report's bytes of one event go to `out` (when not null) in one
// write, and into *digest (when not null).
void run_text_event(FILE* out, const RunEvent& e, uint64_t* digest = nullptr,
                    const RunReaders* readers = nullptr, RunTally* tally = nullptr);

// The run's digest (the self-check's reader, digest.cc): FNV-1a 64 over the
// text report's bytes and, at RUN_EV_FINAL, over the state of the lattice and
// of every slot the run made, each value's bits taken least significant byte
// first, so the digest is the same on machines of either byte order. Two runs
// with the same digest printed the same bytes and left every slot with the
// same bits. Start it at RUN_DIGEST_START.
constexpr uint64_t RUN_DIGEST_START = 0xcbf29ce484222325;
void run_digest_bytes(uint64_t* digest, const char* data, size_t size);
void run_digest_event(uint64_t* digest, const RunEvent& e);
void run_trace_event(RunFile* f, uint32_t seed, const RunEvent& e);
void run_phases_event(RunFile* f, uint32_t seed, const RunEvent& e);
// The trace's and the phases' rows as values, for a program's readers.
void run_readers_event(const RunReaders* r, const StopFlag* stop, const RunEvent& e);

// The JSON document: made when the file is opened (false when it cannot be),
// filled by events, written and released by run_json_finish (also after a
// failure, when it only releases).
bool run_json_create(RunSinks* sinks);
void run_json_event(RunSinks* sinks, const RunEvent& e);
// Writes the document with `status` when `write`, and releases it.
void run_json_finish(RunSinks* sinks, int status, bool write);
// For a saved state: the document as it stands, as text (malloc'd, *size
// bytes), and the run's seconds so far by the monotonic clock (elapsed_s as
// it would read at `now_ns`). Null when there is no document or the text
// cannot be made.
char* run_json_save(const RunSinks* sinks, int64_t now_ns, int64_t* elapsed_ns, size_t* size);
// For a resumed run: the document becomes the saved one (`text`, a JSON
// object), its clock going on from `elapsed_ns` at `now_ns`; then one entry
// is added to its "resumed" list: where the run went on (`stage` and
// `step`), when (`wall_s`) and on what (the build and `math`), and the
// extended evolution's length is set to `extended_steps` (which a resumed run
// may raise). False, with no document, when the text is no such object or
// memory is refused.
bool run_json_load(RunSinks* sinks, const char* text, size_t size, int64_t elapsed_ns, int64_t now_ns);
bool run_json_resumed(RunSinks* sinks, const char* stage, int32_t step, int64_t wall_s, const char* math,
                      int32_t extended_steps);

// printf into a file; the first failure records its errno, and nothing more
// is written to the file after it.
void run_file_printf(RunFile* f, const char* format, ...) __attribute__((format(printf, 2, 3)));
void run_file_write(RunFile* f, const char* data, size_t size);
