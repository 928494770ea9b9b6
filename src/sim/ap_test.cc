// Tests of the slot record: ap_init's layout and random fill, ap_to_double and
// its power-of-two fast path, the deep copies ap_copy / mp_copy, ap_free, and
// the failure states left by failed allocations.
#include "sim/ap.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/mem.h"
#include "support/capture.h"

namespace {

constexpr uint64_t kTop = uint64_t{1} << 63;

// --- An independent model of the generator -----------------------------------

uint32_t LcgStep(uint32_t s) {
  return static_cast<uint32_t>((uint64_t{s} * 214013u + 2531011u) & 0xFFFFFFFFu);
}
int LcgOut(uint32_t s) {
  return static_cast<int>((s >> 16) & 0x7FFFu);
}
// The inverse step: s = (next - 2531011) * 214013^-1 mod 2^32.
uint32_t LcgBack(uint32_t next) {
  uint32_t inv = 214013u;
  for (int i = 0; i < 5; ++i) inv *= 2u - 214013u * inv;  // Newton iteration mod 2^32
  return (next - 2531011u) * inv;
}
// The n draws that follow `state`.
std::vector<int> Replay(uint32_t state, int n) {
  std::vector<int> r;
  for (int i = 0; i < n; ++i) {
    state = LcgStep(state);
    r.push_back(LcgOut(state));
  }
  return r;
}
uint32_t Advance(uint32_t state, int n) {
  for (int i = 0; i < n; ++i) state = LcgStep(state);
  return state;
}

// A seed after which draws number `first` and `first + 1` (counted from 1) both
// equal v. A state whose output is v has 17 free bits; a few of them also give
// v on the next step, and the state is then walked back `first` steps.
uint32_t SeedForPair(int first, int v) {
  for (uint32_t free = 0; free < (1u << 17); ++free) {
    uint32_t s = ((free >> 16) << 31) | (static_cast<uint32_t>(v) << 16) | (free & 0xFFFFu);
    if (LcgOut(LcgStep(s)) != v) continue;
    for (int i = 0; i < first; ++i) s = LcgBack(s);
    return s;
  }
  ADD_FAILURE() << "no state repeats output " << v;
  return 0;
}

// The record with every byte set, to see that ap_init writes every field.
Slot Garbage() {
  Slot s;
  std::memset(static_cast<void*>(&s), 0xAB, sizeof s);
  return s;
}

void ExpectMp(const MpInt& m, uint64_t value, uint8_t sign, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_NE(m.words, nullptr);
  EXPECT_EQ(m.size, 1u);
  EXPECT_EQ(m.words[0], value);
  EXPECT_EQ(m.sign, sign);
}

void ExpectEmptyMp(const MpInt& m, uint8_t sign, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(m.words, nullptr);
  EXPECT_EQ(m.size, 0u);
  EXPECT_EQ(m.sign, sign);
}

uint64_t Abs(int64_t e) {
  return e < 0 ? uint64_t{0} - static_cast<uint64_t>(e) : static_cast<uint64_t>(e);
}

// --- ap_init -----------------------------------------------------------------

// The record of (4096, 16) against the seven draws replayed from the state
// before the call: r1/r2 fill word 0, r3 the exponent, r4..r7 base, phi, w and
// amp_im, in that order.
TEST(ApTest, InitFillsEveryFieldFromSevenDrawsInOrder) {
  for (uint32_t seed : {1u, 2u, 12345u, 0x80000000u, 0xFFFFFFFFu, 1765000000u}) {
    SCOPED_TRACE(seed);
    TestContext ctx{seed};
    const std::vector<int> r = Replay(seed, 7);
    Slot s = Garbage();
    ASSERT_EQ(ap_init(ctx, &s, 4096, 16), &s);
    EXPECT_EQ(ctx->rng, Advance(seed, 7)) << "exactly seven draws";

    ASSERT_NE(s.mantissa, nullptr);
    EXPECT_EQ(s.num_words, 64u);
    const uint64_t w0 = kTop | (uint64_t(r[0]) << 32) | uint64_t(r[1]);
    EXPECT_EQ(s.mantissa[0], w0);
    EXPECT_EQ(s.mantissa[0] & 0x7FFF8000FFFF8000ull, 0u) << "bits 15..31 and 47..62 clear";
    for (int i = 1; i < 64; ++i) ASSERT_EQ(s.mantissa[i], 0u) << i;

    EXPECT_EQ(s.exponent, r[2] - 32768);
    EXPECT_GE(s.exponent, -32768);
    EXPECT_LE(s.exponent, -1);
    ExpectMp(s.exponent_mp, Abs(s.exponent), 1, "exponent_mp");
    ExpectMp(s.words_mp, 64, 0, "words_mp");
    ExpectMp(s.aux_mp, 0, 0, "aux_mp");

    EXPECT_EQ(s.precision_tag, 4096);
    EXPECT_EQ(s.flags, 0u);
    EXPECT_EQ(s.bits, 4096);
    EXPECT_EQ(s.exp_bits, 16);
    EXPECT_EQ(s.phase_vel, 0.0);
    EXPECT_EQ(s.base, static_cast<float>(r[3] / 32767.0 * 0.01 + 1.618033988749895));
    EXPECT_EQ(s.phi, r[4] / 32767.0 * 6.283185307179586);
    EXPECT_EQ(s.w, r[5] / 32767.0 * 0.5 + 1.0);
    EXPECT_EQ(s.amp_im, r[6] / 32767.0 * 0.1);
    EXPECT_GE(s.base, static_cast<float>(1.618033988749895));
    EXPECT_LE(s.base, static_cast<float>(1.628033988749895));
    EXPECT_GE(s.phi, 0.0);
    EXPECT_LE(s.phi, 6.283185307179586);
    EXPECT_GE(s.w, 1.0);
    EXPECT_LE(s.w, 1.5);
    EXPECT_GE(s.amp_im, 0.0);
    EXPECT_LE(s.amp_im, 0.1);
    ap_free(ctx, &s);
  }
}

// Both ends of the draw range, pair by pair: no seed makes all seven draws
// equal, but one seed per pair of consecutive draws covers every field at its
// documented extreme.
TEST(ApTest, InitAtTheEndsOfTheDrawRange) {
  struct Row {
    int first;  // draws first and first+1 take the value v
    int v;
  };
  const Row rows[] = {{1, 0},     {3, 0},     {5, 0},     {6, 0},
                      {1, 32767}, {3, 32767}, {5, 32767}, {6, 32767}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "draws " << row.first << "," << row.first + 1 << " = " << row.v);
    const uint32_t seed = SeedForPair(row.first, row.v);
    const std::vector<int> r = Replay(seed, 7);
    ASSERT_EQ(r[row.first - 1], row.v);
    ASSERT_EQ(r[row.first], row.v);
    TestContext ctx{seed};
    Slot s{};
    ap_init(ctx, &s, 4096, 16);
    const bool lo = row.v == 0;
    auto covers = [&](int draw) { return draw == row.first || draw == row.first + 1; };
    if (covers(1) && covers(2)) {
      EXPECT_EQ(s.mantissa[0], lo ? kTop : kTop + 32767ull * (uint64_t{1} << 32) + 32767ull);
    }
    if (covers(3)) {
      EXPECT_EQ(s.exponent, lo ? -32768 : -1);
      ExpectMp(s.exponent_mp, lo ? 32768u : 1u, 1, "exponent_mp");
    }
    if (covers(4)) {
      EXPECT_EQ(s.base, lo ? static_cast<float>(1.618033988749895)
                           : static_cast<float>(0.01 + 1.618033988749895));
    }
    if (covers(5)) {
      EXPECT_EQ(s.phi, lo ? 0.0 : 6.283185307179586);
    }
    if (covers(6)) {
      EXPECT_EQ(s.w, lo ? 1.0 : 1.5);
    }
    if (covers(7)) {
      EXPECT_EQ(s.amp_im, lo ? 0.0 : 0.1);
    }
    ap_free(ctx, &s);
  }
}

