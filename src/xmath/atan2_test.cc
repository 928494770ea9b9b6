// atan2 against its references: the table against MPFR and its digest; the
// results against the C library's FMA build (where this machine has it) and
// against recorded reference results (everywhere); the form with every fusion
// split against the C library's build without FMA (where that runs).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/libm_ref.h"
#include "support/sha256.h"
#include "support/xm_impls.h"
#include "xmath/consts.h"
#include "xmath/impl.h"
#include "support/table_gen.h"
#include "xmath/xmath.h"

namespace {

uint64_t bits(double v) {
  return std::bit_cast<uint64_t>(v);
}
double from_bits(uint64_t b) {
  return std::bit_cast<double>(b);
}
std::string hex(double v) {
  char s[40];
  std::snprintf(s, sizeof s, "%a", v);
  return s;
}

// The C library's NaN results follow the CPU's rule for two NaN operands
// (x86-64: the first, quieted; ARM64: a signalling one first), so their bits
// are compared on x86-64 only; the math layer's own NaN rule is fixed and
// tested bit for bit below.
bool same_as_libc(double got, double want) {
#if defined(__x86_64__)
  return bits(got) == bits(want);
#else
  return bits(got) == bits(want) || (std::isnan(got) && std::isnan(want));
#endif
}

// v moved by n units in the last place along the doubles (through zero too).
double step_ulps(double v, int64_t n) {
  int64_t i = static_cast<int64_t>(bits(v));
  if (i < 0) i = std::numeric_limits<int64_t>::min() - i;  // order the negatives
  i += n;
  if (i < 0) i = std::numeric_limits<int64_t>::min() - i;
  return from_bits(static_cast<uint64_t>(i));
}

struct Pair {
  double y, x;
};

struct PairSet {
  const char* name;
  std::vector<Pair> pairs;
};

// Every pair of magnitudes in all four quadrants, and swapped: (+-y, +-x) and
// (+-x, +-y), so each quotient reaches all four cases of the main path.
std::vector<Pair> quadrants(const std::vector<Pair>& base) {
  std::vector<Pair> out;
  for (const Pair& p : base) {
    for (const Pair& q : {p, Pair{p.x, p.y}}) {
      out.push_back({q.y, q.x});
      out.push_back({-q.y, q.x});
      out.push_back({q.y, -q.x});
      out.push_back({-q.y, -q.x});
    }
  }
  return out;
}

// The path and boundary sets; every magnitude pair in every quadrant.
std::vector<PairSet> path_sets() {
  std::vector<PairSet> sets;
  std::vector<Pair> v;

  // Zeros, infinities, NaNs with payloads (quiet and signalling, both
  // signs), and finite values of every kind, each against each.
  const double specials[] = {0.0,
                             -0.0,
                             0x1p-1074,
                             -0x1p-1074,
                             DBL_MIN,
                             -DBL_MIN,
                             0.5,
                             -1.0,
                             3.0,
                             DBL_MAX,
                             -DBL_MAX,
                             HUGE_VAL,
                             -HUGE_VAL,
                             from_bits(0x7ff8000000000001),  // quiet, payload 1
                             from_bits(0xfff8000000000abc),  // quiet, negative
                             from_bits(0x7ff0000000000123),  // signalling
                             from_bits(0xfff4000000000001)};
  for (double y : specials)
    for (double x : specials) v.push_back({y, x});
  sets.push_back({"specials x specials", v});  // signs included already
  v.clear();

  // The exponent cut: e_y - e_x near +-57, from subnormal to huge exponents.
  for (int ex : {-1074, -1060, -1022, -1000, -600, -500, -60, 0, 7, 500, 900, 966, 1023}) {
    for (int d = -62; d <= 62; ++d) {
      if (std::abs(d) < 52 && d != 0 && std::abs(d) != 1) continue;
      for (double my : {1.0, 1.5, 2.0 - 0x1p-52}) {
        for (double mx : {1.0, 1.25, 2.0 - 0x1p-52}) {
          if (ex + d < -1074 || ex + d > 1023) continue;
          const double y = std::ldexp(my, ex + d), x = std::ldexp(mx, ex);
          if (y != 0.0 && std::isfinite(y) && x != 0.0 && std::isfinite(x)) v.push_back({y, x});
        }
      }
    }
  }
  sets.push_back({"the exponent cut at +-57", quadrants(v)});
  v.clear();

  // Quotients that are tiny, subnormal or round to zero (e_y - e_x <= -57),
  // and the subnormal range on both sides, where the main path sees
  // quotients down to 2^-109 (a subnormal's exponent field is 0).
  const std::vector<double> tiny = {0x1p-1074,   0x3p-1074,
                                    0x1.3p-1060, 0x1.fffffffffffffp-1023,
                                    DBL_MIN,     0x1.0000000000001p-1022,
                                    0x1.7p-1000, 0x1p-968,
                                    0x1.3p-967,  0x1p-966,
                                    0x1.8p-950};
  for (double y : tiny)
    for (double x : {0.75, 1.0, 0x1.1p20, 0x1p52, 0x1p60, 0x1p100, 0x1p1000, DBL_MAX})
      v.push_back({y, x});
  for (double y : tiny)
    for (double x : tiny) v.push_back({y, x});
  for (uint64_t k : {uint64_t{1}, uint64_t{2}, uint64_t{7}, (uint64_t{1} << 20) + 1,
                     (uint64_t{1} << 51) - 1, (uint64_t{1} << 52) - 1})
    for (double x : tiny) v.push_back({from_bits(k), x});
  sets.push_back({"tiny quotients and subnormals", quadrants(v)});
  v.clear();

  // Around the scaling bounds 2^-500 and 2^500, and the extremes.
  for (double b : {0x1p-500, 0x1p500}) {
    for (int n = -3; n <= 3; ++n) {
      for (double r : {1.0, 0.7, 0.0625, 0x1p-20, 0x1p-56, 3.0, 0x1p20, 0x1p56}) {
        v.push_back({step_ulps(b, n), b * r});
      }
    }
  }
  const double extremes[] = {DBL_MAX, step_ulps(DBL_MAX, -1), 0x1p1000, 0x1.8p970, 0x1p-1000,
                             DBL_MIN, step_ulps(DBL_MIN, 1),  0x1p-1021};
  for (double y : extremes)
    for (double x : extremes) v.push_back({y, x});
  sets.push_back({"2^+-500, DBL_MAX and DBL_MIN", quadrants(v)});
  v.clear();

  // Quotients from 2^-56 (the cut) up to the series' bound 1/16.
  for (int e = -56; e <= -5; ++e) {
    for (double m : {1.0, 1.1, 1.5, 2.0 - 0x1p-52}) {
      for (double x : {1.0, 0.7, 3.0}) v.push_back({std::ldexp(m, e) * x, x});
    }
  }
  sets.push_back({"small quotients", quadrants(v)});
  v.clear();

  // Quotients around 1/16 (series or table) and exactly 1.
  for (double x : {1.0, 3.0, 0.7, 0x1.3p-600, 0x1.9p700}) {
    const double y = x * 0.0625;
    for (int n = -40; n <= 40; ++n) v.push_back({step_ulps(y, n), x});
    for (int n = -3; n <= 3; ++n) v.push_back({step_ulps(x, n), x});
  }
  for (double x : {0x5p-1074, DBL_MIN, 0.3, DBL_MAX, 0x1p600, 0x1p-600}) v.push_back({x, x});
  sets.push_back({"quotients around 1/16 and 1", quadrants(v)});
  v.clear();

  // Where the table row changes: 256 u = k + 1/2 exactly (a tie, to even)
  // and next to it, with exact and inexact quotients.
  for (int k = 16; k < 256; ++k) {
    for (double scale : {1.0, 3.0, 0x1p-700}) {
      const double x = 512.0 * scale, y = (2.0 * k + 1.0) * scale;
      for (int n = -2; n <= 2; ++n) v.push_back({step_ulps(y, n), x});
    }
    const double x = step_ulps(512.0, -1);
    for (int n = -2; n <= 2; ++n) v.push_back({step_ulps(x * ((k + 0.5) / 256.0), n), x});
  }
  sets.push_back({"table-row edges and ties", quadrants(v)});
  v.clear();

  // At and next to every table point x0 (t = 0 takes the second form of the
  // two-sum), with exact and inexact quotients.
  for (int row = 0; row < xm::kAtanRows; ++row) {
    const double x0 = xm::kAtanTable[xm::kAtanCols * row];
    for (double x : {1.0, 0x1p-30, 3.0, 0.7}) {
      const double y = x0 * x;
      for (int n = -3; n <= 3; ++n) v.push_back({step_ulps(y, n), x});
    }
  }
  sets.push_back({"at and next to every table point", quadrants(v)});
  return sets;
}

// --- the table ---------------------------------------------------------------

TEST(XmathAtan2Table, RoundingsMatchMpfrAndTheTableIsTheReferenceOne) {
  std::vector<uint8_t> bytes;
  for (double v : xm::kAtanTable)
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(bits(v) >> (8 * i)));
  EXPECT_EQ(sha256_hex(bytes), "48e09fcdce6990c03bd03b476de3a3cfdc24d524751623c2e2c140ea3fbd6c3b");

