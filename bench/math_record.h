// Records the arguments of the math calls the program makes, so that a
// benchmark can replay exactly those calls (the floor that exactness sets).
#pragma once

#include <vector>

struct MathCalls {
  std::vector<double> sincos_args, exp_args, fmod_args, frexp_args, atan2_y, atan2_x;
  // Every call in program order: the function (one of the kinds below) and its
  // argument (atan2's two arguments take two entries).
  enum Kind : unsigned char { kSincos, kExp, kFmod, kFrexp, kAtan2 };
  std::vector<Kind> order;
  std::vector<double> order_args;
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