// exponent = (r3 mod 2^exp_bits) - 2^(exp_bits-1): the modulo acts only for
// widths below 16, where 32767 no longer fits.
TEST(ApTest, InitExponentAcrossWidths) {
  struct Row {
    int32_t exp_bits;
    int r3;
    int64_t exponent;
  };
  const int64_t two61 = int64_t{1} << 61;
  const Row rows[] = {
      {1, 0, -1},
      {1, 32767, 0},  // 32767 mod 2 = 1
      {8, 0, -128},
      {8, 32767, 127},
      {15, 32767, 16383},
      {16, 0, -32768},
      {16, 32767, -1},
      {30, 0, -(int64_t{1} << 29)},
      {30, 32767, 32767 - (int64_t{1} << 29)},
      {62, 0, -two61},
      {62, 32767, 32767 - two61},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "exp_bits " << row.exp_bits << " r3 " << row.r3);
    // Draw 3 gives r3: state after it = any state with those output bits.
    const uint32_t seed = LcgBack(LcgBack(LcgBack(static_cast<uint32_t>(row.r3) << 16)));
    ASSERT_EQ(Replay(seed, 3)[2], row.r3);
    TestContext ctx{seed};
    Slot s{};
    ap_init(ctx, &s, 4096, row.exp_bits);
    EXPECT_EQ(s.exponent, row.exponent);
    ExpectMp(s.exponent_mp, Abs(row.exponent), row.exponent < 0 ? 1 : 0, "exponent_mp");
    EXPECT_EQ(s.exp_bits, row.exp_bits);
    EXPECT_EQ(ctx->rng, Advance(seed, 7));
    ap_free(ctx, &s);
  }
}

