// Regenerates the math layer's tables from first principles with MPFR.
//
// Test and tool code only: the program itself ships the tables as literals
// (tables.cc, atan2_table.cc). A test regenerates them here and requires them
// to match word for word, so no table entry that is a rounding is a number
// taken on trust (the arctangent table's points and fitted coefficients are
// data, checked by their digest).
#pragma once

#include <cstdint>

// One low part of the sine/cosine table that deliberately differs from the
// correctly rounded value: flat index into the 440 values (4 * i + field,
// field 1 = sine low part, 3 = cosine low part) and the offset in units in the
// last place from the correctly rounded low part.
struct XmLowFix {
  int index;
  int ulps;
};
extern const XmLowFix XM_SINCOS_LOW_FIXES[18];

// The 440 values of the sine/cosine table: for u = i / 128, i = 0..109,
// {RN(sin u), RN(sin u - RN(sin u)), RN(cos u), RN(cos u - RN(cos u))}, with
// XM_SINCOS_LOW_FIXES applied.
void xm_gen_sincos_table(double out[440]);

// The 256 words of the exponential table: for k = 0..127, with H = RN(2^(k/128))
// and T = RN(2^(k/128) / H - 1), word 2k is the bits of T and word 2k + 1 the
// bits of H minus k << 45.
void xm_gen_exp_table(uint64_t out[256]);

// The columns of the arctangent table that are roundings, for its point x0:
// c1 = RN(atan x0) and c2 = RN(1 / (1 + x0^2)); and (atan x0 - c1) in units
// in the last place of c1, which the points were chosen to keep small.
void xm_gen_atan_columns(double x0, double* c1, double* c2, double* c1_error_ulps);
