// The program's one fixed run: bring-up, boot run, reports, fold, extended
// evolution, teardown. Its output is a function of the seed alone.
#pragma once

#include <cstdint>
#include <cstdio>

#include "lattice/lattice.h"

constexpr int32_t RUN_BOOT_STEPS = 500;
constexpr int32_t RUN_EXTENDED_STEPS = 1000;

// Exit statuses of a run.
constexpr int RUN_EXIT_OK = 0;             // the full run
constexpr int RUN_EXIT_NO_LATTICE = 1;     // the lattice could not be brought up
constexpr int RUN_EXIT_WRITE_FAILED = 2;   // `out` could not be written

// Runs the whole sequence with rand15 seeded by `seed`, writing status lines
// to `out` and error lines to `err`. Returns the exit status: 0 after the full
// run, 1 when the lattice cannot be brought up, 2 when `out` shows a write
// error (its error flag).
//
// A run whose output cannot be written stops instead of computing on unseen:
// `out` is tested after the opening lines (a failure there ends the run before
// anything is allocated), after every phase, after each boot-run checkpoint
// line and after each progress line of the extended evolution. The run then
// releases everything it made and skips the closing line; it prints nothing
// about the failure, whose cause only the stream's owner knows. A stream that
// holds lines back (fully buffered) shows a failure only when it flushes, so
// the program's stream is line-buffered.
int run_sequence(uint32_t seed, FILE* out, FILE* err);

// The same sequence with its two step counts chosen (tests shorten a run to
// reach its later phases quickly; the program always runs 500 and 1000).
struct RunConfig {
  uint32_t seed;
  FILE* out;
  FILE* err;
  int32_t boot_steps = RUN_BOOT_STEPS;
  int32_t extended_steps = RUN_EXTENDED_STEPS;
};
int run_sequence_config(const RunConfig& config);

// "\nFirst 8 slots:\n" and a line for each of slots 0..7 that can be had.
void run_slot_report(Lattice* lattice);
