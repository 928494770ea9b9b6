// The long sweep of the math layer: a billion sincos arguments, a hundred
// million exp arguments and a billion atan2 pairs (and 2 10^7 more with wide
// exponents), every implementation this CPU runs against the C library's FMA
// build (and against each other where the C library is not that build).
// Outside the default test run: it takes several minutes.
//
//   build/release/tests/xmath_sweep [SINCOS_COUNT [EXP_COUNT [ATAN2_COUNT]]]
//   build/release/tests/xmath_sweep 0 0         # atan2 alone
//
// Arguments: three in four uniform over the range a run uses ([-13, 13] for
// sincos, [-25, 0] for exp), the rest with a random sign, significand and
// exponent (sincos up to 2^26, below its exact bound; exp up to 2^11, its
// overflowing and scaled ranges included). atan2: ATAN2_COUNT pairs uniform in
// [-1, 1]^2 (the run's means of sines and cosines), then ATAN2_COUNT / 50
// pairs with random signs and significands, half of them with exponents over
// the whole range (subnormals, infinities and NaNs included) and half with
// exponents at most 60 apart; atan2 runs on the scalar forms alone (the vector
// targets take the scalar code with the fma instruction for it). Exit status
// 0 when nothing differs.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/libm_ref.h"
#include "support/xm_impls.h"
#include "xmath/xmath.h"

namespace {

constexpr size_t kBlock = size_t{1} << 20;

void fill(std::vector<double>* x, uint64_t* state, double lo, double hi, int min_exp,
          int max_exp) {
  for (double& v : *x) {
    const uint64_t r = xm_splitmix64(state);
    if (r % 4 != 0) {
      v = lo + (hi - lo) * static_cast<double>(xm_splitmix64(state) >> 11) * 0x1p-53;
    } else {
      const uint64_t e = static_cast<uint64_t>(
          min_exp + static_cast<int>(xm_splitmix64(state) % static_cast<uint64_t>(max_exp - min_exp)) +
          1023);
      v = std::bit_cast<double>((r & (uint64_t{1} << 63)) | (e << 52) |
                                (xm_splitmix64(state) & ((uint64_t{1} << 52) - 1)));
    }
  }
}

// Pair k of the atan2 stream: below `uniform` pairs, both uniform in
// [-1, 1]; then wide exponents, alternately over the whole range and at most
// 60 apart. One draw per statement, so the order is fixed.
void fill_atan2(std::vector<double>* ys, std::vector<double>* xs, uint64_t first,
                uint64_t uniform, uint64_t* state) {
  constexpr uint64_t kMant = (uint64_t{1} << 52) - 1;
  for (size_t i = 0; i < ys->size(); ++i) {
    double y, x;
    if (first + i < uniform) {
      y = -1.0 + 2.0 * static_cast<double>(xm_splitmix64(state) >> 11) * 0x1p-53;
      x = -1.0 + 2.0 * static_cast<double>(xm_splitmix64(state) >> 11) * 0x1p-53;
    } else {
      const uint64_t r = xm_splitmix64(state);
      const uint64_t ym = xm_splitmix64(state), xmant = xm_splitmix64(state);
      const uint64_t ex = r % 2048;
      uint64_t ey = (r >> 16) % 2048;
      if ((first + i) % 2 == 0) {  // at most 60 apart
        const uint64_t e = ex % 2047, d = (r >> 16) % 121;
        ey = e + d < 60 ? 0 : std::min<uint64_t>(e + d - 60, 2046);
      }
      y = std::bit_cast<double>((r & (uint64_t{1} << 63)) | ey << 52 | (ym & kMant));
      x = std::bit_cast<double>(((r << 1) & (uint64_t{1} << 63)) | ex << 52 | (xmant & kMant));
    }
    (*ys)[i] = y;
    (*xs)[i] = x;
  }
}

bool same(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b) || (std::isnan(a) && std::isnan(b));
}

