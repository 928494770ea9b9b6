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

int run_sequence_config(const RunConfig& config) {
  FILE* out = config.out;
  con_set(out, config.err);
  rand15_seed(config.seed);
  std::fputs("[RTC] Software fallback (CLOCK_MONOTONIC)\n", out);
  std::fputs("=== VELQ Orvane V2.7 ===\n\n", out);

  Lattice* lattice = lattice_init();
  if (!lattice) {
    con_error("Fatal: lattice_init failed.\n");
    std::fflush(out);
    con_set(nullptr, nullptr);
    return 1;
  }
  // Without a store the run goes on and saves nothing (the report shows 0).
  CheckpointStore* store = checkpoint_store_create(CHECKPOINT_CAPACITY);

  bootloader_run(lattice, config.boot_steps, store);
  boot_constants_report();
  run_slot_report(lattice);
  checkpoint_report(store);

  std::fprintf(out, "\nPrismatic fold: %d \xE2\x86\x92 ", lattice->instances);
  prismatic_fold(lattice);
  std::fprintf(out, "%d instances\n", lattice->instances);

  lattice_run_extended(lattice, config.extended_steps);

  ap_free(&PHI_AP);
  ap_free(&PI_AP);
  checkpoint_store_free(store);
  lattice_free(lattice);

  std::fputs("\n=== ORVANE V2.7 OPERATIONAL ===\n", out);
  std::fflush(out);
  con_set(nullptr, nullptr);
  return 0;
}
