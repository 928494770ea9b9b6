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
  std::string name;  // xm_target_name() while it is forced
  int64_t target;    // for xm_force_target
};

// Leaves the math layer on its automatic choice.
inline std::vector<XmImpl> xm_implementations() {
  std::vector<XmImpl> out;
  xm_force_target(XM_SCALAR_EMULATED);
  out.push_back({xm_target_name(), XM_SCALAR_EMULATED});
  xm_force_target(XM_SCALAR);
  // Without an fma instruction, forcing the scalar code gives the emulation.
  if (std::string(xm_target_name()) != out[0].name) out.push_back({xm_target_name(), XM_SCALAR});
  int64_t t[16];
  const size_t n = xm_vector_targets(t, 16);
  for (size_t i = 0; i < n; ++i) {
    xm_force_target(t[i]);
    out.push_back({xm_target_name(), t[i]});
  }
  xm_force_target(XM_AUTO);
  return out;
}
