// Chunked slot storage: bring-up, chunk creation on first touch with its
// random fill in position order, the blocks that hold the slots, and the
// failure paths of all three.
//
// A chunk is 1,048,576 slots (~0.2 s and ~720 MiB to make them all), so the
// reference chunk is made once per suite and the other tests make at most a
// few blocks of their own, each released before the test ends. That slots
// made when first reached, in any order, are the slots made at creation is
// tested in deferred_slots_test.cc.
#include "sim/lattice.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>

#include "base/mem.h"
#include "os/rtc.h"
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
  TestContext ctx{kSeed};
  ctx->clock = RtcClock{&fixed_clock, nullptr, nullptr};
  Lattice* l = lattice_init(ctx);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(ctx.mem()->attempts, 2u);  // the record and a one-entry table, no chunk
  EXPECT_EQ(mem_pool_count(ctx.mem()), 0);
  EXPECT_EQ(ctx->rng, kSeed);  // no slot was initialised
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
  EXPECT_EQ(mem_pool_count(ctx.mem()), 0);
}

// The record is the first allocation and the table the second; either failing
// gives null, quietly, and the record does not outlive a failed table.
TEST(LatticeStorageInit, AllocationFailureGivesNull) {
  for (uint64_t failing : {uint64_t{0}, uint64_t{1}}) {
    SCOPED_TRACE(failing);
    TestContext ctx;
    Lattice* l = nullptr;
    {
      FailAllocs fail(ctx.mem(), failing, failing);
      l = lattice_init(ctx);
      EXPECT_EQ(ctx.mem()->attempts, failing + 1);
    }
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(ctx.err(), "");
    lattice_free(l);  // null is ignored
  }
}

// ---------------------------------------------------------------------------
// One pooled chunk, made from a known generator state, shared by the suite.

class LatticeStorageChunk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ctx_ = new TestContext{kSeed};
    lattice_ = lattice_init(*suite_ctx_);
    ASSERT_NE(lattice_, nullptr);
    first_ = lattice_get_slot(lattice_, 0);
    after_creation_ = (*suite_ctx_)->rng;
  }
  static void TearDownTestSuite() {
    lattice_free(lattice_);
    lattice_ = nullptr;
    delete suite_ctx_;
    suite_ctx_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(first_, nullptr); }

  static TestContext* suite_ctx_;  // the lattice's, for the whole suite
  static Lattice* lattice_;
  static Slot* first_;
  static uint32_t after_creation_;
  TestContext& ctx = *suite_ctx_;
};
TestContext* LatticeStorageChunk::suite_ctx_ = nullptr;
Lattice* LatticeStorageChunk::lattice_ = nullptr;
Slot* LatticeStorageChunk::first_ = nullptr;
uint32_t LatticeStorageChunk::after_creation_ = 0;

TEST_F(LatticeStorageChunk, FirstAccessDrawsForWholeChunkInPositionOrder) {
  ASSERT_NE(lattice_->chunks[0], nullptr);
  EXPECT_EQ(first_, lattice_->chunks[0]->blocks[0]);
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
// one creates no chunk and draws nothing, and once it is made, asking again
// allocates nothing. Slot k lies at k % BLOCK_SLOTS in block k / BLOCK_SLOTS.
TEST_F(LatticeStorageChunk, LastIndexOfChunkCreatesNothing) {
  const uint32_t state = ctx->rng;
  const Slot* last = lattice_get_slot(lattice_, kChunk - 1);
  EXPECT_EQ(last, lattice_->chunks[0]->blocks[CHUNK_BLOCKS - 1] + (BLOCK_SLOTS - 1));
  EXPECT_EQ(lattice_->chunks[0]->made, kChunk);
  const uint64_t attempts = ctx.mem()->attempts;
  EXPECT_EQ(lattice_get_slot(lattice_, kChunk - 1), last);
  EXPECT_EQ(lattice_get_slot(lattice_, 16384), lattice_->chunks[0]->blocks[1]);
  EXPECT_EQ(lattice_get_slot(lattice_, 16383), lattice_->chunks[0]->blocks[0] + 16383);
  EXPECT_EQ(ctx.mem()->attempts, attempts);
  EXPECT_EQ(ctx->rng, state);
  EXPECT_EQ(lattice_->num_chunks, 1);
}

TEST_F(LatticeStorageChunk, IndexBeyondTableIsNullAndAllocatesNothing) {
  const uint64_t attempts = ctx.mem()->attempts;
  const uint32_t state = ctx->rng;
  SlotChunk** table = lattice_->chunks;
  EXPECT_EQ(lattice_get_slot(lattice_, kChunk), nullptr);
  EXPECT_EQ(lattice_get_slot(lattice_, INT32_MAX), nullptr);
  EXPECT_EQ(ctx.mem()->attempts, attempts);
  EXPECT_EQ(ctx->rng, state);
  EXPECT_EQ(lattice_->chunks, table);
  EXPECT_EQ(lattice_->num_chunks, 1);
}

// Making slots beyond a chunk's end is refused in every build: the chunk's
// block table has no entry there.
TEST_F(LatticeStorageChunk, MakingBeyondTheChunkIsRefused) {
  ASSERT_NE(lattice_get_slot(lattice_, 0), nullptr);
  SlotChunk* chunk = lattice_->chunks[0];
  const int32_t made = chunk->made;
  const uint64_t attempts = ctx.mem()->attempts;
  EXPECT_FALSE(lattice_make_slots(chunk, kChunk + 1));
  EXPECT_FALSE(lattice_make_slots(chunk, INT32_MAX));
  EXPECT_EQ(chunk->made, made);
  EXPECT_EQ(ctx.mem()->attempts, attempts);
}

TEST_F(LatticeStorageChunk, SameIndexSameAddress) {
  for (int32_t p : kSample) {
    Slot* a = lattice_get_slot(lattice_, p);
    Slot* b = lattice_get_slot(lattice_, p);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, lattice_->chunks[0]->blocks[p / BLOCK_SLOTS] + p % BLOCK_SLOTS);
  }
}

