// Tests of the mantissa arithmetic: ap_shift_right, ap_add (alignment, carry,
// overflow at the top bound, normalisation and underflow at the bottom bound)
// and ap_from_double, with their failure paths and degenerate records.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "sim/ap.h"
#include "base/mem.h"
#include "support/capture.h"

namespace {

using Words = std::vector<uint64_t>;
constexpr uint64_t kTop = uint64_t{1} << 63;
constexpr uint64_t kMax = ~uint64_t{0};

uint32_t LcgStep(uint32_t s) {
  return static_cast<uint32_t>((uint64_t{s} * 214013u + 2531011u) & 0xFFFFFFFFu);
}
std::vector<int> Replay(uint32_t state, int n) {
  std::vector<int> r;
  for (int i = 0; i < n; ++i) {
    state = LcgStep(state);
    r.push_back(static_cast<int>((state >> 16) & 0x7FFFu));
  }
  return r;
}
uint32_t Advance(uint32_t state, int n) {
  for (int i = 0; i < n; ++i) state = LcgStep(state);
  return state;
}

uint64_t Abs(int64_t e) {
  return e < 0 ? uint64_t{0} - static_cast<uint64_t>(e) : static_cast<uint64_t>(e);
}

// A live record (its arrays from ap_init) with chosen mantissa words, exponent
// (mirror kept in step) and flags; released on scope exit.
struct Rec {
  SimContext* ctx;
  Slot s{};
  Rec(SimContext* c, const Words& words, int64_t exponent, int32_t exp_bits = 16,
      uint32_t flags = 0)
      : ctx(c) {
    ap_init(ctx, &s, static_cast<int32_t>(64 * words.size()), exp_bits);
    for (size_t i = 0; i < words.size(); ++i) s.mantissa[i] = words[i];
    s.exponent = exponent;
    ap_set_exponent_mirror(&s.exponent_mp, exponent);
    s.flags = flags;
  }
  ~Rec() { ap_free(ctx, &s); }
  Rec(const Rec&) = delete;
  Rec& operator=(const Rec&) = delete;
  Words words() const { return Words(s.mantissa, s.mantissa + s.num_words); }
};

// --- ap_shift_right ------------------------------------------------------------

const Words kPattern = {0x8123456789ABCDEF, 0x0FEDCBA987654321, 0xF0F0F0F00F0F0F0F};

// Expected words worked out from the pattern as one 192-bit number shifted
// right (nibble moves for multiples of 4; carried bits by hand for the rest).
TEST(ApShiftRight, Table) {
  struct Row {
    Words in;
    int64_t shift;
    Words out;
  };
  const int64_t i64max = std::numeric_limits<int64_t>::max();
  const int64_t i64min = std::numeric_limits<int64_t>::min();
  const Row rows[] = {
      {kPattern, 0, kPattern},
      {kPattern, -1, kPattern},
      {kPattern, -64, kPattern},
      {kPattern, i64min, kPattern},
      {kPattern, 1, {0x4091A2B3C4D5E6F7, 0x87F6E5D4C3B2A190, 0xF878787807878787}},
      {kPattern, 4, {0x08123456789ABCDE, 0xF0FEDCBA98765432, 0x1F0F0F0F00F0F0F0}},
      {kPattern, 63, {0x0000000000000001, 0x02468ACF13579BDE, 0x1FDB97530ECA8643}},
      {kPattern, 64, {0, 0x8123456789ABCDEF, 0x0FEDCBA987654321}},
      {kPattern, 65, {0, 0x4091A2B3C4D5E6F7, 0x87F6E5D4C3B2A190}},
      {kPattern, 68, {0, 0x08123456789ABCDE, 0xF0FEDCBA98765432}},
      {kPattern, 127, {0, 0x0000000000000001, 0x02468ACF13579BDE}},
      {kPattern, 128, {0, 0, 0x8123456789ABCDEF}},
      {kPattern, 130, {0, 0, 0x2048D159E26AF37B}},
      {kPattern, 191, {0, 0, 1}},  // 64 * count - 1: only the old top bit is left
      {kPattern, 192, {0, 0, 0}},  // 64 * count
      {kPattern, 193, {0, 0, 0}},
      {kPattern, 1000, {0, 0, 0}},
      {kPattern, i64max, {0, 0, 0}},
      {{kMax}, 1, {kMax >> 1}},
      {{kMax}, 63, {1}},
      {{kMax}, 64, {0}},
      {{kTop, 0}, 127, {0, 1}},
      {{kTop, 0}, 128, {0, 0}},
      {{0x8000000000000001, 0, 0}, 65, {0, 0x4000000000000000, 0x8000000000000000}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "count " << row.in.size() << " shift " << row.shift);
    Words buf = row.in;
    buf.push_back(0x5A5A5A5A5A5A5A5A);  // a guard word past the end
    ap_shift_right(buf.data(), row.in.size(), row.shift);
    EXPECT_EQ(buf.back(), 0x5A5A5A5A5A5A5A5Au) << "wrote past the array";
    buf.pop_back();
    EXPECT_EQ(buf, row.out);
  }
}

TEST(ApShiftRight, ZeroCountTouchesNothing) {
  uint64_t w = 0x1234;
  ap_shift_right(&w, 0, 5);
  ap_shift_right(&w, 0, 1000);
  ap_shift_right(nullptr, 0, 7);
  EXPECT_EQ(w, 0x1234u);
}

// A bit-by-bit model: bit j of the result (counting from the least significant
// end of the whole array) is bit j + shift of the input.
Words ShiftModel(const Words& in, int64_t shift) {
  const size_t n = in.size();
  auto bit = [&](uint64_t j) {  // j from the least significant end
    if (j >= 64 * n) return uint64_t{0};
    return (in[n - 1 - j / 64] >> (j % 64)) & 1u;
  };
  Words out(n, 0);
  for (uint64_t j = 0; j < 64 * n; ++j)
    out[n - 1 - j / 64] |= bit(j + static_cast<uint64_t>(shift)) << (j % 64);
  return out;
}

TEST(ApShiftRight, AgreesWithBitModelForEveryShift) {
  const Words four = {0xFEDCBA9876543210, 0x0123456789ABCDEF, 0x8000000000000001, 0x7FFFFFFFFFFFFFFF};
  for (const Words& in : {kPattern, four}) {
    for (int64_t shift = 0; shift <= static_cast<int64_t>(64 * in.size()) + 3; ++shift) {
      Words got = in;
      ap_shift_right(got.data(), got.size(), shift);
      ASSERT_EQ(got, ShiftModel(in, shift)) << "count " << in.size() << " shift " << shift;
    }
  }
}

// --- ap_add ----------------------------------------------------------------------

// a += b on three-word records (one word where noted), exp_bits 16 unless
// noted (H = 32768). Every expected row is worked out by hand from the
// alignment / carry / normalisation rules.
TEST(ApArith, AddTable) {
  TestContext ctx;
  constexpr int64_t H = 32768;
  constexpr int64_t H62 = int64_t{1} << 61;
  const int64_t i64max = std::numeric_limits<int64_t>::max();
  const int64_t i64min = std::numeric_limits<int64_t>::min();
  struct Row {
    const char* what;
    Words a;
    int64_t ea;
    uint32_t fa;
    Words b;
    int64_t eb;
    int32_t exp_bits;
    Words sum;
    int64_t e;
    uint32_t flags;
  };
  const Row rows[] = {
      {"1.0 + 0.5", {kTop, 0, 0}, 1, 0, {kTop, 0, 0}, 0, 16, {0xC000000000000000, 0, 0}, 1, 0},
      {"0.5 + 1.0: a takes b's exponent",
       {kTop, 0, 0}, 0, 0, {kTop, 0, 0}, 1, 16, {0xC000000000000000, 0, 0}, 1, 0},
      {"equal operands double", {kTop, 0, 1}, 10, 0, {kTop, 0, 1}, 10, 16, {kTop, 0, 1}, 11, 0},
      {"carry at H-1 reaches H", {kTop, 0, 0}, H - 1, 0, {kTop, 0, 0}, H - 1, 16, {kTop, 0, 0}, H, 0},
      {"carry at H: overflow, wrapped zero underflows, exponent 0",
       {kTop, 0, 0}, H, 0, {kTop, 0, 0}, H, 16, {0, 0, 0}, 0, AP_OVERFLOW | AP_UNDERFLOW},
      {"carry at H: overflow keeps the wrapped, normalised sum",
       {0xC000000000000000, 0, 0}, H, 0, {0xC000000000000000, 0, 0}, H, 16, {kTop, 0, 0}, H,
       AP_OVERFLOW},
      {"carry at -H", {kTop, 0, 0}, -H, 0, {kTop, 0, 0}, -H, 16, {kTop, 0, 0}, -H + 1, 0},
      {"bits cross a word boundary during alignment",
       {kTop, 0, 0}, 65, 0, {0x8000000000000001, 0, 0}, 0, 16,
       {kTop, 0x4000000000000000, 0x8000000000000000}, 65, 0},
      {"a 64*count below b: a ends as b, flags kept",
       {kTop, 0, 5}, 0, SLOT_LOCKED | AP_NEGATIVE, {0xA000000000000000, 0, 7}, 192, 16,
       {0xA000000000000000, 0, 7}, 192, SLOT_LOCKED | AP_NEGATIVE},
      {"a 64*count-1 below b: a's top bit lands in b's last bit",
       {kTop, 0, 0}, 1, 0, {kTop, 0, 0}, 192, 16, {kTop, 0, 1}, 192, 0},
      {"b far below a: a unchanged",
       {0xA000000000000000, 0, 7}, 192, 0, {kMax, kMax, kMax}, -5000, 16,
       {0xA000000000000000, 0, 7}, 192, 0},
      {"exponent difference overflows int64: b vanishes",
       {kTop, 0, 3}, i64max, 0, {kMax, kMax, kMax}, i64min, 16, {kTop, 0, 3}, i64max, 0},
      {"exponent difference overflows int64: a vanishes",
       {kMax, kMax, kMax}, i64min, 0, {kTop, 0, 3}, i64max, 16, {kTop, 0, 3}, i64max, 0},
      {"carry ripples through words", {kTop, kMax, kMax}, 5, 0, {0, 0, 1}, 5, 16,
       {kTop + 1, 0, 0}, 5, 0},
      {"carry out of a full mantissa", {kMax, kMax, kMax}, 5, 0, {0, 0, 1}, 5, 16, {kTop, 0, 0}, 6, 0},
      {"carry in with an all-ones addend word leaves the word and carries on",
       {kTop, 5, 1}, 0, 0, {0, kMax, kMax}, 0, 16, {kTop + 1, 5, 0}, 0, 0},
      {"zero sum walks down to -H: exponent 0 and underflow",
       {0, 0, 0}, 5, 0, {0, 0, 0}, 5, 16, {0, 0, 0}, 0, AP_UNDERFLOW},
      {"normalise across words", {0, 0, uint64_t{1} << 5}, 200, 0, {0, 0, 0}, 200, 16,
       {kTop, 0, 0}, 200 - 186, 0},
      {"normalise by one word into a negative exponent", {0, kTop, 0}, 10, 0, {0, 0, 0}, 10, 16,
       {kTop, 0, 0}, -54, 0},
      {"normalise stops at -H", {1, 0, 0}, -H + 10, 0, {0, 0, 0}, -H + 10, 16,
       {uint64_t{1} << 10, 0, 0}, -H, AP_UNDERFLOW},
      {"unnormalised at -H", {1, 0, 0}, -H, 0, {0, 0, 0}, -H, 16, {1, 0, 0}, -H, AP_UNDERFLOW},
      {"unnormalised below -H stays there", {1, 0, 0}, -H - 5, 0, {0, 0, 0}, -H - 5, 16,
       {1, 0, 0}, -H - 5, AP_UNDERFLOW},
      {"flags are only added", {kTop, 0, 0}, 3, AP_OVERFLOW | AP_UNDERFLOW | AP_NEGATIVE,
       {0, 0, 0}, 3, 16, {kTop, 0, 0}, 3, AP_OVERFLOW | AP_UNDERFLOW | AP_NEGATIVE},
      // exp_bits 1: H = 1.
      {"exp_bits 1: carry at 0 reaches H", {kTop}, 0, 0, {kTop}, 0, 1, {kTop}, 1, 0},
      {"exp_bits 1: carry at H", {kTop}, 1, 0, {kTop}, 1, 1, {0}, 0, AP_OVERFLOW | AP_UNDERFLOW},
      {"exp_bits 1: normalise one place", {uint64_t{1} << 62}, 1, 0, {0}, 1, 1, {kTop}, 0, 0},
      {"exp_bits 1: normalise meets -H", {uint64_t{1} << 61}, 0, 0, {0}, 0, 1,
       {uint64_t{1} << 62}, -1, AP_UNDERFLOW},
      // exp_bits 62: H = 2^61.
      {"exp_bits 62: carry at H-1", {kTop, 0, 0}, H62 - 1, 0, {kTop, 0, 0}, H62 - 1, 62,
       {kTop, 0, 0}, H62, 0},
      {"exp_bits 62: carry at H", {kTop, 0, 0}, H62, 0, {kTop, 0, 0}, H62, 62, {0, 0, 0}, 0,
       AP_OVERFLOW | AP_UNDERFLOW},
      {"exp_bits 62: zero sum", {0, 0, 0}, -H62 + 1, 0, {0, 0, 0}, 7, 62, {0, 0, 0}, 0,
       AP_UNDERFLOW},
      {"exp_bits 62: normalise at -H+1", {kTop >> 1, 0, 0}, -H62 + 1, 0, {0, 0, 0}, -H62 + 1, 62,
       {kTop, 0, 0}, -H62, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Rec a(ctx, row.a, row.ea, row.exp_bits, row.fa);
    Rec b(ctx, row.b, row.eb, row.exp_bits, AP_NEGATIVE);  // b's sign plays no part
    const uint32_t b_flags = b.s.flags;
    ap_add(ctx, &a.s, &b.s);
    EXPECT_EQ(ctx.err(), "");
    EXPECT_EQ(a.words(), row.sum);
    EXPECT_EQ(a.s.exponent, row.e);
    EXPECT_EQ(a.s.flags, row.flags);
    ASSERT_NE(a.s.exponent_mp.words, nullptr);
    EXPECT_EQ(a.s.exponent_mp.words[0], Abs(row.e)) << "mirror";
    EXPECT_EQ(a.s.exponent_mp.sign, row.e < 0 ? 1 : 0) << "mirror sign";
    EXPECT_EQ(b.words(), row.b) << "b unchanged";
    EXPECT_EQ(b.s.exponent, row.eb);
    EXPECT_EQ(b.s.flags, b_flags);
  }
}

// a + a through one pointer: the private copy keeps the addend intact while a
// changes, so the doubling only moves the exponent, for a full 64-word
// mantissa with bits in its last word.
TEST(ApArith, SelfAddDoublesExactly) {
  TestContext ctx;
  Slot s{};
  ap_init(ctx, &s, 4096, 16);
  for (uint64_t i = 1; i < 64; ++i) s.mantissa[i] = 0x9E3779B97F4A7C15ull * i;
  s.mantissa[63] |= 1;
  const Words before(s.mantissa, s.mantissa + 64);
  const int64_t e = s.exponent;
  ap_add(ctx, &s, &s);
  EXPECT_EQ(Words(s.mantissa, s.mantissa + 64), before);
  EXPECT_EQ(s.exponent, e + 1);
  EXPECT_EQ(s.exponent_mp.words[0], Abs(e + 1));
  EXPECT_EQ(s.flags, 0u);
  ap_free(ctx, &s);

  Rec top(ctx, {kTop, 0}, 32768);  // at H the doubling overflows instead
  ap_add(ctx, &top.s, &top.s);
  EXPECT_EQ(top.s.flags, AP_OVERFLOW | AP_UNDERFLOW);
  EXPECT_EQ(top.s.exponent, 0);
  EXPECT_EQ(top.words(), (Words{0, 0}));
}

// Adds magnitudes: 0.5 + (-0.5) is 1.0 whichever operand carries the sign, and
// a's sign flag is left as it was.
TEST(ApArith, AddIgnoresSigns) {
  TestContext ctx;
  for (double xa : {0.5, -0.5}) {
    Slot* a = ap_from_double(ctx, xa, 4096, 16);
    Slot* b = ap_from_double(ctx, -xa, 4096, 16);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const uint32_t fa = a->flags;
    ap_add(ctx, a, b);
    EXPECT_EQ(a->mantissa[0], kTop);
    EXPECT_EQ(a->exponent, 1);
    EXPECT_EQ(a->flags, fa);
    EXPECT_EQ(a->flags & AP_NEGATIVE, xa < 0 ? AP_NEGATIVE : 0u);
    EXPECT_EQ(ap_to_double(a), 1.0);
    ap_free(ctx, a);
    ap_free(ctx, b);
    mem_free(ctx.mem(), a);
    mem_free(ctx.mem(), b);
  }
}

TEST(ApArith, UnequalWordCountsChangeNothing) {
  TestContext ctx;
  Slot a64{}, a65{};
  ap_init(ctx, &a64, 4096, 16);
  ap_init(ctx, &a65, 4097, 16);
  a65.mantissa[64] = 5;
  for (auto [a, b] : {std::pair<Slot*, Slot*>{&a64, &a65}, {&a65, &a64}}) {
    Slot before;
    std::memcpy(static_cast<void*>(&before), a, sizeof(Slot));
    const Words words(a->mantissa, a->mantissa + a->num_words);
    const uint64_t mirror = a->exponent_mp.words[0];
    const std::string lines = ctx.err();
    ap_add(ctx, a, b);
    EXPECT_EQ(ctx.err(), lines + "Error: Unaligned word counts.\n");
    EXPECT_EQ(std::memcmp(&before, a, sizeof(Slot)), 0);
    EXPECT_EQ(Words(a->mantissa, a->mantissa + a->num_words), words);
    EXPECT_EQ(a->exponent_mp.words[0], mirror);
  }
  // Only the counts are compared: a released record (0 words) against a live one.
  Slot released{};
  ap_init(ctx, &released, 4096, 16);
  ap_free(ctx, &released);
  const std::string lines = ctx.err();
  ap_add(ctx, &a64, &released);
  ap_add(ctx, &released, &a64);
  EXPECT_EQ(ctx.err(), lines + "Error: Unaligned word counts.\nError: Unaligned word counts.\n");
  ap_free(ctx, &a64);
  ap_free(ctx, &a65);
}

// A zero sum normalises one bit per pass down to -H; with wide exponents that
// is up to 2^61 passes, so the result has to be reached without walking.
TEST(ApArith, ZeroSumOfWideExponentsEndsAtZeroWithUnderflow) {
  TestContext ctx;
  for (int32_t eb : {16, 30, 62}) {
    SCOPED_TRACE(eb);
    Rec a(ctx, Words(64, 0), 12345, eb);
    Rec b(ctx, Words(64, 0), 12345, eb);
    ap_add(ctx, &a.s, &b.s);
    EXPECT_EQ(a.s.exponent, 0);
    EXPECT_EQ(a.s.flags, AP_UNDERFLOW);
    EXPECT_EQ(a.s.exponent_mp.words[0], 0u);
    EXPECT_EQ(a.s.exponent_mp.sign, 0);
    EXPECT_EQ(a.words(), Words(64, 0));
  }
  // Only the last bit set, 4095 leading zeros: a long but finite walk.
  Words last(64, 0);
  last[63] = 1;
  Rec a(ctx, last, 0, 30);
  Rec zero(ctx, Words(64, 0), 0, 30);
  ap_add(ctx, &a.s, &zero.s);
  Words top(64, 0);
  top[0] = kTop;
  EXPECT_EQ(a.words(), top);
  EXPECT_EQ(a.s.exponent, -4095);
  EXPECT_EQ(a.s.flags, 0u);
}

// A mirror without its word gets only its sign.
TEST(ApArith, MirrorWithoutWordGetsItsSign) {
  TestContext ctx;
  Slot a{};
  {
    FailAllocs fail(ctx.mem(), 1, 1);  // exponent_mp's word
    ap_init(ctx, &a, 64, 16);
  }
  ASSERT_EQ(a.exponent_mp.words, nullptr);
  a.mantissa[0] = uint64_t{1} << 62;
  a.exponent = 0;
  a.exponent_mp.sign = 0;
  Rec zero(ctx, {0}, 0);
  ap_add(ctx, &a, &zero.s);
  EXPECT_EQ(a.mantissa[0], kTop);
  EXPECT_EQ(a.exponent, -1);
  EXPECT_EQ(a.exponent_mp.sign, 1);
  EXPECT_EQ(a.exponent_mp.words, nullptr);
  EXPECT_EQ(a.exponent_mp.size, 1u);
  ap_free(ctx, &a);
}

// The private copy of b is ap_add's first allocation. If its mantissa cannot
// be made, ap_copy reports it and a stays exactly as it was. A failure of one
// of the copy's MpInt words is silent and does not matter to the sum.
TEST(ApArith, FailedPrivateCopy) {
  for (uint64_t index = 0; index <= 3; ++index) {
    SCOPED_TRACE(index);
    TestContext ctx;
    Rec a(ctx, {kTop, 0, 0}, 1);
    Rec b(ctx, {kTop, 0, 0}, 0);
    {
      FailAllocs fail(ctx.mem(), index, index);
      ap_add(ctx, &a.s, &b.s);
      EXPECT_EQ(ctx.mem()->failures, 1u);
    }
    if (index == 0) {
      EXPECT_EQ(ctx.err(), "Error: ap_copy alloc failed.\n");
      EXPECT_EQ(a.words(), (Words{kTop, 0, 0}));
      EXPECT_EQ(a.s.exponent, 1);
      EXPECT_EQ(a.s.exponent_mp.words[0], 1u);
      EXPECT_EQ(a.s.flags, 0u);
    } else {
      EXPECT_EQ(ctx.err(), "");
      EXPECT_EQ(a.words(), (Words{0xC000000000000000, 0, 0}));
      EXPECT_EQ(a.s.exponent, 1);
    }
    EXPECT_EQ(b.words(), (Words{kTop, 0, 0}));
  }
}

// Records without words: num_words 0 on both sides has nothing to add, so only
// the alignment acts (a takes the larger exponent) and the mirror follows;
// a record whose mantissa array is missing (failed ap_init) is never read.
TEST(ApArith, AddRecordsWithoutMantissa) {
  TestContext ctx;
  {
    Rec a(ctx, {}, 7);
    Rec b(ctx, {}, 40);
    ap_add(ctx, &a.s, &b.s);
    EXPECT_EQ(a.s.exponent, 40);
    EXPECT_EQ(a.s.exponent_mp.words[0], 40u);
    EXPECT_EQ(a.s.flags, 0u);
    ap_add(ctx, &a.s, &a.s);  // no words, no carry
    EXPECT_EQ(a.s.exponent, 40);
    EXPECT_EQ(ap_to_double(&a.s), 0.0);
  }
  {
    Slot r1{}, r2{};
    ap_init(ctx, &r1, 4096, 16);
    ap_init(ctx, &r2, 4096, 16);
    r1.exponent = -30;
    r2.exponent = 3;
    ap_free(ctx, &r1);
    ap_free(ctx, &r2);
    ap_add(ctx, &r1, &r2);  // two released records: 0 words each
    EXPECT_EQ(r1.exponent, 3);
    EXPECT_EQ(r1.exponent_mp.sign, 0);
    EXPECT_EQ(r1.exponent_mp.words, nullptr);
    EXPECT_EQ(r1.mantissa, nullptr);
  }
  Slot failed{};
  {
    FailAllocs fail(ctx.mem(), 0, 0);
    ap_init(ctx, &failed, 4096, 16);
  }
  ASSERT_EQ(failed.mantissa, nullptr);
  Rec live(ctx, Words(64, 0), 3);
  live.s.mantissa[0] = kTop;
  ap_add(ctx, &live.s, &failed);  // addend without words
  ap_add(ctx, &failed, &live.s);  // destination without words
  ap_add(ctx, &failed, &failed);
  EXPECT_EQ(live.s.mantissa[0], kTop);
  EXPECT_EQ(live.s.exponent, 3);
  EXPECT_EQ(failed.mantissa, nullptr);
  EXPECT_EQ(ap_to_double(&failed), 0.0);
  ap_free(ctx, &failed);
}

// --- ap_from_double --------------------------------------------------------------

// Word 0 and exponent from the IEEE bit pattern, independently of frexp: a
// normal double 1.m * 2^(E-1023) is (0.1m) * 2^(E-1022), so word 0 is the
// hidden bit at the top followed by the 52 stored bits; a subnormal m * 2^-1074
// is normalised by moving its top set bit to bit 63.
struct Split {
  uint64_t w0;
  int64_t e;
};
Split SplitBits(double x) {
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  const uint64_t frac = bits & ((uint64_t{1} << 52) - 1);
  const int64_t biased = static_cast<int64_t>((bits >> 52) & 0x7FF);
  if (biased != 0) return {kTop | (frac << 11), biased - 1022};
  const int top = 63 - std::countl_zero(frac);  // index of the top set bit
  return {frac << (63 - top), top - 1073};
}

TEST(ApArith, FromDoubleTable) {
  struct Row {
    double x;
    int64_t e;  // by hand: frexp's exponent
  };
  const Row rows[] = {
      {1.618033988749895, 1},
      {3.141592653589793, 2},
      {-2.5, 2},
      {0.01, -6},
      {0.5, 0},
      {-0.5, 0},
      {1.0, 1},
      {0.75, 0},
      {-1e-300, -996},
      {std::numeric_limits<double>::min(), -1021},
      {std::numeric_limits<double>::denorm_min(), -1073},
      {-3e-320, -1061},
      {0x1.fffffffffffffp1022, 1023},
      {std::numeric_limits<double>::max(), 1024},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.x);
    const Split want = SplitBits(row.x);
    ASSERT_EQ(want.e, row.e);
    const uint32_t seed = 2024u;
    TestContext ctx{seed};
    const std::vector<int> r = Replay(seed, 7);
    Slot* s = ap_from_double(ctx, row.x, 4096, 16);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ctx.err(), "");
    EXPECT_EQ(ctx->rng, Advance(seed, 7)) << "seven draws";
    ASSERT_EQ(s->num_words, 64u);
    EXPECT_EQ(s->mantissa[0], want.w0);
    EXPECT_EQ(s->mantissa[0] & 0x7FF, 0u) << "low 11 bits clear";
    for (int i = 1; i < 64; ++i) ASSERT_EQ(s->mantissa[i], 0u) << i;
    EXPECT_EQ(s->exponent, row.e);
    ASSERT_NE(s->exponent_mp.words, nullptr);
    EXPECT_EQ(s->exponent_mp.words[0], Abs(row.e));
    EXPECT_EQ(s->exponent_mp.sign, row.e < 0 ? 1 : 0);
    EXPECT_EQ(s->flags, row.x < 0 ? AP_NEGATIVE : 0u);
    EXPECT_EQ(s->words_mp.words[0], 64u);
    EXPECT_EQ(s->aux_mp.words[0], 0u);
    EXPECT_EQ(s->precision_tag, 4096);
    EXPECT_EQ(s->bits, 4096);
    EXPECT_EQ(s->exp_bits, 16);
    // The oscillator fields keep the initialisation's draws r4..r7.
    EXPECT_EQ(s->base, static_cast<float>(r[3] / 32767.0 * 0.01 + 1.618033988749895));
    EXPECT_EQ(s->phi, r[4] / 32767.0 * 6.283185307179586);
    EXPECT_EQ(s->w, r[5] / 32767.0 * 0.5 + 1.0);
    EXPECT_EQ(s->amp_im, r[6] / 32767.0 * 0.1);
    EXPECT_EQ(s->phase_vel, 0.0);
    // Read back: |x| exactly, as long as 2^exponent is itself a finite double.
    if (row.e <= 1023) {
      EXPECT_EQ(ap_to_double(s), std::fabs(row.x));
    }
    ap_free(ctx, s);
    mem_free(ctx.mem(), s);
  }
}

