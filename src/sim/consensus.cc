#include <cmath>

#include "sim/constants.h"
#include "sim/lattice.h"
#include "xmath/xmath.h"

namespace {
constexpr double kPi = SIM_PI;
constexpr double kTwoPi = SIM_TWO_PI;

// Each pass reads one field of every slot record, a line that the sweep's
// reads have long since evicted: fetch the record a few slots ahead. Peeking
// never creates a chunk.
constexpr int32_t kAhead = 8;
inline void prefetch_record(const Lattice* l, int32_t i, int32_t n) {
  if (i + kAhead < n)
    if (const Slot* s = lattice_peek_slot(l, i + kAhead)) __builtin_prefetch(&s->phi);
}
constexpr size_t kBlock = 256;

/*
** Calls visit(slot) for every slot that counts (reached, not locked), in
** index order. A storage block whose slots are all made is walked as an
** array, one lookup for the block instead of two for each slot; any other
** stretch goes slot by slot through lattice_get_slot, which creates a
** missing chunk exactly where the slot-by-slot walk always did (the span
** check creates none, and making the slots of an existing chunk draws only
** from the chunk's own kept state, in position order either way). So the
** slots visited, their order, and every draw and chunk creation are those of
** the plain loop.
*/
template <class Visit>
inline void for_each_counting(Lattice* l, int32_t n, Visit&& visit) {
  for (int32_t lo = 0; lo < n;) {
    const int32_t block_end = (lo | (BLOCK_SLOTS - 1)) + 1;
    const int32_t hi = block_end < n ? block_end : n;
    if (lattice_span_ready(l, lo, hi - 1)) {
      const Slot* base = lattice_chunk_record(l->chunks[lo >> CHUNK_SHIFT], lo & (CHUNK_SLOTS - 1));
      const int32_t len = hi - lo;
      for (int32_t k = 0; k < len; ++k) {
        if (k + kAhead < len) __builtin_prefetch(&base[k + kAhead].phi);
        if (!(base[k].flags & SLOT_LOCKED)) visit(base[k]);
      }
    } else {
      for (int32_t i = lo; i < hi; ++i) {
        prefetch_record(l, i, n);
        const Slot* slot = lattice_get_slot(l, i);
        if (slot && !(slot->flags & SLOT_LOCKED)) visit(*slot);
      }
    }
    lo = hi;
  }
}

// sum_sin += sin(phi), sum_cos += cos(phi) for the block's phases in order.
void add_block(const XmMath* math, const double* phis, size_t len, double* sn, double* cs, double* sum_sin,
               double* sum_cos) {
  if (len == 0) return;
  xm_sincos_n(math, phis, len, sn, cs);
  for (size_t j = 0; j < len; ++j) {
    *sum_sin = *sum_sin + sn[j];
    *sum_cos = *sum_cos + cs[j];
  }
}
}  // namespace

/*
** Circular spread of the unlocked slots' phases: mean = atan2(S / k, C / k)
** from the sums of sines and cosines; each difference to the mean is wrapped
** by at most one turn (first down if above pi, then up if below -pi); the
** spread is the root mean square. A spread below CONSENSUS_THRESHOLD counts as
** quiet; the CONSENSUS_STEPS-th consecutive quiet call locks every slot and
** records the lock (t and evo are still those from before this step).
*/
void detect_consensus(Lattice* l) {
  const int32_t n = lattice_slot_count(l);
  if (n <= 0) return;
  // The counting slots' phases are collected a block at a time, their sines
  // and cosines taken as one batch, and the sums run over the block in index
  // order, exactly as one slot at a time.
  double sum_sin = 0.0, sum_cos = 0.0;
  int32_t k = 0;
  double phis[kBlock], sn[kBlock], cs[kBlock];
  size_t len = 0;
  for_each_counting(l, n, [&](const Slot& slot) {
    phis[len++] = slot.phi;
    ++k;
    if (len == kBlock) {
      add_block(l->ctx->math, phis, len, sn, cs, &sum_sin, &sum_cos);
      len = 0;
    }
  });
  add_block(l->ctx->math, phis, len, sn, cs, &sum_sin, &sum_cos);
  if (k == 0) return;
  const double kd = static_cast<double>(k);
  const double s = sum_sin / kd, c = sum_cos / kd;
  const double mean = xm_atan2(l->ctx->math, s, c);
  // The same mean resultant vector gives the order parameter: its length,
  // sqrt(s * s + c * c) in this order (sqrt is correctly rounded, so the bits
  // are every machine's). R is 1 when every counting phase is the same and
  // near 0 when they spread evenly round the circle.
  l->order = std::sqrt(s * s + c * c);
  l->mean_phase = mean;

  double q = 0.0;
  for_each_counting(l, n, [&](const Slot& slot) {
    double d = slot.phi - mean;
    if (d > kPi) d = d - kTwoPi;
    if (d < -kPi) d = d + kTwoPi;
    q = q + d * d;
  });
  const double spread = std::sqrt(q / kd);
  l->var = spread;

  if (!(spread < CONSENSUS_THRESHOLD)) {  // also for a spread that is not a number
    l->consensus_count = 0;
    return;
  }
  l->consensus_count += 1;
  if (l->consensus_count < CONSENSUS_STEPS) return;
  // The lock is recorded, not announced: the run reports it after the step.
  l->locks += 1;
  l->lock_t = l->t;
  l->lock_var = spread;
  l->lock_evo = l->evo;
  for (int32_t i = 0; i < n; ++i) {
    Slot* slot = lattice_get_slot(l, i);
    if (!slot || (slot->flags & SLOT_LOCKED)) continue;
    slot->phase_vel = 0.0;
    slot->flags |= SLOT_LOCKED;
  }
  l->consensus_count = 0;
}
