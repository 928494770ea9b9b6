// The emulated fused multiply-add's slow path: RN(a b + c) for any doubles,
// by integer arithmetic on the significands (fma.h has the fast path).
#include <bit>
#include <cstdint>

#include "xmath/fma.h"

namespace xm {
namespace {

__extension__ typedef unsigned __int128 U128;

// A finite nonzero double as m 2^e with m an integer in [2^52, 2^53)
// (subnormals normalised), and its sign.
struct Unpacked {
  uint64_t m;
  int e;
  bool neg;
};

Unpacked unpack(double x) {
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  const int field = static_cast<int>((bits >> 52) & 0x7ff);
  uint64_t m = bits & ((uint64_t{1} << 52) - 1);
  int e = field - 1075;
  if (field == 0) {  // subnormal: m 2^-1074, shifted up to 53 bits
    const int shift = std::countl_zero(m) - 11;
    m <<= shift;
    e = -1074 - shift;
  } else {
    m |= uint64_t{1} << 52;
  }
  return {m, e, (bits >> 63) != 0};
}

// x >> n, with every bit shifted out ORed into bit 0 (n >= 0).
U128 shift_right_sticky(U128 x, int n) {
  if (n == 0) return x;
  if (n >= 128) return x != 0 ? 1 : 0;
  const U128 lost = x & ((U128{1} << n) - 1);
  return (x >> n) | (lost != 0 ? 1 : 0);
}

int top_bit(U128 x) {  // x != 0
  const uint64_t hi = static_cast<uint64_t>(x >> 64);
  return hi != 0 ? 127 - std::countl_zero(hi) : 63 - std::countl_zero(static_cast<uint64_t>(x));
}

}  // namespace

/*
** RN(a b + c). Specials first: any inf or NaN among a and b (or a NaN c)
** gives a b + c, which IEEE 754 defines as fma does (inf 0 = NaN, inf - inf =
** NaN); an infinite c with finite factors is the result itself (a b might
** overflow in a plain product and wrongly meet -c). A zero factor makes a b an
** exact signed zero; a zero addend leaves RN(a b), which the plain product
** gives, its sign included when it underflows.
**
** Otherwise the product of the 53-bit significands (below 2^106) and the
** addend's significand are placed with their top bits at positions 124-125 of
** 128-bit integers, the smaller value shifted right to the larger's exponent
** with the bits it loses ORed into bit 0. That loses nothing when the shift
** is at most 20 (the low 20 and 72 bits are zero), and beyond that the
** smaller is below 2^-19 of the larger, so the sum keeps at least 123
** significant bits and the sticky bit sits far below the rounding position:
** the rounding is that of the exact sum. The sum is then rounded to 53 bits
** (or to the subnormal grid 2^-1074), ties to even; the exponent field is
** added to the rounded significand so that a carry out of the significand
** raises the exponent (and turns the largest subnormal into the smallest
** normal, the largest finite into infinity) by itself.
*/
double fma_exact_any(double a, double b, double c) {
  const bool ab_finite = (std::bit_cast<uint64_t>(a) & 0x7ff0000000000000) != 0x7ff0000000000000 &&
                         (std::bit_cast<uint64_t>(b) & 0x7ff0000000000000) != 0x7ff0000000000000;
  const bool c_finite = (std::bit_cast<uint64_t>(c) & 0x7ff0000000000000) != 0x7ff0000000000000;
  if (!ab_finite || c != c) return a * b + c;
  if (!c_finite) return c;
  if (a == 0.0 || b == 0.0) return a * b + c;
  if (c == 0.0) return a * b;

  const Unpacked ua = unpack(a), ub = unpack(b), uc = unpack(c);
  const bool prod_neg = ua.neg != ub.neg;
  U128 x = (U128{ua.m} * ub.m) << 20;  // top bit at 124 or 125
  int ex = ua.e + ub.e - 20;
  U128 y = U128{uc.m} << 72;  // top bit at 124
  int ey = uc.e - 72;
  if (ex >= ey) {
    y = shift_right_sticky(y, ex - ey > 200 ? 200 : ex - ey);
  } else {
    x = shift_right_sticky(x, ey - ex > 200 ? 200 : ey - ex);
    ex = ey;
  }
  // The sum's magnitude s 2^ex and its sign.
  U128 s;
  bool neg;
  if (prod_neg == uc.neg) {
    s = x + y;  // below 2^127
    neg = prod_neg;
  } else if (x >= y) {
    s = x - y;
    neg = prod_neg;
  } else {
    s = y - x;
    neg = uc.neg;
  }
  if (s == 0) return 0.0;  // exact cancellation: +0 when rounding to nearest

  // Keep 53 bits, or fewer when the result is subnormal: shift right by k.
  const int top = top_bit(s);
  const int exp = top + ex;  // the result lies in [2^exp, 2^(exp + 1))
  const int k = exp >= -1022 ? top - 52 : -1074 - ex;
  uint64_t q;
  if (k <= 0) {
    q = static_cast<uint64_t>(s << -k);  // exact
  } else if (k >= 128) {
    q = 0;  // below half the smallest subnormal (s < 2^127 <= 2^(k-1))
  } else {
    q = static_cast<uint64_t>(s >> k);
    const U128 rem = s & ((U128{1} << k) - 1), half = U128{1} << (k - 1);
    if (rem > half || (rem == half && (q & 1) != 0)) ++q;
  }
  // q holds the implicit bit (2^52 <= q <= 2^53) for a normal result and
  // q <= 2^52 with exponent field zero for a subnormal one.
  uint64_t bits;
  if (exp >= -1022) {
    // The biased exponent minus one: q adds the one at bit 52 (two when it
    // carried to 2^53). Up to 2045 this gives at most the bits of infinity.
    const int field = exp + 1022;
    bits = field > 2045 ? 0x7ff0000000000000 : (static_cast<uint64_t>(field) << 52) + q;
  } else {
    bits = q;
  }
  return std::bit_cast<double>(bits | (neg ? uint64_t{1} << 63 : 0));
}

}  // namespace xm
