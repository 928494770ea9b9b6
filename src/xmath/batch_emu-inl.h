// The batch kernels for x86-64 CPUs without fused multiply-add, on vectors of
// XM_EMU_LANES doubles (GCC's vector extensions, which clang shares). Included
// once per instruction set by batch_emu.cc, inside a namespace of its own and
// under that set's target attribute; hence no include guard.
//
// Each lane performs exactly the operations of the scalar code (sincos.cc,
// exp.cc) in the same order, with every fused multiply-add emulated exactly:
//   * where the product is exact (a short integer times a constant with a
//     short significand), the fma is the plain product and one rounded sum:
//     RN(c + a b) needs no emulation when a b has no rounding error;
//   * elsewhere by the algorithm of fma.h (Dekker's product, two-sum, the
//     low parts' sum rounded to odd, one final rounding), branch-free. Where
//     the addend is known to dominate (|a b| <= |c|/8 in every lane whose
//     result is used: the polynomials' steps), the product rounded to odd is
//     simply added to it (fma_small). Operands that are constants are split
//     once, at compile time.
// The proofs need every intermediate value far from underflow and overflow;
// the kernels take a vector only when all its lanes lie in a range that
// guarantees it (noted at each kernel) and hand the others to the scalar code
// with its complete emulation.
//
// The parts of the sine that no lane of a vector needs (the Taylor branch,
// or the table branch) are skipped: the blend would discard them anyway.

