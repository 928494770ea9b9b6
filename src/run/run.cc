#include "run/run.h"

#include <cerrno>
#include <initializer_list>

#include "base/mem.h"
#include "os/rtc.h"
#include "os/stop.h"
#include "run/boot.h"
#include "run/state.h"
#include "xmath/xmath.h"

RunConstant run_read_constant(const Slot& s) {
  return RunConstant{ap_to_double(&s), s.exponent, static_cast<uint64_t>(s.num_words)};
}

int32_t run_read_slots(Lattice* lattice, RunSlotLine lines[8]) {
  int32_t count = 0;
  for (int32_t i = 0; i < 8; ++i) {
    const Slot* slot = lattice_get_slot(lattice, i);
    if (!slot) continue;
    lines[count++] = RunSlotLine{i,       run_slot_amp(*slot), slot->phi,     slot->w,
                                 static_cast<double>(slot->base), slot->exponent, slot->flags};
  }
  return count;
}

// Invariant: the lock event, when there is one, comes before the step's own
// event, as the lock happens inside the step (and its line has always come
// before the lines printed after the step). A stop asked for during the step
// ends the run after it, its events made: the one test of the stop flag per
// step, a relaxed load.
bool run_step(RunContext* run, RunPhase phase, int32_t step) {
  RunSinks* sinks = &run->sinks;
  Lattice* lattice = run->lattice;
  const int32_t locks = lattice->locks;
  lattice_step(lattice, RUN_DT);
  bool ok = true;
  if (lattice->locks != locks)
    ok = run_emit(sinks, RunEvent{.kind = RUN_EV_LOCK, .phase = phase, .step = step, .lattice = lattice});
  if (sinks->wants_steps)
    ok = run_emit(sinks, RunEvent{.kind = RUN_EV_STEP, .phase = phase, .step = step, .lattice = lattice});
  return ok && !sim_stopped(&run->sim);
}

bool run_extended(RunContext* run, int32_t steps) {
  if (!run_emit(&run->sinks, RunEvent{.kind = RUN_EV_EXTENDED_BEGIN, .step = steps, .lattice = run->lattice}))
    return false;
  return run_at(run, RUN_STAGE_EXTENDED, 0) && run_extended_steps(run, 0, steps);
}

bool run_extended_steps(RunContext* run, int32_t from, int32_t steps) {
  RunSinks* sinks = &run->sinks;
  Lattice* lattice = run->lattice;
  for (int32_t step = from; step < steps; ++step) {
    // The step is taken even when the run ends after it.
    const bool stepped = run_step(run, RUN_PHASE_EXTENDED, step);
    if (run->config.progress)
      run->config.progress(run->config.progress_user, RUN_PROGRESS_EXTENDED, step + 1, steps);
    if (!stepped) return false;
    if (step % 100 == 0 &&
        !run_emit(sinks, RunEvent{.kind = RUN_EV_PROGRESS, .phase = RUN_PHASE_EXTENDED, .step = step,
                                  .lattice = lattice}))
      return false;
    if (!run_at(run, RUN_STAGE_EXTENDED, step + 1)) return false;
  }
  // A run resumed at its end (or lengthened by nothing) saves its end too.
  return run_at(run, RUN_STAGE_EXTENDED, steps);
}

int64_t run_steps_done(const RunConfig& config, RunCursor at) {
  switch (at.stage) {
    case RUN_STAGE_START: return 0;
    case RUN_STAGE_BOOT: return at.step;
    case RUN_STAGE_FOLD: return config.boot_steps;
    case RUN_STAGE_EXTENDED: return int64_t{config.boot_steps} + at.step;
  }
  return 0;
}

// Invariant: a state is saved only where every output holds whole pieces
// and every reader has had every event up to here, so that the run resumed
// from it goes on with the next event; and at most once per place.
bool run_at(RunContext* run, RunStage stage, int32_t step) {
  run->at = RunCursor{stage, step};
  const RunConfig& config = run->config;
  if (!config.save_state_path || !run->held) return true;
  if (!run_sinks_ok(&run->sinks)) return false;
  const StopCause stop = stop_cause(config.stop);
  const int64_t done = run_steps_done(config, run->at);
  const bool end = stage == RUN_STAGE_EXTENDED && step == config.extended_steps;
  const bool due = config.save_every > 0 && done > 0 && done % config.save_every == 0 && done != run->saved_steps;
  if ((stop != STOP_NONE || end || due) && !(end && run->saved_at_end)) {
    if (!run_state_save(run, config.save_state_path)) {
      run->save_failed = true;
      stop_request(run->held, stop != STOP_NONE ? stop : STOP_TERMINATE);
      return false;
    }
    run->saved_steps = done;
    run->saved_at_end = end;
  }
  if (stop == STOP_NONE) return true;
  stop_request(run->held, stop);
  return false;
}

int64_t run_final_slots(const RunConfig& config) {
  const int64_t n = int64_t{config.instances} * config.slots_per_instance;
  const bool doubles = config.fold && int64_t{config.instances} * 2 <= FOLD_MAX_INSTANCES && 2 * n <= INT32_MAX;
  return doubles ? 2 * n : n;
}