  const double pi2 = 0x1.921fb54442d18p+0, pi = 0x1.921fb54442d18p+1;
  for (int i = 0; i < xm::kAtanRows; ++i) {
    const double* row = &xm::kAtanTable[xm::kAtanCols * i];
    double c1, c2, err;
    xm_gen_atan_columns(row[0], &c1, &c2, &err);
    EXPECT_EQ(bits(row[1]), bits(c1)) << "row " << i << ": c1 is not RN(atan x0)";
    EXPECT_EQ(bits(row[2]), bits(c2)) << "row " << i << ": c2 is not RN(1 / (1 + x0^2))";
    // What the accuracy rests on: row i serves 256 u rounding to i + 16,
    // atan x0 is within 0.0155 ulp of c1, and b +- c1 is exact.
    EXPECT_LT(std::fabs(256.0 * row[0] - (i + 16)), 0.2503) << "row " << i;
    EXPECT_LT(std::fabs(err), 0.0155) << "row " << i;
    for (const auto& [b, c] : {std::pair{pi2, -row[1]}, {pi2, row[1]}, {pi, -row[1]}}) {
      const double sum = b + c, bv = sum - c;  // Knuth's two-sum: sum_err is b + c - sum
      const double sum_err = (b - bv) + (c - (sum - bv));
      EXPECT_EQ(sum_err, 0.0) << "row " << i << ": " << b << " + " << c << " is not exact";
    }
  }
}

