// The batch kernels for x86-64 CPUs without fused multiply-add, on the
// vectors of emu_vec-inl.h. Included once per instruction set by
// batch_emu.cc, after emu_vec-inl.h, inside a namespace of its own and under
// that set's target attribute; hence no include guard.
//
// Each lane performs exactly the operations of the scalar code (sincos.cc,
// exp.cc) in the same order, with every fused multiply-add emulated exactly:
//   * where the product is exact (a short integer times a constant with a
//     short significand), the fma is the plain product and one rounded sum:
//     RN(c + a b) needs no emulation when a b has no rounding error;
//   * where the addend is at least eight times the product in every lane
//     whose result is used (the polynomials' steps), by fma_small;
//   * elsewhere by fma_any.
// The proofs need every intermediate value far from underflow and overflow;
// the ranges that guarantee it are noted at each kernel, and a sincos vector
// with a lane beyond them goes to the scalar code with its complete
// emulation.
//
// The parts of the sine that no lane of a vector needs (the Taylor branch,
// or the table branch) are skipped: the blend would discard them anyway.

// --- sincos ------------------------------------------------------------------

constexpr ConstSp kTwoOverPiSp = split_const(kTwoOverPi);
constexpr ConstSp kPp4Sp = split_const(kPp4);
constexpr ConstSp kS5Sp = split_const(kS5);
constexpr ConstSp kSn5Sp = split_const(kSn5);
constexpr ConstSp kCs6Sp = split_const(kCs6);

// The path bounds as doubles: for |x| >= 0 the order of the upper words is
// the order of the values.
constexpr double bound(uint32_t top) {
  return std::bit_cast<double>(uint64_t{top} << 32);
}

struct SinCos {
  VD s, c;
};