uint64_t run_memory_bytes(const RunConfig& config) {
  const int64_t slots = run_final_slots(config);
  return RUN_BASE_BYTES + lattice_storage_bytes(slots > 8 ? slots : 8);
}

int run_sequence(uint32_t seed, FILE* out, FILE* err) {
  return run_sequence_config(RunConfig{seed, out, err});
}

namespace {

// The model's error lines, after the report lines printed before them.
void error_line(void* user, const char* line) {
  const RunContext* run = static_cast<const RunContext*>(user);
  if (run->config.progress) run->config.progress(run->config.progress_user, RUN_PROGRESS_ERROR_LINE, 0, 0);
  if (run->sinks.out) std::fflush(run->sinks.out);
  std::fputs(line, run->err);
  std::fflush(run->err);
}

void context_init(RunContext* run, const RunConfig& config) {
  *run = RunContext{};
  run->config = config;
  run->saved_steps = -1;
  sim_context_init(&run->sim, config.seed, xm_math(config.math));
  run->sim.stop = config.stop;
  run->sim.clock = config.clock;
  run->sim.mem.fail = config.mem_fail;
  run->sim.mem.fail_ctx = config.mem_fail_ctx;
  run->sim.error = error_line;
  run->sim.error_user = run;
  run->sim.progress = config.progress;
  run->sim.progress_user = config.progress_user;
  run->err = config.err;
}

// The phases after bring-up, in their fixed order, from where the run
// stands (run->at: a fresh run from the start, a resumed one from its
// state). Returns false as soon as an output has failed or the run stops;
// the phases after it are skipped. Either way the caller still owns and
// releases the lattice and the store.
bool run_phases(RunContext* run) {
  const RunConfig& config = run->config;
  RunSinks* sinks = &run->sinks;
  Lattice* lattice = run->lattice;
  if (run->at.stage == RUN_STAGE_START && !(boot_open(run) && run_at(run, RUN_STAGE_BOOT, 0))) return false;
  if (run->at.stage == RUN_STAGE_BOOT) {
    if (!boot_steps(run, run->at.step, config.boot_steps)) return false;
    if (!run_emit(sinks, RunEvent{.kind = RUN_EV_CONSTANTS, .lattice = lattice,
                                  .phi = run_read_constant(run->phi), .pi = run_read_constant(run->pi)}))
      return false;
    RunSlotLine lines[8];
    const int32_t count = run_read_slots(lattice, lines);
    if (!run_emit(sinks, RunEvent{.kind = RUN_EV_SLOTS, .lattice = lattice, .slots = lines, .slot_count = count}))
      return false;
    if (!run_emit(sinks, RunEvent{.kind = RUN_EV_CHECKPOINTS, .lattice = lattice, .store = run->store}))
      return false;
    if (!run_at(run, RUN_STAGE_FOLD, 0)) return false;
  }
  if (run->at.stage == RUN_STAGE_FOLD) {
    if (config.fold) {
      run_emit(sinks, RunEvent{.kind = RUN_EV_FOLD_BEGIN, .lattice = lattice});
      // The fold's loop grows with the ring: a stop ends it where it is.
      if (!prismatic_fold(lattice)) return false;
      if (!run_emit(sinks, RunEvent{.kind = RUN_EV_FOLD_DONE, .lattice = lattice})) return false;
    }
    return run_extended(run, config.extended_steps);
  }
  return run_extended_steps(run, run->at.step, config.extended_steps);
}

// Returns what the run made (the constants, the store, the lattice); the
// context's allocator stays, with its counts.
void release_made(RunContext* run) {
  SimContext* ctx = &run->sim;
  ap_free(ctx, &run->phi);
  ap_free(ctx, &run->pi);
  checkpoint_store_free(ctx, run->store);
  lattice_free(run->lattice);
  run->store = nullptr;
  run->lattice = nullptr;
}

}  // namespace

void run_context_init(RunContext* run, const RunConfig& config) {
  context_init(run, config);
  run->sinks = run_sinks_text(config.out);
  run->sinks.stop = config.stop;
}

void run_context_release(RunContext* run) {
  release_made(run);
  sim_context_destroy(&run->sim);
}

