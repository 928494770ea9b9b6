// e^x for one double, to the bit of the reference results.
//
// Algorithm. x = k ln2/128 + r with k = round(x 128/ln2) and |r| <= ln2/256
// (ln2/128 taken in two parts, so r carries about 2^-100 of error). Then
//   e^x = 2^(k/128) e^r = 2^(k >> 7) H_j (1 + T_j) e^r,  j = k mod 128,
// where H_j = RN(2^(j/128)) and T_j its relative correction, both tabled. The
// table's second word holds bits(H_j) - (j << 45), so adding k << 45 puts the
// exponent k >> 7 in place: that sum is the scale s. Then
//   e^x = s + s * tmp,  tmp = T_j + r + r^2 (C2 + C3 r) + r^4 (C4 + C5 r),
// C2..C5 a minimax fit of (e^r - 1 - r) / r^2. The last step is one fused
// multiply-add; every fma is written out (-ffp-contract=off everywhere).
//
// Edges. |x| < 2^-54 gives 1 + x. |x| >= 1024 overflows to +inf or
// underflows to +0 for certain; -inf gives 0, +inf and NaN give 1 + x. For
// 512 <= |x| < 1024 the result may leave the normal range: it is scaled by
// 2^-1009 or 2^1022 for the last step and back afterwards, with a
// double-double correction for results that land among the subnormals so
// that they are rounded once.
#include <bit>
#include <cmath>

#include "xmath/consts.h"
#include "xmath/fma.h"
#include "xmath/impl.h"

namespace xm {
namespace {

#define XM_INLINE inline __attribute__((always_inline))

/*
** The scaled last step for 512 <= |x| < 1024, where s itself would overflow
** or lose bits as a subnormal. k >= 0: the scale is lowered by 2^1009 and the
** product raised again (which overflows to inf when it must). k < 0: the
** scale is raised by 2^1022; a result below 1 (i.e. subnormal once scaled
** back) is formed as (1 + y) - 1 in double-double so the only rounding is the
** final one.
*/
template <class F>
XM_INLINE double exp_special(double tmp, uint64_t sbits, uint64_t ki) {
  if ((ki & 0x80000000u) == 0) {
    const double scale = std::bit_cast<double>(sbits - (uint64_t{1009} << 52));
    return 0x1p1009 * F::apply(scale, tmp, scale);
  }
  const double scale = std::bit_cast<double>(sbits + (uint64_t{1022} << 52));
  const double st = scale * tmp;
  double y = scale + st;
  if (y < 1.0) {
    double lo = scale - y + st;
    const double hi = 1.0 + y;
    lo = 1.0 - hi + y + lo;
    y = (hi + lo) - 1.0;
    if (y == 0.0) y = 0.0;  // -0 becomes +0
  }
  return 0x1p-1022 * y;
}


template <class F>
XM_INLINE double exp_body(double x) {
  const uint64_t ix = std::bit_cast<uint64_t>(x);
  uint32_t abstop = static_cast<uint32_t>(ix >> 52) & 0x7ffu;
  bool special = false;
  if (abstop - kExpTinyTop >= kExpBigTop - kExpTinyTop) {  // unsigned: below tiny or from big
    if (abstop < kExpTinyTop) return 1.0 + x;
    if (abstop >= kExpHugeTop) {
      if (ix == std::bit_cast<uint64_t>(-HUGE_VAL)) return 0.0;
      if (abstop >= 0x7ff) return 1.0 + x;  // +inf, NaN
      return (ix >> 63) ? 0.0 : HUGE_VAL;
    }
    special = true;
  }
  double kd = F::apply(x, kInvLn2N, kRound52);
  const uint64_t ki = std::bit_cast<uint64_t>(kd);
  kd -= kRound52;
  const double r = F::apply(kd, kNegLn2LoN, F::apply(kd, kNegLn2HiN, x));
  const uint64_t idx = 2 * (ki % 128);
  const double tail = std::bit_cast<double>(kExpTable[idx]);
  const uint64_t sbits = kExpTable[idx + 1] + (ki << 45);
  const double r2 = r * r;
  const double tmp = F::apply(r2 * r2, F::apply(r, kExpC5, kExpC4),
                              F::apply(r2, F::apply(r, kExpC3, kExpC2), tail + r));
  if (special) return exp_special<F>(tmp, sbits, ki);
  const double scale = std::bit_cast<double>(sbits);
  return F::apply(scale, tmp, scale);
}

}  // namespace

XM_FUSED_SCALAR_ATTR
double exp_fused(double x) {
  return exp_body<FusedFma>(x);
}

double exp_emulated(double x) {
  return exp_body<EmulatedFma>(x);
}

}  // namespace xm
