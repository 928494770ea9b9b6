// Chunked slot storage: bring-up, chunk creation on first touch with its
// random fill in position order, and the failure paths of both.
//
// A chunk is 1,048,576 slots (~0.2 s and ~720 MiB to make them all), so the
// pooled reference chunk is made once per suite and the other tests make at
// most a few chunks of their own, each released before the test ends. How a
// pooled chunk's slots are made when first reached is tested, against slots
// made at creation, in deferred_slots_test.cc.
#include "lattice/lattice.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>

#include "common/rand15.h"
#include "common/rtc.h"
#include "support/capture.h"
#include "support/lcg.h"
#include "support/slot_compare.h"

namespace {

constexpr int32_t kChunk = 1048576;
constexpr uint32_t kSeed = 0x5EED1234u;

// Precision by position mod 8, written out by hand.
constexpr int32_t kBits[8] = {4096, 4160, 4224, 4288, 4352, 4416, 4480, 4544};
constexpr int32_t kExpBits[8] = {16, 18, 20, 22, 24, 26, 28, 30};
constexpr uint64_t kWords[8] = {64, 65, 66, 67, 68, 69, 70, 71};

// What a slot at chunk position p holds after its seven draws r1..r7.
struct Expected {
  uint64_t word0;
  int64_t exponent;
  float base;
  double phi, w, amp_im;
};

Expected expected_from(Lcg& g, int32_t p) {
  const uint64_t r1 = static_cast<uint64_t>(g.next());
  const uint64_t r2 = static_cast<uint64_t>(g.next());
  const int64_t r3 = g.next();
  const int r4 = g.next(), r5 = g.next(), r6 = g.next(), r7 = g.next();
  Expected e{};
  e.word0 = 0x8000000000000000ull | (r1 << 32) | r2;  // disjoint bit fields
  // Every draw is below 2^16 <= 2^exp_bits, so the modulo leaves r3 alone.
  e.exponent = r3 - (int64_t{1} << (kExpBits[p % 8] - 1));
  e.base = static_cast<float>(r4 / 32767.0 * 0.01 + 1.618033988749895);
  e.phi = r5 / 32767.0 * 6.283185307179586;
  e.w = r6 / 32767.0 * 0.5 + 1.0;
  e.amp_im = r7 / 32767.0 * 0.1;
  return e;
}

// The slot at position p when chunk creation started from generator state s0
// and every slot before p drew its seven values.
Expected expected_at(uint32_t s0, int32_t p) {
  Lcg g{s0};
  g.skip(uint64_t{7} * static_cast<uint64_t>(p));
  return expected_from(g, p);
}

void expect_mp(const MpInt& m, uint64_t word, uint8_t sign) {
  EXPECT_EQ(m.size, 1u);
  ASSERT_NE(m.words, nullptr);
  EXPECT_EQ(m.words[0], word);
  EXPECT_EQ(m.sign, sign);
}

void expect_initialised(const Slot* s, int32_t p, const Expected& e) {
  SCOPED_TRACE(::testing::Message() << "position " << p);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->bits, kBits[p % 8]);
  EXPECT_EQ(s->exp_bits, kExpBits[p % 8]);
  ASSERT_EQ(s->num_words, kWords[p % 8]);
  ASSERT_NE(s->mantissa, nullptr);
  EXPECT_EQ(s->mantissa[0], e.word0);
  for (uint64_t k = 1; k < s->num_words; ++k) ASSERT_EQ(s->mantissa[k], 0u) << "word " << k;
  EXPECT_EQ(s->exponent, e.exponent);
  EXPECT_EQ(s->base, e.base);
  EXPECT_EQ(s->phi, e.phi);
  EXPECT_EQ(s->w, e.w);
  EXPECT_EQ(s->amp_im, e.amp_im);
  EXPECT_EQ(s->phase_vel, 0.0);
  EXPECT_EQ(s->flags, 0u);
  EXPECT_EQ(s->precision_tag, 4096);
  ASSERT_LT(e.exponent, 0);  // every exponent a chunk draws is negative
  expect_mp(s->exponent_mp, static_cast<uint64_t>(-e.exponent), 1);
  expect_mp(s->words_mp, kWords[p % 8], 0);
  expect_mp(s->aux_mp, 0, 0);
}

// Positions worth a look: the start, each residue mod 8, a far 8k + 5, the
// middle, and the end of the chunk.
const int32_t kSample[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 13, 8 * 12345 + 5, kChunk / 2, kChunk - 8,
                           kChunk - 2, kChunk - 1};

// ---------------------------------------------------------------------------

int64_t fixed_clock(void*) {
  return 987654321012345;
}

