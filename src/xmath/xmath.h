// The program's own sine, cosine, exponential and two-argument arctangent.
//
// Where things are: xmath/ is the math layer, this header its whole
// contract; the tables, the scalar code (sincos.cc, exp.cc, atan2.cc,
// fma.cc), the per-target vector kernels and their dispatch (batch.cc), the
// CPU's features (cpu_*.cc) and the self-check's streams (selfcheck.h). It
// includes no room of the program.
//
// Every result is, bit for bit, what the reference math library (glibc's
// FMA build, as on x86-64 with FMA and on ARM64) returns: each fused
// multiply-add of its algorithms is written out and nothing else is fused, so
// the results depend on IEEE-754 double arithmetic alone, not on the CPU, its
// instruction set or the C library it runs with. The printed report depends on
// the last bit of these results.
//
// Domain. sincos is exact in this sense for |x| < 105414350; beyond that (and
// for inf and NaN) it returns the C library's result, which a run never
// needs. exp and atan2 are exact in this sense for every argument.
//
// Implementations. Every one computes the same bits. On a CPU with native
// fused multiply-add and vectors (AVX-512, AVX2, NEON) the batches run vector
// code chosen once at run time; an x86-64 CPU without it runs vector code
// (AVX or SSE2) with the fma emulated exactly; elsewhere the batches
// loop over the scalar code. The scalar code uses the fma instruction where
// the CPU has one and otherwise the exact emulation (the same bits, more
// slowly). The emulation is exact for every operand: the C library's fma is
// never called.
//
// Assumes the default floating-point environment: round to nearest, no
// flush-to-zero; the program never changes it.
//
// The C library math the program still calls, none of it a source of
// differences between machines:
//   sqrt      (the step, the consensus spread, the slot report) a basic
//             operation of IEEE 754, correctly rounded by definition; the
//             compiler emits the CPU's instruction and calls the library only
//             for a negative argument (to set errno);
//   fmod      (phase wrapping beyond two turns) exact: x - n y, n = trunc(x/y),
//             is always representable, so it is returned without rounding,
//             as C's IEC 60559 annex requires;
//   frexp     (amplitude splitting, step sizes) exact: the exponent and a
//             scaling by a power of two;
//   sin, cos  (sincos beyond 105414350, inf, NaN; GCC may call sincos for
//             the pair) not exact in this sense, and never reached by a run.
// No other transcendental function, and no fma, is imported (a test reads the
// program's imports): the fma emulation is exact for every operand by itself.
#pragma once

#include <cstddef>
#include <cstdint>

// An implementation: every function below runs the one it is given. The
// choice is the caller's, per run (a run's context keeps it): xm_math(XM_AUTO)
// is the best this CPU runs, the same for every caller; the others are the
// test seams below. Records are immutable and live as long as the program.
//
// The record is a table of the implementation's entry points, read through
// the inline functions below: a call is one indirect call from its caller,
// as a function pointer chosen once would be.
struct XmMath {
  void (*sincos_n)(const double* x, size_t n, double* sin_out, double* cos_out);
  void (*exp_n)(const double* x, size_t n, double* out);
  const char* name;
  int64_t target;                                     // Highway's target bit or one of the XM_ values below
  void (*sincos1)(double x, double* sin_out, double* cos_out);  // the scalar form that goes with it
  double (*exp1)(double x);
  double (*atan2_1)(double y, double x);
  const char* features;  // what its code is compiled for (cpu.h)
  bool vector;           // listed by xm_vector_targets
  bool fused;            // uses the fma instruction
  void (*sincos_sub)(double x0, const double* x, size_t n, double y, double* sin_out, double* cos_out);
  void (*sincos_sub2)(double x0, const double* x, size_t n, double y0, double y1, double* sin_out,
                      double* cos_out);
};

// The scalar code, with the form of fma that goes with m's batches (the
// vector code gains nothing for one value).
inline void xm_sincos(const XmMath* m, double x, double* sin_out, double* cos_out) {
  m->sincos1(x, sin_out, cos_out);
}
inline double xm_exp(const XmMath* m, double x) {
  return m->exp1(x);
}

// atan2(y, x), the angle of (x, y) in [-pi, pi], exact in the sense above for
// every pair of doubles (zeros, infinities, subnormals and NaNs included: a
// NaN argument gives that NaN with its quiet bit set, x's when both are).
// Scalar code only, with the form of fma that goes with m's batches.
inline double xm_atan2(const XmMath* m, double y, double x) {
  return m->atan2_1(y, x);
}

// n values. The arrays may not overlap, except that out may equal x for exp.
inline void xm_sincos_n(const XmMath* m, const double* x, size_t n, double* sin_out, double* cos_out) {
  m->sincos_n(x, n, sin_out, cos_out);
}
inline void xm_exp_n(const XmMath* m, const double* x, size_t n, double* out) {
  m->exp_n(x, n, out);
}

// sin and cos of the n differences x[k] - y (each rounded to a double first,
// as the expression would be), the same bits as xm_sincos_n on those
// differences. The arrays may not overlap. For a y just computed: the
// subtraction happens inside the batch, not through an array in memory.
inline void xm_sincos_sub_n(const XmMath* m, const double* x, size_t n, double y, double* sin_out,
                            double* cos_out) {
  m->sincos_sub(n > 0 ? x[0] : 0.0, x, n, y, sin_out, cos_out);
}
// The same with x0 in place of x[0], whose value is not used (n >= 1; x
// still points to n values).
inline void xm_sincos_sub_first_n(const XmMath* m, double x0, const double* x, size_t n, double y,
                                  double* sin_out, double* cos_out) {
  m->sincos_sub(x0, x, n, y, sin_out, cos_out);
}
// Both for y0 (into sin_out[0..n), cos_out[0..n)) and for y1 (into [n..2n)),
// in one call.
inline void xm_sincos_sub2_first_n(const XmMath* m, double x0, const double* x, size_t n, double y0,
                                   double y1, double* sin_out, double* cos_out) {
  m->sincos_sub2(x0, x, n, y0, y1, sin_out, cos_out);
}

// m's name: "AVX3", "AVX2", "NEON", "scalar", "AVX, emulated fma", "SSE2,
// emulated fma" or "scalar, emulated fma".
inline const char* xm_math_name(const XmMath* m) {
  return m->name;
}

// Test seams. xm_vector_targets lists the vector implementations that this
// build has and this CPU runs (Highway's target bits for those with the fma
// instruction; XM_AVX_EMULATED and XM_SSE2_EMULATED for those without),
// best first, up to max of them, and returns their number.
// xm_math(target) gives one of them, or the scalar code
// with the fma instruction (XM_SCALAR, where the CPU has it) or with its
// emulation (XM_SCALAR_EMULATED); XM_WITHOUT_FMA picks what a CPU without FMA
// would run, the best implementation this CPU runs that does not use the fma
// instruction; XM_AUTO is the automatic choice. A target the CPU cannot run
// falls back to the emulated scalar code. Never null.
constexpr int64_t XM_AUTO = 0;
constexpr int64_t XM_SCALAR = -1;
constexpr int64_t XM_SCALAR_EMULATED = -2;
constexpr int64_t XM_SSE2_EMULATED = -3;
constexpr int64_t XM_AVX_EMULATED = -4;
constexpr int64_t XM_WITHOUT_FMA = -5;
size_t xm_vector_targets(int64_t* out, size_t max);
const XmMath* xm_math(int64_t target = XM_AUTO);
