// The prismatic fold: doubling of the instances, copies into the upper half
// with the Fibonacci addend and the phase/base jitter, growth of the chunk
// table, the cap, and the failure paths.
//
// Expected values are worked out here without the production arithmetic: the
// addend's words come from the bit pattern of the double, alignment of a
// one-word source is a shift of that word, and the draws are replayed from the
// generator's recurrence.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "sim/lattice.h"
#include "support/capture.h"
#include "support/lcg.h"

namespace {

constexpr int32_t kChunk = 1048576;
constexpr uint32_t kSeed = 20240611u;
const double kFib[16] = {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987};

// A double x > 0 as the high-precision number holds it: word 0 carries the 53
// significant bits at its top (hidden bit at bit 63), exponent such that
// x = 2^exponent * word0 / 2^64. Taken from the IEEE fields.
struct Word0 {
  uint64_t word0;
  int64_t exponent;
};
Word0 as_word0(double x) {
  const uint64_t b = std::bit_cast<uint64_t>(x);
  const uint64_t frac = b & ((uint64_t{1} << 52) - 1);
  const int64_t biased = static_cast<int64_t>(b >> 52) & 0x7FF;
  return {((uint64_t{1} << 52) | frac) << 11, biased - 1022};
}

// The addend of pair i: the single-precision Fibonacci entry widened, times 0.01.
double addend(int64_t i) {
  return static_cast<double>(static_cast<float>(kFib[i % 16])) * 0.01;
}

// Everything of a slot that the fold must leave alone in the lower half.
struct Snapshot {
  Slot record;  // raw bytes: pointers, scalars, MpInt headers
  uint64_t word0, last_word, mp_words[3];
};
Snapshot snap(const Slot* s) {
  Snapshot n{};
  std::memcpy(static_cast<void*>(&n.record), s, sizeof(Slot));
  n.word0 = s->mantissa[0];
  n.last_word = s->mantissa[s->num_words - 1];
  n.mp_words[0] = s->words_mp.words[0];
  n.mp_words[1] = s->exponent_mp.words[0];
  n.mp_words[2] = s->aux_mp.words[0];
  return n;
}
bool same(const Snapshot& a, const Snapshot& b) {
  return std::memcmp(&a.record, &b.record, sizeof(Slot)) == 0 && a.word0 == b.word0 &&
         a.last_word == b.last_word && a.mp_words[0] == b.mp_words[0] &&
         a.mp_words[1] == b.mp_words[1] && a.mp_words[2] == b.mp_words[2];
}

// phi and base of a target after its pair's perturbation draws U and U'.
double perturbed_phi(double phi, int u) {
  return phi + (u / 32767.0 - 0.5) * 0.1;
}
float perturbed_base(float base, int u2) {
  return base + static_cast<float>(u2 / 32767.0 * 0.001);
}

// Copied fields other than the number itself.
void expect_copied_scalars(const Slot* dst, const Slot* src) {
  EXPECT_EQ(dst->bits, src->bits);
  EXPECT_EQ(dst->exp_bits, src->exp_bits);
  EXPECT_EQ(dst->precision_tag, src->precision_tag);
  EXPECT_EQ(dst->phase_vel, src->phase_vel);
  EXPECT_EQ(dst->w, src->w);
  EXPECT_EQ(dst->amp_im, src->amp_im);
}

class FoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    l_ = lattice_init(ctx);
    ASSERT_NE(l_, nullptr);
    ASSERT_NE(lattice_get_slot(l_, 0), nullptr);  // chunk 0, as after the boot run
  }
  void TearDown() override { lattice_free(l_); }
  Slot* at(int32_t i) { return lattice_get_slot(l_, i); }
  TestContext ctx{kSeed};
  Lattice* l_ = nullptr;
};