/*
** sincos of one vector whose lanes lie below the reduction bound (|x| <
** 105414350), lane by lane the scalar code's sincos_body.
**
** Ranges that the proofs need (no underflow, no overflow, the polynomials'
** addends at least 8 times their products), for the lanes whose results are
** kept. Every a lies below 0.86 and is zero or at least 2^-135: the direct
** path has |x| >= 2^-27, the middle one a multiple of 2^-106 (hp1's last
** bit); in the reduction x, xn mp1 and xn mp2 are multiples of 2^-53, xn pp3
** one of 2^-80 and xn pp4 one of 2^-135, so b, rounded from their sum, is a
** multiple of 2^-135 (and db one of about 2^-190). Beside the table |x'| <=
** 1/256, and the Taylor branch has |a| < 0.126. Every product's low part is
** then zero or above 2^-600, far from the subnormals.
*/
XM_VINLINE SinCos sincos_vec(VD x) {
  const VD ax = vabs(x);
  const VI m_tiny = ax < bound(kTinyTop);
  const VI m_direct = ax < bound(kDirectTop);
  const VI m_middle = ax < bound(kMiddleTop);

  // Middle: a + da = pi/2 - |x|.
  const VD ym = kHp0 - ax;
  const VD am = ym + kHp1;
  const VD dam = (ym - am) + kHp1;

  // Reduced: x = xn pi/2 + (b + db). |x| < 105414350 < 2^26 pi/2 gives an
  // integer |xn| < 2^26 (26 bits); mp1 and pp3 have 26 significant bits and
  // mp2 27, so xn mp1, xn mp2 and xn pp3 fit in 53 bits and are exact, and
  // fma(-xn, mp1, y) is RN(y - xn mp1), one rounded subtraction (likewise the
  // others). pp4 has all 53 bits: its fma is emulated.
  const VD t = fma_round52(x, kTwoOverPiSp);
  const VD xn = t - kRound52;
  const VD y = (x - xn * kMp1) - xn * kMp2;
  const VD p3 = xn * kPp3;
  const VD t2 = y - p3;
  VD db = (y - t2) - p3;
  const Prod p4 = prod_short(-xn, splat(kPp4Sp));  // fma(-xn, pp4, .) twice
  const VD b = finish(t2, p4);
  db = db + finish(t2 - b, p4);
  // n = xn mod 4 from the low bits of t: n is 1 or 2 where bits 0 and 1
  // differ, and a, da are negated there (the sign bit flipped, as -a does).
  const VI tb = bits(t);
  const VI turn = ((tb << 63) ^ (tb << 62)) & kSignBit;
  const VI n_odd = (tb & 1) != 0;
  const VI n_high = (tb & 2) != 0;
  const VD ar = as_double(bits(b) ^ turn);
  const VD dar = as_double(bits(db) ^ turn);

  const VD a = select(m_direct, x, select(m_middle, am, ar));
  const VD da = select(m_direct, splat(0.0), select(m_middle, dam, dar));

  // The table row of i = round(|a| 128) <= 109, for S and C.
  const VD aa = vabs(a);
  const VD u = kRound45 + aa;
  const VD xr = aa - (u - kRound45);  // |a| - i/128, exact
  const VI ub = bits(u);
  const auto row = [ub](int k) {
    return &kSinCosTable[4 * static_cast<uint32_t>(lane(ub, k))];
  };
  const VD sn = build([row](int k) { return row(k)[0]; });
  const VD ssn = build([row](int k) { return row(k)[1]; });
  const VD cs = build([row](int k) { return row(k)[2]; });
  const VD ccs = build([row](int k) { return row(k)[3]; });
  const Sp sns = split(sn), css = split(cs);

  // S, the sine of a + da.
  const VI m_taylor = aa < kTaylorBound;
  VD s_taylor = splat(0.0), s_table = splat(0.0);
  if (any_lane(m_taylor)) {
    const VD xx = a * a;
    const Sp xxs = split(xx);
    VD p = fma_small(splat(kS4), prod(splat(kS5Sp), xxs));
    p = fma_small(splat(kS3), prod(split(p), xxs));
    p = fma_small(splat(kS2), prod(split(p), xxs));
    p = fma_small(splat(kS1), prod(split(p), xxs));
    const VD inner = fma_any(split(p), split(a), -(0.5 * da));
    s_taylor = a + fma_any(xxs, split(inner), da);
  }
  if (!all_lanes(m_taylor)) {
    const VD dxs = select(a <= 0.0, -da, da);
    const VD xx = xr * xr;
    const Sp xxs = split(xx);
    const VD q = fma_small(splat(kSn3), prod(xxs, splat(kSn5Sp)));
    const VD ss = xr + fma_any(split(xr * xx), split(q), dxs);
    const VD cp1 = fma_small(splat(kCs4), prod(xxs, splat(kCs6Sp)));
    const VD cp = fma_small(splat(kCs2), prod(xxs, split(cp1)));
    const VD sc = fma_any(split(xr), split(dxs), xx * cp);
    const Sp sss = split(ss);
    const VD w1 = fma_any(sss, split(ccs), ssn);
    const VD w2 = finish(w1, neg(prod(split(sc), sns)));  // fma(-c, sn, w1)
    const VD cor = fma_any(sss, css, w2);
    s_table = copy_sign(sn + cor, a);
  }
  const VD sv = select(m_taylor, s_taylor, s_table);

  // C, the cosine of a + da.
  const VD dxc = select(a < 0.0, -da, da);
  const VD xc = xr + dxc;
  const VD xx = xc * xc;
  const Sp xxs = split(xx);
  const VD q = fma_small(splat(kSn3), prod(xxs, splat(kSn5Sp)));
  const VD s = fma_small(xc, prod(split(xc * xx), split(q)));
  const VD cp1 = fma_small(splat(kCs4), prod(xxs, splat(kCs6Sp)));
  const VD cp = fma_small(splat(kCs2), prod(xxs, split(cp1)));
  const VD c = xx * cp;
  const Sp ss = split(s);
  const VD w1 = finish(ccs, neg(prod(ss, split(ssn))));  // fma(-s, ssn, ccs)
  const VD w2 = finish(w1, neg(prod(css, split(c))));    // fma(-cs, c, w1)
  const VD cor = finish(w2, neg(prod(sns, ss)));         // fma(-sn, s, w2)
  const VD cv = cs + cor;

  // Direct: (S, C). Middle: (copysign(C, x), S). Reduced: C negated for
  // n & 2, then swapped for n odd.
  const VI mid_only = ~m_direct & m_middle;
  const VI red_only = ~m_middle;
  const VI swap = mid_only | (red_only & n_odd);
  const VD cn = select(mid_only, copy_sign(cv, x), select(red_only & n_high, -cv, cv));
  const VD s_res = select(swap, cn, sv);
  const VD c_res = select(swap, sv, cn);
  return {select(m_tiny, x, s_res), select(m_tiny, splat(1.0), c_res)};
}

