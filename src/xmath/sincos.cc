// sin and cos of one double, to the bit of the reference results.
//
// Algorithm. Let k be the upper 32 bits of |x|.
//   |x| < 2^-27           sin = x, cos = 1.
//   |x| < 0.85546875      sin = S(x, 0), cos = C(x, 0).
//   |x| < 2.426265...     with a + da = pi/2 - |x| as a double-double:
//                         sin = copysign(C(a, da), x), cos = S(a, da).
//   |x| < 105414350       reduce: x = n pi/2 + (a + da), |a| <= pi/4 + tiny,
//                         then S and C of a + da, swapped and negated by
//                         the quadrant n mod 4.
//   otherwise             the C library (a run never gets there).
//
// S and C evaluate sin and cos of a double-double a + da with |a| < 0.86.
// Beyond the Taylor range, a is split as u + x' with u = i/128 the nearest
// table point, and
//   sin(u + x') = sin u + [cos u sin x' - sin u (1 - cos x')] + low parts,
//   cos(u + x') = cos u - [sin u sin x' + cos u (1 - cos x')] + low parts,
// with sin x' and 1 - cos x' from short odd and even series. The correction in
// brackets is summed with fused multiply-adds; which products are fused and
// which are not decides the last bit, so every fma below is written out and
// the build never contracts on its own (-ffp-contract=off).
//
// Error: the table point leaves |x'| <= 1/256, where the series' truncation
// error is below 2^-70 relative; the result is the table value plus a
// correction below 2^-7 of it, so the final rounding dominates (< 0.55 ulp).
// The reduction is exact for the products xn * mp1 and xn * mp2 (short
// significands, |xn| < 2^27) and carries pi/2 to about 2^-136.
#include <bit>
#include <cmath>
#include <utility>

#include "xmath/consts.h"
#include "xmath/fma.h"
#include "xmath/impl.h"

namespace xm {
namespace {

#define XM_INLINE inline __attribute__((always_inline))

XM_INLINE uint32_t table_index(double u) {
  return static_cast<uint32_t>(std::bit_cast<uint64_t>(u));  // the low word holds i
}

/*
** sin(x + dx), |x| < 0.86. The Taylor branch keeps the sign in x itself; the
** table branch works on |x| and restores the sign at the end, so dx is turned
** round for x <= 0 (for -0 as well).
*/
template <class F>
XM_INLINE double sin_dd(double x, double dx) {
  const double ax = std::fabs(x);
  if (ax < kTaylorBound) {
    const double xx = x * x;
    const double p = F::apply(F::apply(F::apply(F::apply(kS5, xx, kS4), xx, kS3), xx, kS2), xx, kS1);
    const double t = F::apply(xx, F::apply(p, x, -(0.5 * dx)), dx);
    return x + t;
  }
  if (x <= 0) dx = -dx;
  const double u = kRound45 + ax;
  const double* row = &kSinCosTable[4 * table_index(u)];
  const double xp = ax - (u - kRound45);
  const double xx = xp * xp;
  const double s = xp + F::apply(xp * xx, F::apply(xx, kSn5, kSn3), dx);
  const double c = F::apply(xp, dx, xx * F::apply(xx, F::apply(xx, kCs6, kCs4), kCs2));
  const double cor = F::apply(s, row[2], F::apply(-c, row[0], F::apply(s, row[3], row[1])));
  return std::copysign(row[0] + cor, x);
}

// cos(x + dx), |x| < 0.86; here dx is turned round only for x < 0.
template <class F>
XM_INLINE double cos_dd(double x, double dx) {
  if (x < 0) dx = -dx;
  const double ax = std::fabs(x);
  const double u = kRound45 + ax;
  const double* row = &kSinCosTable[4 * table_index(u)];
  const double xp = (ax - (u - kRound45)) + dx;
  const double xx = xp * xp;
  const double s = F::apply(xp * xx, F::apply(xx, kSn5, kSn3), xp);
  const double c = xx * F::apply(xx, F::apply(xx, kCs6, kCs4), kCs2);
  const double cor = F::apply(-row[0], s, F::apply(-row[2], c, F::apply(-s, row[1], row[3])));
  return row[2] + cor;
}


template <class F>
XM_INLINE void sincos_body(double x, double* sin_out, double* cos_out) {
  const uint32_t k = static_cast<uint32_t>(std::bit_cast<uint64_t>(x) >> 32) & 0x7fffffffu;
  if (k < kTinyTop) {
    *sin_out = x;
    *cos_out = 1.0;
  } else if (k < kDirectTop) {
    *sin_out = sin_dd<F>(x, 0.0);
    *cos_out = cos_dd<F>(x, 0.0);
  } else if (k < kMiddleTop) {
    const double y = kHp0 - std::fabs(x);
    const double a = y + kHp1;
    const double da = (y - a) + kHp1;
    *sin_out = std::copysign(cos_dd<F>(a, da), x);
    *cos_out = sin_dd<F>(a, da);
  } else if (k < kReduceTop) {
    // x = xn pi/2 + (a + da): xn is the nearest integer to x 2/pi, n its
    // residue mod 4 (the low bits of t hold xn in two's complement).
    const double t = F::apply(x, kTwoOverPi, kRound52);
    const double xn = t - kRound52;
    const unsigned n = static_cast<unsigned>(std::bit_cast<uint64_t>(t)) & 3u;
    const double y = F::apply(-xn, kMp2, F::apply(-xn, kMp1, x));
    const double t2 = F::apply(-xn, kPp3, y);
    double db = F::apply(-xn, kPp3, y - t2);
    const double b = F::apply(-xn, kPp4, t2);
    db = db + F::apply(-xn, kPp4, t2 - b);
    double a = b, da = db;
    if (n == 1 || n == 2) {
      a = -a;
      da = -da;
    }
    double s = sin_dd<F>(a, da), c = cos_dd<F>(a, da);
    if (n & 2) c = -c;
    if (n & 1) std::swap(s, c);
    *sin_out = s;
    *cos_out = c;
  } else {
    // |x| >= 105414350, inf or NaN: the C library (the standard functions,
    // which every platform has; GCC may combine them into one sincos call).
    *sin_out = std::sin(x);
    *cos_out = std::cos(x);
  }
}

}  // namespace

// The fused form gets the instruction inline where the CPU may lack it.
XM_FUSED_SCALAR_ATTR
void sincos_fused(double x, double* sin_out, double* cos_out) {
  sincos_body<FusedFma>(x, sin_out, cos_out);
}

void sincos_emulated(double x, double* sin_out, double* cos_out) {
  sincos_body<EmulatedFma>(x, sin_out, cos_out);
}

}  // namespace xm
