// The vector kernels of sincos and exp, for the dispatch of batch.cc.
//
// Included by batch.cc once for each instruction set that Highway's
// foreach_target.h compiles it for, each time inside that target's namespace
// (xm::N_AVX3, xm::N_AVX2, xm::N_NEON, ...) and under its function
// attributes; hence the guard that flips with HWY_TARGET_TOGGLE instead of
// an include guard. The target set (HWY_DISABLED_TARGETS) is batch.cc's, set
// before any Highway header.
//
// The vector code performs, lane by lane, exactly the operations of the scalar
// code (sincos.cc, exp.cc) in the same order: each path is computed for every
// lane and the lanes' results are blended, so there are no branches on the
// data. Only targets with native fused multiply-add take it (Highway emulates
// MulAdd elsewhere, as a rounded product and a rounded sum, which is not the
// same operation); on the others nothing is compiled here. x86-64 CPUs
// without it run the vector code of batch_emu.cc, with the fma emulated
// exactly.
//
// A sincos vector with a lane outside the vector paths (|x| >= 105414350,
// inf, NaN) is done by the scalar code, lane by lane; exp has every path in
// the vector code.
#if defined(XMATH_BATCH_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef XMATH_BATCH_INL_H_
#undef XMATH_BATCH_INL_H_
#else
#define XMATH_BATCH_INL_H_
#endif

#include "hwy/highway.h"
#include "xmath/consts.h"
#include "xmath/impl.h"