/*
** Whole vectors, then the rest padded with zeros. A vector with a lane from
** the reduction bound up (or inf, or NaN, which fails the compare) goes to
** the scalar code.
*/
XM_VINLINE void sincos_at(const double* x, double* s, double* c, size_t len) {
  const VD v = load(x);
  if (HWY_UNLIKELY(!all_lanes(vabs(v) < bound(kReduceTop)))) {
    for (size_t j = 0; j < len; ++j) sincos_emulated(x[j], &s[j], &c[j]);
    return;
  }
  const SinCos r = sincos_vec(v);
  store(r.s, s);
  store(r.c, c);
}

/*
** Whether x lies within the Taylor bound of a multiple of pi/2, i.e. whether
** the sine of its reduced argument likely takes the Taylor branch; a cheap
** estimate (the direct path's a = x, the middle one's pi/2 - |x| and the
** reduction's remainder are all x less the nearest multiple, up to rounding).
** It only decides which lanes share a vector: a wrong guess costs time, never
** a bit.
*/
XM_VINLINE bool likely_taylor(double x) {
  const double q = x * kTwoOverPi;
  if (!(std::fabs(q) < 0x1p50)) return false;  // NaN too
  const double m = (q + kRound52) - kRound52;   // the nearest integer
  return std::fabs(x - m * kHp0) < kTaylorBound;
}

/*
** Lanes grouped by the sine's branch. A vector evaluates the Taylor branch
** where any of its lanes needs it and the table branch where any does not;
** with a sixth or so of the lanes in the Taylor range, most vectors of a
** batch in argument order would evaluate both. Each lane's results depend on
** its own argument alone, so a group of kGroup arguments is evaluated in an
** order that puts the likely-Taylor ones together, and the results go back
** to their places.
*/
constexpr size_t kGroup = 16;
static_assert(kGroup % kLanes == 0);

XM_VINLINE void sincos_group(const double* x, double* s, double* c) {
  uint8_t order[kGroup];
  size_t lo = 0, hi = kGroup;
  for (size_t k = 0; k < kGroup; ++k) {
    if (likely_taylor(x[k]))
      order[--hi] = static_cast<uint8_t>(k);
    else
      order[lo++] = static_cast<uint8_t>(k);
  }
  double xs[kGroup], vs[kGroup], vc[kGroup];
  for (size_t k = 0; k < kGroup; ++k) xs[k] = x[order[k]];
  for (size_t j = 0; j < kGroup; j += kLanes) sincos_at(xs + j, vs + j, vc + j, kLanes);
  for (size_t k = 0; k < kGroup; ++k) {
    s[order[k]] = vs[k];
    c[order[k]] = vc[k];
  }
}

void SinCosN(const double* x, size_t n, double* s, double* c) {
  size_t i = 0;
  for (; i + kGroup <= n; i += kGroup) sincos_group(x + i, s + i, c + i);
  for (; i + kLanes <= n; i += kLanes) sincos_at(x + i, s + i, c + i, kLanes);
  if (i == n) return;
  double in[kLanes] = {}, vs[kLanes], vc[kLanes];
  std::memcpy(in, x + i, (n - i) * sizeof(double));
  sincos_at(in, vs, vc, n - i);
  std::memcpy(s + i, vs, (n - i) * sizeof(double));
  std::memcpy(c + i, vc, (n - i) * sizeof(double));
}

// --- exp ---------------------------------------------------------------------

constexpr ConstSp kInvLn2NSp = split_const(kInvLn2N);
constexpr ConstSp kNegLn2HiNSp = split_const(kNegLn2HiN);
constexpr ConstSp kNegLn2LoNSp = split_const(kNegLn2LoN);
constexpr ConstSp kExpC3Sp = split_const(kExpC3);
constexpr ConstSp kExpC5Sp = split_const(kExpC5);

XM_VINLINE double pow2(int64_t e) {  // -1022 <= e <= 1023
  return std::bit_cast<double>(static_cast<uint64_t>(e + 1023) << 52);
}

