// atan2(y, x) for doubles, to the bit of the reference results.
//
// Special arguments, in this order (the first rule that applies wins):
//   x NaN                 x with its quiet bit set (sign and payload kept);
//   y NaN                 y with its quiet bit set;
//   y = +-0               y if x's sign bit is clear, else +-pi (y's sign);
//   x = +-0               +-pi/2;
//   x = +inf              +-pi/4 for y = +-inf, else +-0;
//   x = -inf              +-3pi/4 for y = +-inf, else +-pi;
//   y = +-inf             +-pi/2;
// and, with e_x, e_y the biased exponent fields (a subnormal counts as 0),
//   e_y - e_x >= 57       +-pi/2 (|y/x| >= 2^56: atan is pi/2 to the bit);
//   e_y - e_x <= -57      x > 0: +-|y| / |x| (atan u = u to the bit, and the
//                         quotient may be subnormal or 0); x < 0: +-pi.
// The sign of every result but a NaN is y's.
//
// Main path. ax = |x|, ay = |y| are scaled by 2^500 or 2^-500 (exactly) when
// either is below 2^-500 or above 2^500, so that the products below neither
// underflow nor overflow. The quotient of the smaller by the larger,
// u + du = num / den <= 1, is formed as a double-double:
//   u = RN(num / den), p = RN(den u), e = den u - p (one fma, exact),
//   du = RN(((num - p) - e) / den),
// where num - p is exact (Sterbenz) and so is the residual num - den u, so
// |u + du - num / den| <= 2^-106 num / den. Then, z = atan2(|y|, |x|):
//   (i)   x > 0, ay < ax:   z = atan(u + du)
//   (ii)  x > 0, ay >= ax:  z = pi/2 - atan(u + du)
//   (iii) x < 0, ax < ay:   z = pi/2 + atan(u + du)
//   (iv)  x < 0, ay <= ax:  z = pi - atan(u + du)
// with pi and pi/2 as double-doubles (b + blo), and the result is z with y's
// sign.
//
// atan(u + du) for u < 1/16 is u + u^3 P(u^2) + du, P a degree-5 fit to
// (atan u - u) / u^3 (D3 = RN(-1/3); D5..D13 are fitted, not roundings of
// +-1/(2k+1)). The dropped term du u^2 is below 2^-61 u. Beyond 1/16 a table
// row serves u: x0 with 256 x0 nearest to round(256 u), so
// |w| = |u + du - x0| < 2^-9 + 2^-19, and
//   atan(x0 + w) = c1 + c2 w + c3 w^2 + c4 w^3 + c5 w^4 + c6 w^5,
// with c1 = RN(atan x0), c2 = RN(atan' x0) and c3..c6 fitted. Each x0 was
// chosen so that atan x0 lies within 0.0155 ulp of c1 and c1 ends in at least
// five zero bits, which makes pi/2 - c1, pi/2 + c1 and pi - c1 exact.
//
// Error. Every path ends with one rounding of an exact leading term (u, c1,
// the two-sum of b - u, or b +- c1) plus a correction that is small against
// it (at most 2^-5 of c1 in the table branch), whose own rounding errors
// therefore cost a small fraction of an ulp. Against MPFR, 2 10^7 pairs (half
// with u < 1/16) gave at most 0.524 ulp (case (i), table branch) and 0.504
// ulp elsewhere. So the result is not always the correctly rounded one; it is
// the reference's, which is the point: every one of its roundings is done here
// in the same order on the same values.
//
// Fused multiply-adds. The reference (glibc 2.36, e_atan2.c, compiled for
// x86-64 with FMA and AVX2) contracts 47 operations in its machine code. They
// are all here, as F::apply, and nothing else is fused (-ffp-contract=off
// everywhere; the products the reference leaves unfused are statements of
// their own, so no compiler contracts them within an expression either):
//   the product error e                     2 in the reference (one per
//                                           orientation), 1 here
//   P, 5 per small branch, 4 branches       20 (1 shared Horner here)
//   zz of (i), small branch                 1
//   the table index, one per case           4 (1 shared here)
//   q of (i), table branch                  3
//   inner and zz of (i), table branch       2
//   P of (ii)-(iv), table branch            12 (4 shared here)
//   zz of (ii)-(iv), table branch           3 (1 shared: -w P + blo is the
//                                           reference's fnmadd for (ii), (iv))
// Splitting each of them into a product and a sum (but the exact e, which
// the build without FMA forms by Dekker's product) gives the reference's
// build for CPUs without FMA: atan2_split, which the tests compare with it.
// Of these, the fusions in P, the small branch's zz and the table branches'
// zz change results measurably when split; the index and e cannot; q and
// inner were never seen to, and are kept as the machine code has them.
#include <bit>
#include <cmath>
#include <cstdint>

