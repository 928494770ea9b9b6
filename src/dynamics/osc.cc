#include "dynamics/osc.h"

#include <cmath>

#include "common/rand15.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

// exp(-0.05 * dt) for the few step sizes a run uses: a direct-mapped memo keyed
// by the exact bits of dt, so every hit returns the value exp itself gave.
double decay_factor(double dt) {
  struct Entry {
    uint64_t key;
    double value;
    bool valid;
  };
  static Entry memo[8];
  uint64_t key = std::bit_cast<uint64_t>(dt);
  Entry& e = memo[(key ^ (key >> 29) ^ (key >> 41)) & 7];
  if (!e.valid || e.key != key) e = Entry{key, std::exp(-0.05 * dt), true};
  return e.value;
}

}  // namespace

namespace {

// The sines and cosines of a batch of terms come first, then the three sums in
// term order: the calls are independent of each other, so they can overlap
// instead of each waiting for the previous term's additions. glibc's sincos is
// its sin and cos in one call (the same bits), called directly so that the
// results land in place.
inline __attribute__((always_inline)) void add_batch(double phi, const NeighborTerm* terms,
                                                     int32_t len, double* d_re, double* d_im,
                                                     double* sin_sum) {
  double s[8], c[8];
  for (int32_t k = 0; k < len; ++k) sincos(terms[k].phase_diff - phi, &s[k], &c[k]);
  for (int32_t k = 0; k < len; ++k) {
    *d_re = *d_re + terms[k].coupling * c[k];
    *d_im = *d_im + terms[k].coupling * s[k];
    *sin_sum = *sin_sum + s[k];
  }
}

// The derivative for `count` terms; kFixed > 0 fixes the count at compile time
// (the lattice always passes 8), which lets the batch be unrolled.
template <int32_t kFixed>
inline __attribute__((always_inline)) OscState derivative(const OscState* state, double w,
                                                          const NeighborTerm* terms,
                                                          int32_t count) {
  double d_re = -0.02 * state->amp_re;
  double d_im = -0.02 * state->amp_im;
  double sin_sum = 0.0;
  if constexpr (kFixed > 0) {
    add_batch(state->phi, terms, kFixed, &d_re, &d_im, &sin_sum);
  } else {
    for (int32_t base = 0; base < count; base += 8)
      add_batch(state->phi, terms + base, count - base < 8 ? count - base : 8, &d_re, &d_im,
                &sin_sum);
  }
  return OscState{d_re, d_im, state->phase_vel, sin_sum + w};
}

}  // namespace

OscState compute_derivatives(const OscState* state, double w, const NeighborTerm* terms,
                             int32_t count) {
  return derivative<0>(state, w, terms, count);
}

namespace {

/*
** Classical RK4 with every stage at the same dt:
**   s2 = s0 + (k1 dt) / 2, s3 = s0 + (k2 dt) / 2, s4 = s0 + k3 dt,
**   n  = s0 + (((k1 + 2 k2) + 2 k3) + k4) * (dt / 6),
** then one draw, the renormalisation, the phase wrap and the write-back.
** The starting amplitude is the magnitude ap_to_double reads, so the sign of
** the real part lives on only in AP_NEGATIVE.
*/
template <int32_t kFixed>
inline __attribute__((always_inline)) void integrate(Slot* slot, double dt,
                                                     const NeighborTerm* terms, int32_t count) {
  const double w = slot->w;
  const OscState s0{ap_to_double(slot), slot->amp_im, slot->phi, slot->phase_vel};

  const OscState k1 = derivative<kFixed>(&s0, w, terms, count);
  const OscState s2{s0.amp_re + (k1.amp_re * dt) * 0.5, s0.amp_im + (k1.amp_im * dt) * 0.5,
                    s0.phi + (k1.phi * dt) * 0.5, s0.phase_vel + (k1.phase_vel * dt) * 0.5};
  const OscState k2 = derivative<kFixed>(&s2, w, terms, count);
  const OscState s3{s0.amp_re + (k2.amp_re * dt) * 0.5, s0.amp_im + (k2.amp_im * dt) * 0.5,
                    s0.phi + (k2.phi * dt) * 0.5, s0.phase_vel + (k2.phase_vel * dt) * 0.5};
  const OscState k3 = derivative<kFixed>(&s3, w, terms, count);
  const OscState s4{s0.amp_re + k3.amp_re * dt, s0.amp_im + k3.amp_im * dt, s0.phi + k3.phi * dt,
                    s0.phase_vel + k3.phase_vel * dt};
  const OscState k4 = derivative<kFixed>(&s4, w, terms, count);

  const double h6 = dt / 6.0;
  double a = s0.amp_re + (((k1.amp_re + 2 * k2.amp_re) + 2 * k3.amp_re) + k4.amp_re) * h6;
  double b = s0.amp_im + (((k1.amp_im + 2 * k2.amp_im) + 2 * k3.amp_im) + k4.amp_im) * h6;
  double phi = s0.phi + (((k1.phi + 2 * k2.phi) + 2 * k3.phi) + k4.phi) * h6;
  const double vel =
      s0.phase_vel + (((k1.phase_vel + 2 * k2.phase_vel) + 2 * k3.phase_vel) + k4.phase_vel) * h6;

  const double u = rand15() / 32767.0;  // drawn on every path
  const double m = std::sqrt(a * a + b * b);
  const double g = decay_factor(dt);
  const double gm = g * m;
  const double target = (gm < 1e6 ? gm : 1e6) + (2 * u - 1) * 0.01;
  if (m > 1e-10) {
    a = (a / m) * target;
    b = (b / m) * target;
  }

  phi = std::fmod(phi, kTwoPi);
  if (phi < 0.0) phi += kTwoPi;

  if (slot->num_words != 0 && slot->mantissa) {
    int e = 0;
    const double f = std::frexp(a, &e);
    // |f| * 2^64 is exact (|f| has at most 53 bits). A non-finite real part,
    // which no run produces, is stored as zero rather than converted.
    const double word = std::fabs(f) * 0x1p64;
    slot->mantissa[0] = word < 0x1p64 ? static_cast<uint64_t>(word) : 0;
    slot->exponent = e;
    if (a < 0)
      slot->flags |= AP_NEGATIVE;
    else
      slot->flags &= ~AP_NEGATIVE;
    ap_set_exponent_mirror(&slot->exponent_mp, slot->exponent);
  }
  slot->amp_im = b;
  slot->phi = phi;
  slot->phase_vel = vel;
}

}  // namespace

void rk4_step(Slot* slot, double dt, const NeighborTerm* terms, int32_t count) {
  if (count == 8)
    integrate<8>(slot, dt, terms, count);
  else
    integrate<0>(slot, dt, terms, count);
}
