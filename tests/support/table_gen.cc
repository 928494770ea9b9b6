#include "support/table_gen.h"

#include <mpfr.h>

#include <bit>
#include <cmath>
#include <cstring>

// The low parts below are not the correctly rounded ones: the reference sine
// and cosine were built with these values, and its results depend on them to
// the last bit. Each is the correctly rounded low part with its magnitude
// moved by the given number of units in its last place (its bit pattern plus
// the offset, whatever its sign).
const XmLowFix XM_SINCOS_LOW_FIXES[18] = {
    {9, +1},   {41, +1},  {93, +39}, {107, +1}, {109, +1}, {133, +1},
    {137, +1}, {145, +1}, {161, -2}, {179, +1}, {283, +1}, {301, +1},
    {303, -2}, {319, +1}, {341, +1}, {361, -2}, {377, +1}, {429, +1},
};

namespace {

constexpr mpfr_prec_t kPrec = 256;  // far beyond the 2 x 53 bits each entry needs

// Splits v into hi = RN(v) and lo = RN(v - hi); v - hi is exact at kPrec.
void split(const mpfr_t v, double* hi, double* lo) {
  mpfr_t r;
  mpfr_init2(r, kPrec);
  *hi = mpfr_get_d(v, MPFR_RNDN);
  mpfr_sub_d(r, v, *hi, MPFR_RNDN);
  *lo = mpfr_get_d(r, MPFR_RNDN);
  mpfr_clear(r);
}

// |x| moved by n units in its last place, keeping the sign (x normal, |n|
// small, no binade crossed).
double add_ulps(double x, int n) {
  return std::bit_cast<double>(std::bit_cast<uint64_t>(x) +
                               static_cast<uint64_t>(static_cast<int64_t>(n)));
}

}  // namespace

void xm_gen_sincos_table(double out[440]) {
  mpfr_t u, s, c;
  mpfr_inits2(kPrec, u, s, c, static_cast<mpfr_ptr>(nullptr));
  for (int i = 0; i < 110; ++i) {
    mpfr_set_si(u, i, MPFR_RNDN);
    mpfr_div_2ui(u, u, 7, MPFR_RNDN);  // i / 128, exact
    mpfr_sin_cos(s, c, u, MPFR_RNDN);
    split(s, &out[4 * i], &out[4 * i + 1]);
    split(c, &out[4 * i + 2], &out[4 * i + 3]);
  }
  mpfr_clears(u, s, c, static_cast<mpfr_ptr>(nullptr));
  for (const XmLowFix& f : XM_SINCOS_LOW_FIXES) out[f.index] = add_ulps(out[f.index], f.ulps);
}

void xm_gen_exp_table(uint64_t out[256]) {
  mpfr_t e, q;
  mpfr_inits2(kPrec, e, q, static_cast<mpfr_ptr>(nullptr));
  for (uint64_t k = 0; k < 128; ++k) {
    mpfr_set_ui(e, k, MPFR_RNDN);
    mpfr_div_2ui(e, e, 7, MPFR_RNDN);
    mpfr_exp2(e, e, MPFR_RNDN);  // 2^(k/128)
    const double h = mpfr_get_d(e, MPFR_RNDN);
    mpfr_div_d(q, e, h, MPFR_RNDN);
    mpfr_sub_ui(q, q, 1, MPFR_RNDN);
    const double t = mpfr_get_d(q, MPFR_RNDN);
    out[2 * k] = std::bit_cast<uint64_t>(t);
    out[2 * k + 1] = std::bit_cast<uint64_t>(h) - (k << 45);
  }
  mpfr_clears(e, q, static_cast<mpfr_ptr>(nullptr));
}

void xm_gen_atan_columns(double x0, double* c1, double* c2, double* c1_error_ulps) {
  mpfr_t a, d;
  mpfr_inits2(kPrec, a, d, static_cast<mpfr_ptr>(nullptr));
  mpfr_set_d(a, x0, MPFR_RNDN);
  mpfr_atan(a, a, MPFR_RNDN);
  *c1 = mpfr_get_d(a, MPFR_RNDN);
  mpfr_sub_d(a, a, *c1, MPFR_RNDN);
  int e = 0;
  std::frexp(*c1, &e);  // c1 = f 2^e, 0.5 <= f < 1: its ulp is 2^(e - 53)
  mpfr_mul_2si(a, a, 53 - e, MPFR_RNDN);
  *c1_error_ulps = mpfr_get_d(a, MPFR_RNDN);
  mpfr_set_d(d, x0, MPFR_RNDN);
  mpfr_sqr(d, d, MPFR_RNDN);  // exact at kPrec
  mpfr_add_ui(d, d, 1, MPFR_RNDN);
  mpfr_ui_div(d, 1, d, MPFR_RNDN);
  *c2 = mpfr_get_d(d, MPFR_RNDN);
  mpfr_clears(a, d, static_cast<mpfr_ptr>(nullptr));
}
