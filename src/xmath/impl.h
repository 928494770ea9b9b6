// The scalar code in its two forms, for the dispatch (batch.cc). Internal to
// src/xmath; the public entry points are in xmath.h.
#pragma once

namespace xm {

// With the fused multiply-add instruction (the CPU must have it on x86-64).
void sincos_fused(double x, double* sin_out, double* cos_out);
double exp_fused(double x);
double atan2_fused(double y, double x);

// With the exact emulation of fused multiply-add: any CPU.
void sincos_emulated(double x, double* sin_out, double* cos_out);
double exp_emulated(double x);
double atan2_emulated(double y, double x);

// Test seam: atan2 with every fusion of the fused form split into a rounded
// product and a rounded sum, except the exact error of the quotient's
// product, which stays exact. That is the operation sequence of the reference
// library's build for CPUs without FMA, whose results the tests compare where
// that build can be observed.
double atan2_split(double y, double x);

}  // namespace xm
