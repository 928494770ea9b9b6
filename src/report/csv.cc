// The two CSV readers. Every number is printed so that it reads back exactly
// (%.17g for doubles). Both files carry the seed as their first column, so the
// rows of many runs can be put in one table and still be told apart.
//
// Trace: one row per lattice step, after the step:
//   seed,phase,step,t,var,omega,consensus,locked,order,mean_phase
// phase is "boot" or "extended" and step counts within the phase from 0;
// t, var, omega and consensus are the lattice's after the step (consensus is
// its count of consecutive quiet steps), locked is 1 from the step whose
// measurement locked the domain on; order and mean_phase are the order
// parameter R and the mean phase of the measurement var comes from. The last
// two came later than the others, so they are at the end: a reader that takes
// the columns it knows by position still reads them.
//
// Phases: every slot of the ring at each checkpoint save and at the end of a
// full run:
//   seed,at,step,slot,phi,amp
// at is "checkpoint" (step: the checkpoint's evo, as on its line) or "end"
// (step: the steps taken in all); phi is the slot's phase as it stands (not
// reduced to a turn), amp its |A| (run_slot_amp, as the slot report computes it). Slots are
// read through lattice_made_slot; one the run has not reached has no row.
#include "os/stop.h"
#include "report/events.h"

namespace {

// A snapshot grows with the ring, so it looks at the stop flag as it goes;
// one that a stop cuts short is taken back whole (file_out_rewind): the file
// holds whole snapshots only.
void snapshot(RunFile* f, uint32_t seed, const Lattice* l, const char* at, int32_t step) {
  const int32_t n = lattice_slot_count(l);
  const int64_t mark = file_out_mark(f);
  for (int32_t i = 0; i < n && f->error == 0; ++i) {
    if (i % 4096 == 0 && stop_requested(f->cut)) {
      file_out_rewind(f, mark);
      return;
    }
    const Slot* s = lattice_made_slot(l, i);
    if (!s) continue;
    run_file_printf(f, "%u,%s,%d,%d,%.17g,%.17g\n", seed, at, step, i, s->phi, run_slot_amp(*s));
  }
}

}  // namespace

void run_trace_event(RunFile* f, uint32_t seed, const RunEvent& e) {
  const Lattice* l = e.lattice;
  if (e.kind == RUN_EV_START) {
    run_file_printf(f, "seed,phase,step,t,var,omega,consensus,locked,order,mean_phase\n");
  } else if (e.kind == RUN_EV_STEP) {
    run_file_printf(f, "%u,%s,%d,%.17g,%.17g,%.17g,%d,%d,%.17g,%.17g\n", seed, run_phase_name(e.phase), e.step,
                    l->t, l->var, l->omega, l->consensus_count, l->locks > 0 ? 1 : 0, l->order, l->mean_phase);
  }
}

namespace {

// The readers' snapshot: the same rows, the stop looked at as often; one the
// stop cuts short ends with whole = false.
void snapshot_rows(const RunReaders* r, const StopFlag* stop, const Lattice* l, const char* at, int32_t step) {
  const int32_t n = lattice_slot_count(l);
  bool whole = true;
  for (int32_t i = 0; i < n; ++i) {
    if (i % 4096 == 0 && stop_requested(stop)) {
      whole = false;
      break;
    }
    const Slot* s = lattice_made_slot(l, i);
    if (s && r->slot) r->slot(r->user, RunSlotRow{at, step, i, s->phi, run_slot_amp(*s)});
  }
  if (r->snapshot_end) r->snapshot_end(r->user, at, step, whole);
}

}  // namespace

void run_readers_event(const RunReaders* r, const StopFlag* stop, const RunEvent& e) {
  const Lattice* l = e.lattice;
  if (e.kind == RUN_EV_STEP && r->trace) {
    r->trace(r->user, RunTraceRow{run_phase_name(e.phase), e.step, l->t, l->var, l->omega, l->consensus_count,
                                  l->locks > 0, l->order, l->mean_phase});
  } else if (r->slot || r->snapshot_end) {
    if (e.kind == RUN_EV_CHECKPOINT && e.saved.saved)
      snapshot_rows(r, stop, l, "checkpoint", e.step);
    else if (e.kind == RUN_EV_FINAL && e.complete)
      snapshot_rows(r, stop, l, "end", l->evo);
  }
}

void run_phases_event(RunFile* f, uint32_t seed, const RunEvent& e) {
  if (e.kind == RUN_EV_START) {
    run_file_printf(f, "seed,at,step,slot,phi,amp\n");
  } else if (e.kind == RUN_EV_CHECKPOINT && e.saved.saved) {
    snapshot(f, seed, e.lattice, "checkpoint", e.step);
  } else if (e.kind == RUN_EV_FINAL && e.complete) {
    snapshot(f, seed, e.lattice, "end", e.lattice->evo);
  }
}
