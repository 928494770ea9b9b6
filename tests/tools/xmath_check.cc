// Math checker: runs the math layer over a fixed stream of arguments and
// compares a checksum of the result bits with the checksum of the reference
// results (the C library's FMA build on x86-64, recorded below). It needs no
// reference library where it runs, so it checks a build for another machine
// (an ARM64 build under an emulator, say) on its own.
//
//   xmath_check            every implementation this CPU runs, and the C
//                          library (which must match where it is the
//                          reference build, and is only reported elsewhere)
//
// Exit status 0 when every implementation of the math layer matches.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "support/libm_ref.h"
#include "support/xm_impls.h"
#include "xmath/xmath.h"

namespace {

// Checksums of the reference results over the streams below.
constexpr uint64_t kSinCosReference = 0x610215d942d76468;
constexpr uint64_t kExpReference = 0x10961e5399fcf5de;
constexpr uint64_t kAtan2Reference = 0xb401559bdae46cfc;

constexpr size_t kCount = size_t{1} << 20;

// A uniform double in [lo, hi) from 53 random bits.
double uniform(uint64_t* s, double lo, double hi) {
  return lo + (hi - lo) * static_cast<double>(xm_splitmix64(s) >> 11) * 0x1p-53;
}

/*
** The argument streams: seven in eight uniform over the range a run uses, the
** rest with a random sign, a random significand and an exponent uniform in
** [min_exp, max_exp) (every path of both functions, exp's scaled and
** overflowing ranges included).
*/
std::vector<double> stream(uint64_t seed, double lo, double hi, int min_exp, int max_exp) {
  std::vector<double> x(kCount);
  uint64_t s = seed;
  for (double& v : x) {
    if (xm_splitmix64(&s) % 8 != 0) {
      v = uniform(&s, lo, hi);
    } else {
      // Built from its bits, so the stream needs no library function whose
      // last bit could differ between machines.
      const uint64_t r = xm_splitmix64(&s);
      const uint64_t e = static_cast<uint64_t>(min_exp + static_cast<int>(r % static_cast<uint64_t>(
                                                            max_exp - min_exp)) + 1023);
      v = std::bit_cast<double>((r & (uint64_t{1} << 63)) | (e << 52) |
                                (xm_splitmix64(&s) & ((uint64_t{1} << 52) - 1)));
    }
  }
  return x;
}

/*
** The atan2 pairs: five in eight uniform in [-1, 1]^2 (the run's means of
** sines and cosines), one with random bits (every exponent; infinities and
** NaNs now and then), one with exponents at most 60 apart (the main path over
** the whole range, subnormals included), one from a list of special values
** (zeros, infinities, NaNs, subnormals, the extremes, the scaling bounds).
** Each draw is a statement of its own, so no order of evaluation of a call's
** arguments can change the stream.
*/
void atan2_stream(uint64_t seed, std::vector<double>* ys, std::vector<double>* xs) {
  static const double kSpecial[] = {0.0,       -0.0,       0x1p-1074, -0x1.8p-1060, 0x1p-1022,
                                    0x1p-500,  -0x1p500,   1.0,       -1.0,         0x1p1023,
                                    -HUGE_VAL, HUGE_VAL,   0x1.fffffffffffffp1023,
                                    std::bit_cast<double>(uint64_t{0x7ff8000000000000}),
                                    std::bit_cast<double>(uint64_t{0xfff0000000000001})};
  constexpr uint64_t kMant = (uint64_t{1} << 52) - 1;
  ys->resize(kCount);
  xs->resize(kCount);
  uint64_t s = seed;
  for (size_t i = 0; i < kCount; ++i) {
    const uint64_t kind = xm_splitmix64(&s) % 8;
    double y, x;
    if (kind < 5) {
      y = uniform(&s, -1.0, 1.0);
      x = uniform(&s, -1.0, 1.0);
    } else if (kind == 5) {
      y = std::bit_cast<double>(xm_splitmix64(&s));
      x = std::bit_cast<double>(xm_splitmix64(&s));
    } else if (kind == 6) {
      const uint64_t r = xm_splitmix64(&s);
      const uint64_t ex = r % 2047, d = (r >> 16) % 121;
      const uint64_t ey = ex + d < 60 ? 0 : std::min<uint64_t>(ex + d - 60, 2046);
      const uint64_t ym = xm_splitmix64(&s), xmant = xm_splitmix64(&s);
      y = std::bit_cast<double>((r & (uint64_t{1} << 63)) | ey << 52 | (ym & kMant));
      x = std::bit_cast<double>(((r << 1) & (uint64_t{1} << 63)) | ex << 52 | (xmant & kMant));
    } else {
      const uint64_t r = xm_splitmix64(&s);
      y = kSpecial[r % std::size(kSpecial)];
      x = kSpecial[(r >> 32) % std::size(kSpecial)];
    }
    (*ys)[i] = y;
    (*xs)[i] = x;
  }
}

// FNV-1a over the results' bits; every NaN counts as one value, as its sign
// and payload vary by CPU.
struct Hash {
  uint64_t h = 0xcbf29ce484222325;
  void add(double v) {
    const uint64_t b = std::isnan(v) ? 0x7ff8000000000000 : std::bit_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) h = (h ^ ((b >> (8 * i)) & 0xff)) * 0x100000001b3;
  }
};