#include "xmath/consts.h"
#include "xmath/fma.h"
#include "xmath/impl.h"

namespace xm {
namespace {

#define XM_INLINE inline __attribute__((always_inline))

// pi, pi/2 and their low parts; pi/4 and 3pi/4 rounded.
constexpr double kPi = 0x1.921fb54442d18p+1;
constexpr double kPiLo = 0x1.1a62633145c07p-53;
constexpr double kPi2 = 0x1.921fb54442d18p+0;
constexpr double kPi2Lo = 0x1.1a62633145c07p-54;
constexpr double kPi4 = 0x1.921fb54442d18p-1;
constexpr double kThreePi4 = 0x1.2d97c7f3321d2p+1;

// (atan u - u) / u^3 ~ D3 + D5 v + ... + D13 v^5, v = u^2, for u < 1/16.
constexpr double kD3 = -0x1.5555555555555p-2;
constexpr double kD5 = 0x1.99999999997fdp-3;
constexpr double kD7 = -0x1.24924923f7603p-3;
constexpr double kD9 = 0x1.c71c6e5129a3bp-4;
constexpr double kD11 = -0x1.7458022b13c25p-4;
constexpr double kD13 = 0x1.375f08b31cbcep-4;

constexpr double kTableFrom = 0x1p-4;  // u from here on takes a table row
constexpr double kTwo52 = 0x1p52;      // adding it rounds 0 <= v < 2^52 to an integer
constexpr double kScaleUp = 0x1p500;
constexpr double kScaleDown = 0x1p-500;
constexpr int kExponentCut = 57;  // |e_y - e_x| from here on: special rules

constexpr uint64_t kSign = uint64_t{1} << 63;
constexpr uint64_t kInf = uint64_t{0x7ff} << 52;  // |v| above it is a NaN
constexpr uint64_t kQuiet = uint64_t{1} << 51;

XM_INLINE uint64_t bits(double v) {
  return std::bit_cast<uint64_t>(v);
}
XM_INLINE double with_sign(double v, uint64_t sign) {
  return std::bit_cast<double>((bits(v) & ~kSign) | sign);
}

// D3 + D5 v + ... + D13 v^5 by Horner's rule, each step one fma.
template <class F>
XM_INLINE double odd_series(double v) {
  return F::apply(v, F::apply(v, F::apply(v, F::apply(v, F::apply(v, kD13, kD11), kD9), kD7), kD5),
                  kD3);
}

// The table row for 1/16 <= u <= 1: 256 u is exact, and adding 2^52 rounds
// it to the nearest integer r (ties to even), 16 <= r <= 256.
template <class F>
XM_INLINE const double* table_row(double u) {
  const double r = F::apply(u, 256.0, kTwo52) - kTwo52;
  return &kAtanTable[kAtanCols * (static_cast<int>(r) - 16)];
}

/*
** atan(u + du) for 0 < u <= 1 (case (i)). Table branch: w + dw = t + du
** exactly (two-sum, with the larger of |t| and |du| first; at u = x0, t = 0
** and the second form runs), and
**   z = c1 + (c2 w + (c2 dw + w^2 (c3 + c4 w + c5 w^2 + c6 w^3))).
*/
template <class F>
XM_INLINE double atan_dd(double u, double du) {
  if (u < kTableFrom) {
    const double v = u * u;
    const double uv = u * v;  // rounded on its own, then fused with P
    const double zz = F::apply(uv, odd_series<F>(v), du);
    return u + zz;
  }
  const double* row = table_row<F>(u);
  const double t = u - row[0];
  const double w = t + du;
  const double dw = std::fabs(t) > std::fabs(du) ? (t - w) + du : (du - w) + t;
  const double q = F::apply(w, F::apply(w, F::apply(w, row[6], row[5]), row[4]), row[3]);
  const double ww = w * w;
  const double wwq = ww * q;  // two rounded products, not fused
  const double inner = F::apply(dw, row[2], wwq);
  const double zz = F::apply(w, row[2], inner);
  return row[1] + zz;
}

/*
** b + s atan(u + du), s = +1 (kAdd) or -1, for 0 < u <= 1 and b + blo one of
** pi/2, pi (cases (ii)-(iv)). Subtracting a value and adding its negation are
** the same IEEE operation, so one sequence with su = s u serves both signs.
** Small branch: t2 + cor = b + su exactly (b > 1/16 > u, so the fast
** two-sum holds); then the low parts, du and the series are added in that
** order, the series' product u v P rounded on its own (not fused into the
** sum). Table branch: w = (u - x0) + du, and
**   z = (b + s c1) + (blo + s w (c2 + c3 w + c4 w^2 + c5 w^3 + c6 w^4)),
** the last step one fma (for s = -1 the reference's blo - w P, one rounding).
*/
template <class F, bool kAdd>
XM_INLINE double atan_from(double u, double du, double b, double blo) {
  const double su = kAdd ? u : -u;
  const double sdu = kAdd ? du : -du;
  if (u < kTableFrom) {
    const double v = u * u;
    const double p = odd_series<F>(v);
    const double t2 = b + su;
    const double cor = (b - t2) + su;
    const double uv = u * v;
    const double zz = uv * p;
    const double szz = kAdd ? zz : -zz;
    const double t3 = ((blo + cor) + sdu) + szz;
    return t2 + t3;
  }
  const double* row = table_row<F>(u);
  const double w = (u - row[0]) + du;
  const double p =
      F::apply(w, F::apply(w, F::apply(w, F::apply(w, row[6], row[5]), row[4]), row[3]), row[2]);
  const double zz = F::apply(kAdd ? w : -w, p, blo);
  const double t1 = b + (kAdd ? row[1] : -row[1]);
  return t1 + zz;
}

/*
** The whole function; FE is the fma for the exact product error e (F itself,
** but for the split form, whose reference forms e exactly without fma).
*/
template <class F, class FE = F>
XM_INLINE double atan2_body(double y, double x) {
  const uint64_t ux = bits(x), uy = bits(y);
  const uint64_t mx = ux & ~kSign, my = uy & ~kSign, sy = uy & kSign;
  if (mx > kInf) return std::bit_cast<double>(ux | kQuiet);
  if (my > kInf) return std::bit_cast<double>(uy | kQuiet);
  if (my == 0) return (ux & kSign) ? with_sign(kPi, sy) : y;
  if (mx == 0) return with_sign(kPi2, sy);
  if (mx == kInf) {
    if (my == kInf) return with_sign((ux & kSign) ? kThreePi4 : kPi4, sy);
    return with_sign((ux & kSign) ? kPi : 0.0, sy);
  }
  if (my == kInf) return with_sign(kPi2, sy);

  double ax = std::bit_cast<double>(mx), ay = std::bit_cast<double>(my);
  const int de = static_cast<int>(my >> 52) - static_cast<int>(mx >> 52);
  if (de >= kExponentCut) return with_sign(kPi2, sy);
  if (de <= -kExponentCut) return (ux & kSign) ? with_sign(kPi, sy) : with_sign(ay / ax, sy);

  if (ax < kScaleDown || ay < kScaleDown) {
    ax = ax * kScaleUp;
    ay = ay * kScaleUp;
  }
  if (ax > kScaleUp || ay > kScaleUp) {
    ax = ax * kScaleDown;
    ay = ay * kScaleDown;
  }
  const bool y_smaller = ay < ax;
  const double num = y_smaller ? ay : ax;
  const double den = y_smaller ? ax : ay;
  const double u = num / den;
  const double p = den * u;
  const double e = FE::apply(den, u, -p);
  const double du = ((num - p) - e) / den;

  double z;
  if (!(ux & kSign)) {
    z = y_smaller ? atan_dd<F>(u, du) : atan_from<F, false>(u, du, kPi2, kPi2Lo);
  } else {
    z = ax < ay ? atan_from<F, true>(u, du, kPi2, kPi2Lo) : atan_from<F, false>(u, du, kPi, kPiLo);
  }
  return with_sign(z, sy);
}

// The reference's build for CPUs without FMA: each fusion a rounded product
// and a rounded sum (two statements, so no compiler fuses them again).
struct SplitFma {
  static XM_INLINE double apply(double a, double b, double c) {
    const double ab = a * b;
    return ab + c;
  }
};

}  // namespace

XM_FUSED_SCALAR_ATTR
double atan2_fused(double y, double x) {
  return atan2_body<FusedFma>(y, x);
}

double atan2_emulated(double y, double x) {
  return atan2_body<EmulatedFma>(y, x);
}

double atan2_split(double y, double x) {
  return atan2_body<SplitFma, EmulatedFma>(y, x);
}

}  // namespace xm
