// orvane as a library: the simulation the command line runs, for programs
// and language bindings.
//
// orv_run runs one whole run on the calling thread: the options are the
// command line's (the same names, ranges and defaults, the same files,
// written whole or not at all), and the run's events reach the caller's
// readers as they happen: the text report's bytes, each step's trace row,
// each snapshot's slot rows and, at the end, the run record (the --json
// document). Each run keeps everything it changes in its own context, so
// runs on several threads at once share nothing and each gives exactly the
// bytes it gives alone. Nothing here exits, installs a signal handler or
// prints unless asked to: the status and the error come back as values.
//
//   OrvOptions options;          // the standard run of seed 1
//   options.seed = 7;
//   OrvReaders readers;
//   readers.report = [](void*, const char* text, size_t size) { fwrite(text, 1, size, stdout); };
//   OrvResult result;
//   orv_run(&options, &readers, nullptr, nullptr, &result);
//
// Stopping: a stop flag (orv_stop_create) handed to orv_run; orv_stop_request
// from any thread, or from a signal handler (it is one relaxed atomic store),
// ends the run after the step under way, with whole files, as Ctrl+C ends
// the program's run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The options, as the command line takes them; the defaults are the
// standard run. orv_options_check says what is wrong with them.
struct OrvOptions {
  uint32_t seed = 1;                  // --seed
  int32_t boot_steps = 500;           // --boot-steps, 0 .. 2147483647
  int32_t extended_steps = 1000;      // --extended-steps, 0 .. 2147483647 (with boot_steps: at most 2147483647)
  int32_t instances = 4096;           // --instances, 1 .. 8388608
  int32_t slots_per_instance = 4;     // --slots-per-instance, 1 .. 2147483647 (the ring: at most 2147483647 slots)
  bool fold = true;                   // --no-fold: false
  bool strict = false;                // --strict: status 3 when an allocation failed
  const char* output_path = nullptr;  // --output FILE: the text report into FILE (UTF-8 names everywhere)
  const char* trace_path = nullptr;   // --trace FILE
  const char* phases_path = nullptr;  // --phases FILE
  const char* json_path = nullptr;    // --json FILE
  bool seed_from_clock = false;       // the seed was read from the clock (the record says so)
  int64_t math = 0;                   // the math implementation; 0: the best this CPU runs (the only one a
                                      // program needs: every implementation gives the same bits)
};

// True when the options make a run. Otherwise false, with the command
// line's line for the first problem in `message` (without "orvane: " and
// the newline), e.g. "invalid value 0 for --instances: expected a whole
// number from 1 to 8388608". Looks at the values alone, not at the files.
bool orv_options_check(const OrvOptions* options, char* message, size_t size);

// One row of the trace (--trace's columns after the seed).
struct OrvTraceRow {
  const char* phase;  // "boot" or "extended"
  int32_t step;       // within the phase, from 0
  double t, var, omega;
  int32_t consensus;  // consecutive quiet steps
  bool locked;        // from the step whose measurement locked the domain on
  double order;       // the order parameter R = |sum of e^(i phi)| / k over the slots var measures, 0 .. 1
  double mean_phase;  // their mean phase, -pi .. pi
};

// One slot of a snapshot (--phases's columns after the seed): every slot the
// run has reached, at each checkpoint and at the end of a complete run.
struct OrvSlotRow {
  const char* at;  // "checkpoint" or "end"
  int32_t step;
  int32_t slot;
  double phi, amp;
};

// The caller's readers, called on the run's thread as the events happen;
// any may be null. The pointers they get are valid during the call only.
struct OrvReaders {
  void* user = nullptr;
  // The text report's bytes, exactly as the program's standard output shows them.
  void (*report)(void* user, const char* text, size_t size) = nullptr;
  void (*trace)(void* user, const OrvTraceRow* row) = nullptr;
  void (*slot)(void* user, const OrvSlotRow* row) = nullptr;
  // After each snapshot's rows: `whole` is false when a stop cut it short.
  void (*snapshot_end)(void* user, const char* at, int32_t step, bool whole) = nullptr;
  // The run record, the --json document, when the run ends (not after a failure).
  void (*record)(void* user, const char* json, size_t size) = nullptr;
};

// Streams, for a program that wants the report and the error lines as the
// command line writes them (the command line itself does).
struct OrvStreams {
  FILE* report = nullptr;        // the text report (unless output_path); a failed write ends the run, status 2
  int* report_error = nullptr;   // set to the errno of the report's first failed write (0: none)
  FILE* errors = nullptr;        // the error lines ("orvane: ..."), as they come
};

// The stop flag of a run (or of several).
struct StopFlag;
using OrvStop = StopFlag;
OrvStop* orv_stop_create();  // null when it cannot be allocated
void orv_stop_destroy(OrvStop* stop);
// As Ctrl+C: the run records the name ("SIGINT"; Windows "CTRL_C_EVENT") and
// ends with the status (130; Windows 0xC000013A) of an interrupt.
void orv_stop_request(OrvStop* stop);
bool orv_stop_requested(const OrvStop* stop);
void orv_stop_reset(OrvStop* stop);    // to use it for another run

// Why a run did not start.
enum OrvRefusal {
  ORV_STARTED = 0,
  ORV_BAD_OPTIONS,     // orv_options_check's problem, or two files at one name
  ORV_TOO_LARGE,       // the ring needs more memory than the process can have now
};

struct OrvResult {
  int status;              // the command line's exit status: 0, 1 (no lattice), 2 (refused, or a file
                           // or the report could not be written), 3 (strict), or a stop's (130 ...)
  OrvRefusal refused;
  bool complete;           // the run went through every phase
  const char* stopped_by;  // the stop's name ("SIGINT", ...), or null
  char error[512];         // the first error line, without "orvane: " and the newline; "" for none
                           // (with OrvStreams::errors the lines go there instead, and this stays "")
};

// Runs the options to their end (or a stop) on this thread; returns
// result->status. `readers`, `streams` and `stop` may be null.
int orv_run(const OrvOptions* options, const OrvReaders* readers, const OrvStreams* streams, OrvStop* stop,
            OrvResult* result);

// "orvane 2.7": the program's name and version.
const char* orv_version();
