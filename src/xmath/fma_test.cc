// The emulated fused multiply-add against two references: MPFR (for a table
// of edge rows) and the C library's fma (glibc's is correctly rounded, with
// or without the instruction) over random operands of every exponent.
#include "xmath/fma.h"

#include <gtest/gtest.h>
#include <mpfr.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

namespace {

uint64_t bits(double x) {
  return std::bit_cast<uint64_t>(x);
}

bool same(double a, double b) {
  return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b));
}

// RN(a b + c) in binary64, by MPFR: 53 bits, the double's exponent range and
// its subnormals. Finite operands only.
double mpfr_fma_double(double a, double b, double c) {
  const mpfr_exp_t emin = mpfr_get_emin(), emax = mpfr_get_emax();
  mpfr_set_emin(-1073);
  mpfr_set_emax(1024);
  mpfr_t x, y, z, r;
  mpfr_inits2(53, x, y, z, r, static_cast<mpfr_ptr>(nullptr));
  mpfr_set_d(x, a, MPFR_RNDN);
  mpfr_set_d(y, b, MPFR_RNDN);
  mpfr_set_d(z, c, MPFR_RNDN);
  const int t = mpfr_fma(r, x, y, z, MPFR_RNDN);
  mpfr_subnormalize(r, t, MPFR_RNDN);
  const double out = mpfr_get_d(r, MPFR_RNDN);
  mpfr_clears(x, y, z, r, static_cast<mpfr_ptr>(nullptr));
  mpfr_set_emin(emin);
  mpfr_set_emax(emax);
  return out;
}

std::string describe(double a, double b, double c, double got, double want) {
  char line[200];
  std::snprintf(line, sizeof line, "fma(%a, %a, %a): got %a, want %a", a, b, c, got, want);
  return line;
}

struct Row {
  double a, b, c;
  const char* why;
};

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const Row kRows[] = {
    // Rounding of the exact sum, and the ties the addend breaks.
    {0x1.0000000000001p0, 0x1.0000000000002p0, -1.0, "the product's low bits survive"},
    {0x1.0000000000001p0, 0x1.0000000000001p0, -1.0, "the low bits make a tie: to even"},
    {0x1.0000000000001p0, 0x1.fffffffffffffp-1, 0.0, "just below a midpoint"},
    {0x1.0000000000001p0, 0x1.fffffffffffffp-1, 0x1p-105, "exactly a midpoint: even"},
    {0x1.0000000000001p0, 0x1.fffffffffffffp-1, 0x1p-104, "just above a midpoint"},
    {0x1.0000000000001p0, 0x1.fffffffffffffp-1, 0x1p-600, "a far smaller addend"},
    {0x1.0000000000001p0, 0x1.0000000000001p0, -0x1p-600, "a far smaller addend below"},
    {0x1p-600, 0x1p-600, 1.0, "a far smaller product"},
    {-0x1p-600, 0x1p-600, 1.0, "a far smaller product below a power of two"},
    {0x1.fffffffffffffp0, 0x1.fffffffffffffp0, -0x1.ffffffffffffep1, "heavy cancellation"},
    {3.0, 0x1.5555555555555p-2, -1.0, "cancellation to the product's error"},
    // Exact cancellation and signed zeros.
    {3.0, 5.0, -15.0, "exact cancellation: +0"},
    {-3.0, 5.0, 15.0, "exact cancellation the other way: +0"},
    {0.0, -1.0, -0.0, "-0 + -0 = -0"},
    {-0.0, -0.0, -0.0, "+0 + -0 = +0"},
    {0.0, kInf, 1.0, "0 inf: NaN"},
    {0x1p-600, -0x1p-600, -0.0, "a product below the subnormals keeps its sign"},
    {0x1p-600, 0x1p-600, 0.0, "... and rounds to +0"},
    {0x1p-600, 0x1p-600, -0x1p-1074, "a tiny product on the smallest subnormal"},
    // Subnormal products and results.
    {0x1p-537, 0x1p-537, 0.0, "the smallest subnormal"},
    {0x1p-538, 0x1p-537, 0.0, "half the smallest subnormal: tie to 0"},
    {0x1.0000000000001p-538, 0x1p-537, 0.0, "just above half the smallest subnormal"},
    {0x1.8p-537, 0x1p-537, 0.0, "1.5 times the smallest subnormal: tie to 2"},
    {0x1.fffffffffffffp-1, 0x1p-1022, 0.0, "rounds within the subnormals"},
    {0x1.fffffffffffffp-1, 0x1p-1022, 0x1p-1074, "rounds up to the smallest normal"},
    {0x1.0000000000001p-1, 0x1p-1021, -0x1p-1074, "from the normals down into the subnormals"},
    {0x1.123456789abcdp-1000, 0x1.fedcba9876543p-60, 0x1.8p-1060, "product below, addend above 2^-1074"},
    {0x1.123456789abcdp-1000, -0x1.fedcba9876543p-60, 0x1p-1022, "result just below 2^-1022"},
    {0x1p-1074, 0x1p-1074, 0x1p-1074, "subnormal everything"},
    {0x1p-1074, 0x1.8p0, 0.0, "a subnormal times 1.5: tie to 2^-1073"},
    {0x1p-1074, 0x1.8p1, -0x1p-1074, "subnormal factor and addend"},
    {0x1.fffffffffffffp-1023, 0x1p52, -0x1p-971, "a subnormal factor scaled up"},
    // Overflow, and huge partial results that do not overflow.
    {0x1p1023, 2.0, 0.0, "overflow"},
    {0x1p1023, 2.0, -0x1p1023, "a product beyond the range, a finite result"},
    {kMax, 0x1.0000000000001p0, -kMax, "the same near the largest double"},
    {kMax, 1.0, 0x1p970, "tie at the overflow threshold: to infinity"},
    {kMax, 1.0, 0x1p969, "just below the threshold"},
    {-kMax, 1.0, -0x1p970, "negative overflow"},
    {0x1p1000, 0x1p1000, -kInf, "a huge product meets an infinite addend"},
    {0x1p-1000, 0x1p1000, 1.0, "extreme factors, ordinary product"},
    // Infinities and NaN.
    {kInf, 1.0, -kInf, "inf - inf: NaN"},
    {kInf, -2.0, 1.0, "-inf"},
    {1.0, 1.0, kInf, "inf"},
    {kNaN, 0.0, 0.0, "NaN"},
    {1.0, 1.0, kNaN, "NaN addend"},
    // The fast path's bounds, and operands the math layer passes (exp's last
    // step, 346 <= |x| < 512).
    {0x1.fffffffffffffp499, 0x1.fffffffffffffp399, -0x1.3p899, "at the fast path's bounds"},
    {0x1p500, 0x1p-901, 0x1.0000000000001p-401, "just outside them"},
    {0x1.4dcb299fddd0dp+690, 0x1.bfb3ccab7042bp-11, 0x1.4dcb299fddd0dp+690, "exp(477.56)"},
    {0x1.12abdc06c31ccp-675, -0x1.f7a126ca5e214p-10, 0x1.12abdc06c31ccp-675, "exp(-467.81)"},
};

