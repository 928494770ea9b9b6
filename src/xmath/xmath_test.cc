// The math layer against its two references: the tables against MPFR, the
// results against the C library's FMA build (where this machine has it), and
// every compiled implementation against the others.
#include "xmath/xmath.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/libm_ref.h"
#include "support/xm_impls.h"
#include "xmath/consts.h"
#include "xmath/cpu.h"
#include "xmath/impl.h"
#include "support/table_gen.h"

namespace {

uint64_t bits(double x) {
  return std::bit_cast<uint64_t>(x);
}

// Equal bits, or both NaN (a NaN's sign and payload vary by CPU).
bool same(double a, double b) {
  return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b));
}

// x moved by n units in the last place along the doubles (through zero too).
double step_ulps(double x, int64_t n) {
  int64_t i = static_cast<int64_t>(bits(x));
  if (i < 0) i = std::numeric_limits<int64_t>::min() - i;  // order the negatives
  i += n;
  if (i < 0) i = std::numeric_limits<int64_t>::min() - i;
  return std::bit_cast<double>(static_cast<uint64_t>(i));
}

// x and the `spread` doubles either side of it.
void around(std::vector<double>* out, double x, int spread) {
  for (int64_t n = -spread; n <= spread; ++n) out->push_back(step_ulps(x, n));
}

// Each argument and its negation.
std::vector<double> both_signs(std::vector<double> v) {
  const size_t n = v.size();
  for (size_t i = 0; i < n; ++i) v.push_back(-v[i]);
  return v;
}

// --- tables ------------------------------------------------------------------

TEST(XmathTables, SinCosTableIsRegeneratedWordForWord) {
  double gen[440];
  xm_gen_sincos_table(gen);
  for (int i = 0; i < 440; ++i) {
    EXPECT_EQ(bits(gen[i]), bits(xm::kSinCosTable[i]))
        << "entry " << i << " (row " << i / 4 << ", field " << i % 4 << ")";
  }
  // The corrections touch low parts only, each once.
  for (size_t f = 0; f < std::size(XM_SINCOS_LOW_FIXES); ++f) {
    EXPECT_TRUE(XM_SINCOS_LOW_FIXES[f].index % 2 == 1) << XM_SINCOS_LOW_FIXES[f].index;
    EXPECT_NE(XM_SINCOS_LOW_FIXES[f].ulps, 0);
    if (f > 0) {
      EXPECT_LT(XM_SINCOS_LOW_FIXES[f - 1].index, XM_SINCOS_LOW_FIXES[f].index);
    }
  }
}

TEST(XmathTables, ExpTableIsRegeneratedWordForWord) {
  uint64_t gen[256];
  xm_gen_exp_table(gen);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(gen[i], xm::kExpTable[i]) << "word " << i;
  }
}

// --- the implementations -----------------------------------------------------

using Impl = XmImpl;

struct Results {
  std::vector<double> a, b;  // sin and cos, or exp in a
};

// The batch entry points on `x` with the given implementation, in batches of
// every length from 1 to 17 in turn, so the vector bodies and the tails both
// see every argument position.
Results run_sincos(const Impl& impl, const std::vector<double>& x) {
  Results r{std::vector<double>(x.size()), std::vector<double>(x.size())};
  size_t len = 1;
  for (size_t i = 0; i < x.size(); i += len, len = len % 17 + 1) {
    const size_t n = std::min(len, x.size() - i);
    xm_sincos_n(impl.math, x.data() + i, n, r.a.data() + i, r.b.data() + i);
  }
  return r;
}

Results run_exp(const Impl& impl, const std::vector<double>& x) {
  Results r{std::vector<double>(x.size()), {}};
  size_t len = 1;
  for (size_t i = 0; i < x.size(); i += len, len = len % 17 + 1) {
    const size_t n = std::min(len, x.size() - i);
    xm_exp_n(impl.math, x.data() + i, n, r.a.data() + i);
  }
  return r;
}

Results libc_sincos(const std::vector<double>& x) {
  Results r{std::vector<double>(x.size()), std::vector<double>(x.size())};
  for (size_t i = 0; i < x.size(); ++i) sincos(x[i], &r.a[i], &r.b[i]);
  return r;
}

Results libc_exp(const std::vector<double>& x) {
  Results r{std::vector<double>(x.size()), {}};
  for (size_t i = 0; i < x.size(); ++i) r.a[i] = std::exp(x[i]);
  return r;
}

