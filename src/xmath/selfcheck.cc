#include "xmath/selfcheck.h"

#include <bit>
#include <cmath>

#include "xmath/xmath.h"

namespace {

constexpr size_t kBlock = 512;

// A uniform double in [lo, hi) from 53 random bits; exact but for the final
// additions, which are the same IEEE operations everywhere.
double uniform(uint64_t* s, double lo, double hi) {
  return lo + (hi - lo) * static_cast<double>(xm_splitmix64(s) >> 11) * 0x1p-53;
}

// One argument of a sincos or exp stream: seven in eight uniform in [lo, hi),
// the rest built from their bits with an exponent in [min_exp, max_exp).
double one_argument(uint64_t* s, double lo, double hi, int min_exp, int max_exp) {
  if (xm_splitmix64(s) % 8 != 0) return uniform(s, lo, hi);
  const uint64_t r = xm_splitmix64(s);
  const uint64_t e = static_cast<uint64_t>(
      min_exp + static_cast<int>(r % static_cast<uint64_t>(max_exp - min_exp)) + 1023);
  const uint64_t mant = xm_splitmix64(s) & ((uint64_t{1} << 52) - 1);
  return std::bit_cast<double>((r & (uint64_t{1} << 63)) | (e << 52) | mant);
}

/*
** One atan2 pair. Each draw is a statement of its own, so that no order of
** evaluation of a call's arguments (which differs between compilers and
** architectures) can change the stream.
*/
void one_pair(uint64_t* s, double* y, double* x) {
  static const double kSpecial[] = {0.0,       -0.0,       0x1p-1074, -0x1.8p-1060, 0x1p-1022,
                                    0x1p-500,  -0x1p500,   1.0,       -1.0,         0x1p1023,
                                    -HUGE_VAL, HUGE_VAL,   0x1.fffffffffffffp1023,
                                    std::bit_cast<double>(uint64_t{0x7ff8000000000000}),
                                    std::bit_cast<double>(uint64_t{0xfff0000000000001})};
  constexpr uint64_t kMant = (uint64_t{1} << 52) - 1;
  constexpr size_t kSpecials = sizeof kSpecial / sizeof kSpecial[0];
  const uint64_t kind = xm_splitmix64(s) % 8;
  if (kind < 5) {
    *y = uniform(s, -1.0, 1.0);
    *x = uniform(s, -1.0, 1.0);
  } else if (kind == 5) {
    *y = std::bit_cast<double>(xm_splitmix64(s));
    *x = std::bit_cast<double>(xm_splitmix64(s));
  } else if (kind == 6) {
    const uint64_t r = xm_splitmix64(s);
    const uint64_t ex = r % 2047, d = (r >> 16) % 121;
    const uint64_t ey = ex + d < 60 ? 0 : (ex + d - 60 < 2046 ? ex + d - 60 : 2046);
    const uint64_t ym = xm_splitmix64(s);
    const uint64_t xmant = xm_splitmix64(s);
    *y = std::bit_cast<double>((r & (uint64_t{1} << 63)) | ey << 52 | (ym & kMant));
    *x = std::bit_cast<double>(((r << 1) & (uint64_t{1} << 63)) | ex << 52 | (xmant & kMant));
  } else {
    const uint64_t r = xm_splitmix64(s);
    *y = kSpecial[r % kSpecials];
    *x = kSpecial[(r >> 32) % kSpecials];
  }
}

}  // namespace

XmCheckStream xm_check_start(XmCheckFunction f) {
  return XmCheckStream{f, f == XM_CHECK_SINCOS ? 1u : f == XM_CHECK_EXP ? 2u : 3u};
}

void xm_check_next(XmCheckStream* s, double* a, double* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    switch (s->f) {
      case XM_CHECK_SINCOS:  // below 105414350, where sincos is the layer's own
        a[i] = one_argument(&s->state, -13.0, 13.0, -30, 26);
        break;
      case XM_CHECK_EXP:  // the scaled and overflowing ranges included
        a[i] = one_argument(&s->state, -25.0, 0.0, -60, 11);
        break;
      case XM_CHECK_ATAN2:
        one_pair(&s->state, &a[i], &b[i]);
        break;
    }
  }
}

void xm_check_add(XmCheckHash* h, double v) {
  const uint64_t bits = std::isnan(v) ? 0x7ff8000000000000 : std::bit_cast<uint64_t>(v);
  h->h = hash_fnv1a_u64_le(h->h, bits);
}

// Invariant: the results are hashed in stream order, sine before cosine of
// each argument, whatever the block size.
uint64_t xm_check_checksum(const XmMath* m, XmCheckFunction f, size_t n) {
  XmCheckStream s = xm_check_start(f);
  XmCheckHash h;
  double a[kBlock], b[kBlock], r1[kBlock], r2[kBlock];
  for (size_t done = 0; done < n; done += kBlock) {
    const size_t len = n - done < kBlock ? n - done : kBlock;
    xm_check_next(&s, a, b, len);
    if (f == XM_CHECK_SINCOS) {
      xm_sincos_n(m, a, len, r1, r2);
      for (size_t i = 0; i < len; ++i) {
        xm_check_add(&h, r1[i]);
        xm_check_add(&h, r2[i]);
      }
    } else {
      if (f == XM_CHECK_EXP)
        xm_exp_n(m, a, len, r1);
      else
        for (size_t i = 0; i < len; ++i) r1[i] = xm_atan2(m, a[i], b[i]);
      for (size_t i = 0; i < len; ++i) xm_check_add(&h, r1[i]);
    }
  }
  return h.h;
}

uint64_t xm_check_reference(XmCheckFunction f, size_t n) {
  // Recorded from glibc 2.36's FMA build (x86-64), over the streams above.
  static const uint64_t kShort[] = {0x4deae25c7549cfd0, 0xbedf51a7aef30246, 0x274c64143e628e4c};
  static const uint64_t kLong[] = {0x610215d942d76468, 0x10961e5399fcf5de, 0xb401559bdae46cfc};
  if (n == XM_CHECK_SHORT) return kShort[f];
  if (n == XM_CHECK_LONG) return kLong[f];
  return 0;
}