HWY_BEFORE_NAMESPACE();
namespace xm {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_NATIVE_FMA && HWY_HAVE_FLOAT64 && HWY_TARGET != HWY_EMU128 && HWY_TARGET != HWY_SCALAR

// The features this target's code is compiled for: what the dispatch asks the
// CPU for.
#ifdef HWY_TARGET_STR
constexpr const char* kTargetFeatures = HWY_TARGET_STR;
#else
constexpr const char* kTargetFeatures = "";
#endif

/*
** The four values of each lane's table row (row holds 4 i). With four or eight
** lanes the rows are loaded whole and transposed, which is cheaper than four
** gathers: row k sits in 128-bit blocks as (sn, ssn), (cs, ccs); interleaving
** rows pairwise gives blocks (sn of both), (cs of both), and blocks from two
** such pairs are merged so that lane k ends up with row k.
*/
template <class D>
HWY_INLINE void TableRows(D d, hn::Vec<hn::RebindToSigned<D>> row, hn::Vec<D>* sn, hn::Vec<D>* ssn,
                          hn::Vec<D>* cs, hn::Vec<D>* ccs) {
  using V = hn::Vec<D>;
  constexpr size_t kLanes = hn::MaxLanes(D());
  if constexpr (kLanes == 4 || kLanes == 8) {
    const hn::RebindToSigned<D> di;
    HWY_ALIGN int64_t at[kLanes];
    hn::Store(row, di, at);
    V z0, z1, z2, z3;  // rows 0..3 (and 4..7 in the upper halves)
    if constexpr (kLanes == 4) {
      z0 = hn::LoadU(d, kSinCosTable + at[0]);
      z1 = hn::LoadU(d, kSinCosTable + at[1]);
      z2 = hn::LoadU(d, kSinCosTable + at[2]);
      z3 = hn::LoadU(d, kSinCosTable + at[3]);
    } else {
      const hn::Half<D> dh;
      z0 = hn::Combine(d, hn::LoadU(dh, kSinCosTable + at[4]), hn::LoadU(dh, kSinCosTable + at[0]));
      z1 = hn::Combine(d, hn::LoadU(dh, kSinCosTable + at[5]), hn::LoadU(dh, kSinCosTable + at[1]));
      z2 = hn::Combine(d, hn::LoadU(dh, kSinCosTable + at[6]), hn::LoadU(dh, kSinCosTable + at[2]));
      z3 = hn::Combine(d, hn::LoadU(dh, kSinCosTable + at[7]), hn::LoadU(dh, kSinCosTable + at[3]));
    }
    const V t0 = hn::InterleaveLower(d, z0, z1), t1 = hn::InterleaveUpper(d, z0, z1);
    const V t2 = hn::InterleaveLower(d, z2, z3), t3 = hn::InterleaveUpper(d, z2, z3);
    *sn = hn::OddEvenBlocks(hn::SwapAdjacentBlocks(t2), t0);
    *cs = hn::OddEvenBlocks(t2, hn::SwapAdjacentBlocks(t0));
    *ssn = hn::OddEvenBlocks(hn::SwapAdjacentBlocks(t3), t1);
    *ccs = hn::OddEvenBlocks(t3, hn::SwapAdjacentBlocks(t1));
  } else {
    *sn = hn::GatherIndex(d, kSinCosTable + 0, row);
    *ssn = hn::GatherIndex(d, kSinCosTable + 1, row);
    *cs = hn::GatherIndex(d, kSinCosTable + 2, row);
    *ccs = hn::GatherIndex(d, kSinCosTable + 3, row);
  }
}

/*
** sincos of one vector whose lanes all lie below the reduction bound. The
** lanes are classed by the upper word k of |x| (tiny, direct, middle,
** reduced), each class's (a, da) is formed, S and C are evaluated once for all
** lanes, and the class decides the swap and the signs.
*/
template <class D>
HWY_INLINE void SinCosVec(D d, hn::Vec<D> x, hn::Vec<D>& sin_out, hn::Vec<D>& cos_out) {
  using V = hn::Vec<D>;
  const hn::RebindToSigned<D> di;

  const V ax = hn::Abs(x);
  const auto k = hn::ShiftRight<32>(hn::BitCast(di, ax));
  const auto m_tiny = hn::RebindMask(d, hn::Lt(k, hn::Set(di, kTinyTop)));
  const auto m_direct = hn::RebindMask(d, hn::Lt(k, hn::Set(di, kDirectTop)));
  const auto m_middle = hn::RebindMask(d, hn::Lt(k, hn::Set(di, kMiddleTop)));

  // Middle: a + da = pi/2 - |x|.
  const V ym = hn::Sub(hn::Set(d, kHp0), ax);
  const V am = hn::Add(ym, hn::Set(d, kHp1));
  const V dam = hn::Add(hn::Sub(ym, am), hn::Set(d, kHp1));

  // Reduced: x = xn pi/2 + (b + db), n = xn mod 4.
  const V t = hn::MulAdd(x, hn::Set(d, kTwoOverPi), hn::Set(d, kRound52));
  const V xn = hn::Sub(t, hn::Set(d, kRound52));
  const auto n = hn::And(hn::BitCast(di, t), hn::Set(di, 3));
  const V y = hn::NegMulAdd(xn, hn::Set(d, kMp2), hn::NegMulAdd(xn, hn::Set(d, kMp1), x));
  const V t2 = hn::NegMulAdd(xn, hn::Set(d, kPp3), y);
  V db = hn::NegMulAdd(xn, hn::Set(d, kPp3), hn::Sub(y, t2));
  const V b = hn::NegMulAdd(xn, hn::Set(d, kPp4), t2);
  db = hn::Add(db, hn::NegMulAdd(xn, hn::Set(d, kPp4), hn::Sub(t2, b)));
  const auto n_odd = hn::RebindMask(d, hn::Eq(hn::And(n, hn::Set(di, 1)), hn::Set(di, 1)));
  const auto n_high = hn::RebindMask(d, hn::Eq(hn::And(n, hn::Set(di, 2)), hn::Set(di, 2)));
  const auto n_turn = hn::Xor(n_odd, n_high);  // n is 1 or 2
  const V ar = hn::IfThenElse(n_turn, hn::Neg(b), b);
  const V dar = hn::IfThenElse(n_turn, hn::Neg(db), db);

  const V a = hn::IfThenElse(m_direct, x, hn::IfThenElse(m_middle, am, ar));
  const V da = hn::IfThenElse(m_direct, hn::Zero(d), hn::IfThenElse(m_middle, dam, dar));

  // The table row for both S and C: i = round(|a| 128), at most 109 since
  // every lane here has |a| < 0.86.
  const V aa = hn::Abs(a);
  const V u = hn::Add(hn::Set(d, kRound45), aa);
  const auto row = hn::ShiftLeft<2>(hn::And(hn::BitCast(di, u), hn::Set(di, 0xffffffff)));
  V sn, ssn, cs, ccs;
  TableRows(d, row, &sn, &ssn, &cs, &ccs);
  const V xr = hn::Sub(aa, hn::Sub(u, hn::Set(d, kRound45)));  // |a| - i/128, exact

  // S, Taylor branch.
  const V xx = hn::Mul(a, a);
  const V p = hn::MulAdd(
      hn::MulAdd(hn::MulAdd(hn::MulAdd(hn::Set(d, kS5), xx, hn::Set(d, kS4)), xx, hn::Set(d, kS3)),
                 xx, hn::Set(d, kS2)),
      xx, hn::Set(d, kS1));
  const V tt = hn::MulAdd(xx, hn::MulAdd(p, a, hn::Neg(hn::Mul(hn::Set(d, 0.5), da))), da);
  const V s_taylor = hn::Add(a, tt);
  // S, table branch (dx turned round for a <= 0).
  const V dxs = hn::IfThenElse(hn::Le(a, hn::Zero(d)), hn::Neg(da), da);
  const V xs2 = hn::Mul(xr, xr);
  const V ss = hn::Add(
      xr, hn::MulAdd(hn::Mul(xr, xs2), hn::MulAdd(xs2, hn::Set(d, kSn5), hn::Set(d, kSn3)), dxs));
  const V cs_poly = hn::MulAdd(xs2, hn::MulAdd(xs2, hn::Set(d, kCs6), hn::Set(d, kCs4)), hn::Set(d, kCs2));
  const V sc = hn::MulAdd(xr, dxs, hn::Mul(xs2, cs_poly));
  const V cor_s = hn::MulAdd(ss, cs, hn::NegMulAdd(sc, sn, hn::MulAdd(ss, ccs, ssn)));
  const V s_table = hn::CopySign(hn::Add(sn, cor_s), a);
  const V sv = hn::IfThenElse(hn::Lt(aa, hn::Set(d, kTaylorBound)), s_taylor, s_table);

  // C (dx turned round for a < 0).
  const V dxc = hn::IfThenElse(hn::Lt(a, hn::Zero(d)), hn::Neg(da), da);
  const V xc = hn::Add(xr, dxc);
  const V xc2 = hn::Mul(xc, xc);
  const V cs_s =
      hn::MulAdd(hn::Mul(xc, xc2), hn::MulAdd(xc2, hn::Set(d, kSn5), hn::Set(d, kSn3)), xc);
  const V cs_c = hn::Mul(
      xc2, hn::MulAdd(xc2, hn::MulAdd(xc2, hn::Set(d, kCs6), hn::Set(d, kCs4)), hn::Set(d, kCs2)));
  const V cor_c = hn::NegMulAdd(sn, cs_s, hn::NegMulAdd(cs, cs_c, hn::NegMulAdd(cs_s, ssn, ccs)));
  const V cv = hn::Add(cs, cor_c);

  // Direct: (S, C). Middle: (copysign(C, x), S). Reduced: C negated for n & 2,
  // then swapped for n odd.
  const auto mid_only = hn::AndNot(m_direct, m_middle);
  const auto red_only = hn::Not(m_middle);
  const auto swap = hn::Or(mid_only, hn::And(red_only, n_odd));
  const V cn = hn::IfThenElse(mid_only, hn::CopySign(cv, x),
                              hn::IfThenElse(hn::And(red_only, n_high), hn::Neg(cv), cv));
  const V s_res = hn::IfThenElse(swap, cn, sv);
  const V c_res = hn::IfThenElse(swap, sv, cn);
  sin_out = hn::IfThenElse(m_tiny, x, s_res);
  cos_out = hn::IfThenElse(m_tiny, hn::Set(d, 1.0), c_res);
}

void SinCosN(const double* HWY_RESTRICT x, size_t n, double* HWY_RESTRICT s,
             double* HWY_RESTRICT c) {
  const hn::ScalableTag<double> d;
  const hn::RebindToSigned<decltype(d)> di;
  const size_t lanes = hn::Lanes(d);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    const auto v = hn::LoadU(d, x + i);
    const auto k = hn::ShiftRight<32>(hn::BitCast(di, hn::Abs(v)));
    if (HWY_UNLIKELY(!hn::AllTrue(di, hn::Lt(k, hn::Set(di, kReduceTop))))) {
      for (size_t j = i; j < i + lanes; ++j) sincos_fused(x[j], &s[j], &c[j]);
      continue;
    }
    hn::Vec<decltype(d)> vs, vc;
    SinCosVec(d, v, vs, vc);
    hn::StoreU(vs, d, s + i);
    hn::StoreU(vc, d, c + i);
  }
  for (; i < n; ++i) sincos_fused(x[i], &s[i], &c[i]);
}

