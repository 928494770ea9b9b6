// The implementations of the math layer that this build has and this CPU
// runs, for the tests, the checker, the sweep and the benchmarks: the scalar
// code with the fma emulation (always), the scalar code with the fma
// instruction (where the CPU has one), then every vector target, with the
// instruction or with the emulation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "xmath/selfcheck.h"  // xm_splitmix64, the streams' generator
#include "xmath/xmath.h"

struct XmImpl {
  std::string name;    // xm_math_name
  int64_t target;      // what xm_math was given
  const XmMath* math;  // the implementation itself
};

inline XmImpl xm_impl(int64_t target) {
  const XmMath* m = xm_math(target);
  return {xm_math_name(m), target, m};
}

inline std::vector<XmImpl> xm_implementations() {
  std::vector<XmImpl> out;
  out.push_back(xm_impl(XM_SCALAR_EMULATED));
  // Without an fma instruction, asking for the scalar code gives the emulation.
  if (xm_math(XM_SCALAR) != out[0].math) out.push_back(xm_impl(XM_SCALAR));
  int64_t t[16];
  const size_t n = xm_vector_targets(t, 16);
  for (size_t i = 0; i < n; ++i) out.push_back(xm_impl(t[i]));
  return out;
}