// Mismatches of `got` against `want`, the first few described in `report`.
size_t compare(const std::vector<double>& x, const Results& got, const Results& want,
               const std::string& what, std::string* report) {
  size_t bad = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const bool ok = same(got.a[i], want.a[i]) && (got.b.empty() || same(got.b[i], want.b[i]));
    if (ok) continue;
    if (++bad <= 5) {
      char line[200];
      std::snprintf(line, sizeof line, "%s(%a): got %a %a, want %a %a\n", what.c_str(), x[i],
                    got.a[i], got.b.empty() ? 0.0 : got.b[i], want.a[i],
                    want.b.empty() ? 0.0 : want.b[i]);
      *report += line;
    }
  }
  return bad;
}

// --- paths and boundaries ----------------------------------------------------

struct ArgSet {
  const char* name;
  std::vector<double> args;
};

std::vector<ArgSet> sincos_sets() {
  const double pi_2 = xm::kHp0, pi_4 = 0.5 * xm::kHp0;
  std::vector<ArgSet> sets;
  sets.push_back({"zeros and subnormals",
                  both_signs({0.0, 0x1p-1074, 0x1p-1060, 0x1.fffffffffffffp-1023, 0x1p-1022})});
  std::vector<double> v;
  around(&v, 0x1p-27, 300);  // sin x = x below
  sets.push_back({"around 2^-27", both_signs(v)});
  v.clear();
  around(&v, xm::kTaylorBound, 300);  // Taylor series or table
  sets.push_back({"around 0.126", both_signs(v)});
  v.clear();
  around(&v, 0.85546875, 300);  // evaluated at x or at pi/2 - x
  sets.push_back({"around 0.85546875", both_signs(v)});
  v.clear();
  around(&v, std::bit_cast<double>(uint64_t{0x400368fd} << 32), 300);  // pi/2 - x or reduced
  sets.push_back({"around 2.426265", both_signs(v)});
  v.clear();
  for (int i = 0; i < 110; ++i) {  // where the table point changes
    const double edge = (i + 0.5) / 128;
    around(&v, edge, 3);
    around(&v, pi_2 - edge, 3);
    around(&v, pi_2 + edge, 3);
  }
  sets.push_back({"table-cell edges", both_signs(v)});
  v.clear();
  for (int k = 1; k <= 64; ++k) around(&v, k * pi_2, 4);  // results near 0 and +-1
  sets.push_back({"multiples of pi/2", both_signs(v)});
  v.clear();
  for (int k = 0; k <= 64; ++k) around(&v, (2 * k + 1) * pi_4, 4);  // the quadrant changes
  sets.push_back({"quadrant edges", both_signs(v)});
  v.clear();
  around(&v, std::bit_cast<double>(uint64_t{0x419921fb} << 32), 50);  // reduced or not
  for (double x : {1e9, 1e22, 1e300, 0x1.fffffffffffffp1023}) v.push_back(x);
  sets.push_back({"the largest reduced arguments and beyond", both_signs(v)});
  sets.push_back({"infinities and NaN",
                  {HUGE_VAL, -HUGE_VAL, std::numeric_limits<double>::quiet_NaN()}});
  return sets;
}

std::vector<ArgSet> exp_sets() {
  std::vector<ArgSet> sets;
  sets.push_back({"zeros and subnormals",
                  both_signs({0.0, 0x1p-1074, 0x1p-1060, 0x1.fffffffffffffp-1023})});
  std::vector<double> v;
  around(&v, 0x1p-54, 300);  // 1 + x below
  sets.push_back({"around 2^-54", both_signs(v)});
  v.clear();
  const double step = 0x1.62e42fefa39efp-1 / 128;  // ln 2 / 128
  for (int k = -4616; k <= 0; k += 7) around(&v, (k + 0.5) * step, 2);  // rounding of k
  sets.push_back({"ties of the table index in [-25, 0]", v});
  v.clear();
  for (double x : {512.0, 600.0, 700.0, 709.0, 1023.0}) around(&v, x, 20);
  around(&v, 0x1.62e42fefa39efp+9, 20);  // the overflow threshold, 709.78
  around(&v, -0x1.6232bdd7abcd2p+9, 20); // the smallest normal result, -708.40
  around(&v, -0x1.74385446d71c3p+9, 20); // the smallest subnormal result, -744.44
  around(&v, -0x1.74910d52d3051p+9, 20); // where results round to zero, -745.13
  for (double x = -1023.0; x < -511.0; x += 3.7) v.push_back(x);
  sets.push_back({"scaled results, 512 <= |x| < 1024", both_signs(v)});
  v.clear();
  around(&v, 1024.0, 20);
  for (double x : {1e4, 1e10, 1e300}) v.push_back(x);
  sets.push_back({"overflow and underflow for certain", both_signs(v)});
  sets.push_back({"infinities and NaN",
                  {HUGE_VAL, -HUGE_VAL, std::numeric_limits<double>::quiet_NaN()}});
  return sets;
}