// num_words = (bits + 63) / 64, truncating. Without mantissa words the record
// has no word 0 to fill, so r1 and r2 are not drawn: five draws, and the
// exponent comes from the first of them.
TEST(ApTest, InitWordCountFollowsBits) {
  struct Row {
    int32_t bits;
    uint64_t words;
  };
  const Row rows[] = {{4096, 64}, {4097, 65}, {4544, 71}, {4160, 65}, {65, 2},  {64, 1},
                      {63, 1},    {1, 1},     {0, 0},     {-1, 0},    {-64, 0}, {-126, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bits);
    EXPECT_EQ(ap_words_for_bits(row.bits), row.words);
    const uint32_t seed = 777u;
    TestContext ctx{seed};
    const std::vector<int> r = Replay(seed, 7);
    Slot s = Garbage();
    ap_init(ctx, &s, row.bits, 16);
    EXPECT_EQ(ctx.err(), "");
    EXPECT_EQ(s.num_words, row.words);
    EXPECT_EQ(s.bits, row.bits);
    ExpectMp(s.words_mp, row.words, 0, "words_mp");
    if (row.words > 0) {
      ASSERT_NE(s.mantissa, nullptr);
      EXPECT_EQ(s.mantissa[0], kTop | (uint64_t(r[0]) << 32) | uint64_t(r[1]));
      for (uint64_t i = 1; i < row.words; ++i) ASSERT_EQ(s.mantissa[i], 0u);
      EXPECT_EQ(s.exponent, r[2] - 32768);
      EXPECT_EQ(ctx->rng, Advance(seed, 7));
    } else {
      EXPECT_EQ(s.exponent, r[0] - 32768);
      EXPECT_EQ(s.amp_im, r[4] / 32767.0 * 0.1);
      EXPECT_EQ(ctx->rng, Advance(seed, 5));
      EXPECT_EQ(ap_to_double(&s), 0.0);
    }
    ap_free(ctx, &s);
  }
}

// Negative counts are clamped to zero rather than wrapped to a huge unsigned
// count, and the sum is formed without 32-bit overflow.
TEST(ApWords, ExtremeBitCounts) {
  EXPECT_EQ(ap_words_for_bits(-127), 0u);
  EXPECT_EQ(ap_words_for_bits(std::numeric_limits<int32_t>::min()), 0u);
  EXPECT_EQ(ap_words_for_bits(std::numeric_limits<int32_t>::max()), uint64_t{1} << 25);
}

// Every width the chunks use (16..30 in steps of 2) puts a fresh exponent at
// -1 or below; from 18 on it lies below -1075, so the record reads 0.0.
TEST(ApTest, FreshRecordsOfWideExponentsReadAsZero) {
  TestContext ctx{4242u};
  for (int32_t eb = 18; eb <= 62; ++eb) {
    for (int k = 0; k < 20; ++k) {
      Slot s{};
      ap_init(ctx, &s, 4096, eb);
      ASSERT_LE(s.exponent, 32767 - (int64_t{1} << 17)) << eb;
      ASSERT_EQ(ap_to_double(&s), 0.0) << eb;
      ap_free(ctx, &s);
    }
  }
  // With exp_bits 16 an exponent near -1 reads as a small positive value:
  // r3 = 32767 gives exponent -1 and the value word0 / 2^65.
  TestContext near_one{LcgBack(LcgBack(LcgBack(0x7FFF0000u)))};
  Slot s{};
  ap_init(near_one, &s, 4096, 16);
  ASSERT_EQ(s.exponent, -1);
  const double expected = std::ldexp(static_cast<double>(s.mantissa[0]), -65);
  EXPECT_EQ(ap_to_double(&s), expected);
  EXPECT_GE(expected, 0.25);
  ap_free(near_one, &s);
}

// --- ap_to_double ------------------------------------------------------------

