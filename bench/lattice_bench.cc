// Benchmarks of the hot paths: chunk creation (with its first block and
// slot) and release, the making of the slots a run reaches (one block before
// the fold, two after it), one lattice step at the run's two sizes, one slot
// integration step. Compare BM_LatticeStep with sincos16_chain of math_bench:
// a slot's integration takes two such chains.
//
//   build/release/bench/lattice_bench
#include <benchmark/benchmark.h>

#include <cmath>

#include "sim/ap.h"
#include "sim/context.h"
#include "sim/osc.h"
#include "sim/lattice.h"
#include "warm_lattice.h"

namespace {

// One context for all of a benchmark's lattices, as a run's.
struct Context {
  SimContext ctx;
  Context() { sim_context_init(&ctx, 1); }
  ~Context() { sim_context_destroy(&ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

void BM_ChunkCreateRelease(benchmark::State& state) {
  Context c;
  for (auto _ : state) {
    Lattice* l = lattice_init(&c.ctx);
    benchmark::DoNotOptimize(lattice_get_slot(l, 0));
    lattice_free(l);
  }
}
BENCHMARK(BM_ChunkCreateRelease)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ChunkCreate(benchmark::State& state) {
  Context c;
  for (auto _ : state) {
    Lattice* l = lattice_init(&c.ctx);
    benchmark::DoNotOptimize(lattice_get_slot(l, 0));
    state.PauseTiming();
    lattice_free(l);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ChunkCreate)->Unit(benchmark::kMillisecond)->Iterations(5);

// Creation plus the making of the first range(0) slots, as the run reaches
// them (16,384 before the fold, 32,768 after it): slots are made on first
// reach, each block's pages committed and touched as its slots are.
void BM_ChunkCreateAndMake(benchmark::State& state) {
  const int32_t last = static_cast<int32_t>(state.range(0)) - 1;
  Context c;
  for (auto _ : state) {
    Lattice* l = lattice_init(&c.ctx);
    benchmark::DoNotOptimize(lattice_get_slot(l, 0));
    benchmark::DoNotOptimize(lattice_get_slot(l, last));
    state.PauseTiming();
    lattice_free(l);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ChunkCreateAndMake)->Arg(16384)->Arg(32768)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LatticeStep(benchmark::State& state) {
  WarmLattice w(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) lattice_step(w.l, 0x1p-15);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LatticeStep)->Arg(16384)->Arg(32768)->Unit(benchmark::kMillisecond);

void BM_Rk4Step(benchmark::State& state) {
  SimContext ctx;
  sim_context_init(&ctx, 7);
  Slot slot;
  ap_init(&ctx, &slot, 4096, 16);
  NeighborTerm terms[8];
  for (int k = 0; k < 8; ++k)
    terms[k] = NeighborTerm{0.05, 0.02, 0.0, 0.3 * k - 1.0, 0.5 + 0.05 * k};
  const double phi = slot.phi, amp_im = slot.amp_im;
  for (auto _ : state) {
    // Every call from the same working state: left to drift over millions of
    // calls, the phase velocity grows and the amplitude can reach subnormal
    // values, which would time something no run does.
    slot.exponent = -4;
    slot.mantissa[0] = uint64_t{0xC000000000000000};  // 0.75 / 16
    slot.phi = phi;
    slot.phase_vel = 0.0;
    slot.amp_im = amp_im;
    rk4_step(&ctx, &slot, 0x1p-15, terms, 8);
    benchmark::DoNotOptimize(slot.phi);
  }
  ap_free(&ctx, &slot);
  sim_context_destroy(&ctx);
}
BENCHMARK(BM_Rk4Step);

}  // namespace

BENCHMARK_MAIN();