// sin and cos of x[k] - y, the difference rounded first (as the scalar
// code would get it), with x0 in place of x[0]. The subtraction is done in
// the vector, so arguments that were just computed (y, x0) reach it in a
// register rather than through memory.
void SinCosSubN(double x0, const double* HWY_RESTRICT x, size_t n, double y, double* HWY_RESTRICT s,
                double* HWY_RESTRICT c) {
  const hn::ScalableTag<double> d;
  const hn::RebindToSigned<decltype(d)> di;
  const size_t lanes = hn::Lanes(d);
  const auto vy = hn::Set(d, y);
  const auto first = hn::FirstN(d, 1);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    auto xv = hn::LoadU(d, x + i);
    if (i == 0) xv = hn::IfThenElse(first, hn::Set(d, x0), xv);
    const auto v = hn::Sub(xv, vy);
    const auto k = hn::ShiftRight<32>(hn::BitCast(di, hn::Abs(v)));
    if (HWY_UNLIKELY(!hn::AllTrue(di, hn::Lt(k, hn::Set(di, kReduceTop))))) {
      for (size_t j = i; j < i + lanes; ++j) sincos_fused((j == 0 ? x0 : x[j]) - y, &s[j], &c[j]);
      continue;
    }
    hn::Vec<decltype(d)> vs, vc;
    SinCosVec(d, v, vs, vc);
    hn::StoreU(vs, d, s + i);
    hn::StoreU(vc, d, c + i);
  }
  for (; i < n; ++i) sincos_fused((i == 0 ? x0 : x[i]) - y, &s[i], &c[i]);
}

