// What the options' files cost a run, reader by reader: a trace row (one per
// step), a phases snapshot of the ring (one per checkpoint and one at the end)
// and the JSON document of a whole run, each written to /dev/null. A full run
// makes 1500 rows, four snapshots of 16,384 slots and one of 32,768, and one
// document; compare with lattice_bench's steps (500 of 16,384 slots and 1000
// of 32,768).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "run/run.h"
#include "warm_lattice.h"

namespace {

RunFile null_file() {
  RunFile f;
  f.path = "/dev/null";
  f.stream = std::fopen("/dev/null", "w");
  return f;
}

void BM_TraceRow(benchmark::State& state) {
  WarmLattice w(16384);
  RunFile f = null_file();
  int32_t step = 0;
  for (auto _ : state)
    run_trace_event(&f, 1u, RunEvent{.kind = RUN_EV_STEP, .step = step++, .lattice = w.l});
  std::fclose(f.stream);
}
BENCHMARK(BM_TraceRow);

void BM_PhasesSnapshot(benchmark::State& state) {
  WarmLattice w(static_cast<int32_t>(state.range(0)));
  RunFile f = null_file();
  for (auto _ : state)
    run_phases_event(&f, 1u, RunEvent{.kind = RUN_EV_FINAL, .lattice = w.l, .complete = true});
  std::fclose(f.stream);
}
BENCHMARK(BM_PhasesSnapshot)->Arg(16384)->Arg(32768)->Unit(benchmark::kMillisecond);

// The document of a full run's events (its steps make no JSON), written out.
void BM_JsonRun(benchmark::State& state) {
  WarmLattice w(16384);
  Lattice* l = w.l;
  CheckpointStore* store = checkpoint_store_create(&w.ctx);
  for (int32_t evo = 100; evo <= 400; evo += 100) checkpoint_save(store, evo, l);
  const RunConfig config{1u, nullptr, nullptr};
  RunSlotLine slots[8];
  const int32_t count = run_read_slots(l, slots);
  for (auto _ : state) {
    RunSinks sinks = run_sinks_text(nullptr);
    sinks.json = null_file();
    run_json_create(&sinks);
    run_json_event(&sinks, RunEvent{.kind = RUN_EV_START, .config = &config, .math = "AVX2"});
    run_json_event(&sinks, RunEvent{.kind = RUN_EV_BOOT_READY, .lattice = l});
    for (int32_t evo = 100; evo <= 400; evo += 100)
      run_json_event(&sinks, RunEvent{.kind = RUN_EV_CHECKPOINT, .step = evo, .lattice = l,
                                      .saved = CheckpointSaved{true, false, {}, evo / 100}});
    run_json_event(&sinks, RunEvent{.kind = RUN_EV_BOOT_DONE, .step = 500, .lattice = l});
    run_json_event(&sinks, RunEvent{.kind = RUN_EV_CONSTANTS, .phi = {1.618033988749895, 1, 64},
                                    .pi = {3.141592653589793, 2, 64}});
    run_json_event(&sinks, RunEvent{.kind = RUN_EV_SLOTS, .slots = slots, .slot_count = count});
    run_json_event(&sinks, RunEvent{.kind = RUN_EV_CHECKPOINTS, .store = store});
    run_json_event(&sinks, RunEvent{.kind = RUN_EV_FOLD_BEGIN, .lattice = l});
    run_json_event(&sinks, RunEvent{.kind = RUN_EV_FOLD_DONE, .lattice = l});
    run_json_event(&sinks, RunEvent{.kind = RUN_EV_EXTENDED_BEGIN, .step = 1000, .lattice = l});
    for (int32_t step = 0; step < 1000; step += 100)
      run_json_event(&sinks, RunEvent{.kind = RUN_EV_PROGRESS, .step = step, .lattice = l});
    run_json_event(&sinks, RunEvent{.kind = RUN_EV_FINAL, .lattice = l, .complete = true});
    run_json_event(&sinks, RunEvent{.kind = RUN_EV_END, .complete = true});
    run_json_finish(&sinks, 0, true);
    std::fclose(sinks.json.stream);
  }
  checkpoint_store_free(&w.ctx, store);
}
BENCHMARK(BM_JsonRun)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
