// The library's run on the run layer's own terms, for the program: the
// command line parses into a RunConfig (its files by their table, the
// owner's hooks its test drivers set: math, clock, failure hook, stats, its
// stop flag) and runs it here, through the same checks as orv_run.
#pragma once

#include "orvane/orvane.h"
#include "run/run.h"

// orv_run for a config: its values checked as orv_options_check checks
// them, then the memory and the one-writer checks, then the run. The error
// lines go to config.err (which must be a stream); result->error is left "".
// Returns result->status.
int api_run(const RunConfig& config, OrvResult* result);