// Zero of either sign returns the record as initialised: the random word 0 and
// exponent stay, no flag is set, and the seven draws are made.
TEST(ApArith, FromDoubleZeroKeepsTheRandomFill) {
  for (double zero : {0.0, -0.0}) {
    const uint32_t seed = 555u;
    TestContext ctx{seed};
    const std::vector<int> r = Replay(seed, 7);
    Slot* s = ap_from_double(ctx, zero, 4096, 16);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ctx->rng, Advance(seed, 7));
    EXPECT_EQ(s->mantissa[0], kTop | (uint64_t(r[0]) << 32) | uint64_t(r[1]));
    EXPECT_EQ(s->exponent, r[2] - 32768);
    EXPECT_EQ(s->exponent_mp.words[0], Abs(s->exponent));
    EXPECT_EQ(s->exponent_mp.sign, 1);
    EXPECT_EQ(s->flags, 0u);
    ap_free(ctx, s);
    mem_free(ctx.mem(), s);
  }
}

// Not finite: the record is made (seven draws), then dropped; null is returned.
TEST(ApArith, FromDoubleNotFiniteReturnsNullAfterSevenDraws) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double x : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                   inf, -inf}) {
    SCOPED_TRACE(x);
    const uint32_t seed = 8u;
    TestContext ctx{seed};
    EXPECT_EQ(ap_from_double(ctx, x, 4096, 16), nullptr);
    EXPECT_EQ(ctx->rng, Advance(seed, 7));
    EXPECT_EQ(ctx.err(), "");
  }
}