// The run's fold: 4096 -> 8192 instances inside chunk 0. The globals and the
// lower half stay as they were; each target is its source plus the addend,
// with seven draws for the addend, then U for phi, then U' for base.
TEST_F(FoldTest, RunFoldCopiesLowerHalfIntoUpperHalf) {
  l_->omega = 0.000153;
  l_->t = 0.0152587890625;
  l_->var = 1.811887;
  l_->consensus_count = 7;
  l_->evo = 500;
  const int32_t m = 16384;
  std::vector<Snapshot> lower;
  for (int32_t i = 0; i < m; ++i) lower.push_back(snap(at(i)));
  SlotChunk* chunk0 = l_->chunks[0];
  Slot* slot5 = at(5);
  const int pools = mem_pool_count(ctx.mem());
  const uint32_t s0 = ctx->rng;

  prismatic_fold(l_);
  EXPECT_EQ(ctx.err(), "");

  EXPECT_EQ(l_->instances, 8192);
  EXPECT_EQ(l_->num_chunks, 1);
  EXPECT_EQ(l_->chunks[0], chunk0);
  EXPECT_EQ(mem_pool_count(ctx.mem()), pools + 1);  // no chunk, but the targets' block
  EXPECT_EQ(at(5), slot5);             // addresses survive the fold
  EXPECT_EQ(l_->slots_per_instance, 4);
  EXPECT_EQ(l_->omega, 0.000153);
  EXPECT_EQ(l_->t, 0.0152587890625);
  EXPECT_EQ(l_->var, 1.811887);
  EXPECT_EQ(l_->consensus_count, 7);
  EXPECT_EQ(l_->evo, 500);

  int untouched_failures = 0;
  for (int32_t i = 0; i < m; ++i)
    if (!same(lower[size_t(i)], snap(at(i))) && ++untouched_failures <= 5)
      ADD_FAILURE() << "lower slot " << i << " changed";

  Lcg g{s0};
  int exact = 0, near = 0;
  for (int32_t i = 0; i < m; ++i) {
    SCOPED_TRACE(::testing::Message() << "pair " << i);
    const Slot* src = at(i);
    const Slot* dst = at(m + i);
    g.skip(7);  // the addend's initialisation
    const int u = g.next(), u2 = g.next();
    ASSERT_NE(dst->mantissa, src->mantissa);
    expect_copied_scalars(dst, src);
    EXPECT_EQ(dst->flags, src->flags);
    EXPECT_EQ(dst->phi, perturbed_phi(src->phi, u));
    EXPECT_EQ(dst->base, perturbed_base(src->base, u2));
    EXPECT_LE(std::fabs(dst->phi - src->phi), 0.05 + 1e-12);
    EXPECT_GE(dst->base, src->base);
    EXPECT_LE(static_cast<double>(dst->base) - src->base, 0.001 + 1e-6);
    ASSERT_EQ(dst->num_words, src->num_words);

    // The sources are fresh: word 0 only, exponent far below the addend's.
    // Aligning shifts the source's word k = e - src.exponent bits down; from
    // k >= 64 it lies wholly below word 0 and the words are disjoint: word 0 is
    // the addend's, word k/64 and k/64 + 1 hold the two parts of the source's
    // word, nothing carries and nothing needs normalising.
    const Word0 a = as_word0(addend(i));
    const int64_t k = a.exponent - src->exponent;
    const uint64_t n = src->num_words;
    if (k >= 64) {
      std::vector<uint64_t> want(n, 0);
      want[0] = a.word0;
      const uint64_t q = static_cast<uint64_t>(k / 64), r = static_cast<uint64_t>(k % 64);
      if (q < n) want[q] = src->mantissa[0] >> r;
      if (r > 0 && q + 1 < n) want[q + 1] = src->mantissa[0] << (64 - r);
      ASSERT_EQ(std::memcmp(dst->mantissa, want.data(), n * sizeof(uint64_t)), 0);
      EXPECT_EQ(dst->exponent, a.exponent);
      ++exact;
    } else {
      // A source within a word of the addend: the sum as a double.
      EXPECT_NEAR(ap_to_double(dst), ap_to_double(src) + addend(i), 1e-15 * addend(i));
      ++near;
    }
    EXPECT_EQ(dst->exponent_mp.words[0], static_cast<uint64_t>(std::llabs(dst->exponent)));
    EXPECT_EQ(dst->exponent_mp.sign, dst->exponent < 0 ? 1 : 0);
    EXPECT_EQ(dst->words_mp.words[0], n);
    EXPECT_EQ(dst->aux_mp.words[0], 0u);
    if (HasFatalFailure() || HasNonfatalFailure()) break;
  }
  EXPECT_GT(exact, m * 7 / 8);  // every slot of exp_bits 18 and more, most of 16
  EXPECT_GT(near, 0);            // and some of 16 within a word of the addend
  EXPECT_EQ(ctx->rng, g.state);  // nine draws per pair, nothing else
}

