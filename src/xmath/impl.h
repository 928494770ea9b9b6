// The scalar code in its two forms, and the batches for x86-64 without fused
// multiply-add, for the dispatch (batch.cc). Internal to src/xmath; the public
// entry points are in xmath.h.
#pragma once

#include <cstddef>

// The features the scalar code's fused form is compiled for (its target
// attribute, and what the dispatch asks the CPU for): the fma instruction on
// x86-64, where it is optional; the base architecture elsewhere.
#if defined(__x86_64__)
#define XM_FUSED_SCALAR_TARGET "fma"
#define XM_FUSED_SCALAR_ATTR __attribute__((target(XM_FUSED_SCALAR_TARGET)))
#else
#define XM_FUSED_SCALAR_TARGET ""
#define XM_FUSED_SCALAR_ATTR
#endif

// The features of the four-lane batches without fused multiply-add.
#define XM_EMU_AVX_TARGET "avx"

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

// Batches with the emulation, vectorised (x86-64 only, batch_emu.cc): AVX
// (XM_EMU_AVX_TARGET) and SSE2.
void sincos_n_sse2_emulated(const double* x, size_t n, double* s, double* c);
void exp_n_sse2_emulated(const double* x, size_t n, double* out);
void sincos_n_avx_emulated(const double* x, size_t n, double* s, double* c);
void exp_n_avx_emulated(const double* x, size_t n, double* out);

// The features each compiled implementation was built for (batch.cc), up to
// max of them; their number. A test holds them against cpu.h's names.
size_t target_features(const char** out, size_t max);

}  // namespace xm