TEST_F(LatticeStorageChunk, NegativeIndexIsNull) {
  const uint64_t attempts = ctx.mem()->attempts;
  EXPECT_EQ(lattice_get_slot(lattice_, -1), nullptr);
  EXPECT_EQ(lattice_get_slot(lattice_, -kChunk), nullptr);
  EXPECT_EQ(lattice_get_slot(lattice_, INT32_MIN), nullptr);
  EXPECT_EQ(ctx.mem()->attempts, attempts);
}

// Each block is one pool holding its records and then its slots' arrays, in
// groups of eight slots (their mantissas, 540 words, then their exponent,
// word-count and aux words): every array of a made slot lies in its own
// block's pool, after the records, and the arrays of different slots do not
// overlap.
constexpr size_t kBlockBytes =
    sizeof(Slot) * size_t{BLOCK_SLOTS} + size_t{BLOCK_SLOTS / 8} * 564 * 8;

TEST_F(LatticeStorageChunk, ArraysLieInTheirSlotsBlock) {
  const SlotChunk* chunk = lattice_->chunks[0];
  for (int32_t b : {0, 1, CHUNK_BLOCKS - 1}) {
    SCOPED_TRACE(::testing::Message() << "block " << b);
    ASSERT_NE(lattice_get_slot(lattice_, (b + 1) * BLOCK_SLOTS - 1), nullptr);
    const Slot* block = chunk->blocks[b];
    ASSERT_NE(block, nullptr);
    ASSERT_TRUE(mem_in_pool(ctx.mem(), block));
    std::set<const uint64_t*> words;
    uint64_t mantissa_words = 0;
    for (int32_t q = 0; q < BLOCK_SLOTS; ++q) {
      const Slot* s = lattice_get_slot(lattice_, b * BLOCK_SLOTS + q);
      ASSERT_EQ(s, block + q);
      const uint64_t* arrays[4] = {s->mantissa, s->exponent_mp.words, s->words_mp.words,
                                   s->aux_mp.words};
      for (const uint64_t* a : arrays) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(a);
        const uintptr_t start = reinterpret_cast<uintptr_t>(block);
        ASSERT_TRUE(mem_in_pool(ctx.mem(), a)) << q;
        ASSERT_GE(at, start + sizeof(Slot) * BLOCK_SLOTS) << q;
        ASSERT_LT(at, start + kBlockBytes) << q;
      }
      for (uint64_t k = 0; k < s->num_words; ++k) words.insert(s->mantissa + k);
      mantissa_words += s->num_words;
      for (int k = 1; k < 4; ++k) words.insert(arrays[k]);
    }
    EXPECT_EQ(words.size(), mantissa_words + 3 * uint64_t{BLOCK_SLOTS}) << "arrays overlap";
  }
}

// ---------------------------------------------------------------------------

// Fails the attempts of an allocator whose indices are listed, counted from
// install (the allocator's count then is `base`).
struct FailSet {
  std::set<uint64_t> indices;
  uint64_t from = UINT64_MAX;  // and every attempt from this one on
  uint64_t base = 0;
  void install(Mem* m) {
    base = m->attempts;
    m->fail = &FailSet::hook;
    m->fail_ctx = this;
  }
  static void remove(Mem* m) {
    m->fail = nullptr;
    m->fail_ctx = nullptr;
  }
  static bool hook(uint64_t index, size_t, void* self_ptr) {
    auto* self = static_cast<FailSet*>(self_ptr);
    const uint64_t k = index - self->base;
    return k >= self->from || self->indices.count(k) != 0;
  }
};