namespace XM_EMU_NAMESPACE {

#define XM_VINLINE inline __attribute__((always_inline))

constexpr int kLanes = XM_EMU_LANES;
typedef double VD __attribute__((vector_size(8 * XM_EMU_LANES)));
typedef int64_t VI __attribute__((vector_size(8 * XM_EMU_LANES)));

constexpr int64_t kSignBit = INT64_MIN;

XM_VINLINE VI bits(VD x) {
  return reinterpret_cast<VI>(x);
}
XM_VINLINE VD as_double(VI x) {
  return reinterpret_cast<VD>(x);
}
XM_VINLINE VD vabs(VD x) {
  return as_double(bits(x) & ~kSignBit);
}
XM_VINLINE VD copy_sign(VD magnitude, VD sign) {
  return as_double((bits(magnitude) & ~kSignBit) | (bits(sign) & kSignBit));
}
XM_VINLINE bool any_lane(VI m) {
  int64_t r = 0;
  for (int i = 0; i < kLanes; ++i) r |= m[i];
  return r != 0;
}
XM_VINLINE bool all_lanes(VI m) {
  int64_t r = -1;
  for (int i = 0; i < kLanes; ++i) r &= m[i];
  return r != 0;
}

// --- exact fused multiply-add ------------------------------------------------

// A value with its Veltkamp split into 26-bit halves, hi + lo = v exactly.
struct Sp {
  VD v, hi, lo;
};
struct ConstSp {
  double v, hi, lo;
};

XM_VINLINE Sp split(VD x) {
  const VD t = x * 134217729.0;  // 2^27 + 1
  const VD hi = t - (t - x);
  return {x, hi, x - hi};
}
constexpr ConstSp split_const(double x) {
  const double t = x * 134217729.0;
  const double hi = t - (t - x);
  return {x, hi, x - hi};
}
XM_VINLINE Sp splat(ConstSp c) {
  return {VD{} + c.v, VD{} + c.hi, VD{} + c.lo};
}

// An exact product ph + pl.
struct Prod {
  VD hi, lo;
};

// Dekker's product: every partial product of the halves is exact.
XM_VINLINE Prod prod(const Sp& a, const Sp& b) {
  const VD ph = a.v * b.v;
  return {ph, (((a.hi * b.hi - ph) + a.hi * b.lo) + a.lo * b.hi) + a.lo * b.lo};
}

// The same with a factor s of at most 26 significant bits: Veltkamp's split
// leaves such an s whole (s + 0), so Dekker's product loses its terms in the
// zero half and stays exact.
XM_VINLINE Prod prod_short(VD s, const Sp& b) {
  const VD ph = s * b.v;
  return {ph, (s * b.hi - ph) + s * b.lo};
}

/*
** Rounding to odd without a branch: v + e is an exact sum (e the rounding
** error of v = RN(v + e)); where e != 0 and v's significand is even, RO(v + e)
** is v moved one step toward v + e. That step is the rounded sum of v and a
** nudge of |v| (1 + 2^-52) 2^-53 with e's sign: more than half the spacing of
** the doubles on that side of v (the spacing below a power of two is half the
** one above) and less than one and a half of it. Returns minus the step where
** it is taken and +0 elsewhere, so that v - step_neg is RO(v + e), and is v
** itself, signed zero included, where nothing moves.
*/
XM_VINLINE VD ro_step_neg(VD v, VD e) {
  const VI need = (as_double(bits(v) & ~int64_t{1}) == v) & (e != 0.0);
  const VD nudge = v * 0x1.0000000000001p-53;
  // The nudge has v's sign; minus the step has the opposite of e's: flip the
  // nudge where v and e have the same sign.
  return as_double(need & (bits(nudge) ^ (~(bits(v) ^ bits(e)) & kSignBit)));
}

/*
** RN(c + p.hi + p.lo) for an exact product p: steps 2-4 of fma.h, any
** magnitudes. Signed zeros: the last two operations are w = m - sv and
** sh - w with m minus the rounding-to-odd step or +0. Where the low sum is
** zero, w is +0 and sh - w is exactly sh, whose sign (from c + ph) is fma's;
** a plain sh + v would turn -0 + (+0) into +0.
*/
XM_VINLINE VD finish(VD c, const Prod& p) {
  const VD sh = c + p.hi;
  const VD z = sh - c;
  const VD sl = (c - (sh - z)) + (p.hi - z);
  const VD sv = sl + p.lo;
  const VD z2 = sv - sl;
  const VD sve = (sl - (sv - z2)) + (p.lo - z2);
  const VD w = ro_step_neg(sv, sve) - sv;
  return sh - w;
}

/*
** RN(c + p.hi + p.lo) where |p| <= |c|/8 in every lane that counts (or the
** product is zero): RN(c + RO(p)), one step shorter than finish.
**
** Why it is exact: RN(c + t) as t varies changes only where c + t crosses a
** midpoint between doubles; near c (within |c|/8 of it, so at most one binade
** away) those are c plus multiples of g = ulp(c)/4. With |t| <= |c|/8,
** ulp(t) <= g/2, so those multiples are even multiples of ulp(t): doubles at
** t's scale with an even last bit. Where t = ph + pl is not a double, RO(t)
** is the odd one of the two doubles around t; no multiple of g lies between
** them, and RO(t) is none itself, so it lies strictly inside the same
** interval between midpoints as t, and c + RO(t) rounds as c + t. Where t is
** a double (pl = 0), RO(t) = t.
*/
XM_VINLINE VD fma_small(VD c, const Prod& p) {
  return c + (p.hi - ro_step_neg(p.hi, p.lo));
}

// fma(a, b, c) for any operands within the kernels' ranges.
XM_VINLINE VD fma_any(const Sp& a, const Sp& b, VD c) {
  return finish(c, prod(a, b));
}

/*
** RN(x y + 1.5 2^52) for |x y| < 2^51: x y rounded to an integer, ties to
** even, held in the low bits of the sum. With x y = ph + pl exactly, the
** integers' midpoints are multiples of ulp(ph), so ph + pl lies on the same
** side of each of them as ph unless ph is one: then a nonzero pl decides the
** tie that RN(ph + 1.5 2^52) broke to even. e = (t1 - 1.5 2^52) - ph is
** exact (|e| <= 1/2); it is +-1/2 exactly at a midpoint, and t1 is one step
** off when pl points the other way.
*/
XM_VINLINE VD fma_round52(VD x, ConstSp y) {
  const Prod p = prod(split(x), splat(y));
  const VD t1 = p.hi + kRound52;
  const VD e = (t1 - kRound52) - p.hi;
  const VI off = (vabs(e) == 0.5) & (e * p.lo < 0.0);
  return t1 - as_double(off & bits(e + e));
}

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
XM_VINLINE void sincos_vec(VD x, VD& sin_out, VD& cos_out) {
  const VD ax = vabs(x);
  const VI m_tiny = ax < bound(kTinyTop);
  const VI m_direct = ax < bound(kDirectTop);
  const VI m_middle = ax < bound(kMiddleTop);

  // Middle: a + da = pi/2 - |x|.
  const VD ym = kHp0 - ax;
  const VD am = ym + kHp1;
  const VD dam = (ym - am) + kHp1;

  // Reduced: x = xn pi/2 + (b + db). mp1, mp2 and pp3 have at most 27
  // significant bits and xn at most 26, so xn mp1, xn mp2 and xn pp3 are
  // exact and fma(-xn, mpi, y) is RN(y - xn mpi), one rounded subtraction.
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

  const VD a = m_direct ? x : m_middle ? am : ar;
  const VD da = m_direct ? VD{} : m_middle ? dam : dar;

  // The table row of i = round(|a| 128) <= 109, for S and C.
  const VD aa = vabs(a);
  const VD u = kRound45 + aa;
  const VD xr = aa - (u - kRound45);  // |a| - i/128, exact
  VD sn, ssn, cs, ccs;
  for (int k = 0; k < kLanes; ++k) {
    const double* row = &kSinCosTable[4 * static_cast<uint32_t>(bits(u)[k])];
    sn[k] = row[0];
    ssn[k] = row[1];
    cs[k] = row[2];
    ccs[k] = row[3];
  }

  // S, the sine of a + da.
  const VI m_taylor = aa < kTaylorBound;
  VD s_taylor{}, s_table{};
  if (any_lane(m_taylor)) {
    const VD xx = a * a;
    const Sp xxs = split(xx);
    VD p = fma_small(VD{} + kS4, prod(splat(kS5Sp), xxs));
    p = fma_small(VD{} + kS3, prod(split(p), xxs));
    p = fma_small(VD{} + kS2, prod(split(p), xxs));
    p = fma_small(VD{} + kS1, prod(split(p), xxs));
    const VD inner = fma_any(split(p), split(a), -(0.5 * da));
    s_taylor = a + fma_any(xxs, split(inner), da);
  }
  if (!all_lanes(m_taylor)) {
    const VD dxs = a <= 0.0 ? -da : da;
    const VD xx = xr * xr;
    const Sp xxs = split(xx);
    const VD q = fma_small(VD{} + kSn3, prod(xxs, splat(kSn5Sp)));
    const VD ss = xr + fma_any(split(xr * xx), split(q), dxs);
    const VD cp1 = fma_small(VD{} + kCs4, prod(xxs, splat(kCs6Sp)));
    const VD cp = fma_small(VD{} + kCs2, prod(xxs, split(cp1)));
    const VD sc = fma_any(split(xr), split(dxs), xx * cp);
    const Sp sss = split(ss);
    const VD w1 = fma_any(sss, split(ccs), ssn);
    const VD w2 = fma_any(split(-sc), split(sn), w1);
    const VD cor = fma_any(sss, split(cs), w2);
    s_table = copy_sign(sn + cor, a);
  }
  const VD sv = m_taylor ? s_taylor : s_table;

  // C, the cosine of a + da.
  const VD dxc = a < 0.0 ? -da : da;
  const VD xc = xr + dxc;
  const VD xx = xc * xc;
  const Sp xxs = split(xx);
  const VD q = fma_small(VD{} + kSn3, prod(xxs, splat(kSn5Sp)));
  const VD s = fma_small(xc, prod(split(xc * xx), split(q)));
  const VD cp1 = fma_small(VD{} + kCs4, prod(xxs, splat(kCs6Sp)));
  const VD cp = fma_small(VD{} + kCs2, prod(xxs, split(cp1)));
  const VD c = xx * cp;
  const VD w1 = fma_any(split(-s), split(ssn), ccs);
  const VD w2 = fma_any(split(-cs), split(c), w1);
  const VD cor = fma_any(split(-sn), split(s), w2);
  const VD cv = cs + cor;

  // Direct: (S, C). Middle: (copysign(C, x), S). Reduced: C negated for
  // n & 2, then swapped for n odd.
  const VI mid_only = ~m_direct & m_middle;
  const VI red_only = ~m_middle;
  const VI swap = mid_only | (red_only & n_odd);
  const VD cn = mid_only ? copy_sign(cv, x) : (red_only & n_high) ? -cv : cv;
  const VD s_res = swap ? cn : sv;
  const VD c_res = swap ? sv : cn;
  sin_out = m_tiny ? x : s_res;
  cos_out = m_tiny ? VD{} + 1.0 : c_res;
}

void SinCosN(const double* x, size_t n, double* s, double* c) {
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    VD v;
    std::memcpy(&v, x + i, sizeof v);
    if (!all_lanes(vabs(v) < bound(kReduceTop))) {  // huge, inf or NaN (which fails <)
      for (size_t j = i; j < i + kLanes; ++j) sincos_emulated(x[j], &s[j], &c[j]);
      continue;
    }
    VD vs, vc;
    sincos_vec(v, vs, vc);
    std::memcpy(s + i, &vs, sizeof vs);
    std::memcpy(c + i, &vc, sizeof vc);
  }
  for (; i < n; ++i) sincos_emulated(x[i], &s[i], &c[i]);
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
  const VD xs = huge ? VD{} : x;
  const VD kd0 = fma_round52(xs, kInvLn2NSp);
  const VD kd = kd0 - kRound52;
  const VD r1 = HWY_UNLIKELY(any_lane(vabs(xs) >= 1023.0))
                    ? finish(xs, prod_short(kd, splat(kNegLn2HiNSp)))
                    : xs + kd * kNegLn2HiN;
  const VD r = finish(r1, prod_short(kd, splat(kNegLn2LoNSp)));