// The parameters pass through to the record: exp_bits does not bound the
// exponent of a converted value, and without mantissa words there is no word 0
// to write (five draws, value 0.0).
TEST(ApArith, FromDoubleOtherShapes) {
  TestContext ctx;
  Slot* s = ap_from_double(ctx, -3.0, 64, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->num_words, 1u);
  EXPECT_EQ(s->mantissa[0], 0xC000000000000000u);
  EXPECT_EQ(s->exponent, 2);
  EXPECT_EQ(s->exp_bits, 1);
  EXPECT_EQ(s->flags, AP_NEGATIVE);
  EXPECT_EQ(ap_to_double(s), 3.0);
  ap_free(ctx, s);
  mem_free(ctx.mem(), s);

  TestContext nine{9u};
  s = ap_from_double(nine, 6.0, 0, 16);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(nine->rng, Advance(9u, 5));
  EXPECT_EQ(s->num_words, 0u);
  EXPECT_EQ(s->exponent, 3);
  EXPECT_EQ(ap_to_double(s), 0.0);
  ap_free(nine, s);
  mem_free(nine.mem(), s);
}

// Storage first (silent null, no draws), then ap_init's mantissa (its own
// message, null, no draws, nothing leaked), then the MpInt words (silent; the
// record is returned, the mirror without its word keeps only the sign).
TEST(ApArith, FromDoubleFailures) {
  {
    TestContext ctx{77u};
    FailAllocs fail(ctx.mem(), 0, 0);
    EXPECT_EQ(ap_from_double(ctx, 0.01, 4096, 16), nullptr);
    EXPECT_EQ(ctx.err(), "");
    EXPECT_EQ(ctx->rng, 77u);
  }
  {
    TestContext ctx{77u};
    FailAllocs fail(ctx.mem(), 1, 1);
    EXPECT_EQ(ap_from_double(ctx, 0.01, 4096, 16), nullptr);
    EXPECT_EQ(ctx.err(), "Error: Failed to allocate mantissa.\n");
    EXPECT_EQ(ctx->rng, 77u);
  }
  {
    TestContext ctx{77u};
    Slot* s = nullptr;
    {
      FailAllocs fail(ctx.mem(), 2, 2);  // exponent_mp's word
      s = ap_from_double(ctx, 0.01, 4096, 16);
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ctx.err(), "");
    EXPECT_EQ(ctx->rng, Advance(77u, 7));
    EXPECT_EQ(s->exponent, -6);
    EXPECT_EQ(s->exponent_mp.words, nullptr);
    EXPECT_EQ(s->exponent_mp.sign, 1);
    EXPECT_EQ(s->mantissa[0], SplitBits(0.01).w0);
    ap_free(ctx, s);
    mem_free(ctx.mem(), s);
  }
}