/*
** exp of one vector, lane by lane the scalar code, every path: below 2^-54
** 1 + x; from 1024 up (inf and NaN too) 0, +inf or 1 + x; the main path
** below 512 and the scaled last step from 512 to 1024.
**
** The main path runs on every lane, with x replaced by 0 from 1024 up. Then
** |kd| < 2^18 and |r| <= ln2/256 + tiny. kd is split as k = 128 m + j and the
** scale as H_j 2^m, H_j = RN(2^(j/128)) in [1, 2) (the table's word plus
** j << 45); the scalar code's scale is the same double, bits(H_j) + (m << 52)
** with the exponent wrapping as it does there. The last fma is taken on H_j:
** fma(H 2^e, tmp, H 2^e) = 2^e fma(H, tmp, H) wherever that is normal, which
** holds for the main path's e = m (|x| < 512, |m| < 740) and for the scaled
** step's 2^-1009 and 2^1022 shifts, as in the scalar code. On H_j and with
** |tmp| < 2^-7, H_j is more than 8 times its product with tmp; every product's low
** part stays above 2^-700.
**
** fma(kd, -ln2hi/128, x): the odd part of -ln2hi/128's significand is
** 47632711549 (36 bits), so kd times it stays below 2^53, and the product is
** exact, for |kd| <= 189096, which holds for |x| < 1023 (|kd| <= 188913):
** the fma is then one rounded sum. Lanes from 1023 to 1024 take the
** emulation.
*/
XM_VINLINE VD exp_vec(VD x) {
  const VD ax = vabs(x);
  const VI huge = ~(ax < 1024.0);  // NaN too
  const VD xs = select(huge, splat(0.0), x);
  const VD kd0 = fma_round52(xs, kInvLn2NSp);
  const VD kd = kd0 - kRound52;
  const VD r1 = HWY_UNLIKELY(any_lane(vabs(xs) >= 1023.0))
                    ? finish(xs, prod_short(kd, splat(kNegLn2HiNSp)))
                    : xs + kd * kNegLn2HiN;
  const VD r = finish(r1, prod_short(kd, splat(kNegLn2LoNSp)));

  // Per lane: the table row, H_j, and the power of two the last step's result
  // is scaled by (for x <= -512 the one the scale itself is scaled by).
  const VI big = ~(ax < 512.0);
  const auto k_of = [kd](int i) { return static_cast<int64_t>(lane(kd, i)); };
  const VD tail = build([k_of](int i) { return std::bit_cast<double>(kExpTable[2 * (k_of(i) & 127)]); });
  const VD h = build([k_of](int i) {
    const int64_t j = k_of(i) & 127;
    return std::bit_cast<double>(kExpTable[2 * j + 1] + (static_cast<uint64_t>(j) << 45));
  });
  const VD f = build([k_of, big, xs](int i) {
    const int64_t m = k_of(i) >> 7;
    return pow2(lane(big, i) == 0 ? m : lane(xs, i) > 0 ? m - 1009 : m + 1022);
  });
  const VD r2 = r * r;
  const Sp rs = split(r);
  const VD q1 = fma_small(splat(kExpC4), prod(rs, splat(kExpC5Sp)));
  const VD q2 = fma_small(splat(kExpC2), prod(rs, splat(kExpC3Sp)));
  const VD q3 = fma_any(split(r2), split(q2), tail + r);
  const VD tmp = fma_any(split(r2 * r2), split(q1), q3);
  const VD core = fma_small(h, prod(split(h), split(tmp)));  // fma(H, tmp, H)
  VD res = core * f;
  if (HWY_UNLIKELY(any_lane(big | (ax < 0x1p-54)))) {
    // 512 <= |x| < 1024. k >= 0: the scalar code lowers the scale by 2^1009
    // and raises the result again. k < 0: it raises the scale by 2^1022 and
    // forms a result below 1 in double-double before scaling back; only
    // plain operations there.
    const VD pos = res * 0x1p1009;
    const VD s2 = h * f;
    const VD st = s2 * tmp;
    const VD y = s2 + st;
    const VD lo = (s2 - y) + st;
    const VD hi = 1.0 + y;
    const VD lo2 = ((1.0 - hi) + y) + lo;
    VD y2 = (hi + lo2) - 1.0;
    y2 = select(y2 == 0.0, splat(0.0), y2);  // -0 becomes +0
    const VD below = 0x1p-1022 * select(y < 1.0, y2, y);
    res = select(big, select(x < 0.0, below, pos), res);
    const VD overflow = select(x < 0.0, splat(0.0), splat(HUGE_VAL));
    res = select(huge, select(x == x, overflow, 1.0 + x), res);
    res = select(ax < 0x1p-54, 1.0 + x, res);
  }
  return res;
}

// Whole vectors, then the rest padded with zeros (x may equal out).
void ExpN(const double* x, size_t n, double* out) {
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) store(exp_vec(load(x + i)), out + i);
  if (i == n) return;
  double in[kLanes] = {}, res[kLanes];
  std::memcpy(in, x + i, (n - i) * sizeof(double));
  store(exp_vec(load(in)), res);
  std::memcpy(out + i, res, (n - i) * sizeof(double));
}

#undef XM_VINLINE