// The first access to a chunk makes, in this order: the chunk record, block
// 0's pool, the records' part of it (growth to the first step past them),
// then growths of the arrays' part as slots reach past it.
constexpr uint64_t kChunkAttempt = 0, kReserveAttempt = 1, kRecordsAttempt = 2,
                   kFirstArraysAttempt = 3;

// A chunk whose record cannot be had: null, the entry stays null, no draw.
// A chunk whose first block cannot be had (its pool, or its records' part):
// null too, but the chunk stands and the generator has passed its draws; no
// pool is left behind. Either way the next access tries again and makes the
// slot as it would have been made at once.
TEST(LatticeStorageChunkFailure, FailedChunkOrBlockLeavesNothingAndRetries) {
  for (uint64_t failing : {kChunkAttempt, kReserveAttempt, kRecordsAttempt}) {
    SCOPED_TRACE(failing);
    TestContext ctx{kSeed};
    Lattice* l = lattice_init(ctx);
    ASSERT_NE(l, nullptr);
    {
      FailAllocs fail(ctx.mem(), failing, failing);
      EXPECT_EQ(lattice_get_slot(l, 5), nullptr);
      EXPECT_EQ(ctx.mem()->attempts, failing + 1);  // stopped at the failure
    }
    EXPECT_EQ(mem_pool_count(ctx.mem()), 0);
    if (failing == kChunkAttempt) {
      EXPECT_EQ(l->chunks[0], nullptr);
      EXPECT_EQ(ctx->rng, kSeed);
    } else {
      ASSERT_NE(l->chunks[0], nullptr);
      EXPECT_EQ(l->chunks[0]->blocks[0], nullptr);
      EXPECT_EQ(l->chunks[0]->made, 0);
      Lcg g{kSeed};
      g.skip(uint64_t{7} * kChunk);
      EXPECT_EQ(ctx->rng, g.state);
    }
    EXPECT_EQ(ctx.err(), "");

    Slot* s = lattice_get_slot(l, 5);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s, l->chunks[0]->blocks[0] + 5);
    expect_initialised(s, 5, expected_at(kSeed, 5));  // the fill starts at position 0 as usual
    lattice_free(l);
    EXPECT_EQ(mem_pool_count(ctx.mem()), 0);
  }
}

// A later block that cannot be had leaves the slots before it as they are and
// its own unmade (null, by fetch, peek or span), and the next access makes
// them as they would have been made at once.
TEST(LatticeStorageChunkFailure, FailedLaterBlockIsRetried) {
  TestContext ctx{kSeed};
  Lattice* l = lattice_init(ctx);
  ASSERT_NE(l, nullptr);
  ASSERT_NE(lattice_get_slot(l, BLOCK_SLOTS - 1), nullptr);  // block 0 whole
  const Slot* before = lattice_get_slot(l, 100);
  {
    FailAllocs fail(ctx.mem(), 0, 0);  // block 1's pool
    EXPECT_EQ(lattice_get_slot(l, BLOCK_SLOTS + 3), nullptr);
    EXPECT_EQ(ctx.mem()->attempts, 1u);
  }
  {
    FailAllocs fail(ctx.mem(), 0, FailAllocs::kForever);
    EXPECT_EQ(lattice_peek_slot(l, BLOCK_SLOTS), nullptr);
    EXPECT_FALSE(lattice_span_ready(l, BLOCK_SLOTS, BLOCK_SLOTS + 9));
    EXPECT_EQ(lattice_get_slot(l, 100), before);
    EXPECT_EQ(ctx.mem()->attempts, 1u);  // the span tried again; a peek never makes a block
  }
  EXPECT_EQ(l->chunks[0]->made, BLOCK_SLOTS);
  EXPECT_EQ(l->chunks[0]->blocks[1], nullptr);
  EXPECT_EQ(mem_pool_count(ctx.mem()), 1);
  const Slot* s = lattice_get_slot(l, BLOCK_SLOTS + 3);
  expect_initialised(s, BLOCK_SLOTS + 3, expected_at(kSeed, BLOCK_SLOTS + 3));
  EXPECT_EQ(s, l->chunks[0]->blocks[1] + 3);
  lattice_free(l);
  EXPECT_EQ(mem_pool_count(ctx.mem()), 0);
}