// --- Degenerate records through every operation ---------------------------------

// A released record and one left by a failed ap_init go through every
// operation without a crash or a stray read or write (the sanitizer build
// checks the latter), and keep reading 0.0.
TEST(ApArith, RecordsWithoutValueSurviveEveryOperation) {
  TestContext ctx;
  Slot failed{};
  {
    FailAllocs fail(ctx.mem(), 0, 0);
    ap_init(ctx, &failed, 4096, 62);
  }
  Slot released{};
  ap_init(ctx, &released, 4096, 1);
  ap_free(ctx, &released);
  Rec live(ctx, Words(64, 0), 32768);
  live.s.mantissa[0] = kTop;

  for (Slot* r : {&failed, &released}) {
    EXPECT_EQ(ap_to_double(r), 0.0);
    ap_add(ctx, r, r);
    ap_add(ctx, r, &live.s);
    ap_add(ctx, &live.s, r);
    ap_shift_right(r->mantissa, r->mantissa ? r->num_words : 0, 5);
    Slot copy{};
    ap_copy(ctx, &copy, r);
    EXPECT_EQ(ap_to_double(&copy), 0.0);
    ap_copy(ctx, &copy, &live.s);  // and back to a live record
    EXPECT_EQ(ap_to_double(&copy), ap_to_double(&live.s));
    ap_copy(ctx, &copy, r);
    EXPECT_EQ(ap_to_double(&copy), 0.0);
    ap_free(ctx, &copy);
    ap_free(ctx, &copy);
    EXPECT_EQ(ap_to_double(r), 0.0);
  }
  EXPECT_EQ(live.s.mantissa[0], kTop);
  EXPECT_EQ(live.s.exponent, 32768);
  ap_free(ctx, &failed);
  ap_free(ctx, &failed);
}

}  // namespace