  // Per lane: the table row, H_j, and the power of two the last step's result
  // is scaled by (for x <= -512 the one the scale itself is scaled by).
  const VI big = ~(ax < 512.0);
  VD tail, h, f;
  for (int i = 0; i < kLanes; ++i) {
    const int64_t k = static_cast<int64_t>(kd[i]);
    const int64_t j = k & 127, m = k >> 7;
    tail[i] = std::bit_cast<double>(kExpTable[2 * j]);
    h[i] = std::bit_cast<double>(kExpTable[2 * j + 1] + (static_cast<uint64_t>(j) << 45));
    const int64_t e = big[i] == 0 ? m : xs[i] > 0 ? m - 1009 : m + 1022;
    f[i] = pow2(e);
  }
  const VD r2 = r * r;
  const Sp rs = split(r);
  const VD q1 = fma_small(VD{} + kExpC4, prod(rs, splat(kExpC5Sp)));
  const VD q2 = fma_small(VD{} + kExpC2, prod(rs, splat(kExpC3Sp)));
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
    y2 = y2 == 0.0 ? VD{} : y2;  // -0 becomes +0
    const VD neg = 0x1p-1022 * (y < 1.0 ? y2 : y);
    res = big ? (x < 0.0 ? neg : pos) : res;
    const VD overflow = x < 0.0 ? VD{} : VD{} + HUGE_VAL;
    res = huge ? (x == x ? overflow : 1.0 + x) : res;
    res = ax < 0x1p-54 ? 1.0 + x : res;
  }
  return res;
}

void ExpN(const double* x, size_t n, double* out) {
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    VD v;
    std::memcpy(&v, x + i, sizeof v);
    const VD e = exp_vec(v);
    std::memcpy(out + i, &e, sizeof e);
  }
  for (; i < n; ++i) out[i] = exp_emulated(x[i]);
}

#undef XM_VINLINE

}  // namespace XM_EMU_NAMESPACE
