// Math checker: runs the math layer over the fixed argument streams of
// xmath/selfcheck.h (2^20 arguments per function, four times what the
// program's own --check takes) and compares each checksum with the reference
// results' (the C library's FMA build on x86-64). It needs no reference
// library where it runs, so it checks a build for another machine (an ARM64
// build under an emulator, say) on its own.
//
//   xmath_check            every implementation this CPU runs, and the C
//                          library (which must match where it is the
//                          reference build, and is only reported elsewhere)
//
// Exit status 0 when every implementation of the math layer matches.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "support/libm_ref.h"
#include "support/xm_impls.h"
#include "xmath/selfcheck.h"
#include "xmath/xmath.h"

namespace {

constexpr XmCheckFunction kFunctions[] = {XM_CHECK_SINCOS, XM_CHECK_EXP, XM_CHECK_ATAN2};
constexpr const char* kNames[] = {"sincos", "exp", "atan2"};

// The C library's checksum of f over the first n arguments of its stream.
uint64_t libc_checksum(XmCheckFunction f, size_t n) {
  XmCheckStream s = xm_check_start(f);
  XmCheckHash h;
  std::vector<double> a(n), b(n);
  xm_check_next(&s, a.data(), b.data(), n);
  for (size_t i = 0; i < n; ++i) {
    if (f == XM_CHECK_SINCOS) {
      double sn = 0.0, cs = 0.0;
      sincos(a[i], &sn, &cs);
      xm_check_add(&h, sn);
      xm_check_add(&h, cs);
    } else {
      xm_check_add(&h, f == XM_CHECK_EXP ? std::exp(a[i]) : std::atan2(a[i], b[i]));
    }
  }
  return h.h;
}

bool report(const char* what, const char* impl, uint64_t got, uint64_t want) {
  const bool ok = got == want;
  std::printf("%-6s %-20s %016llx %s\n", what, impl, static_cast<unsigned long long>(got),
              ok ? "matches" : "DIFFERS from the reference");
  return ok;
}

}  // namespace

int main() {
  bool ok = true;
  for (const XmImpl& impl : xm_implementations()) {
    for (int k = 0; k < 3; ++k)
      ok &= report(kNames[k], impl.name.c_str(),
                   xm_check_checksum(impl.math, kFunctions[k], XM_CHECK_LONG),
                   xm_check_reference(kFunctions[k], XM_CHECK_LONG));
  }

  if (libm_is_reference()) {
    // Both recorded lengths, so the reference of the program's shorter check
    // is held against the C library too.
    for (int k = 0; k < 3; ++k)
      for (size_t n : {XM_CHECK_SHORT, XM_CHECK_LONG})
        ok &= report(kNames[k], n == XM_CHECK_LONG ? "libc" : "libc, short",
                     libc_checksum(kFunctions[k], n), xm_check_reference(kFunctions[k], n));
  } else {
    std::printf("libc: %s\n", libm_skip_reason());
  }
  std::printf("%s\n", ok ? "all match" : "MISMATCH");
  return ok ? 0 : 1;
}
