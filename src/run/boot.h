// The boot run: the two program-wide high-precision constants, the four
// announcement lines, and `steps` evolution steps paced to a 32,768 Hz tick
// with a checkpoint after every hundredth step.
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

#include "sim/ap.h"
#include "sim/checkpoint.h"
#include "sim/lattice.h"
#include "report/events.h"

constexpr int64_t BOOT_TICK_NS = 30517;  // whole nanoseconds of a 2^-15 s tick

// The two constants' values, made into PHI_AP and PI_AP and shown as they
// are by the announcement line.
constexpr double BOOT_PHI_VALUE = 1.618033988749895;
constexpr double BOOT_PI_VALUE = 3.141592653589793;

// Program-wide constants: empty until the boot run fills them, released (left
// empty) at teardown by their owner, the run sequence.
extern Slot PHI_AP;
extern Slot PI_AP;

// Returns run_sinks_ok after its last event (false: it stopped early).
bool bootloader_run(RunSinks* sinks, Lattice* lattice, int32_t steps, CheckpointStore* store);

// The sleep, in whole milliseconds, after a step that ended at `now` against
// `deadline`: 0 when on or behind it, else the whole milliseconds left, at least 1.
uint32_t boot_sleep_ms(int64_t deadline, int64_t now);