// SinCosSubN for two subtrahends at once, y0 into s[0..n), y1 into
// s[n..2n): where n is one vector, both vectors are evaluated side by side.
void SinCosSub2N(double x0, const double* HWY_RESTRICT x, size_t n, double y0, double y1,
                 double* HWY_RESTRICT s, double* HWY_RESTRICT c) {
  const hn::ScalableTag<double> d;
  const hn::RebindToSigned<decltype(d)> di;
  if (n != hn::Lanes(d)) {
    SinCosSubN(x0, x, n, y0, s, c);
    SinCosSubN(x0, x, n, y1, s + n, c + n);
    return;
  }
  const auto xv = hn::IfThenElse(hn::FirstN(d, 1), hn::Set(d, x0), hn::LoadU(d, x));
  const auto v0 = hn::Sub(xv, hn::Set(d, y0));
  const auto v1 = hn::Sub(xv, hn::Set(d, y1));
  const auto top = hn::Set(di, kReduceTop);
  const auto k0 = hn::ShiftRight<32>(hn::BitCast(di, hn::Abs(v0)));
  const auto k1 = hn::ShiftRight<32>(hn::BitCast(di, hn::Abs(v1)));
  if (HWY_UNLIKELY(!hn::AllTrue(di, hn::And(hn::Lt(k0, top), hn::Lt(k1, top))))) {
    SinCosSubN(x0, x, n, y0, s, c);
    SinCosSubN(x0, x, n, y1, s + n, c + n);
    return;
  }
  hn::Vec<decltype(d)> s0, c0, s1, c1;
  SinCosVec(d, v0, s0, c0);
  SinCosVec(d, v1, s1, c1);
  hn::StoreU(s0, d, s);
  hn::StoreU(c0, d, c);
  hn::StoreU(s1, d, s + n);
  hn::StoreU(c1, d, c + n);
}

