// The scalar code in its two forms, for the dispatch (batch.cc). Internal to
// src/xmath; the public entry points are in xmath.h.
#pragma once

namespace xm {

// With the fused multiply-add instruction (the CPU must have it on x86-64).
void sincos_fused(double x, double* sin_out, double* cos_out);
double exp_fused(double x);

// With the exact emulation of fused multiply-add: any CPU.
void sincos_emulated(double x, double* sin_out, double* cos_out);
double exp_emulated(double x);

}  // namespace xm
