// The lattice the step benchmarks work on, in a context of its own.
#pragma once

#include "sim/context.h"
#include "sim/lattice.h"
#include "xmath/xmath.h"

// A lattice of `slots` slots (4 per instance), seeded 1, on the math `math`
// (null: the best this CPU runs), whose chunk exists and which has run a few
// steps, so amplitudes and phases are in their working ranges. The lattice
// keeps a pointer to the context, so the record stays where it was made.
struct WarmLattice {
  SimContext ctx;
  Lattice* l;

  explicit WarmLattice(int32_t slots, const XmMath* math = nullptr) {
    sim_context_init(&ctx, 1, math);
    l = lattice_init(&ctx);
    l->instances = slots / 4;
    for (int k = 0; k < 3; ++k) lattice_step(l, 0x1p-15);
  }
  ~WarmLattice() {
    lattice_free(l);
    sim_context_destroy(&ctx);
  }
  WarmLattice(const WarmLattice&) = delete;
  WarmLattice& operator=(const WarmLattice&) = delete;
};
