// The batch entry points for x86-64 CPUs without fused multiply-add: the
// kernels of batch_emu-inl.h on the vectors of emu_vec-inl.h, compiled three
// times: for AVX (two registers of four lanes; AVX without FMA is the Sandy
// and Ivy Bridge generations and their like), for SSE4 (two registers of two
// lanes, with blends and 64-bit compares: Nehalem, Westmere and the Atom line
// before AVX) and for SSE2 (the same without them: every x86-64). The
// dispatch (batch.cc) chooses.
//
// Not Highway: its targets below AVX2 have no AVX-only member, and its MulAdd
// on targets without FMA is a rounded product and a rounded sum.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hwy/base.h"  // HWY_PUSH_ATTRIBUTES: the target attribute for a region, GCC and clang
#include "xmath/consts.h"
#include "xmath/impl.h"

namespace xm {

HWY_PUSH_ATTRIBUTES(XM_EMU_AVX_TARGET)
namespace emu_avx {
#define XM_EMU_WIDTH 4
#define XM_EMU_PARTS 2
#include "xmath/emu_vec-inl.h"
#include "xmath/batch_emu-inl.h"
#undef XM_EMU_WIDTH
#undef XM_EMU_PARTS
}  // namespace emu_avx
void sincos_n_avx_emulated(const double* x, size_t n, double* s, double* c) {
  emu_avx::SinCosN(x, n, s, c);
}
void exp_n_avx_emulated(const double* x, size_t n, double* out) {
  emu_avx::ExpN(x, n, out);
}
HWY_POP_ATTRIBUTES

HWY_PUSH_ATTRIBUTES(XM_EMU_SSE4_TARGET)
namespace emu_sse4 {
#define XM_EMU_WIDTH 2
#define XM_EMU_PARTS 2
#include "xmath/emu_vec-inl.h"
#include "xmath/batch_emu-inl.h"
#undef XM_EMU_WIDTH
#undef XM_EMU_PARTS
}  // namespace emu_sse4
void sincos_n_sse4_emulated(const double* x, size_t n, double* s, double* c) {
  emu_sse4::SinCosN(x, n, s, c);
}
void exp_n_sse4_emulated(const double* x, size_t n, double* out) {
  emu_sse4::ExpN(x, n, out);
}
HWY_POP_ATTRIBUTES

namespace emu_sse2 {
#define XM_EMU_WIDTH 2
#define XM_EMU_PARTS 2
#include "xmath/emu_vec-inl.h"
#include "xmath/batch_emu-inl.h"
#undef XM_EMU_WIDTH
#undef XM_EMU_PARTS
}  // namespace emu_sse2
void sincos_n_sse2_emulated(const double* x, size_t n, double* s, double* c) {
  emu_sse2::SinCosN(x, n, s, c);
}
void exp_n_sse2_emulated(const double* x, size_t n, double* out) {
  emu_sse2::ExpN(x, n, out);
}

}  // namespace xm