// The value is pow(2, exponent) * (double(word0) * 2^-64): word 0 alone, read
// as a magnitude. Expected values by hand; note the two roundings: word 0 to
// 53 bits, then the product once the power of two is subnormal or infinite.
TEST(ApToDouble, ValueTable) {
  struct Row {
    uint64_t w0;
    uint64_t w1;
    int64_t exponent;
    uint32_t flags;
    double expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const int64_t i64min = std::numeric_limits<int64_t>::min();
  const int64_t i64max = std::numeric_limits<int64_t>::max();
  const Row rows[] = {
      {kTop, 0, 1, 0, 1.0},
      {kTop, 0, 1, AP_NEGATIVE, 1.0},  // the sign flag is never applied
      {0xC000000000000000, 0, 2, 0, 3.0},
      {0xC000000000000000, 0, 2, 0x3F, 3.0},               // no flag is consulted
      {kTop, ~uint64_t{0}, 0, 0, 0.5},                     // word 1 does not contribute
      {~uint64_t{0}, 0, 0, 0, 1.0},                        // 2^64 - 1 rounds up to 2^64
      {kTop + (1u << 10), 0, 0, 0, 0.5},                   // halfway: to even, down
      {kTop + (3u << 10), 0, 0, 0, 0x1.0000000000002p-1},  // halfway: to even, up
      {kTop + (1u << 11), 0, 0, 0, 0x1.0000000000001p-1},  // exact
      {0, 0, 5, 0, 0.0},
      {0x0000000000000001, 0, 64, 0, 1.0},  // unnormalised words still read
      {kTop, 0, -1022, 0, 0x1p-1023},
      {0xC000000000000000, 0, -1074, 0, 0x1p-1074},  // 0.75 * 2^-1074 rounds up
      {kTop, 0, -1074, 0, 0.0},                      // 2^-1075: halfway, to even 0
      {~uint64_t{0}, 0, -1075, 0, 0.0},              // the power itself underflows
      {kTop, 0, -1076, 0, 0.0},
      {kTop, 0, -32768, 0, 0.0},
      {kTop, 0, i64min, 0, 0.0},
      {kTop, 0, 1023, 0, 0x1p1022},
      {~uint64_t{0}, 0, 1023, 0, 0x1p1023},
      {kTop, 0, 1024, 0, inf},  // 2^1024 overflows before the product is formed
      {kTop, 0, i64max, 0, inf},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.w0 << " e=" << std::dec << row.exponent);
    uint64_t words[2] = {row.w0, row.w1};
    Slot s{};
    s.mantissa = words;
    s.num_words = 2;
    s.exponent = row.exponent;
    s.flags = row.flags;
    const double got = ap_to_double(&s);
    EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(row.expected))
        << got << " vs " << row.expected;
  }
}

TEST(ApTest, ToDoubleOfRecordsWithoutValueIsZero) {
  TestContext ctx;
  EXPECT_EQ(std::bit_cast<uint64_t>(ap_to_double(nullptr)), 0u);  // +0.0 exactly

  Slot released{};
  ap_init(ctx, &released, 4096, 16);
  released.exponent = 1;
  ap_free(ctx, &released);
  EXPECT_EQ(std::bit_cast<uint64_t>(ap_to_double(&released)), 0u);

  uint64_t word = kTop;
  Slot no_words{};
  no_words.mantissa = &word;  // an array is present, but the count says none
  no_words.num_words = 0;
  no_words.exponent = 1;
  EXPECT_EQ(std::bit_cast<uint64_t>(ap_to_double(&no_words)), 0u);

  Slot no_array{};
  no_array.num_words = 64;
  no_array.exponent = 1;
  EXPECT_EQ(std::bit_cast<uint64_t>(ap_to_double(&no_array)), 0u);
}

// ap_pow2 is a bit-pattern shortcut for pow(2.0, double(e)); every reading of a
// slot goes through it, so it must agree with pow everywhere, including the
// subnormal range, both underflow and overflow, and exponents whose conversion
// to double rounds.
TEST(ApPow2, MatchesPowBitForBit) {
  for (int64_t e = -1200; e <= 1200; ++e) {
    const double ref = std::pow(2.0, static_cast<double>(e));
    ASSERT_EQ(std::bit_cast<uint64_t>(ap_pow2(e)), std::bit_cast<uint64_t>(ref)) << e;
  }
  const int64_t two53 = int64_t{1} << 53;
  const int64_t extremes[] = {std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::min() + 1,
                              std::numeric_limits<int64_t>::max(),
                              std::numeric_limits<int64_t>::max() - 1,
                              -two53 - 1,
                              -two53,
                              two53,
                              two53 + 1,
                              int64_t{1} << 62,
                              -(int64_t{1} << 62),
                              std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max(),
                              int64_t{1} << 32,
                              -(int64_t{1} << 32)};
  for (int64_t e : extremes) {
    const double ref = std::pow(2.0, static_cast<double>(e));
    EXPECT_EQ(std::bit_cast<uint64_t>(ap_pow2(e)), std::bit_cast<uint64_t>(ref)) << e;
  }
}

// --- ap_copy / mp_copy / ap_free ----------------------------------------------

// A live source with a recognisable mantissa and non-default scalars.
void MakeSource(SimContext* ctx, Slot* s) {
  ap_init(ctx, s, 4160, 20);  // 65 words
  s->mantissa[1] = 0x1111111111111111;
  s->mantissa[64] = 0x6464646464646464;
  s->flags = SLOT_LOCKED | AP_OVERFLOW | AP_NEGATIVE;
  s->phase_vel = -0.25;
  s->precision_tag = -7;
  s->aux_mp.words[0] = 99;
  s->aux_mp.sign = 1;
}