// --- recorded reference results (every machine) -------------------------------

struct Expected {
  double y, x, want;
  const char* what;
};

/*
** Reference results (the C library's FMA build) for pairs where one fusion
** decides the last bit: each pair's result changes when the named fused
** multiply-add is split into a product and a sum, or when the named product
** that the reference leaves unfused is fused (for P: its steps are split).
** Found by a search over random
** quotients in each branch and case against the C library. With these, a
** misplaced fusion fails here on every machine, not only where the C
** library is the reference.
*/
const Expected kExposing[] = {
    {0x1.6d654790ec45dp-3, 0x1.deb03373ae4e9p-1, 0x1.822e22b014e8p-3, "the product error e"},
    {0x1.22032534bc2bep+0, -0x1.f3acebd1101adp-1, 0x1.2415bd3efddep+1, "the product error e"},
    {-0x1.7c715c8b9e72p-5, 0x1.8199580eb3aeap-1, -0x1.f883c87e589b8p-5, "(i) small, P"},
    {0x1.14b5f1ba844dp-4, 0x1.4e4de1c0fdfd1p+0, 0x1.a76a74578ce6p-5, "(i) small, P"},
    {0x1.a161ebe47f8a8p-1, 0x1.9f1a9477bca74p-5, 0x1.823b4de67415fp+0, "(ii) small, P"},
    {0x1.eeea1cd4a3fb8p+0, 0x1.da9feb94289e7p-4, 0x1.82cc52ef331a4p+0, "(ii) small, P"},
    {0x1.a521345d07607p+0, -0x1.8c67167ebb6c5p-4, 0x1.a12ac4d7ba6edp+0, "(iii) small, P"},
    {0x1.4f892a610c5e6p-4, -0x1.7d667f4b3471ap+0, 0x1.8b17cc7f80415p+1, "(iv) small, P"},
    {-0x1.15b6945a0e777p-5, -0x1.76197b0c843f2p-1, -0x1.8c307668f478ep+1, "(iv) small, P"},
    {-0x1.7a8e34b2dbbf6p-4, 0x1.7b707b3d3e32bp+0, -0x1.fe25972cb880bp-5, "(i) small, zz"},
    {0x1.97615b05484cdp-5, 0x1.3d89f46e2456ep+0, 0x1.48411fb98a994p-5, "(i) small, zz"},
    {-0x1.f091629c8a72p+0, 0x1.501b7f89924b5p-4, -0x1.874cf0144ea1p+0,
     "(ii) small, u v P fused into t3"},
    {-0x1.0e25746d7c48dp+0, -0x1.66c6aa4d65df1p-5, -0x1.9cbe0e8da6e63p+0,
     "(iii) small, u v P fused into t3"},
    {0x1.de52c8b408b58p-6, -0x1.7dfd42fc8282ep-1, 0x1.8d1e1e6e9d944p+1,
     "(iv) small, u v P fused into t3"},
    {0x1.8b2f7c00a3ee2p-4, 0x1.d8c54beae44fcp-1, 0x1.aa6dfbe9b02aep-4, "(i) table, zz"},
    {0x1.bd602e87261e5p-1, 0x1.2537af7ff83e5p+0, 0x1.4c8f30f91230fp-1, "(i) table, zz"},
    {-0x1.4686d57e9d07ap-1, 0x1.12ac5586ca943p+0, -0x1.1293fadb9a931p-1,
     "(i) table, fma(w w, q, dw c2)"},
    {0x1.97a5d9803dd41p-3, 0x1.0c38e431f2134p-1, 0x1.73d2258a5bee8p-2,
     "(i) table, fma(w w, q, dw c2)"},
    {-0x1.8f4b643ef22aap-1, 0x1.3beab0d2a0283p-1, -0x1.cd8b20ed54d81p-1, "(ii) table, P"},
    {0x1.48d8a01d7c24ap-1, -0x1.c276b1e67aec8p-2, 0x1.15ee06dfc0b01p+1, "(iii) table, P"},
    {-0x1.5bd7a968c8d44p+0, -0x1.72bec6a876495p-1, -0x1.07bc42997bb14p+1, "(iii) table, P"},
    {0x1.ddeedc181219bp-2, -0x1.466ce8ea63618p-1, 0x1.413cb6a720efcp+1, "(iv) table, P"},
    {0x1.f95d469793fa3p-1, 0x1.f943271fd2e0cp-1, 0x1.922cf13f46f42p-1, "(ii) table, zz"},
    {0x1.d6735bc5839e2p-1, -0x1.96c15dcd0da27p-3, 0x1.c89ed06b63ca1p+0, "(iii) table, zz"},
    {-0x1.ebded8fb47ec7p-2, -0x1.35ba741e65443p-1, -0x1.3c39520f610c8p+1, "(iv) table, zz"},
};

