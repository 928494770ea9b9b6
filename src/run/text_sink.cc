// The text report: the program's status, report and progress lines, the same
// bytes as they have always been. 64-bit fields are printed with PRId64, the
// same digits as "%ld" where long has 64 bits and right where it has 32.
#include <cinttypes>
#include <cstdio>

#include "run/boot.h"
#include "run/events.h"

namespace {

// Turns each run event into fixed text on the caller's stream. run_text_event picks the wording by
// the event's kind and passes the slot and checkpoint tables to the two helpers above it. No state
// is kept between calls, so the order of the output is the order of the events, and one printed
// line may be built from two of them.
void slot_lines(FILE* out, const RunSlotLine* lines, int32_t count) {
  std::fputs("\nFirst 8 slots:\n", out);
  for (int32_t k = 0; k < count; ++k) {
    const RunSlotLine& s = lines[k];
    // Slots are numbered from 1 in the report: index 0 prints as D1. Flags of 0x30 include
    // SLOT_QUANTUM (0x20), so that row ends in "flags=0x30  [Q]".
    std::fprintf(out, "  D%d: |A|=%.6e  phi=%.3f  w=%.3f  base=%.6f  exp=%" PRId64 "  flags=0x%x%s\n",
                 s.index + 1, s.amp, s.phi, s.w, s.base, s.exponent, s.flags,
                 (s.flags & SLOT_QUANTUM) ? "  [Q]" : "");
  }
}

void checkpoint_lines(FILE* out, const CheckpointStore* store) {
  // A null store reads as an empty one: the heading says 0 snapshots and no rows follow.
  const int32_t count = store ? store->count : 0;
  std::fprintf(out, "\nCheckpoints: %d snapshots\n", count);
  for (int32_t i = 0; i < count; ++i) {
    const Checkpoint& c = store->entries[i];
    std::fprintf(out, "  evo=%d  weight=%.4f  var=%.6f\n", c.evo, c.weight, c.var);
  }
}

}  // namespace

void run_text_event(FILE* out, const RunEvent& e) {
  // Only the pointer is copied here, so kinds that never read through l may come without a
  // lattice; the others need a non-null one.
  const Lattice* l = e.lattice;
  switch (e.kind) {
    case RUN_EV_START:
      std::fputs("[RTC] Software fallback (CLOCK_MONOTONIC)\n", out);
      std::fputs("=== VELQ Orvane V2.7 ===\n\n", out);
      break;
    case RUN_EV_BOOT_BEGIN:
      std::fputs("[Bootloader] Initializing VELQ Orvane (APA V2.7)...\n", out);
      break;
    case RUN_EV_BOOT_NO_LATTICE:
      std::fputs("[Bootloader] ERROR: Lattice NULL.\n", out);
      break;
    case RUN_EV_BOOT_READY:
      std::fprintf(out, "[Bootloader] Constants PHI=%.15e  PI=%.15e\n", BOOT_PHI_VALUE, BOOT_PI_VALUE);
      std::fprintf(out, "[Bootloader] %d instances, %d total slots\n", l->instances,
                   lattice_slot_count(l));
      std::fputs("[Bootloader] Quantum layer: disabled (build with -DLL_QUANTUM_ENABLED)\n", out);
      break;
    case RUN_EV_LOCK:
      std::fprintf(out, "[CONSENSUS] Domain locked at t=%.4f (var=%.6f, evo=%d)!\n", l->lock_t,
                   l->lock_var, l->lock_evo);
      break;
    case RUN_EV_CHECKPOINT:
      // Without a save nothing is printed, not even a pruning.
      if (!e.saved.saved) break;
      // The dropped entry is read only when pruned is set, and its line comes before the saved
      // line.
      if (e.saved.pruned)
        std::fprintf(out, "[Checkpoint] Pruned evo %d (weight=%.4f)\n", e.saved.dropped.evo,
                     e.saved.dropped.weight);
      std::fprintf(out, "[Checkpoint] Saved evo %d (total: %d, var=%.6f)\n", e.step, e.saved.count,
                   l->var);
      break;
    case RUN_EV_BOOT_DONE:
      std::fprintf(out, "[Bootloader] %d steps done.  omega=%.6f  t=%.6f  var=%.6f\n", e.step,
                   l->omega, l->t, l->var);
      break;
    case RUN_EV_CONSTANTS:
      std::fputs("\nHigh-Precision Constants:\n", out);
      // The cast makes the argument match %zu, which a variadic call does not convert by itself.
      std::fprintf(out, "  PHI: %.15e  exp=%" PRId64 "  words=%zu\n", e.phi.value, e.phi.exponent,
                   static_cast<size_t>(e.phi.words));
      std::fprintf(out, "  PI:  %.15e  exp=%" PRId64 "  words=%zu\n", e.pi.value, e.pi.exponent,
                   static_cast<size_t>(e.pi.words));
      break;
    case RUN_EV_SLOTS:
      slot_lines(out, e.slots, e.slot_count);
      break;
    case RUN_EV_CHECKPOINTS:
      checkpoint_lines(out, e.store);
      break;
    case RUN_EV_FOLD_BEGIN:
      // The escaped bytes are the UTF-8 right arrow. The line stays open until RUN_EV_FOLD_DONE
      // adds the count the lattice holds by then, so output between the two events would split it.
      std::fprintf(out, "\nPrismatic fold: %d \xE2\x86\x92 ", l->instances);
      break;
    case RUN_EV_FOLD_DONE:
      std::fprintf(out, "%d instances\n", l->instances);
      break;
    case RUN_EV_EXTENDED_BEGIN:
      std::fprintf(out, "\nExtended evolution (%d steps)...\n", e.step);
      break;
    case RUN_EV_PROGRESS:
      std::fprintf(out, "  step=%d  var=%.6f  consensus=%d", e.step, l->var, l->consensus_count);
      std::fputs("\n", out);
      break;
    case RUN_EV_END:
      if (e.complete) std::fputs("\n=== ORVANE V2.7 OPERATIONAL ===\n", out);
      break;
    case RUN_EV_STEP:
    case RUN_EV_FINAL:
      break;
  }
}
