#include "run/run.h"

#include <cmath>

#include "checkpoint/checkpoint.h"
#include "common/console.h"
#include "common/rand15.h"
#include "run/boot.h"

void run_slot_report(Lattice* lattice) {
  FILE* out = con_out();
  std::fputs("\nFirst 8 slots:\n", out);
  for (int32_t i = 0; i < 8; ++i) {
    const Slot* slot = lattice_get_slot(lattice, i);
    if (!slot) continue;
    const double a = ap_to_double(slot);
    const double mag = std::sqrt(slot->amp_im * slot->amp_im + a * a);
    std::fprintf(out, "  D%d: |A|=%.6e  phi=%.3f  w=%.3f  base=%.6f  exp=%ld  flags=0x%x%s\n",
                 i + 1, mag, slot->phi, slot->w, static_cast<double>(slot->base),
                 static_cast<long>(slot->exponent), slot->flags,
                 (slot->flags & SLOT_QUANTUM) ? "  [Q]" : "");
  }
}

int run_sequence(uint32_t seed, FILE* out, FILE* err) {
  return run_sequence_config(RunConfig{seed, out, err});
}

namespace {

// The phases after bring-up, in their fixed order. Returns false as soon as
// `out` shows a write error after a phase; the phases after it are skipped.
// Either way the caller still owns and releases the lattice and the store.
bool run_phases(Lattice* lattice, CheckpointStore* store, const RunConfig& config) {
  FILE* out = config.out;
  bootloader_run(lattice, config.boot_steps, store);
  if (std::ferror(out)) return false;
  boot_constants_report();
  if (std::ferror(out)) return false;
  run_slot_report(lattice);
  if (std::ferror(out)) return false;
  checkpoint_report(store);
  if (std::ferror(out)) return false;

  std::fprintf(out, "\nPrismatic fold: %d \xE2\x86\x92 ", lattice->instances);
  prismatic_fold(lattice);
  std::fprintf(out, "%d instances\n", lattice->instances);
  if (std::ferror(out)) return false;

  lattice_run_extended(lattice, config.extended_steps);
  return !std::ferror(out);
}

// Flushes `out`, detaches the console streams and returns `status`, or
// RUN_EXIT_WRITE_FAILED when `out` shows a write error by then.
int run_finish(FILE* out, int status) {
  std::fflush(out);
  con_set(nullptr, nullptr);
  return std::ferror(out) ? RUN_EXIT_WRITE_FAILED : status;
}

}  // namespace

// Invariant: whatever way the run ends, everything it made has been released
// and the console streams are detached.
int run_sequence_config(const RunConfig& config) {
  FILE* out = config.out;
  con_set(out, config.err);
  rand15_seed(config.seed);
  std::fputs("[RTC] Software fallback (CLOCK_MONOTONIC)\n", out);
  std::fputs("=== VELQ Orvane V2.7 ===\n\n", out);
  if (std::ferror(out)) return run_finish(out, RUN_EXIT_WRITE_FAILED);

  Lattice* lattice = lattice_init();
  if (!lattice) {
    con_error("Fatal: lattice_init failed.\n");
    return run_finish(out, RUN_EXIT_NO_LATTICE);
  }
  // Without a store the run goes on and saves nothing (the report shows 0).
  CheckpointStore* store = checkpoint_store_create(CHECKPOINT_CAPACITY);

  const bool complete = run_phases(lattice, store, config);

  ap_free(&PHI_AP);
  ap_free(&PI_AP);
  checkpoint_store_free(store);
  lattice_free(lattice);

  if (complete) std::fputs("\n=== ORVANE V2.7 OPERATIONAL ===\n", out);
  return run_finish(out, RUN_EXIT_OK);
}
