// The boot run: the run's two high-precision constants, the four
// announcement lines, and `steps` evolution steps paced to a 32,768 Hz tick
// with a checkpoint after each hundredth step but the last: one after step
// i (counted from 0) for i = 100, 200, ... below `steps`, so 500 steps keep
// four and 100 steps none (the last step's state is the run's own).
//
// Pacing: the deadline of step i is start + (i + 1) * BOOT_TICK_NS, fixed when
// the loop starts. After a step that finishes ahead of its deadline the loop
// sleeps the whole milliseconds left (at least 1); behind it, it does not
// sleep, so a late step moves no later deadline.
//
// Its lines are events (events.h): the first line, the announcement once the
// constants are made, each step (with a lock, if one happens), each checkpoint
// save and the steps-done line. When an output has failed after one of them
// the loop stops there and the steps-done line is skipped; the run sequence
// then ends the run (see run.h).
#pragma once

#include <cstdint>

#include "run/run.h"

constexpr int64_t BOOT_TICK_NS = 30517;  // whole nanoseconds of a 2^-15 s tick

// Returns run_sinks_ok after its last event (false: it stopped early).
// The constants go to run->phi and run->pi (PHI and PI, from the run's
// generator), the steps to run->lattice and the saves to run->store.
// It is boot_open, run_at(RUN_STAGE_BOOT, 0) and boot_steps from step 0.
bool bootloader_run(RunContext* run, int32_t steps);

// Its pieces, for the run sequence, which may resume in the middle: the
// first line, the constants and the announcement (run->lattice not null);
// then steps `from` .. steps - 1, each step followed by its checkpoint,
// its pacing and run_at(RUN_STAGE_BOOT, step + 1), and the steps-done line.
// The pacing's schedule starts when boot_steps does.
bool boot_open(RunContext* run);
bool boot_steps(RunContext* run, int32_t from, int32_t steps);

// The sleep, in whole milliseconds, after a step that ended at `now` against
// `deadline`: 0 when on or behind it, else the whole milliseconds left, at least 1.
uint32_t boot_sleep_ms(int64_t deadline, int64_t now);
