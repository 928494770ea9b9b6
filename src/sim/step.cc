#include <cmath>
#include <cstdint>

#include "sim/constants.h"
#include "sim/osc.h"
#include "sim/lattice.h"
#include "xmath/xmath.h"

namespace {

constexpr double kPhi = SIM_PHI;
constexpr double kLowAmp = 0.4944271909999159;  // 0.8 / kPhi
constexpr int64_t kPrefetchAhead = 4;

// The signed remainder v % n (n > 0), short-cut for the in-range and
// wrapped-once cases that every ring of more than one instance produces. A
// negative result (possible only when a row is as long as the ring) names no slot.
inline int32_t ring(int64_t v, int64_t n) {
  if (v >= 0 && v < n) return static_cast<int32_t>(v);
  if (v >= n && v < 2 * n) return static_cast<int32_t>(v - n);
  return static_cast<int32_t>(v % n);
}

/*
** The amplitude values (ap_to_double) of the slots around the one being
** advanced, in a ring of kWindow entries by index: every value is read from
** its slot once, when the slot enters the window, and taken once more from
** the slot's step when it has been advanced, instead of being read once for
** each of the nine slots that read it. Slots below the current one hold their
** values of this sweep, the others those of the last one, exactly as the
** slots themselves do. Used on the interior path, where all neighbours are at
** fixed offsets; any other advanced slot empties it.
*/
constexpr int64_t kWindow = 64;
// 2 s + 3 values in use: i - s - 1 .. i + s + 1 for slot i, or, while slot
// i + 2 is gathered, i + 1 - s .. i + s + 3 (which holds i's value too)
constexpr int64_t kMaxWindowRow = (kWindow - 3) / 2;

struct AmpWindow {
  double value[kWindow];
  int64_t lo = INT64_MAX;  // values held for the indices lo..hi
  int64_t hi = -1;
};

// Makes the window hold i - s - 1 .. i + s + 1, reading only the slots it
// does not hold yet (one, on a sweep through the interior).
inline void window_extend(AmpWindow* w, const Slot* slot, int64_t i, int64_t s) {
  if (!(w->lo <= i - s - 1 && i - s - 1 <= w->hi + 1)) {
    w->lo = i - s - 1;
    w->hi = i - s - 2;
  }
  while (w->hi < i + s + 1) {
    ++w->hi;
    w->value[w->hi & (kWindow - 1)] = ap_to_double(slot + (w->hi - i));
  }
}

// The slot's step size from its amplitude value a_s.
inline double step_size(double a_s, double dt) {
  const double a = std::fabs(a_s);
  double h = dt;
  if (a > 0.8)
    h = dt * kPhi;
  else if (a < kLowAmp)
    h = dt / kPhi;
  h = h > 1e-6 ? h : 1e-6;
  return h < 0.1 ? h : 0.1;
}

/*
** What slot i's step needs of its neighbours on the interior path, gathered
** (the window holds i - s - 1 .. i + s + 1): the phase differences of terms
** 1..7, the exponents of their couplings, and the slot's step size. Term 0's
** entries are placeholders; osc_finish takes term 0.
*/
struct Gathered {
  int64_t index = -1;  // the slot it holds, -1 for none
  Slot* slot;          // its record
  double h;
  double phase_diff[8];
  double expo[8];
};

void gather_interior(Gathered* g, const Slot* slot, const AmpWindow& window, int64_t i, int64_t s,
                     double dt) {
  const int64_t off[8] = {-1, 1, -s, s, -s - 1, -s + 1, s - 1, s + 1};
  const double a_s = window.value[i & (kWindow - 1)];
  const double denom = std::fabs(a_s) + 1e-10;
  g->index = i;
  g->h = step_size(a_s, dt);
  g->expo[0] = 0.0;
  g->phase_diff[0] = 0.0;
  // The exponents in a loop of their own: the divisions can overlap.
  for (int j = 1; j < 8; ++j)
    g->expo[j] = -std::fabs(1.0 - std::fabs(window.value[(i + off[j]) & (kWindow - 1)]) / denom);
  for (int j = 1; j < 8; ++j) g->phase_diff[j] = slot[off[j]].phi - slot->phi;
}

// The couplings of terms 1..7, all eight exponentials at once (term 0's lane
// a placeholder), and osc_prepare.
void prepare_gathered(SimContext* ctx, OscPrepared* p, const Slot* slot, const Gathered& g) {
  double coupling[8];
  xm_exp_n(ctx->math, g.expo, 8, coupling);
  osc_prepare(ctx, p, slot, g.h, g.phase_diff, coupling);
}

// Whether slot i takes the interior path: its neighbours all lie at fixed
// offsets in one block of a chunk, and the window can hold them.
inline bool interior_at(const Lattice* l, int64_t i, int64_t n, int64_t s) {
  return s >= 1 && s <= kMaxWindowRow && i > s && i + s + 1 < n &&
         lattice_span_ready(l, i - s - 1, i + s + 1);
}

/*
** One sweep: the ring it runs over, the step size, and what the interior
** path hands from one slot to the next in registers (kept apart from the
** arrays below, whose addresses go to other functions).
*/
struct Sweep {
  Lattice* l;
  SimContext* ctx;
  int64_t n;  // the ring's slots
  int64_t s;  // its row length
  double dt;
  int64_t prepared;  // the index prep[prepared & 1] holds, -1 for none
  // The slot last advanced on the interior path, with the values its step
  // returned: term 0 of the next slot, in registers rather than reloaded.
  int64_t left_index;
  double left_amp, left_phi;
};

// The interior path's work in flight: the amplitude values around the slot,
// the slots gathered and prepared ahead.
struct Pipeline {
  AmpWindow window;
  Gathered gathered[4];
  OscPrepared prep[2];
};

/*
** Whether slot i takes the interior path. A slot gathered ahead was found to
** take it when it was gathered, and that answer stands for the rest of the
** sweep (a chunk, once made, stays, and so do the slots made in it): asked
** again, the span check would say yes at once, with nothing to make.
*/
inline __attribute__((always_inline)) bool interior(const Sweep& w, const Pipeline& pipe,
                                                    int64_t i) {
  return pipe.gathered[i & 3].index == i || interior_at(w.l, i, w.n, w.s);
}

/*
** Prefetch what the furthest neighbour (i + s + 1) will need a few slots
** from now: its record (three cache lines) further ahead, then word 0 of its
** mantissa, which sits on a line of its own. The peek never creates a chunk
** or a block, so the order of chunk creation (and of random draws) is
** unchanged. The near slot was the far one kPrefetchAhead slots before: a
** record found then belongs to a made slot, and peeking it again would find
** the same record, making nothing, so `seen` hands it on.
*/
struct Prefetched {
  const Slot* seen[kPrefetchAhead] = {};  // the far record of slot i, at i % kPrefetchAhead
};
static_assert((kPrefetchAhead & (kPrefetchAhead - 1)) == 0);

inline __attribute__((always_inline)) void prefetch_ahead(const Sweep& w, Prefetched& ahead,
                                                          int64_t i) {
  const Slot* far = lattice_peek_slot(w.l, ring(i + w.s + 1 + 2 * kPrefetchAhead, w.n));
  if (far) {
    const char* rec = reinterpret_cast<const char*>(far);
    __builtin_prefetch(rec);
    __builtin_prefetch(rec + 64);
    __builtin_prefetch(rec + sizeof(Slot) - 1);
  }
  const Slot*& seen = ahead.seen[i & (kPrefetchAhead - 1)];
  const Slot* near = seen ? seen : lattice_peek_slot(w.l, ring(i + w.s + 1 + kPrefetchAhead, w.n));
  seen = far;
  if (near) __builtin_prefetch(near->mantissa);
}

// Gathers interior slot i into its entry, reading the amplitude values the
// window does not hold yet.
inline __attribute__((always_inline)) void gather(const Sweep& w, Pipeline& pipe, Gathered* g,
                                                  Slot* slot, int64_t i) {
  window_extend(&pipe.window, slot, i, w.s);
  gather_interior(g, slot, pipe.window, i, w.s, w.dt);
  g->slot = slot;
}

/*
** Slot i's step waits for slot i - 1's: term 0 is its left neighbour, and it
** enters every ordered sum first, so the sines and cosines of every stage
** wait for it (osc_finish). What does not wait is gathered and prepared
** ahead: the neighbours' phase differences and amplitudes, the couplings'
** divisions and exponentials, the stage constants (osc_prepare). Before
** slot i's step, slot i + 1 is prepared and slot i + 2 gathered, so the
** processor overlaps that work with the chain, and the arrays handed to the
** math layer as vectors were written a slot earlier. With rows of s >= 4
** this reads exactly the values the unpipelined order reads. Slot i + 1's
** terms 1..7 are the slots i + 2, i + 1 - s, i + 1 + s, i - s, i + 2 - s,
** i + s and i + s + 2; slot i + 2's are i + 3, i + 2 - s, i + 2 + s,
** i + 1 - s, i + 3 - s, i + s + 1 and i + s + 3. On the interior path no
** index wraps round the ring, so none of these is slot i or i + 1, the two
** slots that still move before slot i + 2 (term 0 of each is read only when
** its step runs); the lower ones (up to i + 3 - s, at most i - 1) have moved
** already. Advancing a slot changes that slot alone, and no slot's own
** fields change before its own step. Gathering and preparing draw nothing
** and create no chunk (the interior test only makes slots of an existing
** chunk, from the chunk's own kept generator state), so the draws and chunk
** creations keep their order. Skipped slots are neither gathered nor
** prepared.
*/
inline __attribute__((always_inline)) void work_ahead(Sweep& w, Pipeline& pipe, Slot* slot,
                                                      int64_t i) {
  if (!(w.s >= 4 && interior(w, pipe, i + 1) && !(slot[1].flags & SLOT_SKIP_MASK)))
    return;
  Gathered* g1 = &pipe.gathered[(i + 1) & 3];
  if (g1->index != i + 1) gather(w, pipe, g1, slot + 1, i + 1);
  prepare_gathered(w.ctx, &pipe.prep[(i + 1) & 1], slot + 1, *g1);
  w.prepared = i + 1;
  if (interior_at(w.l, i + 2, w.n, w.s) && !(slot[2].flags & SLOT_SKIP_MASK))
    gather(w, pipe, &pipe.gathered[(i + 2) & 3], slot + 2, i + 2);
}

/*
** Slot i on the interior path: away from the ring's ends and block borders
** its eight neighbours lie in its own block, at fixed offsets from it:
** exactly the slots the indexed fetches would return, found without the
** index arithmetic (the span check made them all, as those fetches would).
** Its own preparation, term 0's coupling, the work ahead, then its step.
*/
inline __attribute__((always_inline)) void advance_interior(Sweep& w, Pipeline& pipe, Slot* slot,
                                                            int64_t i) {
  OscPrepared* p = &pipe.prep[i & 1];
  if (w.prepared != i) {
    Gathered* g = &pipe.gathered[i & 3];
    if (g->index != i) gather(w, pipe, g, slot, i);
    prepare_gathered(w.ctx, p, slot, *g);
  }
  // Term 0: the left neighbour as it is now (moved, unless skipped).
  const bool left_moved = w.left_index == i - 1;
  const double a_left = left_moved ? w.left_amp : pipe.window.value[(i - 1) & (kWindow - 1)];
  const double denom = std::fabs(p->s0.amp_re) + 1e-10;
  const double c0 = xm_exp(w.ctx->math, -std::fabs(1.0 - std::fabs(a_left) / denom));
  work_ahead(w, pipe, slot, i);
  // The left neighbour's phi as its step returned it when it has just moved
  // (the value it stored), else as the slot holds it.
  const double phi_left = left_moved ? w.left_phi : slot[-1].phi;
  const OscFinished done = osc_finish(w.ctx, slot, p, phi_left - slot->phi, c0);
  // The slot's new value is what the slots after it read.
  pipe.window.value[i & (kWindow - 1)] = done.amp;
  w.left_index = i;
  w.left_amp = done.amp;
  w.left_phi = done.phi;
}

/*
** Slot i with its eight neighbours fetched by index, each modulo n over the
** whole ring (a missing one gives an all-zero term), then its step. A slot
** the window may hold has moved, and so may one that was gathered: nothing
** of the pipeline is kept.
*/
inline __attribute__((always_inline)) void advance_by_index(const Sweep& w, Pipeline& pipe,
                                                            Slot* slot, int64_t i) {
  const int64_t n = w.n, s = w.s;
  const int32_t nb[8] = {ring(i + n - 1, n),     ring(i + 1, n),         ring(i - s + n, n),
                         ring(i + s, n),         ring(i - s + n - 1, n), ring(i - s + n + 1, n),
                         ring(i + s + n - 1, n), ring(i + s + 1, n)};
  const Slot* nbp[8];
  for (int j = 0; j < 8; ++j) nbp[j] = lattice_get_slot(w.l, nb[j]);
  const double a_s = ap_to_double(slot);  // neither value changes while the terms are gathered
  double a_nb[8];                         // 0 for a missing neighbour
  for (int j = 0; j < 8; ++j) a_nb[j] = nbp[j] ? ap_to_double(nbp[j]) : 0.0;
  double expo[8], coupling[8];
  const double denom = std::fabs(a_s) + 1e-10;
  for (int j = 0; j < 8; ++j) expo[j] = -std::fabs(1.0 - std::fabs(a_nb[j]) / denom);
  xm_exp_n(w.ctx->math, expo, 8, coupling);
  // Only phase_diff and coupling enter the equations; the descriptive fields
  // (amp_re, amp_im, amp_rate) are read by nothing and left zero.
  NeighborTerm terms[8] = {};
  for (int j = 0; j < 8; ++j) {
    if (!nbp[j]) continue;  // a missing neighbour contributes an all-zero term
    terms[j].phase_diff = nbp[j]->phi - slot->phi;
    terms[j].coupling = coupling[j];
  }
  rk4_step(w.ctx, slot, step_size(a_s, w.dt), terms, 8);
  pipe.window.lo = INT64_MAX;
  for (Gathered& g : pipe.gathered) g.index = -1;
}

}  // namespace

