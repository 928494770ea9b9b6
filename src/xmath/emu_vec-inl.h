// Vectors and exact fused multiply-add for the kernels of batch_emu-inl.h.
// Included with them once per instruction set, inside the set's namespace and
// under its target attribute; hence no include guard.
//
// A vector VD holds two registers of XM_EMU_WIDTH doubles (GCC's vector
// extensions, which clang shares). Every operation is applied to both in
// turn, so the code carries two independent dependency chains side by side:
// the emulation is a long chain of dependent operations, and one register's
// chain alone leaves most of the CPU idle. The two registers are two members
// rather than an array, so that even an unoptimised or sanitised build keeps
// them in registers.
//
// Exact fused multiply-add, branch-free:
//   * fma_any: the algorithm of fma.h (Dekker's product, two-sum, the low
//     parts' sum rounded to odd, one final rounding), for any operands far
//     from underflow and overflow;
//   * fma_small: where the product is at most an eighth of the addend, the
//     product rounded to odd is simply added to it;
//   * constants are split once, at compile time; a short factor needs no
//     split (prod_short).

constexpr int kWidth = XM_EMU_WIDTH;
constexpr int kLanes = 2 * kWidth;

#define XM_VINLINE inline __attribute__((always_inline))

typedef double NativeD __attribute__((vector_size(8 * XM_EMU_WIDTH)));
typedef int64_t NativeI __attribute__((vector_size(8 * XM_EMU_WIDTH)));

// Doubles, and masks or bit patterns (one 64-bit integer per lane): lanes
// 0 to kWidth - 1 in p0, the others in p1.
struct VD {
  NativeD p0, p1;
};
struct VI {
  NativeI p0, p1;
};

XM_VINLINE VD splat(double x) {
  return {NativeD{} + x, NativeD{} + x};
}
XM_VINLINE VD load(const double* x) {
  VD r;
  std::memcpy(&r.p0, x, sizeof r.p0);
  std::memcpy(&r.p1, x + kWidth, sizeof r.p1);
  return r;
}
XM_VINLINE void store(VD v, double* x) {
  std::memcpy(x, &v.p0, sizeof v.p0);
  std::memcpy(x + kWidth, &v.p1, sizeof v.p1);
}
// Lane i, for an i the compiler knows (as in build's calls).
XM_VINLINE double lane(VD v, int i) {
  return i < kWidth ? v.p0[i] : v.p1[i - kWidth];
}
XM_VINLINE int64_t lane(VI v, int i) {
  return i < kWidth ? v.p0[i] : v.p1[i - kWidth];
}
// The vector whose lane i is value(i): the lanes' scalar work (table loads)
// stays in registers; written to an array and loaded as a vector, it would
// wait for the stores to drain.
template <class F>
XM_VINLINE VD build(F value) {
  static_assert(kWidth == 2 || kWidth == 4);
  if constexpr (kWidth == 2) {
    return {NativeD{value(0), value(1)}, NativeD{value(2), value(3)}};
  } else {
    return {NativeD{value(0), value(1), value(2), value(3)},
            NativeD{value(4), value(5), value(6), value(7)}};
  }
}

// A comparison's mask as plain bits. GCC treats masks combined with & and |,
// or ANDed with values, as conditionals; without blend instructions (SSE2),
// or for 256-bit integer operations (which AVX lacks), it then carries them
// out lane by lane or in halves. An empty asm on each comparison's result
// hides where the mask came from, and the masks stay plain bitwise
// operations (a quarter less time for the AVX kernels, a third for SSE2).
XM_VINLINE VI mask_bits(VI m) {
  __asm__("" : "+x"(m.p0), "+x"(m.p1));
  return m;
}

#define XM_BINARY(RET, OP, A, B, E0, E1) \
  XM_VINLINE RET operator OP(A a, B b) { return {E0, E1}; }
#define XM_ARITH(OP)                                             \
  XM_BINARY(VD, OP, VD, VD, a.p0 OP b.p0, a.p1 OP b.p1)          \
  XM_BINARY(VD, OP, VD, double, a.p0 OP b, a.p1 OP b)            \
  XM_BINARY(VD, OP, double, VD, a OP b.p0, a OP b.p1)
