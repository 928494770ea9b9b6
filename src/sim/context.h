// The model's context: everything a run of the model changes or consults
// beyond its own records, in one place that its owner holds.
//
// Where things are: sim/ is the model: this context, the slot record and
// its high-precision number (ap.h), the oscillator (osc.h), the lattice and
// its step, consensus and fold (lattice.h), the checkpoint store
// (checkpoint.h) and the constants. It includes base/, xmath/ and, for the
// clock's and the stop flag's records, os/; no file, stream or argument.
//
// Nothing in the model lives in the process: the generator's state, the
// allocator's counters, hook and pools, the error lines' destination, the
// math implementation, the clock, the stop flag and the step memo are all
// here, so two runs in one process (on two threads) share nothing, and a
// run's whole state is its context and the records it made. Every function of the model that
// draws, allocates, computes a transcendental or writes an error line takes
// the context, or reaches it through the lattice it works on.
//
// Ownership: the run owns its context (run/run.h); sim_context_init fills
// one, sim_context_destroy returns what its allocator still holds. The
// stop flag and the error sink belong to the owner.
#pragma once

#include <cstdint>

#include "base/mem.h"
#include "os/rtc.h"
#include "os/stop.h"
#include "xmath/xmath.h"

// Receives one whole error line ("Error: Failed to allocate mantissa.\n").
using SimErrorFn = void (*)(void* user, const char* line);

/*
** What depends on a step size alone, for the few step sizes a run uses
** (three per lattice step): dt / 6 and exp(-0.05 dt), in a direct-mapped
** memo keyed by the exact bits of dt, so every hit returns the values the
** computation itself gave. Part of the context, not the process: it is
** written as the run goes.
*/
struct SimStepConstants {
  double sixth;  // dt / 6
  double decay;  // exp(-0.05 dt)
};
struct SimStepMemo {
  uint64_t key[8];
  SimStepConstants value[8];
  bool valid[8];
};

// Where a long piece of work stands, for an owner that shows it while the
// run goes: SIM_PROGRESS_SLOTS, `done` more slots made (counted in whole
// SIM_PROGRESS_SLOT_UNIT, total 0); SIM_PROGRESS_FOLD, `done` of the fold's
// `total` pairs. The hook only learns: it must not touch the run, so a run
// with it takes the same draws and allocations as one without. The run's
// own kinds (run/run.h's RunProgressKind) follow these.
enum SimProgressKind : int32_t { SIM_PROGRESS_SLOTS, SIM_PROGRESS_FOLD };
constexpr int32_t SIM_PROGRESS_SLOT_UNIT = 4096;
using SimProgressFn = void (*)(void* user, int32_t kind, int64_t done, int64_t total);

struct SimContext {
  uint32_t rng;             // the generator's state (base/rand15.h)
  Mem mem;                  // the allocator's counters, hook and pools (base/mem.h)
  const XmMath* math;       // the math implementation (xmath/xmath.h)
  const StopFlag* stop;     // the owner's; null: never stopped
  RtcClock clock;           // the clock and sleep (os/rtc.h); the system's unless replaced
  SimErrorFn error;         // null: error lines are dropped
  void* error_user;
  SimProgressFn progress;   // null: nobody is told
  void* progress_user;
  SimStepMemo step_memo;
};

// A context for a run seeded with `seed`, with the math of `math` (null: the
// best this CPU runs), an empty allocator and no error sink or stop flag.
void sim_context_init(SimContext* ctx, uint32_t seed, const XmMath* math = nullptr);
// Returns the pools its allocator still holds; the context may be
// initialised again.
void sim_context_destroy(SimContext* ctx);

// Writes one error line to the context's sink.
inline void sim_error(const SimContext* ctx, const char* line) {
  if (ctx->error) ctx->error(ctx->error_user, line);
}

// True once the owner has asked the run to stop.
inline bool sim_stopped(const SimContext* ctx) {
  return stop_requested(ctx->stop);
}

// dt / 6 and exp(-0.05 dt) for a step size, from the memo.
const SimStepConstants& sim_step_constants(SimContext* ctx, double dt);