/*
** The rules' order and the NaN rule, bit for bit: a NaN argument comes back
** with its quiet bit set, x's when both are NaN, whatever the CPU does with
** two NaN operands; a zero y wins over a zero x.
*/
const Expected kRules[] = {
    {from_bits(0x7ff0000000000123), 1.0, from_bits(0x7ff8000000000123), "y sNaN"},
    {1.0, from_bits(0xfff0000000000007), from_bits(0xfff8000000000007), "x sNaN"},
    {from_bits(0x7ff0000000000123), from_bits(0x7ff8000000000456), from_bits(0x7ff8000000000456),
     "both NaN: x's"},
    {from_bits(0x7ff8000000000456), from_bits(0xfff0000000000001), from_bits(0xfff8000000000001),
     "both NaN: x's, quieted"},
    {from_bits(0x7ff8000000000001), 0.0, from_bits(0x7ff8000000000001), "NaN before zero"},
    {0.0, -0.0, 0x1.921fb54442d18p+1, "+0, -0"},
    {-0.0, -0.0, -0x1.921fb54442d18p+1, "-0, -0"},
    {-0.0, 0.0, -0.0, "-0, +0"},
    {-0x1p-1074, 0.0, -0x1.921fb54442d18p+0, "tiny y, zero x"},
    {HUGE_VAL, -HUGE_VAL, 0x1.2d97c7f3321d2p+1, "+inf, -inf"},
    {-HUGE_VAL, HUGE_VAL, -0x1.921fb54442d18p-1, "-inf, +inf"},
    {-1.0, HUGE_VAL, -0.0, "finite, +inf"},
    {0x1p-1074, -DBL_MAX, 0x1.921fb54442d18p+1, "e_y - e_x <= -57, x < 0"},
    {-0x1p-1000, 0x1p30, -0x1p-1030, "e_y - e_x <= -57: a subnormal quotient"},
};