void ExpectScalarsEqual(const Slot& a, const Slot& b) {
  EXPECT_EQ(a.precision_tag, b.precision_tag);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.exponent, b.exponent);
  EXPECT_EQ(a.base, b.base);
  EXPECT_EQ(a.bits, b.bits);
  EXPECT_EQ(a.exp_bits, b.exp_bits);
  EXPECT_EQ(a.phi, b.phi);
  EXPECT_EQ(a.phase_vel, b.phase_vel);
  EXPECT_EQ(a.w, b.w);
  EXPECT_EQ(a.amp_im, b.amp_im);
}

void ExpectMpCopy(const MpInt& d, const MpInt& s, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(d.size, s.size);
  EXPECT_EQ(d.sign, s.sign);
  ASSERT_NE(d.words, nullptr);
  EXPECT_NE(d.words, s.words);
  for (uint64_t i = 0; i < d.size; ++i) EXPECT_EQ(d.words[i], s.words[i]);
}

TEST(ApTest, CopyIntoLiveRecordIsDeepAndIndependent) {
  TestContext ctx;
  Slot src{};
  MakeSource(ctx, &src);
  Slot dst{};
  ap_init(ctx, &dst, 4096, 16);  // live, of another size: its arrays must be released first
  ap_copy(ctx, &dst, &src);

  ExpectScalarsEqual(dst, src);
  ASSERT_EQ(dst.num_words, 65u);
  ASSERT_NE(dst.mantissa, nullptr);
  EXPECT_NE(dst.mantissa, src.mantissa);
  for (int i = 0; i < 65; ++i) ASSERT_EQ(dst.mantissa[i], src.mantissa[i]) << i;
  ExpectMpCopy(dst.exponent_mp, src.exponent_mp, "exponent_mp");
  ExpectMpCopy(dst.words_mp, src.words_mp, "words_mp");
  ExpectMpCopy(dst.aux_mp, src.aux_mp, "aux_mp");

  // Change the copy everywhere: the source keeps its values.
  const uint64_t src_w0 = src.mantissa[0];
  dst.mantissa[0] = 1;
  dst.mantissa[64] = 2;
  dst.exponent_mp.words[0] = 3;
  dst.words_mp.words[0] = 4;
  dst.aux_mp.words[0] = 5;
  EXPECT_EQ(src.mantissa[0], src_w0);
  EXPECT_EQ(src.mantissa[64], 0x6464646464646464u);
  EXPECT_EQ(src.exponent_mp.words[0], Abs(src.exponent));
  EXPECT_EQ(src.words_mp.words[0], 65u);
  EXPECT_EQ(src.aux_mp.words[0], 99u);
  // And the other way round.
  src.mantissa[1] = 0;
  EXPECT_EQ(dst.mantissa[1], 0x1111111111111111u);

  ap_free(ctx, &dst);
  EXPECT_EQ(src.mantissa[64], 0x6464646464646464u);  // the source survives the copy's release
  ap_free(ctx, &src);
}

TEST(ApTest, CopyCarriesEveryFlag) {
  TestContext ctx;
  for (uint32_t flags : {AP_NEGATIVE, SLOT_FROZEN, AP_OVERFLOW, AP_UNDERFLOW, SLOT_LOCKED,
                         SLOT_QUANTUM, SLOT_SKIP_MASK, uint32_t{0x3F}, uint32_t{0}}) {
    Slot src{};
    ap_init(ctx, &src, 128, 16);
    src.flags = flags;
    Slot dst{};
    ap_init(ctx, &dst, 128, 16);
    dst.flags = ~flags & 0x3F;
    ap_copy(ctx, &dst, &src);
    EXPECT_EQ(dst.flags, flags);
    ap_free(ctx, &src);
    ap_free(ctx, &dst);
  }
}

TEST(ApTest, SelfCopyChangesNothing) {
  TestContext ctx;
  Slot s{};
  MakeSource(ctx, &s);
  Slot before;
  std::memcpy(static_cast<void*>(&before), &s, sizeof s);
  const uint64_t w0 = s.mantissa[0];
  ap_copy(ctx, &s, &s);
  EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0);
  EXPECT_EQ(s.mantissa[0], w0);
  EXPECT_EQ(s.mantissa[64], 0x6464646464646464u);
  EXPECT_EQ(s.aux_mp.words[0], 99u);
  ap_free(ctx, &s);
}

