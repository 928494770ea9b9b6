// The floor of the lattice step: the chain of consecutive slot steps alone.
//
// In the in-place sweep slot i's step waits for slot i - 1's new phase and
// amplitude (term 0, its left neighbour, enters every ordered sum first):
// term 0's coupling (a division and an exponential) and phase difference,
// the sixteen sines and cosines of stages 1 and 2, the ordered sums, the
// stage 3 and 4 phases, their sixteen sines and cosines, the sums, the final
// combination, the renormalisation, the wrap and the write-back. What does
// not depend on slot i - 1 (the neighbours' phase differences and amplitudes,
// the couplings of terms 1..7, the stage constants: osc_prepare) can be done
// before. BM_Chain prepares the slots of a block first, untimed, and then
// times only the dependent chain (osc_finish, slot after slot, each with term
// 0 from the slot just advanced), and the same calls unchained (term 0 as it
// was before, so that no call waits for another); BM_Step times whole
// lattice steps (the sweep, which overlaps the preparation with the chain,
// and the consensus pass) for comparison. Each runs for every implementation
// of the math layer this CPU runs but the emulated scalar code, in ns per
// slot step.
//
//   build/release/bench/chain_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "sim/ap.h"
#include "sim/osc.h"
#include "sim/lattice.h"
#include "support/xm_impls.h"
#include "warm_lattice.h"
#include "xmath/xmath.h"

namespace {

constexpr int32_t kSlots = 16384;  // the lattice before the fold
constexpr int32_t kRow = 4;

void per_slot_step(benchmark::State& state, int64_t steps) {
  state.counters["ns/slot-step"] = benchmark::Counter(
      static_cast<double>(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The couplings and phase differences of slot i's terms 1..7 from its
// neighbours as they are now, and osc_prepare, as the step's interior path does.
void prepare_slot(OscPrepared* p, Lattice* l, int32_t i, double dt) {
  SimContext* ctx = l->ctx;
  const int32_t off[8] = {-1, 1, -kRow, kRow, -kRow - 1, -kRow + 1, kRow - 1, kRow + 1};
  Slot* slot = lattice_get_slot(l, i);
  const double a_s = ap_to_double(slot);
  const double denom = std::fabs(a_s) + 1e-10;
  double expo[8] = {}, coupling[8], pd[8] = {};
  for (int j = 1; j < 8; ++j) {
    expo[j] = -std::fabs(1.0 - std::fabs(ap_to_double(slot + off[j])) / denom);
    pd[j] = slot[off[j]].phi - slot->phi;
  }
  xm_exp_n(ctx->math, expo, 8, coupling);
  const double a = std::fabs(a_s);
  const double h = a > 0.8                  ? dt * 1.618033988749895
                   : a < 0.4944271909999159 ? dt / 1.618033988749895
                                            : dt;
  osc_prepare(ctx, p, slot, h, pd, coupling);
}

struct Range {
  int32_t first = kRow + 1;
  int32_t end = kSlots - kRow - 1;  // interior slots: all neighbours in reach
};

// chained: term 0 from the slot just advanced. Unchained, the same calls take
// term 0 from the left neighbour as it was before the block ran, so no call
// waits for another: the difference between the two is what the dependence
// itself costs, and the unchained figure what the calls' own work does.
void BM_Chain(benchmark::State& state, const XmMath* math, bool chained) {
  WarmLattice w(kSlots, math);
  Lattice* l = w.l;
  SimContext* ctx = &w.ctx;
  const Range r;
  // Blocks of slots whose prepared records stay in the cache, as the step's
  // two do: the chain reads them as the step would, not from memory.
  constexpr int32_t kBlock = 256;
  std::vector<OscPrepared> prep(kBlock);
  std::vector<double> amp_before(kBlock), phi_before(kBlock);
  Slot* base = lattice_get_slot(l, 0);
  int64_t steps = 0;
  for (auto _ : state) {
    double a_left = ap_to_double(base + r.first - 1);
    double phi_left = base[r.first - 1].phi;
    for (int32_t first = r.first; first < r.end; first += kBlock) {
      const int32_t end = first + kBlock < r.end ? first + kBlock : r.end;
      state.PauseTiming();
      for (int32_t i = first; i < end; ++i) {
        const size_t k = static_cast<size_t>(i - first);
        prepare_slot(&prep[k], l, i, 0x1p-15);
        amp_before[k] = ap_to_double(base + i - 1);
        phi_before[k] = base[i - 1].phi;
      }
      state.ResumeTiming();
      for (int32_t i = first; i < end; ++i) {
        Slot* slot = base + i;
        const size_t k = static_cast<size_t>(i - first);
        OscPrepared* p = &prep[k];
        if (!chained) {
          a_left = amp_before[k];
          phi_left = phi_before[k];
        }
        const double denom = std::fabs(p->s0.amp_re) + 1e-10;
        const double c0 = xm_exp(math, -std::fabs(1.0 - std::fabs(a_left) / denom));
        const OscFinished done = osc_finish(ctx, slot, p, phi_left - slot->phi, c0);
        a_left = done.amp;
        phi_left = done.phi;
      }
    }
    steps += r.end - r.first;
  }
  per_slot_step(state, steps);
}

void BM_Step(benchmark::State& state, const XmMath* math) {
  WarmLattice w(kSlots, math);
  int64_t steps = 0;
  for (auto _ : state) {
    lattice_step(w.l, 0x1p-15);
    steps += kSlots;
  }
  per_slot_step(state, steps);
}

void register_all() {
  for (const XmImpl& impl : xm_implementations()) {
    if (impl.target == XM_SCALAR_EMULATED) continue;  // a hundred times slower: not the run's
    std::string name;
    for (char ch : impl.name)
      if (ch != ',') name += ch == ' ' ? '_' : ch;
    benchmark::RegisterBenchmark(("chain/" + name).c_str(), BM_Chain, impl.math, true)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("unchained/" + name).c_str(), BM_Chain, impl.math, false)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("step/" + name).c_str(), BM_Step, impl.math)
        ->Unit(benchmark::kMicrosecond);
  }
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
