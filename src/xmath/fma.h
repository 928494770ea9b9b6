// Fused multiply-add for the scalar code, in two forms with the same results:
// the CPU's instruction, and an exact emulation for CPUs without one.
//
// The emulation computes RN(a b + c), one rounding to nearest even, for every
// pair of operands and every addend, from plain double operations and, for
// the rare operands outside its fast range, integer arithmetic. It never calls
// the C library's fma (which need not be exact: MinGW-w64's, for one, sums
// four partial products with four roundings).
//
// Fast range (after Boldo and Melquiond, "Emulation of FMA and correctly
// rounded sums: proved algorithms using rounding to odd", IEEE TC 57(4), 2008):
//   1. a b = ph + pl exactly: Dekker's product with Veltkamp's splitting of a
//      and b into 26-bit halves (every partial product is exact);
//   2. c + ph = sh + sl exactly (Knuth's two-sum);
//   3. v = RO(sl + pl), rounded to odd: RN, then, when that was inexact and
//      left an even significand, one step toward the exact sum (the error of
//      the rounded sum, again by two-sum, gives the side);
//   4. RN(sh + v).
// Rounding to odd keeps in the last bit of v the information that the sum
// was not exact, so the final rounding of sh + v equals the rounding of the
// exact sh + sl + pl = a b + c: one rounding, as the instruction does.
//
// The proof assumes no overflow and no underflow. The fast range guarantees
// both: |a|, |b| within 2^+-500, a b and c (unless zero) within 2^+-900. Then
// a b is a multiple of ulp(a) ulp(b) >= 2^-1004 and c one of ulp(c) >=
// 2^-951, so every intermediate value (and the exact result) is zero or a
// multiple of 2^-1004, hence normal, and none exceeds 2^902. Zero factors
// have their own exact rule. Everything else (huge, tiny or subnormal
// operands, results that overflow or land among the subnormals, inf, NaN)
// goes to fma_exact_any, exact by integer arithmetic.
//
// The math layer's own arguments stay in the fast range except for exp's
// last step on |x| >= 346 (its scale leaves 2^+-500) and atan2 of arguments
// beyond 2^+-1000; no run reaches either.
//
// Internal to src/xmath.
#pragma once

#include <bit>
#include <cstdint>

namespace xm {

// RN(a b + c) for any doubles, with IEEE 754's results for zeros, infinities
// and NaN: the slow path of the emulation (fma.cc).
double fma_exact_any(double a, double b, double c);

// The CPU's fused multiply-add (or the C library's, where the compiler cannot
// assume the instruction).
struct FusedFma {
  static double apply(double a, double b, double c) { return __builtin_fma(a, b, c); }
};

struct EmulatedFma {
  static inline __attribute__((always_inline)) double apply(double a, double b, double c) {
    if (a == 0.0 || b == 0.0) return a * b + c;  // a b is an exact signed zero
    const uint64_t ua = std::bit_cast<uint64_t>(a), ub = std::bit_cast<uint64_t>(b);
    const int ea = static_cast<int>((ua >> 52) & 0x7ff) - 1023;
    const int eb = static_cast<int>((ub >> 52) & 0x7ff) - 1023;
    const int ec = static_cast<int>((std::bit_cast<uint64_t>(c) >> 52) & 0x7ff) - 1023;
    const bool in_range = ea > -500 && ea < 500 && eb > -500 && eb < 500 && ea + eb > -900 &&
                          ea + eb < 900 && (c == 0.0 || (ec > -900 && ec < 900));
    if (!in_range) return fma_exact_any(a, b, c);
    if (c == 0.0) return a * b;  // RN(a b + 0) = RN(a b); a b is neither 0 nor tiny here

    // 1. a b = ph + pl.
    constexpr double kSplit = 134217729.0;  // 2^27 + 1
    const double ta = kSplit * a, tb = kSplit * b;
    const double ah = ta - (ta - a), al = a - ah;
    const double bh = tb - (tb - b), bl = b - bh;
    const double ph = a * b;
    const double pl = (((ah * bh - ph) + ah * bl) + al * bh) + al * bl;
    // 2. c + ph = sh + sl.
    const double sh = c + ph;
    const double sv = sh - c;
    const double sl = (c - (sh - sv)) + (ph - sv);
    // 3. v = RO(sl + pl).
    double v = sl + pl;
    const double vv = v - sl;
    const double ve = (sl - (v - vv)) + (pl - vv);
    uint64_t vb = std::bit_cast<uint64_t>(v);
    if (ve != 0.0 && (vb & 1) == 0) {
      vb += ((ve > 0.0) == (v > 0.0)) ? 1 : static_cast<uint64_t>(-1);  // toward v + ve
      v = std::bit_cast<double>(vb);
    }
    // 4.
    return sh + v;
  }
};

}  // namespace xm
