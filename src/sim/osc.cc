#include "sim/osc.h"

#include <cmath>

#include "base/rand15.h"
#include "sim/constants.h"
#include "sim/context.h"
#include "xmath/xmath.h"

namespace {

constexpr double kTwoPi = SIM_TWO_PI;

/*
** fmod(phi, 2pi), then 2pi added once to a negative remainder. fmod is exact,
** and so are its two common cases done here: a phase already in [0, 2pi)
** (or in (-2pi, 0], which fmod returns unchanged) is its own remainder, and
** for phi in [2pi, 4pi) the remainder phi - 2pi is representable (Sterbenz),
** so the subtraction gives it exactly.
*/
inline double wrap_phase(double phi) {
  double r;
  if (phi > -kTwoPi && phi < kTwoPi)
    r = phi;
  else if (phi >= kTwoPi && phi < 2 * kTwoPi)
    r = phi - kTwoPi;
  else
    r = std::fmod(phi, kTwoPi);
  if (r < 0.0) r += kTwoPi;
  return r;
}

/*
** frexp(a) = f 2^e with 0.5 <= |f| < 1, and |f| 2^64 as a word (exact: |f| has
** at most 53 bits). For a normal a both come straight from its bits: the
** word is the significand with its hidden bit, moved to the top. Zero gives
** 0 and e = 0; a non-finite real part, which no run produces, is stored as
** zero rather than converted.
*/
inline uint64_t split_amplitude(double a, int* e) {
  const uint64_t bits = std::bit_cast<uint64_t>(a);
  const uint64_t biased = (bits >> 52) & 0x7ff;
  if (biased != 0 && biased != 0x7ff) {
    *e = static_cast<int>(biased) - 1022;
    return ((bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52)) << 11;
  }
  const double f = std::frexp(a, e);  // zero, subnormal, inf or NaN
  const double word = std::fabs(f) * 0x1p64;
  return word < 0x1p64 ? static_cast<uint64_t>(word) : 0;
}

// The slot's state as the step starts from it: the amplitude is the
// magnitude ap_to_double reads, so the sign of the real part lives on only in
// AP_NEGATIVE.
inline OscState start_state(const Slot* slot) {
  return OscState{ap_to_double(slot), slot->amp_im, slot->phi, slot->phase_vel};
}

inline OscState half_step(const OscState& s0, const OscState& k, double dt) {
  return OscState{s0.amp_re + (k.amp_re * dt) * 0.5, s0.amp_im + (k.amp_im * dt) * 0.5,
                  s0.phi + (k.phi * dt) * 0.5, s0.phase_vel + (k.phase_vel * dt) * 0.5};
}

inline OscState full_step(const OscState& s0, const OscState& k, double dt) {
  return OscState{s0.amp_re + k.amp_re * dt, s0.amp_im + k.amp_im * dt, s0.phi + k.phi * dt,
                  s0.phase_vel + k.phase_vel * dt};
}

/*
** Classical RK4, every stage at the same dt:
**   k1 = f(s0), k2 = f(s0 + (k1 dt) / 2), k3 = f(s0 + (k2 dt) / 2),
**   k4 = f(s0 + k3 dt).
** `rate(stage, s)` is f at stage 0, 1, 2, 3, asked for in that order.
*/
struct Rates {
  OscState k1, k2, k3, k4;
};
template <typename Rate>
inline __attribute__((always_inline)) Rates rk4_rates(const OscState& s0, double dt, Rate&& rate) {
  Rates k;
  k.k1 = rate(0, s0);
  k.k2 = rate(1, half_step(s0, k.k1, dt));
  k.k3 = rate(2, half_step(s0, k.k2, dt));
  k.k4 = rate(3, full_step(s0, k.k3, dt));
  return k;
}

/*
** The new state n = s0 + (((k1 + 2 k2) + 2 k3) + k4) * h6 (h6 = dt / 6), one
** draw u, the renormalisation of m = |(n.a, n.b)| > 1e-10 to
** min(1e6, decay m) + (2u - 1) 0.01 (decay = exp(-0.05 dt)), the phase wrap
** and the write-back. Returns the new real part a (signed).
*/
inline __attribute__((always_inline)) double rk4_store(uint32_t* rng, Slot* slot,
                                                       const OscState& s0, const Rates& k,
                                                       double h6, double decay) {
  const OscState &k1 = k.k1, &k2 = k.k2, &k3 = k.k3, &k4 = k.k4;
  double a = s0.amp_re + (((k1.amp_re + 2 * k2.amp_re) + 2 * k3.amp_re) + k4.amp_re) * h6;
  double b = s0.amp_im + (((k1.amp_im + 2 * k2.amp_im) + 2 * k3.amp_im) + k4.amp_im) * h6;
  double phi = s0.phi + (((k1.phi + 2 * k2.phi) + 2 * k3.phi) + k4.phi) * h6;
  const double vel =
      s0.phase_vel + (((k1.phase_vel + 2 * k2.phase_vel) + 2 * k3.phase_vel) + k4.phase_vel) * h6;

  const double u = rand15_next(rng) / 32767.0;  // drawn on every path
  const double m = std::sqrt(a * a + b * b);
  const double gm = decay * m;
  const double target = (gm < 1e6 ? gm : 1e6) + (2 * u - 1) * 0.01;
  if (m > 1e-10) {
    a = (a / m) * target;
    b = (b / m) * target;
  }

  phi = wrap_phase(phi);

  if (slot->num_words != 0 && slot->mantissa) {
    int e = 0;
    slot->mantissa[0] = split_amplitude(a, &e);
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
  return a;
}

}  // namespace

/*
** The sines and cosines are taken in batches of up to eight terms; the sums
** then run over the batch in term order, exactly as one term at a time.
*/
OscState compute_derivatives(const XmMath* math, const OscState* state, double w,
                             const NeighborTerm* terms, int32_t count) {
  double d_re = -0.02 * state->amp_re;
  double d_im = -0.02 * state->amp_im;
  double sin_sum = 0.0;
  for (int32_t base = 0; base < count; base += 8) {
    const int32_t len = count - base < 8 ? count - base : 8;
    double arg[8], sn[8], cs[8];
    for (int32_t k = 0; k < len; ++k) arg[k] = terms[base + k].phase_diff - state->phi;
    xm_sincos_n(math, arg, static_cast<size_t>(len), sn, cs);
    for (int32_t k = 0; k < len; ++k) {
      d_re = d_re + terms[base + k].coupling * cs[k];
      d_im = d_im + terms[base + k].coupling * sn[k];
      sin_sum = sin_sum + sn[k];
    }
  }
  return OscState{d_re, d_im, state->phase_vel, sin_sum + w};
}

// Eight terms (every slot of the ring has eight neighbours) take the split
// step, the one the sweep runs; any other count takes the stages one by one.
void rk4_step(SimContext* ctx, Slot* slot, double dt, const NeighborTerm* terms, int32_t count) {
  if (count == 8) {
    double phase_diff[8], coupling[8];
    for (int k = 0; k < 8; ++k) {
      phase_diff[k] = terms[k].phase_diff;
      coupling[k] = terms[k].coupling;
    }
    OscPrepared p;
    osc_prepare(ctx, &p, slot, dt, phase_diff, coupling);
    osc_finish(ctx, slot, &p, terms[0].phase_diff, terms[0].coupling);
    return;
  }
  const double w = slot->w;
  const OscState s0 = start_state(slot);
  const Rates k = rk4_rates(s0, dt, [&](int, const OscState& s) {
    return compute_derivatives(ctx->math, &s, w, terms, count);
  });
  const SimStepConstants& sc = sim_step_constants(ctx, dt);
  rk4_store(&ctx->rng, slot, s0, k, sc.sixth, sc.decay);
}

/*
** The eight-term step split at term 0, which enters every ordered sum first:
** osc_prepare keeps what the slot and terms 1..7 give, osc_finish takes term
** 0 and runs the step.
*/
void osc_prepare(SimContext* ctx, OscPrepared* p, const Slot* slot, double dt, const double* phase_diff,
                 const double* coupling) {
  const OscState s0 = start_state(slot);
  const SimStepConstants& sc = sim_step_constants(ctx, dt);
  p->s0 = s0;
  p->w = slot->w;
  p->dt = dt;
  p->phi2 = s0.phi + (s0.phase_vel * dt) * 0.5;
  p->sixth = sc.sixth;
  p->decay = sc.decay;
  p->phase_diff[0] = 0.0;  // a placeholder: term 0's value is passed by value
  p->coupling[0] = 0.0;
  for (int k = 1; k < 8; ++k) {
    p->phase_diff[k] = phase_diff[k];
    p->coupling[k] = coupling[k];
  }
}

namespace {

// One derivative from the batch's sines and cosines: term 0's products
// (coupling c0) first, then those of terms 1..7, in term order.
inline __attribute__((always_inline)) OscState sum_with(const OscState& st, double w, double c0,
                                                        const double* coupling, const double* sn,
                                                        const double* cs) {
  double d_re = -0.02 * st.amp_re;
  double d_im = -0.02 * st.amp_im;
  double sin_sum = 0.0;
  d_re = d_re + c0 * cs[0];
  d_im = d_im + c0 * sn[0];
  sin_sum = sin_sum + sn[0];
  for (int k = 1; k < 8; ++k) {
    d_re = d_re + coupling[k] * cs[k];
    d_im = d_im + coupling[k] * sn[k];
    sin_sum = sin_sum + sn[k];
  }
  return OscState{d_re, d_im, st.phase_vel, sin_sum + w};
}

/*
** ap_to_double of a slot after the step wrote a: for a normal a below
** 2^1023 the word is a's significand with its hidden bit and the exponent
** a's, so 2^e (word 2^-64) is |a| exactly; other values (zero, subnormal,
** huge, not finite) are read back from the slot.
*/
inline double stored_value(const Slot* slot, double a) {
  if (slot->num_words == 0 || !slot->mantissa) return 0.0;
  const uint64_t biased = (std::bit_cast<uint64_t>(a) >> 52) & 0x7ff;
  if (biased != 0 && biased < 0x7fe) return std::fabs(a);
  return ap_to_double(slot);
}

}  // namespace

/*
** A stage's phase is all its sines and cosines need, and it is known one
** stage early: k1.phi = s0.phase_vel, so s2.phi = s0.phi + (s0.phase_vel dt)
** / 2 (phi2) needs nothing of k1; s4.phi = s0.phi + k3.phi dt, and k3.phi =
** s3.phase_vel. So stages 1 and 2 take their 16 sines and cosines in one
** batch, stages 3 and 4 in a second, which halves the chain of dependent math
** calls; every value is the one the stage-by-stage evaluation gives. Term 0's
** phase difference reaches the batches by value (in place of entry 0 of the
** prepared array), and the stage phases are subtracted inside them: the same
** differences, the same bits, without an array just written by scalar stores
** being read back as a vector.
*/
OscFinished osc_finish(SimContext* ctx, Slot* slot, const OscPrepared* p, double phase_diff0, double coupling0) {
  const OscState& s0 = p->s0;
  const double dt = p->dt;
  const double w = p->w;
  double sn[16], cs[16];
  const Rates k = rk4_rates(s0, dt, [&](int stage, const OscState& s) {
    if (stage == 0)
      xm_sincos_sub2_first_n(ctx->math, phase_diff0, p->phase_diff, 8, s0.phi, p->phi2, sn, cs);
    else if (stage == 2)  // s is s3
      xm_sincos_sub2_first_n(ctx->math, phase_diff0, p->phase_diff, 8, s.phi,
                             s0.phi + s.phase_vel * dt, sn, cs);
    const int half = stage & 1 ? 8 : 0;  // k2 and k4: the batch's second half
    return sum_with(s, w, coupling0, p->coupling, sn + half, cs + half);
  });
  const double a = rk4_store(&ctx->rng, slot, s0, k, p->sixth, p->decay);
  return OscFinished{stored_value(slot, a), slot->phi};
}