// Hand-picked sources for pairs with i % 16 = 0, 1, 2, 15 (addends 0.01, 0.01,
// 0.02, 9.87) and a locked source (pair 3).
TEST_F(FoldTest, AddendIsAddedAsHighPrecisionMagnitude) {
  const int32_t m = 16384;
  auto set_source = [&](int32_t i, uint64_t word0, int64_t exponent) {
    Slot* s = at(i);
    std::memset(s->mantissa, 0, s->num_words * sizeof(uint64_t));
    s->mantissa[0] = word0;
    s->exponent = exponent;
    return s;
  };
  set_source(0, uint64_t{1} << 63, 0);   // 0.5: the addend is shifted down 6 bits
  Slot* s1 = set_source(1, uint64_t{1} << 63, -6);  // 2^-7: same exponent, carries
  s1->mantissa[63] = 1;
  s1->mantissa[64] = 2;  // the carry shifts the whole array one bit down
  Slot* s2 = set_source(2, uint64_t{1} << 63, 1);  // 1.0, with a low word
  s2->mantissa[1] = 0xDEADBEEFull;
  // Slot 15 keeps its random fill (exponent about -2^29): only the addend shows.
  Slot* s3 = at(3);
  s3->flags = SLOT_LOCKED | AP_NEGATIVE;
  s3->phase_vel = 0.0;
  Slot* t3 = at(m + 3);
  t3->flags = 0;
  t3->phase_vel = 0.75;

  prismatic_fold(l_);
  EXPECT_EQ(ctx.err(), "");

  const Word0 w001 = as_word0(0.01), w002 = as_word0(0.02), w987 = as_word0(987.0 * 0.01);
  ASSERT_EQ(w001.exponent, -6);
  ASSERT_EQ(w002.exponent, -5);
  ASSERT_EQ(w987.exponent, 4);

  const Slot* d0 = at(m + 0);  // 0.5 + 0.01
  EXPECT_EQ(d0->mantissa[0], (uint64_t{1} << 63) + (w001.word0 >> 6));
  EXPECT_EQ(d0->exponent, 0);
  EXPECT_EQ(ap_to_double(d0), 0.5 + 0.01);

  const Slot* d1 = at(m + 1);  // 2^-7 + 0.01 >= 2^-6: one carry, exponent -5
  // 2^63 + W overflows word 0; the carry comes back in as the top bit after
  // a one-bit shift: (2^63 + W) / 2 = 2^62 + W / 2 (W is even).
  EXPECT_EQ(d1->mantissa[0], (uint64_t{1} << 62) + (w001.word0 >> 1));
  EXPECT_EQ(d1->mantissa[63], 0u);
  EXPECT_EQ(d1->mantissa[64], (uint64_t{1} << 63) | 1u);
  EXPECT_EQ(d1->exponent, -5);
  EXPECT_EQ(d1->exponent_mp.words[0], 5u);
  EXPECT_EQ(d1->exponent_mp.sign, 1);
  EXPECT_EQ(ap_to_double(d1), 0.0078125 + 0.01);

  const Slot* d2 = at(m + 2);  // 1.0 + 0.02
  EXPECT_EQ(d2->mantissa[0], (uint64_t{1} << 63) + (w002.word0 >> 6));
  EXPECT_EQ(d2->mantissa[1], 0xDEADBEEFull);
  for (uint64_t k = 2; k < d2->num_words; ++k) EXPECT_EQ(d2->mantissa[k], 0u);
  EXPECT_EQ(d2->exponent, 1);
  EXPECT_EQ(d2->exponent_mp.words[0], 1u);
  EXPECT_EQ(d2->exponent_mp.sign, 0);
  EXPECT_EQ(ap_to_double(d2), 1.0 + 0.02);

  const Slot* d15 = at(m + 15);  // a vanishing source plus 9.87
  EXPECT_EQ(d15->mantissa[0], w987.word0);
  EXPECT_EQ(d15->exponent, 4);
  EXPECT_EQ(ap_to_double(d15), 987.0 * 0.01);
  EXPECT_EQ(d15->flags, 0u);

  const Slot* d3 = at(m + 3);  // the lock and the zero phase velocity carry over
  EXPECT_EQ(d3->flags, SLOT_LOCKED | AP_NEGATIVE);
  EXPECT_EQ(d3->phase_vel, 0.0);
}

