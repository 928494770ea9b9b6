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

#include "sim/ap.h"
#include "sim/context.h"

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
OscState compute_derivatives(const XmMath* math, const OscState* state, double w,
                             const NeighborTerm* terms, int32_t count);

// Advances one slot by dt: RK4 over compute_derivatives, then one draw of the
// context's generator (always, after the fourth evaluation), renormalisation
// of the amplitude to min(1e6, exp(-0.05 dt) * m) plus a jitter in
// [-0.01, 0.01] when m > 1e-10, the phase wrapped into [0, 2pi], and the real
// part written back into mantissa word 0, exponent, AP_NEGATIVE and the
// exponent mirror (only when the slot has mantissa words). amp_im, phi and
// phase_vel are stored on every path. With eight terms it is osc_prepare
// followed by osc_finish.
void rk4_step(SimContext* ctx, Slot* slot, double dt, const NeighborTerm* terms, int32_t count);

// rk4_step with eight terms, in two parts: what does not depend on term 0
// (osc_prepare) and the rest (osc_finish), for terms with these phase
// differences and couplings. A caller that sweeps slots in place, where term
// 0 is the neighbour advanced just before, can prepare the next slot while
// this one waits for its neighbour.
struct OscPrepared {
  OscState s0;           // the starting state
  double w;              // the slot's natural frequency
  double dt;             // the step size
  double phi2;           // stage 2's phase, s0.phi + (s0.phase_vel dt) / 2
  double sixth;          // dt / 6
  double decay;          // exp(-0.05 dt)
  double phase_diff[8];  // term k's phase difference (k >= 1; [0] a placeholder)
  double coupling[8];    // term k's coupling (k >= 1)
};

// What terms 1..7 and the slot's own state give. phase_diff and coupling
// hold eight entries; entry 0 is not read. Reads the slot, writes nothing
// else and draws nothing.
void osc_prepare(SimContext* ctx, OscPrepared* p, const Slot* slot, double dt, const double* phase_diff,
                 const double* coupling);

// What a finished step leaves for the slot after it: the slot's new
// amplitude value (ap_to_double(slot) after the store) and its new phi.
struct OscFinished {
  double amp;
  double phi;
};

// The rest of the step, given term 0: the stores and the one draw that
// rk4_step describes.
OscFinished osc_finish(SimContext* ctx, Slot* slot, const OscPrepared* p, double phase_diff0,
                       double coupling0);
