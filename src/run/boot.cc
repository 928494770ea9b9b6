#include "run/boot.h"

#include "base/mem.h"
#include "os/rtc.h"
#include "run/run.h"
#include "sim/constants.h"

namespace {

// dst takes the value of a temporary from ap_from_double, which is then
// released. Without a temporary dst keeps its initialised record.
void adopt_constant(SimContext* ctx, Slot* dst, Slot* tmp) {
  if (!tmp) return;
  ap_copy(ctx, dst, tmp);
  ap_free(ctx, tmp);
  mem_free(&ctx->mem, tmp);
}

}  // namespace

uint32_t boot_sleep_ms(int64_t deadline, int64_t now) {
  if (deadline <= now) return 0;
  const int64_t ms = (deadline - now) / 1000000;
  if (ms == 0) return 1;
  return ms > INT64_C(0xFFFFFFFF) ? 0xFFFFFFFFu : static_cast<uint32_t>(ms);
}

// Invariant: each event is emitted at the place its line has always been
// printed, and the loop's decisions (steps, saves, sleeps) do not depend on
// which readers are open.
bool bootloader_run(RunContext* run, int32_t steps) {
  if (!run->lattice)
    return run_emit(&run->sinks, RunEvent{.kind = RUN_EV_BOOT_BEGIN}) &&
           run_emit(&run->sinks, RunEvent{.kind = RUN_EV_BOOT_NO_LATTICE});
  return boot_open(run) && run_at(run, RUN_STAGE_BOOT, 0) && boot_steps(run, 0, steps);
}

bool boot_open(RunContext* run) {
  RunSinks* sinks = &run->sinks;
  SimContext* ctx = &run->sim;
  if (!run_emit(sinks, RunEvent{.kind = RUN_EV_BOOT_BEGIN})) return false;
  // The draw order: PHI, PI, then the two temporaries (seven draws each).
  ap_free(ctx, &run->phi);  // a no-op in a run; keeps a repeated boot run from leaking
  ap_free(ctx, &run->pi);
  ap_init(ctx, &run->phi, 4096, 16);
  ap_init(ctx, &run->pi, 4096, 16);
  Slot* phi_tmp = ap_from_double(ctx, SIM_PHI, run->phi.bits, run->phi.exp_bits);
  Slot* pi_tmp = ap_from_double(ctx, SIM_PI, run->pi.bits, run->pi.exp_bits);
  adopt_constant(ctx, &run->phi, phi_tmp);
  adopt_constant(ctx, &run->pi, pi_tmp);
  return run_emit(sinks, RunEvent{.kind = RUN_EV_BOOT_READY, .lattice = run->lattice});
}

bool boot_steps(RunContext* run, int32_t from, int32_t steps) {
  RunSinks* sinks = &run->sinks;
  Lattice* lattice = run->lattice;
  const RtcClock* clock = &run->sim.clock;
  int64_t deadline = rtc_now_ns(clock) + BOOT_TICK_NS;
  for (int32_t i = from; i < steps; ++i) {
    // The step is taken even when the run ends after it.
    const bool stepped = run_step(run, RUN_PHASE_BOOT, i);
    if (run->config.progress) run->config.progress(run->config.progress_user, RUN_PROGRESS_BOOT, i + 1, steps);
    if (!stepped) return false;
    if (i > 0 && i % 100 == 0) {
      const CheckpointSaved saved = checkpoint_save(run->store, i, lattice);
      if (!run_emit(sinks, RunEvent{.kind = RUN_EV_CHECKPOINT, .phase = RUN_PHASE_BOOT, .step = i,
                                    .lattice = lattice, .store = run->store, .saved = saved}))
        return false;
    }
    const uint32_t ms = boot_sleep_ms(deadline, rtc_now_ns(clock));
    if (ms > 0) rtc_sleep_ms(clock, ms);
    deadline += BOOT_TICK_NS;
    if (!run_at(run, RUN_STAGE_BOOT, i + 1)) return false;
  }
  return run_emit(sinks, RunEvent{.kind = RUN_EV_BOOT_DONE, .step = steps, .lattice = lattice});
}
