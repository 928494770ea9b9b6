// The floor that exactness sets: the math library calls one real lattice step
// has to make, recorded from a real step and replayed on the very same
// arguments with nothing else around them. BM_LatticeStep of lattice_bench
// divided by BM_StepFloor is the step's overhead over its required calls.
//
//   build/release/bench/floor_bench
#include <benchmark/benchmark.h>

#include "common/rand15.h"
#include "lattice/lattice.h"
#include "math_record.h"
#include "warm_lattice.h"

namespace {

// The math calls of one real step on a warm lattice of `slots` slots.
MathCalls record_step(int64_t slots) {
  Lattice* l = warm_lattice(static_cast<int32_t>(slots));
  MathCalls calls;
  math_record_begin(&calls);
  lattice_step(l, 0x1p-15);
  math_record_end();
  lattice_free(l);
  return calls;
}

// Replays the math calls recorded from one real step of the same lattice.
void BM_StepFloor(benchmark::State& state) {
  const MathCalls calls = record_step(state.range(0));
  const RealMath& m = real_math();
  for (auto _ : state) {
    double acc = 0.0, s, c;
    int e;
    for (double x : calls.sincos_args) {
      m.sincos(x, &s, &c);
      acc += s + c;
    }
    for (double x : calls.exp_args) acc += m.exp(x);
    for (double x : calls.fmod_args) acc += m.fmod(x, 6.283185307179586);
    for (double x : calls.frexp_args) acc += m.frexp(x, &e);
    for (size_t i = 0; i < calls.atan2_y.size(); ++i)
      acc += m.atan2(calls.atan2_y[i], calls.atan2_x[i]);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["sincos"] = static_cast<double>(calls.sincos_args.size());
  state.counters["exp"] = static_cast<double>(calls.exp_args.size());
  state.counters["fmod"] = static_cast<double>(calls.fmod_args.size());
  state.counters["frexp"] = static_cast<double>(calls.frexp_args.size());
  state.counters["atan2"] = static_cast<double>(calls.atan2_y.size());
}
BENCHMARK(BM_StepFloor)->Arg(16384)->Arg(32768)->Unit(benchmark::kMillisecond);

// The same calls replayed in the order the step made them (sines and cosines,
// exponentials, fmod and frexp interleaved as they were), which keeps the
// branch history and code locality of the libraries closer to the real step.
void BM_StepFloorInOrder(benchmark::State& state) {
  const MathCalls calls = record_step(state.range(0));
  const RealMath& m = real_math();
  for (auto _ : state) {
    double acc = 0.0, s, c;
    int e;
    const double* arg = calls.order_args.data();
    for (MathCalls::Kind kind : calls.order) {
      switch (kind) {
        case MathCalls::kSincos:
          m.sincos(*arg++, &s, &c);
          acc += s + c;
          break;
        case MathCalls::kExp:
          acc += m.exp(*arg++);
          break;
        case MathCalls::kFmod:
          acc += m.fmod(*arg++, 6.283185307179586);
          break;
        case MathCalls::kFrexp:
          acc += m.frexp(*arg++, &e);
          break;
        case MathCalls::kAtan2:
          acc += m.atan2(arg[0], arg[1]);
          arg += 2;
          break;
      }
    }
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StepFloorInOrder)->Arg(16384)->Arg(32768)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