TEST(XmathFma, EdgeRowsMatchMpfrAndTheCLibrary) {
  for (const Row& row : kRows) {
    const double got = xm::EmulatedFma::apply(row.a, row.b, row.c);
    const double slow = xm::fma_exact_any(row.a, row.b, row.c);
    const double lib = std::fma(row.a, row.b, row.c);
    EXPECT_TRUE(same(got, lib)) << row.why << ": " << describe(row.a, row.b, row.c, got, lib);
    EXPECT_TRUE(same(slow, lib)) << row.why << " (slow path): "
                                 << describe(row.a, row.b, row.c, slow, lib);
    if (std::isfinite(row.a) && std::isfinite(row.b) && std::isfinite(row.c)) {
      const double ref = mpfr_fma_double(row.a, row.b, row.c);
      EXPECT_TRUE(same(got, ref)) << row.why << " (MPFR): " << describe(row.a, row.b, row.c, got, ref);
    }
  }
}

/*
** Random operands, each kind a way to reach another part of the algorithm:
** any bits at all; an addend within 60 binades of the product (every
** alignment, cancellation, every range including the subnormal and the
** overflowing); an addend a few units from -RN(a b) (cancellation to the
** product's error); products near the subnormal range and near overflow.
*/
TEST(XmathFma, RandomOperandsOfEveryExponentMatchTheCLibrary) {
  constexpr long kCount = 10'000'000;
  std::mt19937_64 gen(7);
  // A double with random sign and significand and the given biased exponent
  // (0: subnormal or zero; 2047: inf or NaN).
  auto with_field = [&gen](int field) {
    const uint64_t r = gen();
    const int f = field < 0 ? 0 : field > 2047 ? 2047 : field;
    uint64_t frac = r & ((uint64_t{1} << 52) - 1);
    if (f == 2047) frac = (r & 3) == 0 ? 1 : 0;  // mostly inf
    return std::bit_cast<double>((r & (uint64_t{1} << 63)) | (static_cast<uint64_t>(f) << 52) | frac);
  };
  auto field_in = [&gen](int lo, int hi) {
    return lo + static_cast<int>(gen() % static_cast<uint64_t>(hi - lo + 1));
  };
  auto field_of = [](double x) { return static_cast<int>((bits(x) >> 52) & 0x7ff); };
  long bad = 0, checked = 0;
  std::string report;
  for (long i = 0; i < kCount; ++i) {
    double a, b, c;
    switch (i % 5) {
      case 0:
        a = with_field(field_in(0, 2047));
        b = with_field(field_in(0, 2047));
        c = with_field(field_in(0, 2047));
        break;
      case 1:
        a = with_field(field_in(0, 2046));
        b = with_field(field_in(0, 2046));
        c = with_field(field_of(a) + field_of(b) - 1023 + field_in(-60, 60));
        break;
      case 2: {
        a = with_field(field_in(1, 2046));
        b = with_field(field_in(1, 2046));
        const int64_t step = static_cast<int64_t>(gen() % 7) - 3;
        c = std::bit_cast<double>(bits(-(a * b)) + static_cast<uint64_t>(step));
        break;
      }
      case 3:  // a b near 2^-1022..2^-1130
        a = with_field(field_in(1, 2046));
        b = with_field(field_in(1023 - 1130, 1023 - 960) + 1023 - field_of(a));
        c = with_field(field_in(0, 80));
        break;
      default:  // a b near 2^1015..2^1030
        a = with_field(field_in(1, 2046));
        b = with_field(field_in(1015, 1030) + 1023 - field_of(a));
        c = with_field(field_in(1990, 2046));
        break;
    }
    const double got = xm::EmulatedFma::apply(a, b, c), want = std::fma(a, b, c);
    ++checked;
    if (same(got, want)) continue;
    if (++bad <= 5) report += describe(a, b, c, got, want) + "\n";
  }
  EXPECT_EQ(bad, 0) << "of " << checked << ":\n" << report;
}

}  // namespace
