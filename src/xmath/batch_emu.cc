// The batch entry points for x86-64 CPUs without fused multiply-add: the
// kernels of batch_emu-inl.h on the vectors of emu_vec-inl.h, compiled twice:
// for AVX (two registers of four lanes; AVX without FMA is the Sandy and Ivy
// Bridge generations and their like) and for SSE2 (two registers of two
// lanes: every x86-64). The dispatch (batch.cc) chooses. A build for SSE4
// (blends, 64-bit compares) measured 4 % faster than SSE2's: not worth a
// third implementation.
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
#include "xmath/emu_vec-inl.h"
#include "xmath/batch_emu-inl.h"
#undef XM_EMU_WIDTH
}  // namespace emu_avx
void sincos_n_avx_emulated(const double* x, size_t n, double* s, double* c) {
  emu_avx::SinCosN(x, n, s, c);
}
void exp_n_avx_emulated(const double* x, size_t n, double* out) {
  emu_avx::ExpN(x, n, out);
}
HWY_POP_ATTRIBUTES

namespace emu_sse2 {
#define XM_EMU_WIDTH 2
#include "xmath/emu_vec-inl.h"
#include "xmath/batch_emu-inl.h"
#undef XM_EMU_WIDTH
}  // namespace emu_sse2
void sincos_n_sse2_emulated(const double* x, size_t n, double* s, double* c) {
  emu_sse2::SinCosN(x, n, s, c);
}
void exp_n_sse2_emulated(const double* x, size_t n, double* out) {
  emu_sse2::ExpN(x, n, out);
}

}  // namespace xm
