// The elementary functions for tests' independent evaluations of the
// equations: the math layer's scalar code, whose results are the reference
// results on every CPU (the C library's own differ on a CPU without FMA).
#pragma once

#include "xmath/xmath.h"

inline double ref_sin(double x) {
  double s, c;
  xm_sincos_scalar(x, &s, &c);
  return s;
}
inline double ref_cos(double x) {
  double s, c;
  xm_sincos_scalar(x, &s, &c);
  return c;
}
inline double ref_exp(double x) {
  return xm_exp_scalar(x);
}