// Invariant: whatever way the run ends, everything it made has been released
// and every file has been replaced or removed. A stop asked for at any moment
// before the files end is recorded (stopped_by) and gives the run the stop's
// status; a run is complete when it went through every phase and its end
// snapshot before any stop.
int run_sequence_config(const RunConfig& config) {
  RunContext context;
  RunContext* run = &context;
  context_init(run, config);
  // A run that saves its state stops only where it can save one (run_at).
  StopFlag held;
  if (config.save_state_path) {
    run->held = &held;
    run->sim.stop = &held;
  }
  RunSinks* sinks = &run->sinks;
  if (config.stats) *config.stats = RunStats{};
  const RunPrefix* prefixes = config.resume ? config.resume->files : nullptr;
  switch (run_sinks_open(sinks, config, config.err, prefixes, config.resume_path)) {
    case RUN_OPEN_OK: break;
    case RUN_OPEN_FAILED: return RUN_EXIT_WRITE_FAILED;
    case RUN_OPEN_STOPPED: return stop_status(stop_cause(config.stop));
  }
  // The state's file is looked at with the others, before anything is written.
  if (config.save_state_path && !run_state_check_path(config.save_state_path, config.stop, config.err)) {
    run_sinks_close(sinks, RUN_EXIT_WRITE_FAILED, config.err);
    return stop_requested(config.stop) ? stop_status(stop_cause(config.stop)) : RUN_EXIT_WRITE_FAILED;
  }
  if (run->held) {
    sinks->cut = &held;
    for (RunFile* f : {&sinks->report, &sinks->trace, &sinks->phases, &sinks->json}) f->cut = &held;
  }
  FILE* out = sinks->out;
  const RtcClock* clock = &run->sim.clock;

  int status = RUN_EXIT_OK;
  bool complete = false;
  if (config.resume) {
    // Nothing has been written yet: a state that cannot be read leaves
    // every file as it was.
    status = run_state_restore(run, *config.resume, config.resume_path, config.err);
    if (status != RUN_EXIT_OK) {
      run_context_release(run);
      run_sinks_close(sinks, RUN_EXIT_WRITE_FAILED, config.err);
      return status;
    }
    if (sinks->doc && !run_json_resumed(sinks, run_stage_name(run->at.stage), run->at.step, rtc_wall_s(),
                                        xm_math_name(run->sim.math), config.extended_steps) &&
        sinks->json.stream && sinks->json.error == 0)
      sinks->json.error = ENOMEM;
    complete = run_phases(run);
    run_emit(sinks, RunEvent{.kind = RUN_EV_FINAL, .lattice = run->lattice, .complete = complete});
    if (sim_stopped(&run->sim)) complete = false;
  } else if (run_emit(sinks, RunEvent{.kind = RUN_EV_START, .config = &config, .math = xm_math_name(run->sim.math),
                                      .wall_s = rtc_wall_s(), .clock_ns = rtc_now_ns(clock)})) {
    run->lattice = lattice_init(&run->sim, config.instances, config.slots_per_instance);
    if (run->lattice) {
      // Without a store the run goes on and saves nothing (the report shows 0).
      run->store = checkpoint_store_create(&run->sim, CHECKPOINT_CAPACITY);
      complete = run_phases(run);
      run_emit(sinks, RunEvent{.kind = RUN_EV_FINAL, .lattice = run->lattice, .complete = complete});
      // A stop during the end snapshot cut it (and took it back): the run did
      // not reach its end.
      if (sim_stopped(&run->sim)) complete = false;
    } else {
      sim_error(&run->sim, "Fatal: lattice_init failed.\n");
      status = RUN_EXIT_NO_LATTICE;
    }
  }
  const Mem& mem = run->sim.mem;
  const uint64_t refused = mem.refused;
  if (config.stats) *config.stats = RunStats{mem.attempts, mem.failures, mem.refused, 0, 0};
  release_made(run);
  if (config.stats) {
    config.stats->pools_left = mem_pool_count(&mem);
    config.stats->heap_left = mem.live;
  }
  sim_context_destroy(&run->sim);

  if (config.progress) config.progress(config.progress_user, RUN_PROGRESS_END, 0, 0);
  StopCause stop = stop_cause(config.stop);
  run_emit(sinks, RunEvent{.kind = RUN_EV_END, .complete = complete,
                           .stopped_by = stop != STOP_NONE ? stop_name(stop) : nullptr,
                           .wall_s = rtc_wall_s(), .clock_ns = rtc_now_ns(clock)});
  if (out) {
    errno = 0;
    std::fflush(out);
    run_sinks_note_out(sinks);
  }
  if (config.out_error) *config.out_error = sinks->out_error;
  if (config.complete) *config.complete = complete;
  if (!run_sinks_ok(sinks)) status = RUN_EXIT_WRITE_FAILED;
  if (run->save_failed) status = RUN_EXIT_WRITE_FAILED;
  // The latest word on a stop: one that came after the end line still ends
  // the program by its signal (stop_exit), and the JSON, not written yet,
  // says so. One that comes after the files have taken their names leaves
  // them as the complete run wrote them.
  stop = stop_cause(config.stop);
  if (stop != STOP_NONE && status != RUN_EXIT_WRITE_FAILED && status != RUN_EXIT_NO_LATTICE)
    status = stop_status(stop);
  if (config.strict) status = run_strict_end(status, refused, config.seed, config.err);
  return run_sinks_close(sinks, status, config.err);
}

int run_strict_end(int status, uint64_t failed, uint32_t seed, FILE* err) {
  if (status != RUN_EXIT_OK || failed == 0) return status;
  std::fprintf(err, "orvane: %llu allocation%s failed; the results are not those of seed %lu\n",
               static_cast<unsigned long long>(failed), failed == 1 ? "" : "s",
               static_cast<unsigned long>(seed));
  std::fflush(err);
  return RUN_EXIT_STRICT;
}