// A source left by a failed initialisation: num_words 64 but no mantissa. The
// copy must not read through the missing array; whatever it makes must read 0.0
// and hold no stray words.
TEST(ApTest, CopyFromSourceWithoutMantissa) {
  TestContext ctx;
  Slot src{};
  {
    FailAllocs fail(ctx.mem(), 0, 0);
    ap_init(ctx, &src, 4096, 16);
  }
  ASSERT_EQ(src.mantissa, nullptr);
  ASSERT_EQ(src.num_words, 64u);
  Slot dst{};
  ap_init(ctx, &dst, 4096, 16);
  ap_copy(ctx, &dst, &src);
  EXPECT_EQ(ctx.err(), "Error: Failed to allocate mantissa.\n") << "the source's line alone";
  ExpectScalarsEqual(dst, src);
  if (dst.mantissa) {
    for (uint64_t i = 0; i < dst.num_words; ++i) ASSERT_EQ(dst.mantissa[i], 0u);
  }
  EXPECT_EQ(ap_to_double(&dst), 0.0);
  ExpectMpCopy(dst.words_mp, src.words_mp, "words_mp");
  ap_free(ctx, &dst);
  ap_free(ctx, &src);
}

TEST(ApTest, CopyFromReleasedRecordGivesRecordWithoutValue) {
  TestContext ctx;
  Slot src{};
  ap_init(ctx, &src, 4096, 16);
  src.flags = SLOT_LOCKED;
  ap_free(ctx, &src);
  Slot dst{};
  ap_init(ctx, &dst, 4096, 16);
  ap_copy(ctx, &dst, &src);
  ExpectScalarsEqual(dst, src);
  EXPECT_EQ(dst.num_words, 0u);
  EXPECT_EQ(dst.mantissa, nullptr);
  EXPECT_EQ(dst.exponent_mp.size, 0u);
  EXPECT_EQ(dst.words_mp.size, 0u);
  EXPECT_EQ(dst.aux_mp.size, 0u);
  EXPECT_EQ(ap_to_double(&dst), 0.0);
  ap_free(ctx, &dst);
}

TEST(MpCopy, SizedSourceWithoutWordsGivesZeroWords) {
  TestContext ctx;
  MpInt src{nullptr, 2, 1};
  MpInt dst{static_cast<uint64_t*>(mem_calloc(ctx.mem(), 1, sizeof(uint64_t))), 1, 0};  // released first
  dst.words[0] = 77;
  mp_copy(ctx, &dst, &src);
  ASSERT_NE(dst.words, nullptr);
  EXPECT_EQ(dst.size, 2u);
  EXPECT_EQ(dst.sign, 1);
  EXPECT_EQ(dst.words[0], 0u);
  EXPECT_EQ(dst.words[1], 0u);
  mem_free(ctx.mem(), dst.words);
}

TEST(MpCopy, EmptySourceGivesEmptyDestination) {
  TestContext ctx;
  MpInt src{nullptr, 0, 1};
  MpInt dst{static_cast<uint64_t*>(mem_calloc(ctx.mem(), 3, sizeof(uint64_t))), 3, 0};
  mp_copy(ctx, &dst, &src);
  EXPECT_EQ(dst.words, nullptr);
  EXPECT_EQ(dst.size, 0u);
  EXPECT_EQ(dst.sign, 1);
}

TEST(MpCopy, MultiwordCopyIsDeep) {
  TestContext ctx;
  uint64_t words[3] = {1, ~uint64_t{0}, 0x8000000000000001};
  MpInt src{words, 3, 0};
  MpInt dst{nullptr, 0, 1};
  mp_copy(ctx, &dst, &src);
  ASSERT_NE(dst.words, nullptr);
  EXPECT_NE(dst.words, words);
  EXPECT_EQ(dst.size, 3u);
  EXPECT_EQ(dst.sign, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dst.words[i], words[i]);
  dst.words[1] = 5;
  EXPECT_EQ(words[1], ~uint64_t{0});
  mem_free(ctx.mem(), dst.words);
}

TEST(ApTest, FreeReleasesArraysAndKeepsEveryOtherField) {
  TestContext ctx;
  ap_free(ctx, nullptr);  // nothing to do

  Slot s{};
  ap_init(ctx, &s, 4096, 16);
  s.exponent = -1234;
  s.flags = SLOT_LOCKED | AP_UNDERFLOW;
  s.aux_mp.sign = 1;
  s.words_mp.sign = 1;
  Slot before = s;
  ap_free(ctx, &s);
  auto check = [&] {
    EXPECT_EQ(s.mantissa, nullptr);
    EXPECT_EQ(s.num_words, 0u);
    ExpectEmptyMp(s.exponent_mp, before.exponent_mp.sign, "exponent_mp");
    ExpectEmptyMp(s.words_mp, 1, "words_mp");
    ExpectEmptyMp(s.aux_mp, 1, "aux_mp");
    EXPECT_EQ(s.exponent, -1234);
    EXPECT_EQ(s.flags, SLOT_LOCKED | AP_UNDERFLOW);
    EXPECT_EQ(s.precision_tag, 4096);
    EXPECT_EQ(s.bits, 4096);
    EXPECT_EQ(s.exp_bits, 16);
    EXPECT_EQ(s.base, before.base);
    EXPECT_EQ(s.phi, before.phi);
    EXPECT_EQ(s.w, before.w);
    EXPECT_EQ(s.amp_im, before.amp_im);
  };
  check();
  ap_free(ctx, &s);  // twice: harmless, and changes nothing more
  check();
}