/*
** Neighbours of slot i on the ring of n slots read as rows of s: left, right,
** up, down, up-left, up-right, down-left, down-right, each index modulo n over
** the whole ring. The sweep is in place, so lower neighbours have already moved.
** Step size per slot: dt * phi above 0.8, dt / phi below 0.8 / phi, else dt,
** clamped to [1e-6, 0.1]. Each slot takes the interior path or the indexed
** one; both give the same bits, the interior one faster.
*/
void lattice_step(Lattice* l, double dt) {
  Sweep w{l, l->ctx, lattice_slot_count(l), l->slots_per_instance, dt, -1, -1, 0.0, 0.0};
  Pipeline pipe;
  Prefetched ahead;
  for (int64_t i = 0; i < w.n; ++i) {
    prefetch_ahead(w, ahead, i);
    // A slot gathered ahead takes the interior path (see interior()) and was
    // not skipped then; only its own step changes its flags. Its fetch would
    // return the record kept, making nothing.
    const Gathered& g = pipe.gathered[i & 3];
    if (g.index == i) {
      advance_interior(w, pipe, g.slot, i);
      continue;
    }
    Slot* slot = lattice_get_slot(l, static_cast<int32_t>(i));
    if (!slot || (slot->flags & SLOT_SKIP_MASK)) continue;
    if (interior_at(l, i, w.n, w.s))
      advance_interior(w, pipe, slot, i);
    else
      advance_by_index(w, pipe, slot, i);
  }
  detect_consensus(l);
  l->evo += 1;
  l->t = l->t + dt;
  l->omega = l->omega + 0.01 * dt;
}
