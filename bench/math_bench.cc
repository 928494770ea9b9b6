// The math layer against the C library: sincos and exp in batches of eight,
// the shape of one derivative's terms and of one slot's couplings, in ns per
// element, for every implementation this CPU runs; atan2 one pair at a time
// (ns per call) on its scalar forms. The chain benchmarks feed each batch's
// results into the next batch's arguments, as a slot's stages do, so they time
// latency rather than throughput.
//
//   build/release/bench/math_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/xm_impls.h"
#include "xmath/xmath.h"

namespace {

constexpr size_t kGroups = size_t{1} << 16;

std::vector<double> uniform_args(double lo, double hi, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<double> x(8 * kGroups);
  for (double& v : x) v = dist(gen);
  return x;
}

// The run's arguments: sincos within [-13, 13], exp within [-25, 0].
const std::vector<double>& sincos_args() {
  static const std::vector<double> x = uniform_args(-13.0, 13.0, 1);
  return x;
}
const std::vector<double>& exp_args() {
  static const std::vector<double> x = uniform_args(-25.0, 0.0, 2);
  return x;
}

// atan2's pairs: the run's means of sines and cosines lie in [-1, 1]^2.
const std::vector<double>& atan2_args() {
  static const std::vector<double> x = uniform_args(-1.0, 1.0, 3);
  return x;
}

void per_element(benchmark::State& state, size_t elements) {
  const int64_t items = state.iterations() * static_cast<int64_t>(elements);
  state.SetItemsProcessed(items);
  state.counters["ns/element"] = benchmark::Counter(
      static_cast<double>(items),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void sincos8_ours(benchmark::State& state, const XmMath* m) {
  const std::vector<double>& x = sincos_args();
  double s[8], c[8];
  for (auto _ : state) {
    for (size_t g = 0; g < kGroups; ++g) {
      xm_sincos_n(m, &x[8 * g], 8, s, c);
      benchmark::DoNotOptimize(s);
      benchmark::DoNotOptimize(c);
    }
  }
  per_element(state, 8 * kGroups);
}

void sincos8_libc(benchmark::State& state) {
  const std::vector<double>& x = sincos_args();
  double s[8], c[8];
  for (auto _ : state) {
    for (size_t g = 0; g < kGroups; ++g) {
      for (size_t k = 0; k < 8; ++k) sincos(x[8 * g + k], &s[k], &c[k]);
      benchmark::DoNotOptimize(s);
      benchmark::DoNotOptimize(c);
    }
  }
  per_element(state, 8 * kGroups);
}

void exp8_ours(benchmark::State& state, const XmMath* m) {
  const std::vector<double>& x = exp_args();
  double y[8];
  for (auto _ : state) {
    for (size_t g = 0; g < kGroups; ++g) {
      xm_exp_n(m, &x[8 * g], 8, y);
      benchmark::DoNotOptimize(y);
    }
  }
  per_element(state, 8 * kGroups);
}

void exp8_libc(benchmark::State& state) {
  const std::vector<double>& x = exp_args();
  double y[8];
  for (auto _ : state) {
    for (size_t g = 0; g < kGroups; ++g) {
      for (size_t k = 0; k < 8; ++k) y[k] = std::exp(x[8 * g + k]);
      benchmark::DoNotOptimize(y);
    }
  }
  per_element(state, 8 * kGroups);
}

// Independent calls, one pair (v[2i], v[2i + 1]) each.
void atan2_ours(benchmark::State& state, const XmMath* m) {
  const std::vector<double>& v = atan2_args();
  for (auto _ : state) {
    for (size_t i = 0; i + 1 < v.size(); i += 2) benchmark::DoNotOptimize(xm_atan2(m, v[i], v[i + 1]));
  }
  per_element(state, v.size() / 2);
}

void atan2_libc(benchmark::State& state) {
  const std::vector<double>& v = atan2_args();
  for (auto _ : state) {
    for (size_t i = 0; i + 1 < v.size(); i += 2)
      benchmark::DoNotOptimize(std::atan2(v[i], v[i + 1]));
  }
  per_element(state, v.size() / 2);
}

// Batches of 16 sincos (two stages' terms), each depending on the last.
void sincos16_chain(benchmark::State& state, const XmMath* m) {
  double x[16], s[16], c[16];
  for (int k = 0; k < 16; ++k) x[k] = 0.8 * k - 6.0;
  for (auto _ : state) {
    xm_sincos_n(m, x, 16, s, c);
    for (int k = 0; k < 16; ++k) x[k] = x[k] + s[k] * 0x1p-60;  // the next batch waits
  }
  state.counters["ns/batch"] = benchmark::Counter(
      static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void register_all() {
  // Benchmark names without spaces or commas: "scalar, emulated fma" is
  // listed as scalar_emulated_fma.
  std::vector<XmImpl> impls = xm_implementations();
  for (XmImpl& impl : impls) {
    std::string name;
    for (char ch : impl.name)
      if (ch != ',') name += ch == ' ' ? '_' : ch;
    impl.name = name;
  }

  benchmark::RegisterBenchmark("sincos8/libc", sincos8_libc);
  for (const XmImpl& impl : impls)
    benchmark::RegisterBenchmark(("sincos8/" + impl.name).c_str(), sincos8_ours, impl.math);
  benchmark::RegisterBenchmark("exp8/libc", exp8_libc);
  for (const XmImpl& impl : impls)
    benchmark::RegisterBenchmark(("exp8/" + impl.name).c_str(), exp8_ours, impl.math);
  for (const XmImpl& impl : impls)
    benchmark::RegisterBenchmark(("sincos16_chain/" + impl.name).c_str(), sincos16_chain, impl.math);
  // atan2 is scalar code alone: each vector target runs the form of fma that
  // goes with it.
  benchmark::RegisterBenchmark("atan2/libc", atan2_libc);
  for (const XmImpl& impl : impls)
    if (impl.target == XM_SCALAR || impl.target == XM_SCALAR_EMULATED)
      benchmark::RegisterBenchmark(("atan2/" + impl.name).c_str(), atan2_ours, impl.math);
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
