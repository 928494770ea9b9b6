// Records the arguments of the math calls the program makes, so that a
// benchmark can replay exactly those calls (the floor that exactness sets).
#pragma once

#include <vector>

struct MathCalls {
  std::vector<double> sincos_args, exp_args, fmod_args, frexp_args, atan2_y, atan2_x, sqrt_args;
};

// While recording, every sincos / sin / cos / exp / fmod / frexp / atan2 call of
// the program appends its arguments to `into` (fmod's divisor is always 2pi).
void math_record_begin(MathCalls* into);
void math_record_end();

// The library's own functions, bypassing the recording shims.
struct RealMath {
  void (*sincos)(double, double*, double*);
  double (*exp)(double);
  double (*fmod)(double, double);
  double (*frexp)(double, int*);
  double (*atan2)(double, double);
};
const RealMath& real_math();
