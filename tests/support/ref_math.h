// The elementary functions for tests' independent evaluations of the
// equations: the math layer's scalar code (of the implementation this CPU
// runs by default), whose results are the reference results on every CPU (the
// C library's own differ on a CPU without FMA).
#pragma once

#include "xmath/xmath.h"

inline double ref_sin(double x) {
  double s, c;
  xm_sincos(xm_math(), x, &s, &c);
  return s;
}
inline double ref_cos(double x) {
  double s, c;
  xm_sincos(xm_math(), x, &s, &c);
  return c;
}
inline double ref_exp(double x) {
  return xm_exp(xm_math(), x);
}