TEST(XmathAtan2, RecordedResultsOnEveryImplementation) {
  for (const XmImpl& impl : xm_implementations()) {
    const XmMath* m = impl.math;
    for (const Expected& e : kExposing) {
      EXPECT_EQ(bits(xm_atan2(m, e.y, e.x)), bits(e.want))
          << impl.name << ", " << e.what << ": atan2(" << hex(e.y) << ", " << hex(e.x)
          << ") = " << hex(xm_atan2(m, e.y, e.x));
    }
    for (const Expected& e : kRules) {
      EXPECT_EQ(bits(xm_atan2(m, e.y, e.x)), bits(e.want))
          << impl.name << ", " << e.what << ": " << hex(xm_atan2(m, e.y, e.x));
    }
  }
}

// --- against the C library ---------------------------------------------------

// Mismatches of f against the C library's atan2 (the first few in report).
template <class Fn>
size_t mismatches(const std::vector<Pair>& pairs, Fn f, std::string* report) {
  size_t bad = 0;
  for (const Pair& p : pairs) {
    const double got = f(p.y, p.x), want = std::atan2(p.y, p.x);
    if (same_as_libc(got, want)) continue;
    if (++bad <= 5) {
      char line[200];
      std::snprintf(line, sizeof line, "atan2(%a, %a): got %a, want %a\n", p.y, p.x, got, want);
      *report += line;
    }
  }
  return bad;
}

TEST(XmathAtan2, EveryImplementationMatchesTheReferenceOnPathsAndBoundaries) {
  if (!libm_is_reference()) GTEST_SKIP() << libm_skip_reason();
  for (const PairSet& set : path_sets()) {
    for (const XmImpl& impl : xm_implementations()) {
      const auto ours = [m = impl.math](double y, double x) { return xm_atan2(m, y, x); };
      std::string report;
      EXPECT_EQ(mismatches(set.pairs, ours, &report), 0u)
          << impl.name << ", " << set.name << " (" << set.pairs.size() << " pairs):\n"
          << report;
    }
  }
  for (const Expected& e : kExposing) {
    EXPECT_EQ(bits(std::atan2(e.y, e.x)), bits(e.want)) << "the C library, " << e.what;
  }
}

/*
** n pairs: six in eight uniform in [-1, 1]^2 (the run's means of sines and
** cosines), one with random bits (every exponent, and now and then an
** infinity or a NaN), one with exponents at most 60 apart (the main path over
** the whole exponent range).
*/
std::vector<Pair> random_pairs(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  auto unit = [&gen] { return static_cast<double>(gen() >> 11) * 0x1p-52 - 1.0; };
  std::vector<Pair> out(n);
  for (Pair& p : out) {
    const uint64_t kind = gen() % 8;
    if (kind < 6) {
      p.y = unit();
      p.x = unit();
    } else if (kind == 6) {
      p.y = from_bits(gen());
      p.x = from_bits(gen());
    } else {
      const uint64_t ex = gen() % 2047, d = gen() % 121;
      const uint64_t ey = std::clamp<int64_t>(static_cast<int64_t>(ex + d) - 60, 0, 2046);
      const uint64_t mant = (uint64_t{1} << 52) - 1;
      p.y = from_bits((gen() & (uint64_t{1} << 63)) | ey << 52 | (gen() & mant));
      p.x = from_bits((gen() & (uint64_t{1} << 63)) | ex << 52 | (gen() & mant));
    }
  }
  return out;
}