TEST(LatticeStorageInit, FreshLatticeHoldsBringUpValues) {
  rtc_set_hooks(&fixed_clock, nullptr, nullptr);
  rand15_seed(kSeed);
  mem_reset_counters();
  const int pools = mem_pool_count();
  Lattice* l = lattice_init();
  rtc_set_hooks(nullptr, nullptr, nullptr);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(mem_attempts(), 2u);  // the record and a one-entry table, no chunk
  EXPECT_EQ(mem_pool_count(), pools);
  EXPECT_EQ(rand15_state(), kSeed);  // no slot was initialised
  EXPECT_EQ(l->num_chunks, 1);
  ASSERT_NE(l->chunks, nullptr);
  EXPECT_EQ(l->chunks[0], nullptr);
  EXPECT_EQ(l->instances, 4096);
  EXPECT_EQ(l->slots_per_instance, 4);
  EXPECT_EQ(l->omega, 0.0);
  EXPECT_EQ(l->t, 0.0);
  EXPECT_EQ(l->consensus_count, 0);
  EXPECT_EQ(l->var, 1000000.0);
  EXPECT_EQ(l->start_ns, 987654321012345);
  EXPECT_EQ(l->evo, 0);

  // Releasing a lattice whose only entry is still null frees just the table
  // and the record (the sanitizer build checks that nothing is left).
  lattice_free(l);
  EXPECT_EQ(mem_pool_count(), pools);
}

// The record is the first allocation and the table the second; either failing
// gives null, quietly, and the record does not outlive a failed table.
TEST(LatticeStorageInit, AllocationFailureGivesNull) {
  for (uint64_t failing : {uint64_t{0}, uint64_t{1}}) {
    SCOPED_TRACE(failing);
    Capture cap;
    Lattice* l = nullptr;
    {
      FailAllocs fail(failing, failing);
      l = lattice_init();
      EXPECT_EQ(mem_attempts(), failing + 1);
    }
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(cap.err(), "");
    lattice_free(l);  // null is ignored
  }
}

// ---------------------------------------------------------------------------
// One pooled chunk, made from a known generator state, shared by the suite.

class LatticeStorageChunk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lattice_ = lattice_init();
    ASSERT_NE(lattice_, nullptr);
    rand15_seed(kSeed);
    first_ = lattice_get_slot(lattice_, 0);
    after_creation_ = rand15_state();
  }
  static void TearDownTestSuite() {
    lattice_free(lattice_);
    lattice_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(first_, nullptr); }

  static Lattice* lattice_;
  static Slot* first_;
  static uint32_t after_creation_;
};
Lattice* LatticeStorageChunk::lattice_ = nullptr;
Slot* LatticeStorageChunk::first_ = nullptr;
uint32_t LatticeStorageChunk::after_creation_ = 0;

TEST_F(LatticeStorageChunk, FirstAccessDrawsForWholeChunkInPositionOrder) {
  ASSERT_NE(lattice_->chunks[0], nullptr);
  EXPECT_EQ(first_, &lattice_->chunks[0]->slots[0]);
  EXPECT_EQ(lattice_->chunks[0]->slot_count, uint64_t{kChunk});

  // Seven draws per slot, all slots: 7,340,032 draws.
  Lcg g{kSeed};
  g.skip(uint64_t{7} * kChunk);
  EXPECT_EQ(after_creation_, g.state);

  for (int32_t p : kSample) expect_initialised(lattice_get_slot(lattice_, p), p, expected_at(kSeed, p));

  // Every position is a live record of its residue's precision.
  for (int32_t p = 0; p < kChunk; ++p) {
    const Slot& s = *lattice_get_slot(lattice_, p);
    if (s.bits != kBits[p % 8] || s.exp_bits != kExpBits[p % 8] || s.num_words != kWords[p % 8] ||
        !s.mantissa || (s.mantissa[0] >> 63) != 1u) {
      ADD_FAILURE() << "position " << p << " not initialised";
      break;
    }
  }
}

TEST_F(LatticeStorageChunk, IndexEightKPlusFiveHas69Words) {
  for (int32_t k : {0, 1, 777, kChunk / 8 - 1}) {
    const Slot* s = lattice_get_slot(lattice_, 8 * k + 5);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->bits, 4416);
    EXPECT_EQ(s->exp_bits, 26);
    EXPECT_EQ(s->num_words, 69u);
    const Slot* s0 = lattice_get_slot(lattice_, 8 * k);
    ASSERT_NE(s0, nullptr);
    EXPECT_EQ(s0->bits, 4096);
    EXPECT_EQ(s0->exp_bits, 16);
    EXPECT_EQ(s0->num_words, 64u);
  }
}