TEST(XmathPaths, EveryImplementationMatchesTheReferenceOnPathsAndBoundaries) {
  if (!libm_is_reference()) GTEST_SKIP() << libm_skip_reason();
  const std::vector<Impl> impls = xm_implementations();
  for (const ArgSet& set : sincos_sets()) {
    const Results want = libc_sincos(set.args);
    for (const Impl& impl : impls) {
      std::string report;
      EXPECT_EQ(compare(set.args, run_sincos(impl, set.args), want, "sincos", &report), 0u)
          << impl.name << ", " << set.name << ":\n" << report;
    }
  }
  for (const ArgSet& set : exp_sets()) {
    const Results want = libc_exp(set.args);
    for (const Impl& impl : impls) {
      std::string report;
      EXPECT_EQ(compare(set.args, run_exp(impl, set.args), want, "exp", &report), 0u)
          << impl.name << ", " << set.name << ":\n" << report;
    }
  }
}

// --- random arguments --------------------------------------------------------

// n arguments: three in four uniform over the run's range, the rest with
// random sign and a magnitude uniform in its exponent over a wider range.
std::vector<double> random_args(size_t n, double lo, double hi, int min_exp, int max_exp,
                                uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> main(lo, hi), expo(min_exp, max_exp);
  std::vector<double> x(n);
  for (size_t i = 0; i < n; ++i) {
    if (gen() % 4 != 0) {
      x[i] = main(gen);
    } else {
      const double m = std::exp2(expo(gen));
      x[i] = (gen() & 1) ? m : -m;
    }
  }
  return x;
}

TEST(XmathTargets, TenMillionRandomArgumentsAgreeEverywhere) {
  constexpr size_t kCount = 10'000'000;
  const bool with_libc = libm_is_reference();
  if (!with_libc) std::printf("[ note     ] %s\n", libm_skip_reason());
  const std::vector<Impl> impls = xm_implementations();
  std::printf("[ note     ] implementations:");
  for (const Impl& impl : impls) std::printf(" %s", impl.name.c_str());
  std::printf("\n");

  // sincos: the run's arguments lie within [-13, 13]; up to 2^26 reaches the
  // largest reduced ones.
  const std::vector<double> xs = random_args(kCount, -13.0, 13.0, -30, 26, 1);
  const Results scalar_s = run_sincos(impls[0], xs);
  if (with_libc) {
    std::string report;
    EXPECT_EQ(compare(xs, scalar_s, libc_sincos(xs), "sincos", &report), 0u) << report;
  }
  for (size_t i = 1; i < impls.size(); ++i) {
    std::string report;
    EXPECT_EQ(compare(xs, run_sincos(impls[i], xs), scalar_s, "sincos", &report), 0u)
        << impls[i].name << " against scalar:\n" << report;
  }

  // exp: the run's arguments are at most 0, most within [-25, 0].
  const std::vector<double> xe = random_args(kCount, -25.0, 0.0, -60, 11, 2);
  const Results scalar_e = run_exp(impls[0], xe);
  if (with_libc) {
    std::string report;
    EXPECT_EQ(compare(xe, scalar_e, libc_exp(xe), "exp", &report), 0u) << report;
  }
  for (size_t i = 1; i < impls.size(); ++i) {
    std::string report;
    EXPECT_EQ(compare(xe, run_exp(impls[i], xe), scalar_e, "exp", &report), 0u)
        << impls[i].name << " against scalar:\n" << report;
  }
}