// --- Failure states -----------------------------------------------------------

// The mantissa is the first of ap_init's four allocations. Its failure leaves a
// record with sizes and MpInt words but no random fill, and makes no draw.
TEST(ApTest, InitMantissaFailure) {
  TestContext ctx{99u};
  Slot s = Garbage();
  {
    FailAllocs fail(ctx.mem(), 0, 0);
    ap_init(ctx, &s, 4544, 24);
    EXPECT_EQ(ctx.mem()->failures, 1u);
    EXPECT_EQ(ctx.mem()->attempts, 4u);  // the three MpInt words are still allocated
  }
  EXPECT_EQ(ctx.err(), "Error: Failed to allocate mantissa.\n");
  EXPECT_EQ(ctx->rng, 99u) << "no draws";
  EXPECT_EQ(s.mantissa, nullptr);
  EXPECT_EQ(s.bits, 4544);
  EXPECT_EQ(s.exp_bits, 24);
  EXPECT_EQ(s.num_words, 71u);
  ExpectMp(s.exponent_mp, 0, 0, "exponent_mp");
  ExpectMp(s.words_mp, 0, 0, "words_mp");
  ExpectMp(s.aux_mp, 0, 0, "aux_mp");
  EXPECT_EQ(s.exponent, 0);
  EXPECT_EQ(s.precision_tag, 0);
  EXPECT_EQ(s.flags, 0u);
  EXPECT_EQ(s.base, 0.0f);
  EXPECT_EQ(s.phi, 0.0);
  EXPECT_EQ(s.phase_vel, 0.0);
  EXPECT_EQ(s.w, 0.0);
  EXPECT_EQ(s.amp_im, 0.0);
  EXPECT_EQ(ap_to_double(&s), 0.0);
  ap_free(ctx, &s);
}

// Allocations 1..3 are the words of exponent_mp, words_mp and aux_mp. A failed
// one is silent: that MpInt keeps size 1 without a word, the rest of the record
// is filled as usual with its seven draws, and the exponent mirror still gets
// its sign.
TEST(ApTest, InitMpIntWordFailure) {
  for (uint64_t index = 1; index <= 3; ++index) {
    SCOPED_TRACE(index);
    const uint32_t seed = 31337u;
    TestContext ctx{seed};
    const std::vector<int> r = Replay(seed, 7);
    Slot s{};
    {
      FailAllocs fail(ctx.mem(), index, index);
      ap_init(ctx, &s, 4096, 16);
    }
    EXPECT_EQ(ctx.err(), "");
    EXPECT_EQ(ctx->rng, Advance(seed, 7));
    ASSERT_NE(s.mantissa, nullptr);
    EXPECT_EQ(s.mantissa[0], kTop | (uint64_t(r[0]) << 32) | uint64_t(r[1]));
    EXPECT_EQ(s.exponent, r[2] - 32768);
    MpInt* fields[3] = {&s.exponent_mp, &s.words_mp, &s.aux_mp};
    const uint64_t values[3] = {Abs(s.exponent), 64, 0};
    for (uint64_t k = 0; k < 3; ++k) {
      EXPECT_EQ(fields[k]->size, 1u) << k;
      if (k + 1 == index) {
        EXPECT_EQ(fields[k]->words, nullptr) << k;
      } else {
        ASSERT_NE(fields[k]->words, nullptr) << k;
        EXPECT_EQ(fields[k]->words[0], values[k]) << k;
      }
    }
    EXPECT_EQ(s.exponent_mp.sign, 1);
    EXPECT_EQ(s.words_mp.sign, 0);
    ap_free(ctx, &s);
  }
}

// ap_copy's first allocation is the destination's new mantissa. Its failure:
// one message, the source's scalars, no arrays, num_words 0, and MpInt fields
// emptied but with the signs the destination had before.
TEST(ApTest, CopyMantissaFailure) {
  TestContext ctx;
  Slot src{};
  MakeSource(ctx, &src);
  src.exponent_mp.sign = 0;
  src.words_mp.sign = 0;
  src.aux_mp.sign = 0;
  Slot dst{};
  ap_init(ctx, &dst, 4096, 16);
  dst.exponent_mp.sign = 1;
  dst.words_mp.sign = 1;
  dst.aux_mp.sign = 1;
  {
    FailAllocs fail(ctx.mem(), 0, 0);
    ap_copy(ctx, &dst, &src);
  }
  EXPECT_EQ(ctx.err(), "Error: ap_copy alloc failed.\n");
  ExpectScalarsEqual(dst, src);
  EXPECT_EQ(dst.mantissa, nullptr);
  EXPECT_EQ(dst.num_words, 0u);
  ExpectEmptyMp(dst.exponent_mp, 1, "exponent_mp");
  ExpectEmptyMp(dst.words_mp, 1, "words_mp");
  ExpectEmptyMp(dst.aux_mp, 1, "aux_mp");
  EXPECT_EQ(ap_to_double(&dst), 0.0);
  // The source is untouched.
  EXPECT_EQ(src.mantissa[64], 0x6464646464646464u);
  EXPECT_EQ(src.aux_mp.words[0], 99u);
  ap_free(ctx, &dst);
  ap_free(ctx, &src);
}