/*
** The two words of each lane's exp table row (idx holds 2 j). With four or
** eight lanes the rows, one 128-bit block each, are loaded into two vectors
** (even rows, odd rows) and interleaved, which is cheaper than two gathers.
*/
template <class DU>
HWY_INLINE void ExpRows(DU du, hn::Vec<hn::RebindToSigned<DU>> idx, hn::Vec<DU>* tail,
                        hn::Vec<DU>* base) {
  using VU = hn::Vec<DU>;
  constexpr size_t kLanes = hn::MaxLanes(DU());
  if constexpr (kLanes == 4 || kLanes == 8) {
    const hn::RebindToSigned<DU> di;
    HWY_ALIGN int64_t at[kLanes];
    hn::Store(idx, di, at);
    const hn::Half<DU> dh;
    VU even, odd;  // rows 0, 2, 4, 6 and rows 1, 3, 5, 7, one per block
    if constexpr (kLanes == 4) {
      even = hn::Combine(du, hn::LoadU(dh, kExpTable + at[2]), hn::LoadU(dh, kExpTable + at[0]));
      odd = hn::Combine(du, hn::LoadU(dh, kExpTable + at[3]), hn::LoadU(dh, kExpTable + at[1]));
    } else {
      const hn::Half<decltype(dh)> dq;
      even = hn::Combine(
          du, hn::Combine(dh, hn::LoadU(dq, kExpTable + at[6]), hn::LoadU(dq, kExpTable + at[4])),
          hn::Combine(dh, hn::LoadU(dq, kExpTable + at[2]), hn::LoadU(dq, kExpTable + at[0])));
      odd = hn::Combine(
          du, hn::Combine(dh, hn::LoadU(dq, kExpTable + at[7]), hn::LoadU(dq, kExpTable + at[5])),
          hn::Combine(dh, hn::LoadU(dq, kExpTable + at[3]), hn::LoadU(dq, kExpTable + at[1])));
    }
    *tail = hn::InterleaveLower(du, even, odd);
    *base = hn::InterleaveUpper(du, even, odd);
  } else {
    *tail = hn::GatherIndex(du, kExpTable, idx);
    *base = hn::GatherIndex(du, kExpTable + 1, idx);
  }
}