TEST(XmathAtan2, TenMillionRandomPairsMatchTheReference) {
  constexpr size_t kCount = 10'000'000;
  const bool with_libc = libm_is_reference();
  if (!with_libc) std::printf("[ note     ] %s\n", libm_skip_reason());
  const std::vector<Pair> pairs = random_pairs(kCount, 7);

  // The scalar forms: with the fma instruction and with its emulation (each
  // vector target takes the one that goes with it).
  std::vector<XmImpl> forms;
  for (const XmImpl& impl : xm_implementations())
    if (impl.target == XM_SCALAR || impl.target == XM_SCALAR_EMULATED) forms.push_back(impl);
  // Without the C library to compare with, the first form is the others'
  // reference.
  std::vector<double> first(kCount);
  if (!with_libc) {
    for (size_t i = 0; i < kCount; ++i) first[i] = xm_atan2(forms[0].math, pairs[i].y, pairs[i].x);
  }
  for (size_t k = with_libc ? 0 : 1; k < forms.size(); ++k) {
    const XmMath* m = forms[k].math;
    size_t bad = 0;
    std::string report;
    for (size_t i = 0; i < kCount; ++i) {
      const double got = xm_atan2(m, pairs[i].y, pairs[i].x);
      const double want = with_libc ? std::atan2(pairs[i].y, pairs[i].x) : first[i];
      const bool ok = with_libc ? same_as_libc(got, want) : bits(got) == bits(want);
      if (ok || ++bad > 5) continue;
      char line[200];
      std::snprintf(line, sizeof line, "atan2(%a, %a): got %a, want %a\n", pairs[i].y, pairs[i].x,
                    got, want);
      report += line;
    }
    std::printf("[ note     ] %s: %zu pairs against %s, %zu mismatches\n", forms[k].name.c_str(),
                kCount, with_libc ? "the C library" : forms[0].name.c_str(), bad);
    EXPECT_EQ(bad, 0u) << forms[k].name << ":\n" << report;
  }
}

/*
** Where the C library runs its build without FMA (x86-64 glibc on a CPU
** without FMA, or with GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2_Usable,
** -FMA_Usable,-AVX2,-FMA, as a CTest case does), splitting every fusion
** must give its results: a check that each fusion sits where the reference
** has one, and nowhere else.
*/
TEST(XmathAtan2WithoutFma, SplittingEveryFusionGivesTheCLibrarysBuildWithoutFma) {
#if defined(__x86_64__) && defined(__GLIBC__)
  volatile double y = 0x1.8b2f7c00a3ee2p-4, x = 0x1.d8c54beae44fcp-1;
  if (bits(std::atan2(y, x)) != bits(0x1.aa6dfbe9b02afp-4)) {
    GTEST_SKIP() << "the C library's atan2 here is not its build without FMA (run under "
                    "GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2_Usable,-FMA_Usable,-AVX2,-FMA)";
  }
  for (const PairSet& set : path_sets()) {
    std::string report;
    EXPECT_EQ(mismatches(set.pairs, xm::atan2_split, &report), 0u) << set.name << ":\n" << report;
  }
  std::string report;
  const std::vector<Pair> pairs = random_pairs(10'000'000, 8);
  const size_t bad = mismatches(pairs, xm::atan2_split, &report);
  std::printf(
      "[ note     ] split fusions: %zu pairs against the C library without FMA, %zu "
      "mismatches\n",
      pairs.size(), bad);
  EXPECT_EQ(bad, 0u) << report;
#else
  GTEST_SKIP() << "the C library's build without FMA is observable on x86-64 glibc only";
#endif
}

}  // namespace
