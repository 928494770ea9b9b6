// The long sweep of the math layer: a billion sincos and a hundred million exp
// arguments, every implementation this CPU runs against the C library's FMA
// build (and against each other where the C library is not that build).
// Outside the default test run: it takes several minutes.
//
//   build/release/tests/xmath_sweep [SINCOS_COUNT [EXP_COUNT]]
//
// Arguments: three in four uniform over the range a run uses ([-13, 13] for
// sincos, [-25, 0] for exp), the rest with a random sign, significand and
// exponent (sincos up to 2^26, below its exact bound; exp up to 2^11, its
// overflowing and scaled ranges included). Exit status 0 when nothing differs.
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
      xm_force_target(impls[0].target);
      xm_sincos_n(x.data(), len, ws.data(), wc.data());
      first = 1;
    }
    for (size_t k = first; k < impls.size(); ++k) {
      xm_force_target(impls[k].target);
      xm_sincos_n(x.data(), len, s.data(), c.data());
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
      xm_force_target(impls[0].target);
      xm_exp_n(x.data(), len, ws.data());
      first = 1;
    }
    for (size_t k = first; k < impls.size(); ++k) {
      xm_force_target(impls[k].target);
      xm_exp_n(x.data(), len, s.data());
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
  }
  xm_force_target(XM_AUTO);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s in %.0f s\n", total == 0 ? "no mismatch" : "MISMATCHES", secs);
  return total == 0 ? 0 : 1;
}