// 262,144 instances of 4 slots fill chunk 0 exactly; doubled they need a
// second chunk, which the first target fetch (index 1,048,576) creates, so its
// 7,340,032 draws come before the draws of pair 0.
TEST(FoldGrowth, CrossingChunkBorderCreatesNextChunkFirst) {
  TestContext ctx{kSeed};
  Lattice* l = lattice_init(ctx);
  ASSERT_NE(l, nullptr);
  ASSERT_NE(lattice_get_slot(l, 0), nullptr);
  l->instances = 262144;
  SlotChunk* chunk0 = l->chunks[0];
  const Slot* slot7 = lattice_get_slot(l, 7);
  const double phi0 = lattice_get_slot(l, 0)->phi, phi_last = lattice_get_slot(l, kChunk - 1)->phi;
  const uint32_t s0 = ctx->rng;

  prismatic_fold(l);
  EXPECT_EQ(ctx.err(), "");
  EXPECT_EQ(l->instances, 524288);
  ASSERT_EQ(l->num_chunks, 2);
  EXPECT_EQ(l->chunks[0], chunk0);
  ASSERT_NE(l->chunks[1], nullptr);
  EXPECT_EQ(lattice_get_slot(l, 7), slot7);
  EXPECT_EQ(lattice_get_slot(l, 2 * kChunk), nullptr);

  Lcg g{s0};
  g.skip(uint64_t{7} * kChunk + 7);  // chunk 1's fill, then pair 0's addend
  EXPECT_EQ(lattice_get_slot(l, kChunk)->phi, perturbed_phi(phi0, g.next()));
  g.skip(1 + uint64_t{9} * (kChunk - 2) + 7);
  EXPECT_EQ(lattice_get_slot(l, 2 * kChunk - 1)->phi, perturbed_phi(phi_last, g.next()));
  g.skip(1);
  EXPECT_EQ(ctx->rng, g.state);
  lattice_free(l);
}

// The largest fold, 4,194,304 -> 8,388,608 instances (32 chunks). Chunk
// creation is made to fail so that no chunk is built: every pair is passed
// over with both of its fetches tried and no draw. Then a lattice at
// 8,388,608 does not fold: no change, no allocation, no output.
TEST(FoldGrowth, LargestFoldThenCapHolds) {
  TestContext ctx{kSeed};
  Lattice* l = lattice_init(ctx);
  ASSERT_NE(l, nullptr);
  l->instances = 4194304;
  const int64_t m = int64_t{4} * 4194304;
  {
    FailAllocs fail(ctx.mem(), 1, FailAllocs::kForever);  // attempt 0 is the table resize
    prismatic_fold(l);
    EXPECT_EQ(ctx.mem()->attempts, uint64_t(1 + 2 * m));  // a source and a target fetch per pair
    EXPECT_EQ(ctx.mem()->failures, uint64_t(2 * m));
  }
  EXPECT_EQ(l->instances, 8388608);
  ASSERT_EQ(l->num_chunks, 32);
  for (int c = 0; c < 32; ++c) EXPECT_EQ(l->chunks[c], nullptr) << c;
  EXPECT_EQ(ctx->rng, kSeed);

  SlotChunk** table = l->chunks;
  const uint64_t attempts = ctx.mem()->attempts;
  prismatic_fold(l);
  EXPECT_EQ(ctx.mem()->attempts, attempts);
  EXPECT_EQ(l->instances, 8388608);
  EXPECT_EQ(l->num_chunks, 32);
  EXPECT_EQ(l->chunks, table);
  EXPECT_EQ(ctx->rng, kSeed);
  EXPECT_EQ(ctx.err(), "");
  lattice_free(l);

  // The same refusal on a lattice that never folded.
  Lattice* capped = lattice_init(ctx);
  ASSERT_NE(capped, nullptr);
  capped->instances = 8388608;
  table = capped->chunks;
  prismatic_fold(capped);
  EXPECT_EQ(capped->instances, 8388608);
  EXPECT_EQ(capped->num_chunks, 1);
  EXPECT_EQ(capped->chunks, table);
  EXPECT_EQ(ctx.err(), "");
  lattice_free(capped);
}

// The table resize is the fold's first allocation; when it fails the lattice
// keeps its table, chunk count and instances, and the message is all.
TEST(FoldFailure, FailedResizeChangesNothing) {
  TestContext ctx{kSeed};
  Lattice* l = lattice_init(ctx);
  ASSERT_NE(l, nullptr);
  SlotChunk** table = l->chunks;
  {
    FailAllocs fail(ctx.mem(), 0, 0);
    prismatic_fold(l);
    EXPECT_EQ(ctx.mem()->attempts, 1u);
  }
  EXPECT_EQ(ctx.err(), "Failed to allocate for folding\n");
  EXPECT_EQ(l->instances, 4096);
  EXPECT_EQ(l->num_chunks, 1);
  EXPECT_EQ(l->chunks, table);
  EXPECT_EQ(l->chunks[0], nullptr);
  EXPECT_EQ(ctx->rng, kSeed);
  lattice_free(l);
}

