// The lattice the step benchmarks work on.
#pragma once

#include "base/rand15.h"
#include "sim/lattice.h"

// A lattice of `slots` slots (4 per instance) whose chunk exists and which has
// run a few steps, so amplitudes and phases are in their working ranges.
inline Lattice* warm_lattice(int32_t slots) {
  rand15_seed(1);
  Lattice* l = lattice_init();
  l->instances = slots / 4;
  for (int k = 0; k < 3; ++k) lattice_step(l, 0x1p-15);
  return l;
}
