// Oscillator dynamics: the right-hand side of one slot's equations of motion
// and one fourth-order Runge-Kutta step with amplitude renormalisation.
//
// Equations, for a state (a, b, phi, v) with natural frequency w and neighbour
// terms k (d_k = phase_diff_k - phi, c_k = coupling_k):
//   a'   = -0.02 a + sum_k c_k cos d_k
//   b'   = -0.02 b + sum_k c_k sin d_k
//   phi' = v
//   v'   = (sum_k sin d_k) + w
// Sums run in term order; the results depend on that order to the last bit.
#pragma once

#include <cstdint>

#include "ap/ap.h"

// One neighbour's coupling to the slot being advanced. Only phase_diff and
// coupling enter the equations; the other fields describe the neighbour.
struct NeighborTerm {
  double amp_re;      // the neighbour's amplitude value (ap_to_double)
  double amp_im;      // the neighbour's amp_im
  double amp_rate;    // (neighbour value - own value) / dt
  double phase_diff;  // neighbour phi - own phi, unwrapped
  double coupling;    // exp(-|1 - |A_n| / (|A_s| + 1e-10)|), in [0, 1]
};

// A slot's oscillator state as the integrator sees it, or its rate of change.
struct OscState {
  double amp_re;  // the amplitude value, a magnitude
  double amp_im;
  double phi;
  double phase_vel;
};

// The derivative of `state`; pure, allocates nothing. count <= 0 means no terms.
OscState compute_derivatives(const OscState* state, double w, const NeighborTerm* terms,
                             int32_t count);

// Advances one slot by dt: RK4 over compute_derivatives, then one rand15 draw
// (always, after the fourth evaluation), renormalisation of the amplitude to
// min(1e6, exp(-0.05 dt) * m) plus a jitter in [-0.01, 0.01] when m > 1e-10,
// the phase wrapped into [0, 2pi], and the real part written back into mantissa
// word 0, exponent, AP_NEGATIVE and the exponent mirror (only when the slot has
// mantissa words). amp_im, phi and phase_vel are stored on every path.
void rk4_step(Slot* slot, double dt, const NeighborTerm* terms, int32_t count);
