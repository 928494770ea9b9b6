// The status line on standard error while a run goes: what the run is doing,
// how far it has come and about how long the whole run has left, rewritten
// in place ("\r") a few times a second. Only on a terminal, and only for a
// run that lasts: nothing is drawn in its first second, so a short run shows
// nothing at all. The line is cleared before anything else is written to the
// terminal (a report line when standard output is the same terminal, an
// error line) and when the run ends, so the terminal is left as the run's
// lines alone would leave it.
//
// The printer is the run's progress hook (RunConfig::progress) and owns the
// timing (the run's own clock) and the terminal writes; it never writes to
// standard output and never touches the run. Off the terminal it only keeps
// count of the steps done, for the line that a stop prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "os/rtc.h"
#include "report/options.h"

// What the run is doing, as the line names it.
enum CliPhase : int32_t {
  CLI_PHASE_RING,      // making the ring's slots (its first step)
  CLI_PHASE_BOOT,      // the boot run's steps
  CLI_PHASE_FOLD,      // the fold's pairs
  CLI_PHASE_EXTENDED,  // the extended evolution's steps
};

// The line's text, without "\r": "orvane: extended step 1200/20000 (6%),
// about 1 min 50 s left", "orvane: making the ring: 1200000/4000000 slots
// (30%), about 5 s left", "orvane: fold 40%, about 2 s left"; without the
// time left when left_ns < 0 (no rate to go on yet). Pure; allocates nothing.
constexpr size_t CLI_PROGRESS_BYTES = 128;
void cli_progress_text(CliPhase phase, int64_t done, int64_t total, int64_t left_ns,
                       char (&text)[CLI_PROGRESS_BYTES]);

// Redraws at most every CLI_PROGRESS_REDRAW_NS, and not before the run has
// gone on for CLI_PROGRESS_QUIET_NS.
constexpr int64_t CLI_PROGRESS_REDRAW_NS = 250000000;
constexpr int64_t CLI_PROGRESS_QUIET_NS = 1000000000;

struct CliProgress {
  FILE* err;
  bool draws;               // err is a terminal: the line is shown
  bool clears_for_output;   // the report goes to that terminal too
  RtcClock clock;           // the run's
  // The run: its ring, steps and fold.
  int64_t ring_slots;
  int32_t boot_steps, extended_steps;
  bool fold;
  // A run seeded from the clock: its seed is told when the run starts, so
  // that a run refused before it starts (a ring too large, two writers of
  // one file) says nothing of a seed it never used.
  bool seed_note;
  uint32_t seed;
  // What it has heard so far.
  bool started, ended;
  CliPhase phase;
  int64_t done, total;      // the phase's
  int64_t slots_made;
  int64_t steps_done;       // the run's steps, counted over the whole run
  int64_t start_ns;         // the run's first word
  int64_t first_ns;         // when the phase's first step (or pair stripe) was heard
  int64_t first_done;       // and how far it was then
  int64_t ring_ns;          // what making the ring took; 0: not known
  int64_t boot_step_ns, extended_step_ns;  // the measured cost of a step; 0: not known
  int64_t drawn_ns;         // the last draw
  size_t shown;             // the characters of the line on the terminal now (0: none)
};

// A printer for the run of `config`, on `err`. `draws`: err is a terminal
// (stream_is_terminal) and the user did not ask for quiet; `clears_for_output`:
// the report's lines go to that terminal too. config.resume, when set, gives
// the steps already done.
void cli_progress_init(CliProgress* p, FILE* err, bool draws, bool clears_for_output, const RunConfig& config);

// The hook (RunProgressFn), `user` the CliProgress.
void cli_progress_hook(void* user, int32_t kind, int64_t done, int64_t total);

// About how long the whole run has left at `now_ns`, from what has been
// measured: this phase's remaining work at its rate, the later phases from
// the rates known (an extended step after the fold costs about two boot
// steps, the fold about what making the ring took); -1 while there is no
// rate to go on.
int64_t cli_progress_left_ns(const CliProgress& p, int64_t now_ns);

// Takes the line off the terminal (spaces over it, then "\r"), if shown.
void cli_progress_clear(CliProgress* p);
