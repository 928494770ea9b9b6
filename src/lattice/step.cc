#include <cmath>
#include <cstdint>

#include "dynamics/osc.h"
#include "lattice/lattice.h"
#include "xmath/xmath.h"

namespace {

constexpr double kPhi = 1.618033988749895;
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
** its slot once, when the slot enters the window, and once more after the
** slot has been advanced, instead of once for each of the nine slots that
** read it. Slots below the current one hold their values of this sweep, the
** others those of the last one, exactly as the slots themselves do. Used on
** the interior path, where all neighbours are at fixed offsets; any other
** advanced slot empties it.
*/
constexpr int64_t kWindow = 64;
constexpr int64_t kMaxWindowRow = (kWindow - 3) / 2;  // 2 s + 3 values per slot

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

}  // namespace

/*
** Neighbours of slot i on the ring of n slots read as rows of s: left, right,
** up, down, up-left, up-right, down-left, down-right, each index modulo n over
** the whole ring. The sweep is in place, so lower neighbours have already moved.
** Step size per slot: dt * phi above 0.8, dt / phi below 0.8 / phi, else dt,
** clamped to [1e-6, 0.1].
*/
void lattice_step(Lattice* l, double dt) {
  const int64_t n = lattice_slot_count(l);
  const int64_t s = l->slots_per_instance;
  // x / dt, taken as x * (1 / dt) when 1 / dt is an exact power of two: both
  // round the same real number, so the results are identical.
  int dt_exp = 0;
  const bool dt_pow2 = std::frexp(dt, &dt_exp) == 0.5 && dt_exp > -1020 && dt_exp < 1020;
  const double inv_dt = dt_pow2 ? 1.0 / dt : 0.0;
  AmpWindow window;
  for (int64_t i = 0; i < n; ++i) {
    // Prefetch what the furthest neighbour (i + s + 1) will need a few slots
    // from now: its record (three cache lines) further ahead, then word 0 of
    // its mantissa, which sits on a line of its own. The peek never creates a
    // chunk, so the order of chunk creation (and of random draws) is unchanged.
    if (const Slot* far = lattice_peek_slot(l, ring(i + s + 1 + 2 * kPrefetchAhead, n))) {
      const char* rec = reinterpret_cast<const char*>(far);
      __builtin_prefetch(rec);
      __builtin_prefetch(rec + 64);
      __builtin_prefetch(rec + sizeof(Slot) - 1);
    }
    if (const Slot* near = lattice_peek_slot(l, ring(i + s + 1 + kPrefetchAhead, n)))
      __builtin_prefetch(near->mantissa);
    Slot* slot = lattice_get_slot(l, static_cast<int32_t>(i));
    if (!slot || (slot->flags & SLOT_SKIP_MASK)) continue;

    // Away from the ring's ends and chunk borders the eight neighbours lie in
    // the slot's own chunk, at fixed offsets from it: exactly the slots the
    // indexed fetches would return, found without the index arithmetic (the
    // span check makes them all, as those fetches would).
    const Slot* nbp[8];
    double a_nb[8];  // the neighbours' amplitude values (0 for a missing one)
    double a_s;      // the slot's own; neither changes while the terms are gathered
    const bool interior = s >= 1 && s <= kMaxWindowRow && i > s && i + s + 1 < n &&
                          lattice_span_ready(l, i - s - 1, i + s + 1);
    if (interior) {
      nbp[0] = slot - 1;
      nbp[1] = slot + 1;
      nbp[2] = slot - s;
      nbp[3] = slot + s;
      nbp[4] = slot - s - 1;
      nbp[5] = slot - s + 1;
      nbp[6] = slot + s - 1;
      nbp[7] = slot + s + 1;
      window_extend(&window, slot, i, s);
      a_s = window.value[i & (kWindow - 1)];
      const int64_t off[8] = {-1, 1, -s, s, -s - 1, -s + 1, s - 1, s + 1};
      for (int j = 0; j < 8; ++j) a_nb[j] = window.value[(i + off[j]) & (kWindow - 1)];
    } else {
      const int32_t nb[8] = {ring(i + n - 1, n),     ring(i + 1, n),         ring(i - s + n, n),
                             ring(i + s, n),         ring(i - s + n - 1, n), ring(i - s + n + 1, n),
                             ring(i + s + n - 1, n), ring(i + s + 1, n)};
      for (int j = 0; j < 8; ++j) nbp[j] = lattice_get_slot(l, nb[j]);
      a_s = ap_to_double(slot);
      for (int j = 0; j < 8; ++j) a_nb[j] = nbp[j] ? ap_to_double(nbp[j]) : 0.0;
    }
    // The couplings' exponents, in a loop of their own (the compiler may take
    // the divisions several at a time), then all eight exponentials at once.
    double expo[8], coupling[8];
    const double denom = std::fabs(a_s) + 1e-10;
    for (int j = 0; j < 8; ++j) expo[j] = -std::fabs(1.0 - std::fabs(a_nb[j]) / denom);
    xm_exp_n(expo, 8, coupling);
    NeighborTerm terms[8];
    for (int j = 0; j < 8; ++j) {
      const Slot* other = nbp[j];
      if (!other) {
        terms[j] = NeighborTerm{};  // a missing neighbour contributes an all-zero term
        continue;
      }
      terms[j].amp_re = a_nb[j];
      terms[j].amp_im = other->amp_im;
      terms[j].amp_rate = dt_pow2 ? (a_nb[j] - a_s) * inv_dt : (a_nb[j] - a_s) / dt;
      terms[j].phase_diff = other->phi - slot->phi;
      terms[j].coupling = coupling[j];
    }

    const double a = std::fabs(a_s);
    double h = dt;
    if (a > 0.8)
      h = dt * kPhi;
    else if (a < kLowAmp)
      h = dt / kPhi;
    h = h > 1e-6 ? h : 1e-6;
    h = h < 0.1 ? h : 0.1;
    rk4_step(slot, h, terms, 8);
    // The slot's new value is what the slots after it read.
    if (interior)
      window.value[i & (kWindow - 1)] = ap_to_double(slot);
    else
      window.lo = INT64_MAX;  // a slot the window may hold has moved
  }
  detect_consensus(l);
  l->evo += 1;
  l->t = l->t + dt;
  l->omega = l->omega + 0.01 * dt;
}
