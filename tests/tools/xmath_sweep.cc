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
#include "xmath/xmath.h"

namespace {

constexpr size_t kBlock = size_t{1} << 20;

uint64_t splitmix(uint64_t* s) {
  uint64_t z = (*s += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

void fill(std::vector<double>* x, uint64_t* state, double lo, double hi, int min_exp,
          int max_exp) {
  for (double& v : *x) {
    const uint64_t r = splitmix(state);
    if (r % 4 != 0) {
      v = lo + (hi - lo) * static_cast<double>(splitmix(state) >> 11) * 0x1p-53;
    } else {
      const uint64_t e = static_cast<uint64_t>(
          min_exp + static_cast<int>(splitmix(state) % static_cast<uint64_t>(max_exp - min_exp)) +
          1023);
      v = std::bit_cast<double>((r & (uint64_t{1} << 63)) | (e << 52) |
                                (splitmix(state) & ((uint64_t{1} << 52) - 1)));
    }
  }
}

bool same(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b) || (std::isnan(a) && std::isnan(b));
}

struct Impl {
  std::string name;
  int64_t target;
  uint64_t mismatches = 0;
};

std::vector<Impl> implementations() {
  std::vector<Impl> out{{"scalar, emulated fma", XM_SCALAR_EMULATED}};
  xm_force_target(XM_SCALAR);
  if (std::string(xm_target_name()) == "scalar") out.push_back({"scalar", XM_SCALAR});
  int64_t t[16];
  const size_t n = xm_vector_targets(t, 16);
  for (size_t i = 0; i < n; ++i) {
    xm_force_target(t[i]);
    out.push_back({xm_target_name(), t[i]});
  }
  xm_force_target(XM_AUTO);
  return out;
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
  std::vector<Impl> impls = implementations();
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
        if (impls[k].mismatches++ < 5) print_first("sincos", x[i], s[i], c[i], ws[i], wc[i], impls[k].name);
      }
    }
  }
  std::printf("sincos: %llu arguments\n", static_cast<unsigned long long>(n_sincos));
  for (Impl& impl : impls) {
    std::printf("  %-22s %llu mismatches\n", impl.name.c_str(),
                static_cast<unsigned long long>(impl.mismatches));
  }

  uint64_t total = 0;
  for (Impl& impl : impls) total += impl.mismatches, impl.mismatches = 0;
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
        if (impls[k].mismatches++ < 5) print_first("exp", x[i], s[i], 0.0, ws[i], 0.0, impls[k].name);
      }
    }
  }
  std::printf("exp: %llu arguments\n", static_cast<unsigned long long>(n_exp));
  for (Impl& impl : impls) {
    std::printf("  %-22s %llu mismatches\n", impl.name.c_str(),
                static_cast<unsigned long long>(impl.mismatches));
    total += impl.mismatches;
  }
  xm_force_target(XM_AUTO);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s in %.0f s\n", total == 0 ? "no mismatch" : "MISMATCHES", secs);
  return total == 0 ? 0 : 1;
}