XM_ARITH(+)
XM_ARITH(-)
XM_ARITH(*)
#define XM_COMPARE(OP)                                                    \
  XM_VINLINE VI operator OP(VD a, VD b) {                                 \
    return mask_bits(VI{a.p0 OP b.p0, a.p1 OP b.p1});                     \
  }                                                                       \
  XM_VINLINE VI operator OP(VD a, double b) {                             \
    return mask_bits(VI{a.p0 OP b, a.p1 OP b});                           \
  }
XM_COMPARE(<)
XM_COMPARE(<=)
XM_COMPARE(>)
XM_COMPARE(>=)
XM_COMPARE(==)
XM_COMPARE(!=)
#define XM_BITWISE(OP)                                           \
  XM_BINARY(VI, OP, VI, VI, a.p0 OP b.p0, a.p1 OP b.p1)          \
  XM_BINARY(VI, OP, VI, int64_t, a.p0 OP b, a.p1 OP b)
XM_BITWISE(&)
XM_BITWISE(|)
XM_BITWISE(^)
XM_BINARY(VI, <<, VI, int, a.p0 << b, a.p1 << b)
XM_VINLINE VI operator!=(VI a, int64_t b) {
  return mask_bits(VI{a.p0 != b, a.p1 != b});
}
#undef XM_BITWISE
#undef XM_COMPARE
#undef XM_ARITH
#undef XM_BINARY

XM_VINLINE VD operator-(VD a) {
  return {-a.p0, -a.p1};
}
XM_VINLINE VI operator~(VI a) {
  return {~a.p0, ~a.p1};
}
XM_VINLINE VI bits(VD x) {
  return {reinterpret_cast<NativeI>(x.p0), reinterpret_cast<NativeI>(x.p1)};
}
XM_VINLINE VD as_double(VI x) {
  return {reinterpret_cast<NativeD>(x.p0), reinterpret_cast<NativeD>(x.p1)};
}
// m ? a : b, lane by lane (m all ones or all zeros in each lane).
XM_VINLINE VD select(VI m, VD a, VD b) {
  return as_double((bits(a) & m) | (bits(b) & ~m));
}

constexpr int64_t kSignBit = INT64_MIN;

XM_VINLINE VD vabs(VD x) {
  return as_double(bits(x) & ~kSignBit);
}
XM_VINLINE VD copy_sign(VD magnitude, VD sign) {
  return as_double((bits(magnitude) & ~kSignBit) | (bits(sign) & kSignBit));
}
XM_VINLINE bool any_lane(VI m) {
  const NativeI r = m.p0 | m.p1;
  int64_t s = 0;
  for (int i = 0; i < kWidth; ++i) s |= r[i];
  return s != 0;
}
XM_VINLINE bool all_lanes(VI m) {
  const NativeI r = m.p0 & m.p1;
  int64_t s = -1;
  for (int i = 0; i < kWidth; ++i) s &= r[i];
  return s != 0;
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
  return {splat(c.v), splat(c.hi), splat(c.lo)};
}

// An exact product ph + pl.
struct Prod {
  VD hi, lo;
};

// Dekker's product: every partial product of the halves is exact.
XM_VINLINE Prod prod(Sp a, Sp b) {
  const VD ph = a.v * b.v;
  return {ph, (((a.hi * b.hi - ph) + a.hi * b.lo) + a.lo * b.hi) + a.lo * b.lo};
}

// The same with a factor s of at most 26 significant bits: Veltkamp's split
// leaves such an s whole (s + 0), so Dekker's product loses its terms in the
// zero half and stays exact.
XM_VINLINE Prod prod_short(VD s, Sp b) {
  const VD ph = s * b.v;
  return {ph, (s * b.hi - ph) + s * b.lo};
}

// (-a) b, exactly: both parts change sign.
XM_VINLINE Prod neg(Prod p) {
  return {-p.hi, -p.lo};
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
XM_VINLINE VD finish(VD c, Prod p) {
  const VD sh = c + p.hi;
  const VD z = sh - c;
  const VD sl = (c - (sh - z)) + (p.hi - z);
  const VD sv = sl + p.lo;
  const VD z2 = sv - sl;
  const VD sve = (sl - (sv - z2)) + (p.lo - z2);
  const VD w = ro_step_neg(sv, sve) - sv;
  return sh - w;
}

// fma(a, b, c) for any operands within the kernels' ranges.
XM_VINLINE VD fma_any(Sp a, Sp b, VD c) {
  return finish(c, prod(a, b));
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
XM_VINLINE VD fma_small(VD c, Prod p) {
  return c + (p.hi - ro_step_neg(p.hi, p.lo));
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