// Indices beyond the run's n (16,384) but inside the chunk are served; the last
// one creates nothing: no allocation, no draw.
TEST_F(LatticeStorageChunk, LastIndexOfChunkCreatesNothing) {
  const uint64_t attempts = mem_attempts();
  const uint32_t state = rand15_state();
  const Slot* last = lattice_get_slot(lattice_, kChunk - 1);
  EXPECT_EQ(last, &lattice_->chunks[0]->slots[kChunk - 1]);
  EXPECT_EQ(lattice_get_slot(lattice_, 16384), &lattice_->chunks[0]->slots[16384]);
  EXPECT_EQ(mem_attempts(), attempts);
  EXPECT_EQ(rand15_state(), state);
  EXPECT_EQ(lattice_->num_chunks, 1);
}

TEST_F(LatticeStorageChunk, IndexBeyondTableIsNullAndAllocatesNothing) {
  const uint64_t attempts = mem_attempts();
  const uint32_t state = rand15_state();
  SlotChunk** table = lattice_->chunks;
  EXPECT_EQ(lattice_get_slot(lattice_, kChunk), nullptr);
  EXPECT_EQ(lattice_get_slot(lattice_, INT32_MAX), nullptr);
  EXPECT_EQ(mem_attempts(), attempts);
  EXPECT_EQ(rand15_state(), state);
  EXPECT_EQ(lattice_->chunks, table);
  EXPECT_EQ(lattice_->num_chunks, 1);
}

TEST_F(LatticeStorageChunk, SameIndexSameAddress) {
  for (int32_t p : kSample) {
    Slot* a = lattice_get_slot(lattice_, p);
    Slot* b = lattice_get_slot(lattice_, p);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, lattice_->chunks[0]->slots + p);
  }
}

TEST_F(LatticeStorageChunk, NegativeIndexIsNull) {
  const uint64_t attempts = mem_attempts();
  EXPECT_EQ(lattice_get_slot(lattice_, -1), nullptr);
  EXPECT_EQ(lattice_get_slot(lattice_, -kChunk), nullptr);
  EXPECT_EQ(lattice_get_slot(lattice_, INT32_MIN), nullptr);
  EXPECT_EQ(mem_attempts(), attempts);
}

// Without a pool the slots allocate their own arrays one by one; what they
// hold is the same, draw for draw, as in the pooled chunk. Creation order:
// 0 SlotChunk, 1 slot array, 2 mantissa pool, 3 word pool.
TEST_F(LatticeStorageChunk, FailedPoolGivesSlotsOfTheirOwnWithSameValues) {
  struct Row {
    uint64_t first, last;
    bool mantissas_pooled, words_pooled;
  };
  const Row rows[] = {{2, 2, false, true}, {3, 3, true, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "failing " << row.first << ".." << row.last);
    Lattice* l = lattice_init();
    ASSERT_NE(l, nullptr);
    const int pools = mem_pool_count();
    rand15_seed(kSeed);
    Capture cap;
    Slot* s0 = nullptr;
    {
      FailAllocs fail(row.first, row.last);
      s0 = lattice_get_slot(l, 0);
      EXPECT_EQ(mem_failures(), row.last - row.first + 1);
    }
    ASSERT_NE(s0, nullptr);
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(rand15_state(), after_creation_);  // the same 7,340,032 draws
    EXPECT_EQ(mem_pool_count(), pools + int{row.mantissas_pooled} + int{row.words_pooled});

    for (int32_t p : kSample) {
      SCOPED_TRACE(::testing::Message() << "position " << p);
      const Slot* own = lattice_get_slot(l, p);
      expect_same_slot(own, lattice_get_slot(lattice_, p));
      EXPECT_EQ(mem_in_pool(own->mantissa), row.mantissas_pooled);
      EXPECT_EQ(mem_in_pool(own->exponent_mp.words), row.words_pooled);
      EXPECT_EQ(mem_in_pool(own->words_mp.words), row.words_pooled);
      EXPECT_EQ(mem_in_pool(own->aux_mp.words), row.words_pooled);
    }
    // Arrays of their own are distinct blocks, one per slot.
    if (!row.mantissas_pooled) {
      std::set<const uint64_t*> seen;
      for (int32_t p = 0; p < 64; ++p) seen.insert(lattice_get_slot(l, p)->mantissa);
      EXPECT_EQ(seen.size(), 64u);
    }
    lattice_free(l);
    EXPECT_EQ(mem_pool_count(), pools);
  }
}

// ---------------------------------------------------------------------------

