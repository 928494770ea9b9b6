// The batch entry points: the dispatch to the vector kernels of batch-inl.h,
// compiled once per instruction set by Highway and chosen at run time, and
// to the other implementations (the scalar code in its two forms, and on
// x86-64 the vector code of batch_emu.cc, with the fma emulated exactly).
//
// Highway is used for its headers alone: the choice of target is made here,
// from the features each target was compiled for (cpu.h), so the program
// needs no Highway library at run time.

// Compiled: AVX-512 (AVX3) and AVX2 on x86-64, NEON on ARM64, and the
// baseline every build has. Targets without native FMA would only run the
// scalar code, AVX3_DL adds nothing here over AVX3, and the scalable SVE
// targets would need a length-agnostic table lookup for no measured gain.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS \
  (HWY_SSSE3 | HWY_SSE4 | HWY_AVX3_DL | HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif
// No AES or carry-less multiply in the target strings: nothing here uses
// them, and the CPU need not have them.
#define HWY_DISABLE_PCLMUL_AES 1

// This file is compiled once per target (foreach_target.h includes it again
// for each), and each time includes the kernels of that target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "xmath/batch.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "xmath/batch-inl.h"
#include "xmath/consts.h"
#include "xmath/cpu.h"
#include "xmath/impl.h"
#include "xmath/selfcheck.h"
#include "xmath/xmath.h"

#if HWY_ONCE
namespace xm {
namespace {

using SinCosFn = void (*)(const double*, size_t, double*, double*);
using ExpFn = void (*)(const double*, size_t, double*);
using SinCosSubFn = void (*)(double, const double*, size_t, double, double*, double*);
using SinCosSub2Fn = void (*)(double, const double*, size_t, double, double, double*, double*);

void sincos_fused_loop(const double* x, size_t n, double* s, double* c) {
  for (size_t i = 0; i < n; ++i) sincos_fused(x[i], &s[i], &c[i]);
}
void exp_fused_loop(const double* x, size_t n, double* out) {
  for (size_t i = 0; i < n; ++i) out[i] = exp_fused(x[i]);
}
void sincos_emulated_loop(const double* x, size_t n, double* s, double* c) {
  for (size_t i = 0; i < n; ++i) sincos_emulated(x[i], &s[i], &c[i]);
}
void exp_emulated_loop(const double* x, size_t n, double* out) {
  for (size_t i = 0; i < n; ++i) out[i] = exp_emulated(x[i]);
}

// The forms of xm_sincos_sub_first_n and xm_sincos_sub2_first_n for
// implementations without their own: the differences through their batch.
template <SinCosFn Batch>
void sincos_sub_via_batch(double x0, const double* x, size_t n, double y, double* s, double* c) {
  double arg[16];
  for (size_t i = 0; i < n; i += 16) {
    const size_t m = n - i < 16 ? n - i : 16;
    for (size_t k = 0; k < m; ++k) arg[k] = (i + k == 0 ? x0 : x[i + k]) - y;
    Batch(arg, m, s + i, c + i);
  }
}
// Both subtrahends' arguments in one batch where they fit (n <= 8): the
// kernels then see all of them at once.
template <SinCosFn Batch>
void sincos_sub2_via_batch(double x0, const double* x, size_t n, double y0, double y1, double* s,
                           double* c) {
  if (n > 8) {
    sincos_sub_via_batch<Batch>(x0, x, n, y0, s, c);
    sincos_sub_via_batch<Batch>(x0, x, n, y1, s + n, c + n);
    return;
  }
  double arg[16];
  for (size_t k = 0; k < n; ++k) {
    const double xk = k == 0 ? x0 : x[k];
    arg[k] = xk - y0;
    arg[n + k] = xk - y1;
  }
  Batch(arg, 2 * n, s, c);
}

// One implementation (xmath.h). Static data: the candidates below, never written.
using Kernels = XmMath;

// Every implementation compiled here, fastest first, so the first one the CPU
// runs is the automatic choice: the vector code with the fma instruction, the
// scalar code with it (a CPU with FMA but not AVX2: about twice as fast as
// the emulation on four lanes), the vector code with the emulation, and the
// scalar code with the emulation, which runs anywhere.
const Kernels kCandidates[] = {
#if HWY_TARGETS & HWY_AVX3
    {N_AVX3::SinCosN, N_AVX3::ExpN, "AVX3", HWY_AVX3, sincos_fused, exp_fused, atan2_fused,
     N_AVX3::kTargetFeatures, true, true, N_AVX3::SinCosSubN, N_AVX3::SinCosSub2N},
#endif
#if HWY_TARGETS & HWY_AVX2
    {N_AVX2::SinCosN, N_AVX2::ExpN, "AVX2", HWY_AVX2, sincos_fused, exp_fused, atan2_fused,
     N_AVX2::kTargetFeatures, true, true, N_AVX2::SinCosSubN, N_AVX2::SinCosSub2N},
#endif
#if HWY_TARGETS & HWY_NEON
    {N_NEON::SinCosN, N_NEON::ExpN, "NEON", HWY_NEON, sincos_fused, exp_fused, atan2_fused,
     N_NEON::kTargetFeatures, true, true, N_NEON::SinCosSubN, N_NEON::SinCosSub2N},
#endif
    {sincos_fused_loop, exp_fused_loop, "scalar", XM_SCALAR, sincos_fused, exp_fused, atan2_fused,
     XM_FUSED_SCALAR_TARGET, false, true, sincos_sub_via_batch<sincos_fused_loop>,
     sincos_sub2_via_batch<sincos_fused_loop>},
#if HWY_ARCH_X86_64
    {sincos_n_avx_emulated, exp_n_avx_emulated, "AVX, emulated fma", XM_AVX_EMULATED,
     sincos_emulated, exp_emulated, atan2_emulated, XM_EMU_AVX_TARGET, true, false,
     sincos_sub_via_batch<sincos_n_avx_emulated>, sincos_sub2_via_batch<sincos_n_avx_emulated>},
    {sincos_n_sse2_emulated, exp_n_sse2_emulated, "SSE2, emulated fma", XM_SSE2_EMULATED,
     sincos_emulated, exp_emulated, atan2_emulated, "", true, false, sincos_sub_via_batch<sincos_n_sse2_emulated>,
     sincos_sub2_via_batch<sincos_n_sse2_emulated>},
#endif
    {sincos_emulated_loop, exp_emulated_loop, "scalar, emulated fma", XM_SCALAR_EMULATED,
     sincos_emulated, exp_emulated, atan2_emulated, "", false, false, sincos_sub_via_batch<sincos_emulated_loop>,
     sincos_sub2_via_batch<sincos_emulated_loop>},
};

bool cpu_runs(const Kernels& k) {
  return cpu_has_features(k.features);
}

// The best candidate the CPU runs among those `target` allows (XM_AUTO:
// all; XM_WITHOUT_FMA: those without the fma instruction; else the one
// named), or the emulated scalar code.
const Kernels* choose(int64_t target) {
  for (const Kernels& k : kCandidates) {
    if (target == XM_WITHOUT_FMA ? k.fused : target != XM_AUTO && k.target != target) continue;
    if (cpu_runs(k)) return &k;
  }
  return &kCandidates[std::size(kCandidates) - 1];
}

}  // namespace

size_t target_features(const char** out, size_t max) {
  size_t n = 0;
  for (const Kernels& k : kCandidates)
    if (n < max) out[n++] = k.features;
  return n;
}

}  // namespace xm

const XmMath* xm_math(int64_t target) {
  return xm::choose(target);
}

size_t xm_vector_targets(int64_t* out, size_t max) {
  size_t n = 0;
  for (const xm::Kernels& k : xm::kCandidates)
    if (k.vector && n < max && xm::cpu_runs(k)) out[n++] = k.target;
  return n;
}

size_t xm_runnable_targets(int64_t* out, size_t max) {
  size_t n = 0;
  for (const xm::Kernels& k : xm::kCandidates)
    if (n < max && xm::cpu_runs(k)) out[n++] = k.target;
  return n;
}

#endif  // HWY_ONCE
