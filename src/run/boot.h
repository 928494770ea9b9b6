// The boot run: the two program-wide high-precision constants, the four
// announcement lines, and `steps` evolution steps paced to a 32,768 Hz tick
// with a checkpoint after every hundredth step.
//
// Pacing: the deadline of step i is start + (i + 1) * BOOT_TICK_NS, fixed when
// the loop starts. After a step that finishes ahead of its deadline the loop
// sleeps the whole milliseconds left (at least 1); behind it, it does not
// sleep, so a late step moves no later deadline.
//
// Output that cannot be written: when con_out() shows a write error after a
// checkpoint line, the loop stops there and the steps-done line is skipped;
// the run sequence then ends the run (see run.h).
#pragma once

#include <cstdint>

#include "ap/ap.h"
#include "checkpoint/checkpoint.h"
#include "lattice/lattice.h"

constexpr int64_t BOOT_TICK_NS = 30517;  // whole nanoseconds of a 2^-15 s tick

// Program-wide constants: empty until the boot run fills them, released (left
// empty) at teardown by their owner, the run sequence.
extern Slot PHI_AP;
extern Slot PI_AP;

void bootloader_run(Lattice* lattice, int32_t steps, CheckpointStore* store);

// The sleep, in whole milliseconds, after a step that ended at `now` against
// `deadline`: 0 when on or behind it, else the whole milliseconds left, at least 1.
uint32_t boot_sleep_ms(int64_t deadline, int64_t now);

// "\nHigh-Precision Constants:\n" and the PHI and PI lines.
void boot_constants_report();
