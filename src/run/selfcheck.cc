/*
 * Compares checksums of the math functions, then the digest of a short run, with reference values,
 * and folds every result into one verdict that becomes the exit status.
 */
#include "run/selfcheck.h"

#include <cinttypes>

#include "run/run.h"
#include "xmath/selfcheck.h"
#include "xmath/xmath.h"

namespace {

bool report(FILE* out, const char* what, const char* detail, uint64_t got, uint64_t want) {
  const bool ok = got == want;
  if (ok)
    std::fprintf(out, "%-5s %-40s matches\n", what, detail);
  else
    std::fprintf(out, "%-5s %-40s DIFFERS: %016" PRIx64 ", reference %016" PRIx64 "\n", what, detail,
                 got, want);
  // Flushed per line, so finished checks are already visible while the next one, possibly the
  // slower run, is still working.
  std::fflush(out);
  return ok;
}

}  // namespace

// Each implementation is checked through its own record (xm_math), so
// nothing is chosen for the process and nothing needs putting back; the run
// runs on `math`, as the program's would.
int run_selfcheck(FILE* out, FILE* err, int64_t math, uint64_t run_digest) {
  static const XmCheckFunction kFunctions[] = {XM_CHECK_SINCOS, XM_CHECK_EXP, XM_CHECK_ATAN2};
  static const char* const kNames[] = {"sincos", "exp", "atan2"};
  bool ok = true;
  int64_t targets[16];
  const size_t n = xm_runnable_targets(targets, 16);
  for (size_t t = 0; t < n; ++t) {
    const XmMath* impl = xm_math(targets[t]);
    for (int k = 0; k < 3; ++k) {
      char detail[64];
      std::snprintf(detail, sizeof detail, "%-6s %s", kNames[k], xm_math_name(impl));
      // With &= rather than &&, report is called even after a mismatch, so one difference does not
      // hide later ones.
      ok &= report(out, "math", detail, xm_check_checksum(impl, kFunctions[k], XM_CHECK_SHORT),
                   xm_check_reference(kFunctions[k], XM_CHECK_SHORT));
    }
  }

  uint64_t digest = RUN_DIGEST_START;
  // The null is the report stream: the digest is gathered without the text being written.
  RunConfig config{1, nullptr, err};
  config.boot_steps = RUN_CHECK_BOOT;
  config.extended_steps = RUN_CHECK_EXTENDED;
  config.digest = &digest;
  config.math = math;
  const int status = run_sequence_config(config);
  char detail[64];
  std::snprintf(detail, sizeof detail, "seed 1, %d + %d steps, %s", RUN_CHECK_BOOT, RUN_CHECK_EXTENDED,
                xm_math_name(xm_math(config.math)));
  // A failed run might still leave the expected digest behind; inverting its bits makes that case
  // differ, since no value equals its own complement.
  ok &= report(out, "run", detail, status == RUN_EXIT_OK ? digest : ~digest, run_digest);

  std::fputs(ok ? "all match\n" : "MISMATCH\n", out);
  return ok ? 0 : 1;
}
