// Whether the C library's sin, cos, exp and atan2 are the reference build: the one
// whose results the math layer reproduces (on x86-64 the FMA build, chosen by
// the C library when the CPU has FMA and no tunable turns it off; on ARM64
// the only build). Tests that compare with the C library skip elsewhere.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

// Arguments whose results differ between the reference build and the
// C library's build without fused multiply-adds. Another C library (MinGW's
// on Windows, say) is never the reference, even where it agrees on these.
inline bool libm_is_reference() {
#ifndef __GLIBC__
  return false;
#endif
  volatile double xs = 0x1.be8c585780b3p+2, xe = -0x1.064f885cd7978p+3;
  volatile double ay = 0x1.8b2f7c00a3ee2p-4, ax = 0x1.d8c54beae44fcp-1;
  double s = 0.0, c = 0.0;
  sincos(xs, &s, &c);
  return std::bit_cast<uint64_t>(s) == std::bit_cast<uint64_t>(0x1.47890db80f65ep-1) &&
         std::bit_cast<uint64_t>(std::exp(xe)) == std::bit_cast<uint64_t>(0x1.20ccd8a95c43bp-12) &&
         std::bit_cast<uint64_t>(std::atan2(ay, ax)) ==
             std::bit_cast<uint64_t>(0x1.aa6dfbe9b02aep-4);
}

inline const char* libm_skip_reason() {
  return "the C library here is not glibc's FMA build (a CPU without FMA, a tunable that turned "
         "it off, or another C library): nothing to compare with; the reference-run tests still "
         "apply";
}