// A chunk whose record or slot array cannot be had: null, the entry stays
// null, no pool is left behind, no draw is made; the next access tries the
// whole creation again and succeeds.
TEST(LatticeStorageChunkFailure, FailedCreationLeavesNothingAndRetries) {
  Lattice* l = lattice_init();
  ASSERT_NE(l, nullptr);
  const int pools = mem_pool_count();
  rand15_seed(kSeed);
  Capture cap;
  for (uint64_t failing : {uint64_t{0}, uint64_t{1}}) {  // the SlotChunk, then the slot array
    SCOPED_TRACE(failing);
    FailAllocs fail(failing, failing);
    EXPECT_EQ(lattice_get_slot(l, 5), nullptr);
    EXPECT_EQ(mem_attempts(), failing + 1);  // stopped at the failure
    EXPECT_EQ(l->chunks[0], nullptr);
    EXPECT_EQ(mem_pool_count(), pools);
    EXPECT_EQ(rand15_state(), kSeed);
  }
  EXPECT_EQ(cap.out(), "");
  EXPECT_EQ(cap.err(), "");

  Slot* s = lattice_get_slot(l, 5);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(l->chunks[0], nullptr);
  EXPECT_EQ(s, &l->chunks[0]->slots[5]);
  expect_initialised(s, 5, expected_at(kSeed, 5));  // the fill starts at position 0 as usual
  lattice_free(l);
  EXPECT_EQ(mem_pool_count(), pools);
}

// Fails the attempts whose indices are listed (counted from install).
struct FailSet {
  std::set<uint64_t> indices;
  static bool hook(uint64_t index, size_t, void* ctx) {
    return static_cast<FailSet*>(ctx)->indices.count(index) != 0;
  }
};

// Mantissas per slot (the mantissa pool failed): slot 5's own mantissa fails.
// Attempts: 0 SlotChunk, 1 slot array, 2 mantissa pool, 3 word pool, then one
// mantissa per slot, so slot p's is attempt 4 + p.
TEST(LatticeStorageChunkFailure, OneSlotWithoutMantissaDrawsNothing) {
  constexpr int32_t kBad = 5;
  Lattice* l = lattice_init();
  ASSERT_NE(l, nullptr);
  const int pools = mem_pool_count();
  rand15_seed(kSeed);
  Capture cap;
  FailSet fails{{2, 4 + kBad}};
  mem_reset_counters();
  mem_set_fail_hook(&FailSet::hook, &fails);
  Slot* s0 = lattice_get_slot(l, 0);
  mem_set_fail_hook(nullptr, nullptr);
  EXPECT_EQ(mem_failures(), 2u);

  ASSERT_NE(s0, nullptr);
  ASSERT_NE(l->chunks[0], nullptr);  // the chunk is stored all the same
  EXPECT_EQ(cap.err(), "Error: Failed to allocate mantissa.\n");
  EXPECT_EQ(cap.out(), "");
  EXPECT_EQ(mem_pool_count(), pools + 1);

  // Slots before the failed one drew as usual.
  for (int32_t p = 0; p < kBad; ++p) expect_initialised(lattice_get_slot(l, p), p, expected_at(kSeed, p));

  // The failed slot: no mantissa, zero state, its three words present and 0.
  const Slot* bad = lattice_get_slot(l, kBad);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->mantissa, nullptr);
  EXPECT_EQ(bad->num_words, 69u);
  EXPECT_EQ(bad->bits, 4416);
  EXPECT_EQ(bad->exp_bits, 26);
  EXPECT_EQ(bad->exponent, 0);
  EXPECT_EQ(bad->flags, 0u);
  EXPECT_EQ(bad->precision_tag, 0);
  EXPECT_EQ(bad->base, 0.0f);
  EXPECT_EQ(bad->phi, 0.0);
  EXPECT_EQ(bad->w, 0.0);
  EXPECT_EQ(bad->amp_im, 0.0);
  expect_mp(bad->exponent_mp, 0, 0);
  expect_mp(bad->words_mp, 0, 0);
  expect_mp(bad->aux_mp, 0, 0);

  // Later slots take the draws the failed one did not make: slot kBad + 1
  // starts at draw 7 * kBad, the last slot at 7 * (kChunk - 2).
  Lcg g{kSeed};
  g.skip(uint64_t{7} * kBad);
  expect_initialised(lattice_get_slot(l, kBad + 1), kBad + 1, expected_from(g, kBad + 1));
  Lcg tail{kSeed};
  tail.skip(uint64_t{7} * (kChunk - 2));
  expect_initialised(lattice_get_slot(l, kChunk - 1), kChunk - 1, expected_from(tail, kChunk - 1));
  EXPECT_EQ(rand15_state(), tail.state);

  lattice_free(l);
  EXPECT_EQ(mem_pool_count(), pools);
}

}  // namespace
