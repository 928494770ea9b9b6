#include "run/boot.h"

#include "base/mem.h"
#include "os/rtc.h"
#include "run/run.h"

Slot PHI_AP{};
Slot PI_AP{};

namespace {

// dst takes the value of a temporary from ap_from_double, which is then
// released. Without a temporary dst keeps its initialised record.
void adopt_constant(Slot* dst, Slot* tmp) {
  if (!tmp) return;
  ap_copy(dst, tmp);
  ap_free(tmp);
  mem_free(tmp);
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
bool bootloader_run(RunSinks* sinks, Lattice* lattice, int32_t steps, CheckpointStore* store) {
  if (!run_emit(sinks, RunEvent{.kind = RUN_EV_BOOT_BEGIN})) return false;
  if (!lattice) return run_emit(sinks, RunEvent{.kind = RUN_EV_BOOT_NO_LATTICE});
  // The draw order: PHI_AP, PI_AP, then the two temporaries (seven draws each).
  ap_free(&PHI_AP);  // a no-op in a run; keeps a repeated boot run from leaking
  ap_free(&PI_AP);
  ap_init(&PHI_AP, 4096, 16);
  ap_init(&PI_AP, 4096, 16);
  Slot* phi_tmp = ap_from_double(BOOT_PHI_VALUE, PHI_AP.bits, PHI_AP.exp_bits);
  Slot* pi_tmp = ap_from_double(BOOT_PI_VALUE, PI_AP.bits, PI_AP.exp_bits);
  adopt_constant(&PHI_AP, phi_tmp);
  adopt_constant(&PI_AP, pi_tmp);
  if (!run_emit(sinks, RunEvent{.kind = RUN_EV_BOOT_READY, .lattice = lattice})) return false;

  int64_t deadline = rtc_now_ns() + BOOT_TICK_NS;
  for (int32_t i = 0; i < steps; ++i) {
    if (!run_step(sinks, lattice, RUN_PHASE_BOOT, i)) return false;
    if (i > 0 && i % 100 == 0) {
      const CheckpointSaved saved = checkpoint_save(store, i, lattice);
      if (!run_emit(sinks, RunEvent{.kind = RUN_EV_CHECKPOINT, .phase = RUN_PHASE_BOOT, .step = i,
                                    .lattice = lattice, .store = store, .saved = saved}))
        return false;
    }
    const uint32_t ms = boot_sleep_ms(deadline, rtc_now_ns());
    if (ms > 0) rtc_sleep_ms(ms);
    deadline += BOOT_TICK_NS;
  }
  return run_emit(sinks, RunEvent{.kind = RUN_EV_BOOT_DONE, .step = steps, .lattice = lattice});
}
