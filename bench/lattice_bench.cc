// Benchmarks of the hot paths: chunk creation and release, one lattice step at
// the run's two sizes, one slot integration step. Compare BM_LatticeStep with
// BM_StepFloor of floor_bench, the math calls alone.
//
//   build/release/bench/lattice_bench
#include <benchmark/benchmark.h>

#include <cmath>

#include "ap/ap.h"
#include "common/rand15.h"
#include "dynamics/osc.h"
#include "lattice/lattice.h"

namespace {

// A lattice of `slots` slots (4 per instance) whose chunk exists and which has
// run a few steps, so amplitudes and phases are in their working ranges.
Lattice* warm_lattice(int32_t slots) {
  rand15_seed(1);
  Lattice* l = lattice_init();
  l->instances = slots / 4;
  for (int k = 0; k < 3; ++k) lattice_step(l, 0x1p-15);
  return l;
}

void BM_ChunkCreateRelease(benchmark::State& state) {
  for (auto _ : state) {
    Lattice* l = lattice_init();
    benchmark::DoNotOptimize(lattice_get_slot(l, 0));
    lattice_free(l);
  }
}
BENCHMARK(BM_ChunkCreateRelease)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ChunkCreate(benchmark::State& state) {
  for (auto _ : state) {
    Lattice* l = lattice_init();
    benchmark::DoNotOptimize(lattice_get_slot(l, 0));
    state.PauseTiming();
    lattice_free(l);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ChunkCreate)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LatticeStep(benchmark::State& state) {
  Lattice* l = warm_lattice(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) lattice_step(l, 0x1p-15);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  lattice_free(l);
}
BENCHMARK(BM_LatticeStep)->Arg(16384)->Arg(32768)->Unit(benchmark::kMillisecond);

void BM_Rk4Step(benchmark::State& state) {
  rand15_seed(7);
  Slot slot;
  ap_init(&slot, 4096, 16);
  NeighborTerm terms[8];
  for (int k = 0; k < 8; ++k)
    terms[k] = NeighborTerm{0.05, 0.02, 0.0, 0.3 * k - 1.0, 0.5 + 0.05 * k};
  for (auto _ : state) {
    slot.exponent = -4;  // keep the amplitude in its working range
    slot.mantissa[0] = uint64_t{0xC000000000000000};
    rk4_step(&slot, 0x1p-15, terms, 8);
    benchmark::DoNotOptimize(slot.phi);
  }
  ap_free(&slot);
}
BENCHMARK(BM_Rk4Step);

}  // namespace

BENCHMARK_MAIN();