// The entry points for arguments just computed give, on every
// implementation, the bits of the batch on the same arguments: the
// differences x[k] - y (in batches of every length from 1 to 17, some with a
// lane beyond the vector paths), with a value in place of x[0], and for two
// subtrahends at once.
TEST(XmathEntryPoints, DifferencesMatchTheBatch) {
  const std::vector<double> x = random_args(20000, -6.3, 6.3, -30, 28, 3);
  const std::vector<double> y = random_args(x.size(), 0.0, 6.3, -30, 3, 4);
  for (const Impl& impl : xm_implementations()) {
    const XmMath* m = impl.math;
    size_t bad = 0;
    size_t len = 1;
    for (size_t i = 0; i < x.size(); i += len, len = len % 17 + 1) {
      const size_t n = std::min(len, x.size() - i);
      double d[17], s1[17], c1[17], s2[17], c2[17];
      for (size_t k = 0; k < n; ++k) d[k] = x[i + k] - y[i];
      xm_sincos_n(m, d, n, s1, c1);
      xm_sincos_sub_n(m, x.data() + i, n, y[i], s2, c2);
      for (size_t k = 0; k < n; ++k) bad += !(same(s1[k], s2[k]) && same(c1[k], c2[k]));
      const double x0 = x[(i * 7 + 3) % x.size()];
      d[0] = x0 - y[i];
      xm_sincos_n(m, d, 1, s1, c1);
      xm_sincos_sub_first_n(m, x0, x.data() + i, n, y[i], s2, c2);
      bad += !(same(s1[0], s2[0]) && same(c1[0], c2[0]));
      for (size_t k = 1; k < n; ++k) {
        xm_sincos_n(m, d + k, 1, s1 + k, c1 + k);
        bad += !(same(s1[k], s2[k]) && same(c1[k], c2[k]));
      }
      double s3[34], c3[34], d2[17], s4[17], c4[17];
      const double y1 = y[(i * 5 + 1) % y.size()];
      for (size_t k = 0; k < n; ++k) d2[k] = (k == 0 ? x0 : x[i + k]) - y1;
      xm_sincos_n(m, d2, n, s4, c4);
      xm_sincos_sub2_first_n(m, x0, x.data() + i, n, y[i], y1, s3, c3);
      for (size_t k = 0; k < n; ++k)
        bad += !(same(s1[k], s3[k]) && same(c1[k], c3[k]) && same(s4[k], s3[n + k]) &&
                 same(c4[k], c3[n + k]));
    }
    EXPECT_EQ(bad, 0u) << impl.name;
  }
}

// The single-value entry points are the scalar code, on every
// implementation; the batch of zero arguments writes nothing.
TEST(XmathEntryPoints, SingleValuesAndEmptyBatches) {
  for (const Impl& impl : xm_implementations()) {
    const XmMath* m = impl.math;
    for (double x : {-12.5, -1.0, 0.3, 2.0, 7.77}) {
      double s1, c1, s2, c2;
      xm_sincos(m, x, &s1, &c1);
      xm_sincos_n(m, &x, 1, &s2, &c2);
      EXPECT_TRUE(same(s1, s2) && same(c1, c2)) << impl.name << ", " << x;
      double e = 0.0;
      xm_exp_n(m, &x, 1, &e);
      EXPECT_TRUE(same(xm_exp(m, x), e)) << impl.name << ", " << x;
    }
    double guard = 42.0;
    xm_sincos_n(m, nullptr, 0, &guard, &guard);
    xm_exp_n(m, nullptr, 0, &guard);
    EXPECT_EQ(guard, 42.0) << impl.name;
  }
}

// --- the dispatch ------------------------------------------------------------

// Each implementation is chosen by the feature string it was compiled for; a
// name the CPU check does not know would silently keep that implementation
// from ever running (a new Highway version adding one, say).
TEST(XmathDispatch, TheCpuCheckKnowsEveryFeatureATargetIsBuiltFor) {
  const char* features[16];
  const size_t n = xm::target_features(features, 16);
  ASSERT_GT(n, 0u);
  for (size_t i = 0; i < n; ++i) EXPECT_TRUE(xm::cpu_knows_features(features[i])) << features[i];
  if (xm::cpu_knows_features("no-such-feature")) {
    GTEST_SKIP() << "this architecture runs every target it compiles";
  }
  EXPECT_TRUE(xm::cpu_has_features(""));
  EXPECT_FALSE(xm::cpu_has_features("sse2,no-such-feature"));
  EXPECT_FALSE(xm::cpu_has_features("no-such-feature,sse2"));
}

// What a CPU without FMA runs: never the instruction, and on x86-64 the
// vector code.
TEST(XmathDispatch, WithoutFmaTheBestEmulatedImplementationRuns) {
  const std::string name = xm_math_name(xm_math(XM_WITHOUT_FMA));
  EXPECT_NE(name.find("emulated fma"), std::string::npos) << name;
  int64_t t[16];
  const size_t n = xm_vector_targets(t, 16);
  for (size_t i = 0; i < n; ++i) {
    const std::string vector_name = xm_math_name(xm_math(t[i]));
    if (vector_name.find("emulated fma") != std::string::npos) {
      EXPECT_EQ(name, vector_name) << "the first emulated vector implementation listed";
      break;
    }
  }
}

}  // namespace