uint64_t hash_sincos(const std::vector<double>& s, const std::vector<double>& c) {
  Hash h;
  for (size_t i = 0; i < s.size(); ++i) {
    h.add(s[i]);
    h.add(c[i]);
  }
  return h.h;
}

uint64_t hash_values(const std::vector<double>& e) {
  Hash h;
  for (double v : e) h.add(v);
  return h.h;
}

bool report(const char* what, const char* impl, uint64_t got, uint64_t want) {
  const bool ok = got == want;
  std::printf("%-6s %-20s %016llx %s\n", what, impl, static_cast<unsigned long long>(got),
              ok ? "matches" : "DIFFERS from the reference");
  return ok;
}

}  // namespace

int main() {
  const std::vector<double> xs = stream(1, -13.0, 13.0, -30, 26);  // below 105414350
  const std::vector<double> xe = stream(2, -25.0, 0.0, -60, 11);
  std::vector<double> ay, ax;
  atan2_stream(3, &ay, &ax);
  std::vector<double> s(kCount), c(kCount), e(kCount), a(kCount);
  bool ok = true;

  for (const XmImpl& impl : xm_implementations()) {
    xm_force_target(impl.target);
    xm_sincos_n(xs.data(), kCount, s.data(), c.data());
    xm_exp_n(xe.data(), kCount, e.data());
    ok &= report("sincos", impl.name.c_str(), hash_sincos(s, c), kSinCosReference);
    ok &= report("exp", impl.name.c_str(), hash_values(e), kExpReference);
    for (size_t i = 0; i < kCount; ++i) a[i] = xm_atan2(ay[i], ax[i]);
    ok &= report("atan2", impl.name.c_str(), hash_values(a), kAtan2Reference);
  }
  xm_force_target(XM_AUTO);

  for (size_t i = 0; i < kCount; ++i) {
    sincos(xs[i], &s[i], &c[i]);
    e[i] = std::exp(xe[i]);
    a[i] = std::atan2(ay[i], ax[i]);
  }
  if (libm_is_reference()) {
    ok &= report("sincos", "libc", hash_sincos(s, c), kSinCosReference);
    ok &= report("exp", "libc", hash_values(e), kExpReference);
    ok &= report("atan2", "libc", hash_values(a), kAtan2Reference);
  } else {
    std::printf("libc: %s\n", libm_skip_reason());
  }
  std::printf("%s\n", ok ? "all match" : "MISMATCH");
  return ok ? 0 : 1;
}