void print_first(const char* fn, double x, double got_a, double got_b, double want_a,
                 double want_b, const std::string& impl) {
  std::printf("  %s(%a) %s: %a %a, reference %a %a\n", fn, x, impl.c_str(), got_a, got_b, want_a,
              want_b);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n_sincos = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000'000;
  const uint64_t n_exp = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000'000;
  const uint64_t n_atan2 = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1'000'000'000;
  const bool with_libc = libm_is_reference();
  std::printf("reference: %s\n", with_libc ? "the C library (its FMA build)"
                                           : "the first implementation below (the C library "
                                             "here is not its FMA build)");
  const std::vector<XmImpl> impls = xm_implementations();
  std::vector<uint64_t> mismatches(impls.size(), 0);
  const auto start = std::chrono::steady_clock::now();

  std::vector<double> x(kBlock), ws(kBlock), wc(kBlock), s(kBlock), c(kBlock);
  uint64_t state = 1;
  for (uint64_t done = 0; done < n_sincos; done += kBlock) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(kBlock, n_sincos - done));
    x.resize(len);
    fill(&x, &state, -13.0, 13.0, -30, 26);
    size_t first = 0;
    if (with_libc) {
      for (size_t i = 0; i < len; ++i) sincos(x[i], &ws[i], &wc[i]);
    } else {
      xm_sincos_n(impls[0].math, x.data(), len, ws.data(), wc.data());
      first = 1;
    }
    for (size_t k = first; k < impls.size(); ++k) {
      xm_sincos_n(impls[k].math, x.data(), len, s.data(), c.data());
      for (size_t i = 0; i < len; ++i) {
        if (same(s[i], ws[i]) && same(c[i], wc[i])) continue;
        if (mismatches[k]++ < 5) print_first("sincos", x[i], s[i], c[i], ws[i], wc[i], impls[k].name);
      }
    }
  }
  std::printf("sincos: %llu arguments\n", static_cast<unsigned long long>(n_sincos));
  uint64_t total = 0;
  for (size_t k = 0; k < impls.size(); ++k) {
    std::printf("  %-22s %llu mismatches\n", impls[k].name.c_str(),
                static_cast<unsigned long long>(mismatches[k]));
    total += mismatches[k];
    mismatches[k] = 0;
  }

  state = 2;
  for (uint64_t done = 0; done < n_exp; done += kBlock) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(kBlock, n_exp - done));
    x.resize(len);
    fill(&x, &state, -25.0, 0.0, -60, 11);
    size_t first = 0;
    if (with_libc) {
      for (size_t i = 0; i < len; ++i) ws[i] = std::exp(x[i]);
    } else {
      xm_exp_n(impls[0].math, x.data(), len, ws.data());
      first = 1;
    }
    for (size_t k = first; k < impls.size(); ++k) {
      xm_exp_n(impls[k].math, x.data(), len, s.data());
      for (size_t i = 0; i < len; ++i) {
        if (same(s[i], ws[i])) continue;
        if (mismatches[k]++ < 5) print_first("exp", x[i], s[i], 0.0, ws[i], 0.0, impls[k].name);
      }
    }
  }
  std::printf("exp: %llu arguments\n", static_cast<unsigned long long>(n_exp));
  for (size_t k = 0; k < impls.size(); ++k) {
    std::printf("  %-22s %llu mismatches\n", impls[k].name.c_str(),
                static_cast<unsigned long long>(mismatches[k]));
    total += mismatches[k];
    mismatches[k] = 0;
  }

  // atan2 on the scalar forms: the emulated fma (impls[0]) and, where the CPU
  // has it, the fma instruction (impls[1]).
  const size_t n_forms = impls.size() > 1 && impls[1].target == XM_SCALAR ? 2 : 1;
  const uint64_t n_wide = n_atan2 / 50, n_pairs = n_atan2 + n_wide;
  std::vector<double> ys(kBlock), xs(kBlock);
  state = 3;
  for (uint64_t done = 0; done < n_pairs; done += kBlock) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(kBlock, n_pairs - done));
    ys.resize(len);
    xs.resize(len);
    fill_atan2(&ys, &xs, done, n_atan2, &state);
    size_t first = 0;
    if (with_libc) {
      for (size_t i = 0; i < len; ++i) ws[i] = std::atan2(ys[i], xs[i]);
    } else {
      for (size_t i = 0; i < len; ++i) ws[i] = xm_atan2(impls[0].math, ys[i], xs[i]);
      first = 1;
    }
    for (size_t k = first; k < n_forms; ++k) {
      for (size_t i = 0; i < len; ++i) {
        const double got = xm_atan2(impls[k].math, ys[i], xs[i]);
        if (same(got, ws[i])) continue;
        if (mismatches[k]++ < 5)
          std::printf("  atan2(%a, %a) %s: %a, reference %a\n", ys[i], xs[i],
                      impls[k].name.c_str(), got, ws[i]);
      }
    }
  }
  std::printf("atan2: %llu uniform and %llu wide-exponent pairs\n",
              static_cast<unsigned long long>(n_atan2), static_cast<unsigned long long>(n_wide));
  for (size_t k = 0; k < n_forms; ++k) {
    std::printf("  %-22s %llu mismatches\n", impls[k].name.c_str(),
                static_cast<unsigned long long>(mismatches[k]));
    total += mismatches[k];
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s in %.0f s\n", total == 0 ? "no mismatch" : "MISMATCHES", secs);
  return total == 0 ? 0 : 1;
}