/*
** exp of one vector. The main path runs on every lane (its table index is
** always in range). Edge lanes take their results afterwards: below 2^-54 and
** NaN 1 + x; from 1024 up 0 below zero (-inf included) and +inf above; from
** 512 up the scaled last step of the scalar code, both signs computed and
** blended.
*/
template <class D>
HWY_INLINE hn::Vec<D> ExpVec(D d, hn::Vec<D> x) {
  using V = hn::Vec<D>;
  const hn::RebindToUnsigned<D> du;
  const hn::RebindToSigned<D> di;
  const V kd0 = hn::MulAdd(x, hn::Set(d, kInvLn2N), hn::Set(d, kRound52));
  const auto ki = hn::BitCast(du, kd0);
  const V kd = hn::Sub(kd0, hn::Set(d, kRound52));
  const V r = hn::MulAdd(kd, hn::Set(d, kNegLn2LoN), hn::MulAdd(kd, hn::Set(d, kNegLn2HiN), x));
  const auto idx = hn::BitCast(di, hn::ShiftLeft<1>(hn::And(ki, hn::Set(du, 127))));
  hn::Vec<decltype(du)> tail_bits, scale_base;
  ExpRows(du, idx, &tail_bits, &scale_base);
  const V tail = hn::BitCast(d, tail_bits);
  const auto sbits = hn::Add(scale_base, hn::ShiftLeft<45>(ki));
  const V r2 = hn::Mul(r, r);
  const V tmp = hn::MulAdd(hn::Mul(r2, r2), hn::MulAdd(r, hn::Set(d, kExpC5), hn::Set(d, kExpC4)),
                           hn::MulAdd(r2, hn::MulAdd(r, hn::Set(d, kExpC3), hn::Set(d, kExpC2)),
                                      hn::Add(tail, r)));
  const V scale = hn::BitCast(d, sbits);
  const V res = hn::MulAdd(scale, tmp, scale);

  const auto top = hn::And(hn::ShiftRight<52>(hn::BitCast(di, x)), hn::Set(di, 0x7ff));
  const auto m_edge = hn::RebindMask(d, hn::Or(hn::Lt(top, hn::Set(di, kExpTinyTop)),
                                               hn::Gt(top, hn::Set(di, kExpBigTop - 1))));
  if (HWY_LIKELY(hn::AllFalse(d, m_edge))) return res;

  // 512 <= |x| < 1024: k >= 0 lowers the scale by 2^1009 and raises the
  // result again; k < 0 raises it by 2^1022 and forms a result below 1 in
  // double-double before scaling back, as the scalar code does.
  const V one = hn::Set(d, 1.0);
  const V s_pos = hn::BitCast(d, hn::Sub(sbits, hn::Set(du, uint64_t{1009} << 52)));
  const V r_pos = hn::Mul(hn::Set(d, 0x1p1009), hn::MulAdd(s_pos, tmp, s_pos));
  const V s_neg = hn::BitCast(d, hn::Add(sbits, hn::Set(du, uint64_t{1022} << 52)));
  const V st = hn::Mul(s_neg, tmp);
  const V y = hn::Add(s_neg, st);
  const V lo = hn::Add(hn::Sub(s_neg, y), st);
  const V hi = hn::Add(one, y);
  const V lo2 = hn::Add(hn::Add(hn::Sub(one, hi), y), lo);
  V y2 = hn::Sub(hn::Add(hi, lo2), one);
  y2 = hn::IfThenZeroElse(hn::Eq(y2, hn::Zero(d)), y2);  // -0 becomes +0
  const V r_neg = hn::Mul(hn::Set(d, 0x1p-1022), hn::IfThenElse(hn::Lt(y, one), y2, y));
  const auto k_neg = hn::RebindMask(
      d, hn::Eq(hn::And(ki, hn::Set(du, 0x80000000u)), hn::Set(du, 0x80000000u)));
  const V scaled = hn::IfThenElse(k_neg, r_neg, r_pos);

  const V one_plus = hn::Add(one, x);
  const auto huge = hn::RebindMask(d, hn::Gt(top, hn::Set(di, kExpHugeTop - 1)));
  const auto big = hn::RebindMask(d, hn::Gt(top, hn::Set(di, kExpBigTop - 1)));
  const V overflow = hn::IfThenElse(hn::Lt(x, hn::Zero(d)), hn::Zero(d), hn::Set(d, HUGE_VAL));
  const V from_huge = hn::IfThenElse(hn::IsNaN(x), one_plus, overflow);
  const V edge = hn::IfThenElse(huge, from_huge, hn::IfThenElse(big, scaled, one_plus));
  return hn::IfThenElse(m_edge, edge, res);
}

void ExpN(const double* HWY_RESTRICT x, size_t n, double* out) {
  const hn::ScalableTag<double> d;
  const size_t lanes = hn::Lanes(d);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) hn::StoreU(ExpVec(d, hn::LoadU(d, x + i)), d, out + i);
  for (; i < n; ++i) out[i] = exp_fused(x[i]);
}

#endif  // targets without native FMA compile nothing here and are never chosen

}  // namespace HWY_NAMESPACE
}  // namespace xm
HWY_AFTER_NAMESPACE();

#endif  // the per-target guard