// The first slot whose arrays reach past the block's first usable step: the
// block's records and then groups of eight slots' arrays, 564 words a group,
// the eight aux words last.
int32_t first_slot_past_first_step() {
  const size_t records = sizeof(Slot) * size_t{BLOCK_SLOTS};
  const size_t first_step = (records + MEM_POOL_STEP - 1) / MEM_POOL_STEP * MEM_POOL_STEP;
  for (int32_t q = 0;; ++q) {
    const size_t end = records + (size_t(q / 8) * 564 + 540 + 16 + size_t(q % 8) + 1) * 8;
    if (end > first_step) return q;
  }
}

// A block whose pool cannot grow refuses exactly the arrays it would have
// served. With one growth refused, one slot is made without arrays: it
// reports itself once, holds zero state and takes no draw, and the next slot
// takes the draws it left (the pool grows for that one). With every growth
// refused from then on, every later slot of the block is made so, and the
// next block cannot be had at all.
TEST(LatticeStorageChunkFailure, SlotsWhoseArraysCannotBeHadDrawNothing) {
  const int32_t bad = first_slot_past_first_step();
  ASSERT_GT(bad, 1000);
  for (bool from_on : {false, true}) {
    SCOPED_TRACE(from_on ? "every growth from the first failed one on" : "one growth");
    TestContext ctx{kSeed};
    Lattice* l = lattice_init(ctx);
    ASSERT_NE(l, nullptr);
    FailSet fails;
    if (from_on)
      fails.from = kFirstArraysAttempt;
    else
      fails.indices = {kFirstArraysAttempt};
    fails.install(ctx.mem());
    ASSERT_NE(lattice_get_slot(l, bad - 1), nullptr);
    EXPECT_EQ(ctx.mem()->attempts - fails.base, kFirstArraysAttempt);  // nothing grew yet
    EXPECT_EQ(lattice_get_slot(l, BLOCK_SLOTS + 5) == nullptr, from_on);
    FailSet::remove(ctx.mem());
    EXPECT_EQ(ctx.mem()->failures, from_on ? uint64_t(BLOCK_SLOTS - bad) + 1 : 1u);
    std::string want;
    for (int32_t k = 0; k < (from_on ? BLOCK_SLOTS - bad : 1); ++k)
      want += "Error: Failed to allocate mantissa.\n";
    EXPECT_TRUE(ctx.err() == want) << ctx.err().size() << " bytes of error lines";

    // Slots before the failed one drew as usual.
    for (int32_t p : {0, 1, bad - 1})
      expect_initialised(lattice_get_slot(l, p), p, expected_at(kSeed, p));
    // The failed slot: no arrays, zero state.
    const Slot* failed = lattice_get_slot(l, bad);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->mantissa, nullptr);
    EXPECT_EQ(failed->num_words, kWords[bad % 8]);
    EXPECT_EQ(failed->bits, kBits[bad % 8]);
    EXPECT_EQ(failed->exp_bits, kExpBits[bad % 8]);
    EXPECT_EQ(failed->exponent, 0);
    EXPECT_EQ(failed->flags, 0u);
    EXPECT_EQ(failed->precision_tag, 0);
    EXPECT_EQ(failed->base, 0.0f);
    EXPECT_EQ(failed->phi, 0.0);
    EXPECT_EQ(failed->w, 0.0);
    EXPECT_EQ(failed->amp_im, 0.0);
    for (const MpInt* m : {&failed->exponent_mp, &failed->words_mp, &failed->aux_mp}) {
      EXPECT_EQ(m->words, nullptr);
      EXPECT_EQ(m->sign, 0);
    }
    if (from_on) {
      EXPECT_EQ(lattice_get_slot(l, BLOCK_SLOTS - 1)->mantissa, nullptr);
      EXPECT_EQ(l->chunks[0]->made, BLOCK_SLOTS);
      EXPECT_EQ(mem_pool_count(ctx.mem()), 1);
    } else {
      // Later slots take the draws the failed one did not make: slot bad + 1
      // starts at draw 7 * bad, slot BLOCK_SLOTS + 5 at 7 * (BLOCK_SLOTS + 4).
      Lcg g{kSeed};
      g.skip(uint64_t{7} * uint64_t(bad));
      expect_initialised(lattice_get_slot(l, bad + 1), bad + 1, expected_from(g, bad + 1));
      Lcg tail{kSeed};
      tail.skip(uint64_t{7} * (BLOCK_SLOTS + 4));
      expect_initialised(lattice_get_slot(l, BLOCK_SLOTS + 5), BLOCK_SLOTS + 5,
                         expected_from(tail, BLOCK_SLOTS + 5));
      EXPECT_EQ(mem_pool_count(ctx.mem()), 2);
    }
    lattice_free(l);
    EXPECT_EQ(mem_pool_count(ctx.mem()), 0);
  }
}

}  // namespace