// A failed MpInt word inside ap_copy (attempts 1..3: exponent_mp, words_mp,
// aux_mp) is mp_copy's silent failure: that field ends empty with the source's
// sign, everything else is copied.
TEST(ApTest, CopyMpIntFailureEmptiesOnlyThatField) {
  for (uint64_t index = 1; index <= 3; ++index) {
    SCOPED_TRACE(index);
    TestContext ctx;
    Slot src{};
    MakeSource(ctx, &src);
    Slot dst{};
    {
      FailAllocs fail(ctx.mem(), index, index);
      ap_copy(ctx, &dst, &src);
    }
    EXPECT_EQ(ctx.err(), "");
    ASSERT_NE(dst.mantissa, nullptr);
    EXPECT_EQ(dst.mantissa[64], 0x6464646464646464u);
    const MpInt* d[3] = {&dst.exponent_mp, &dst.words_mp, &dst.aux_mp};
    const MpInt* s[3] = {&src.exponent_mp, &src.words_mp, &src.aux_mp};
    for (uint64_t k = 0; k < 3; ++k) {
      if (k + 1 == index)
        ExpectEmptyMp(*d[k], s[k]->sign, "failed field");
      else
        ExpectMpCopy(*d[k], *s[k], "copied field");
    }
    ap_free(ctx, &dst);
    ap_free(ctx, &src);
  }
}

TEST(MpCopy, FailureLeavesEmptyDestinationWithSourceSign) {
  TestContext ctx;
  uint64_t words[2] = {5, 6};
  MpInt src{words, 2, 1};
  MpInt dst{static_cast<uint64_t*>(mem_calloc(ctx.mem(), 1, sizeof(uint64_t))), 1, 0};
  {
    FailAllocs fail(ctx.mem(), 0, 0);
    mp_copy(ctx, &dst, &src);
  }
  EXPECT_EQ(ctx.err(), "");
  ExpectEmptyMp(dst, 1, "dst");
  EXPECT_EQ(words[0], 5u);
  EXPECT_EQ(words[1], 6u);
}

// A record whose arrays lie in a pool (a chunk's slot) keeps its own blocks
// through a copy from a record of the same size: the copy is as deep as ever
// (no array shared with the source) but the pool's blocks do not sit idle.
TEST(ApCopyPool, SameSizeCopyReusesTheDestinationsPoolBlocks) {
  TestContext ctx{5};
  auto* pool = static_cast<uint64_t*>(mem_pool_reserve(ctx.mem(), 80 * sizeof(uint64_t)));
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(mem_pool_grow(ctx.mem(), pool, 80 * sizeof(uint64_t)), 80 * sizeof(uint64_t));
  Slot dst;
  ap_init_with(ctx, &dst, 4096, 16, ApArrays{pool, pool + 64, pool + 65, pool + 66});
  Slot src;
  ap_init(ctx, &src, 4096, 16);
  src.mantissa[63] = 9;

  ap_copy(ctx, &dst, &src);
  EXPECT_EQ(dst.mantissa, pool);
  EXPECT_EQ(dst.exponent_mp.words, pool + 64);
  EXPECT_EQ(dst.words_mp.words, pool + 65);
  EXPECT_EQ(dst.aux_mp.words, pool + 66);
  for (uint64_t i = 0; i < 64; ++i) EXPECT_EQ(dst.mantissa[i], src.mantissa[i]) << i;
  EXPECT_EQ(dst.exponent_mp.words[0], src.exponent_mp.words[0]);
  EXPECT_EQ(dst.words_mp.words[0], 64u);

  Slot wide;
  ap_init(ctx, &wide, 4160, 18);  // 65 words: the 64-word block cannot serve it
  ap_copy(ctx, &dst, &wide);
  EXPECT_FALSE(mem_in_pool(ctx.mem(), dst.mantissa));
  EXPECT_EQ(dst.num_words, 65u);

  ap_free(ctx, &dst);
  ap_free(ctx, &src);
  ap_free(ctx, &wide);
  mem_pool_release(ctx.mem(), pool);
}

}  // namespace