// Pair 0's copy cannot get its mantissa (attempt 1, right after the resize,
// the targets' block being made already): the copy reports it, the addition
// then meets unequal word counts, and phi and base are perturbed all the
// same, after the addend's seven draws.
TEST_F(FoldTest, FailedCopyStillPerturbsPhaseAndBase) {
  const int32_t m = 16384;
  const Slot* src0 = at(0);
  const Slot* src1 = at(1);
  ASSERT_NE(at(2 * m - 1), nullptr);
  const uint32_t s0 = ctx->rng;
  {
    FailAllocs fail(ctx.mem(), 1, 1);
    prismatic_fold(l_);
    EXPECT_EQ(ctx.mem()->failures, 1u);
  }
  EXPECT_EQ(ctx.err(), "Error: ap_copy alloc failed.\nError: Unaligned word counts.\n");

  const Slot* d0 = at(m);
  EXPECT_EQ(d0->mantissa, nullptr);
  EXPECT_EQ(d0->num_words, 0u);
  EXPECT_EQ(ap_to_double(d0), 0.0);
  for (const MpInt* mp : {&d0->words_mp, &d0->exponent_mp, &d0->aux_mp}) {
    EXPECT_EQ(mp->words, nullptr);
    EXPECT_EQ(mp->size, 0u);
  }
  expect_copied_scalars(d0, src0);
  EXPECT_EQ(d0->exponent, src0->exponent);
  EXPECT_EQ(d0->flags, src0->flags);

  Lcg g{s0};
  g.skip(7);
  EXPECT_EQ(d0->phi, perturbed_phi(src0->phi, g.next()));
  EXPECT_EQ(d0->base, perturbed_base(src0->base, g.next()));
  g.skip(7);  // pair 1 is whole again
  const Slot* d1 = at(m + 1);
  EXPECT_EQ(d1->phi, perturbed_phi(src1->phi, g.next()));
  EXPECT_EQ(d1->mantissa[0], as_word0(0.01).word0);
  g.skip(1 + uint64_t{9} * (m - 2));
  EXPECT_EQ(ctx->rng, g.state);
}

// No addend for pair 0: its record (attempt 5, after the resize, the copy's
// mantissa and three small words, the targets' block being made already) or
// its mantissa (attempt 6) cannot be had. No addition and no initialisation
// draws; U and U' are the first two draws of the pair.
TEST_F(FoldTest, MissingAddendLeavesPlainCopyAndStillPerturbs) {
  struct Row {
    uint64_t failing;
    const char* err;
  };
  const Row rows[] = {{5, ""}, {6, "Error: Failed to allocate mantissa.\n"}};
  const int32_t m = 16384;
  ASSERT_NE(at(2 * m - 1), nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.failing);
    const Slot* src0 = at(0);
    l_->instances = 4096;  // a second row folds the same lower half again
    const uint32_t s0 = ctx->rng;
    const std::string lines = ctx.err();
    {
      FailAllocs fail(ctx.mem(), row.failing, row.failing);
      prismatic_fold(l_);
      EXPECT_EQ(ctx.mem()->failures, 1u);
    }
    EXPECT_EQ(ctx.err(), lines + row.err);

    const Slot* d0 = at(m);
    ASSERT_EQ(d0->num_words, src0->num_words);
    EXPECT_EQ(std::memcmp(d0->mantissa, src0->mantissa, d0->num_words * sizeof(uint64_t)), 0);
    EXPECT_EQ(d0->exponent, src0->exponent);
    EXPECT_EQ(d0->flags, src0->flags);
    Lcg g{s0};
    EXPECT_EQ(d0->phi, perturbed_phi(src0->phi, g.next()));
    EXPECT_EQ(d0->base, perturbed_base(src0->base, g.next()));
    g.skip(7);
    EXPECT_EQ(at(m + 1)->phi, perturbed_phi(at(1)->phi, g.next()));
    g.skip(1 + uint64_t{9} * (m - 2));
    EXPECT_EQ(ctx->rng, g.state);
  }
}

}  // namespace
