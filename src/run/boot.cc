#include "run/boot.h"

#include <cstdio>

#include "common/console.h"
#include "common/mem.h"
#include "common/rtc.h"

Slot PHI_AP{};
Slot PI_AP{};

namespace {

constexpr double kPhiValue = 1.618033988749895;
constexpr double kPiValue = 3.141592653589793;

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

void bootloader_run(Lattice* lattice, int32_t steps, CheckpointStore* store) {
  FILE* out = con_out();
  std::fputs("[Bootloader] Initializing VELQ Orvane (APA V2.7)...\n", out);
  if (!lattice) {
    std::fputs("[Bootloader] ERROR: Lattice NULL.\n", out);
    return;
  }
  // The draw order: PHI_AP, PI_AP, then the two temporaries (seven draws each).
  ap_free(&PHI_AP);  // a no-op in a run; keeps a repeated boot run from leaking
  ap_free(&PI_AP);
  ap_init(&PHI_AP, 4096, 16);
  ap_init(&PI_AP, 4096, 16);
  Slot* phi_tmp = ap_from_double(kPhiValue, PHI_AP.bits, PHI_AP.exp_bits);
  Slot* pi_tmp = ap_from_double(kPiValue, PI_AP.bits, PI_AP.exp_bits);
  adopt_constant(&PHI_AP, phi_tmp);
  adopt_constant(&PI_AP, pi_tmp);

  std::fprintf(out, "[Bootloader] Constants PHI=%.15e  PI=%.15e\n", kPhiValue, kPiValue);
  std::fprintf(out, "[Bootloader] %d instances, %d total slots\n", lattice->instances,
               lattice_slot_count(lattice));
  std::fputs("[Bootloader] Quantum layer: disabled (build with -DLL_QUANTUM_ENABLED)\n", out);

  int64_t deadline = rtc_now_ns() + BOOT_TICK_NS;
  for (int32_t i = 0; i < steps; ++i) {
    lattice_step(lattice, 0x1p-15);
    if (i > 0 && i % 100 == 0) {
      checkpoint_save(store, i, lattice);
      if (std::ferror(out)) return;  // the output is lost: stop (see boot.h)
    }
    const uint32_t ms = boot_sleep_ms(deadline, rtc_now_ns());
    if (ms > 0) rtc_sleep_ms(ms);
    deadline += BOOT_TICK_NS;
  }
  std::fprintf(out, "[Bootloader] %d steps done.  omega=%.6f  t=%.6f  var=%.6f\n", steps,
               lattice->omega, lattice->t, lattice->var);
}

void boot_constants_report() {
  FILE* out = con_out();
  std::fputs("\nHigh-Precision Constants:\n", out);
  std::fprintf(out, "  PHI: %.15e  exp=%ld  words=%zu\n", ap_to_double(&PHI_AP),
               static_cast<long>(PHI_AP.exponent), static_cast<size_t>(PHI_AP.num_words));
  std::fprintf(out, "  PI:  %.15e  exp=%ld  words=%zu\n", ap_to_double(&PI_AP),
               static_cast<long>(PI_AP.exponent), static_cast<size_t>(PI_AP.num_words));
}
