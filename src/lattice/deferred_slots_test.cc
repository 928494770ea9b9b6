// Slots of a pooled chunk are made when first reached, from a replay of the
// draws they would have taken at the chunk's creation. Compared here with a
// chunk whose pools were refused, which makes every slot at creation from the
// process-wide generator: the same records, field by field and word by word,
// whatever order the slots are reached in, and the same generator state after
// creation and after a step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/mem.h"
#include "common/rand15.h"
#include "lattice/lattice.h"
#include "support/capture.h"
#include "support/lcg.h"
#include "support/slot_compare.h"

namespace {

constexpr int32_t kChunk = 1048576;
constexpr uint32_t kSeed = 0x0DDBA11u;
// Attempts of a chunk's creation, counted from its first: the chunk record,
// the slot array, the mantissa pool, the word pool.
constexpr uint64_t kMantissaPoolAttempt = 2;

// The run's slot counts before and after the fold, the borders of a group of
// eight, the end of the chunk, and a few positions picked at random.
const int32_t kIndices[] = {0, 1, 7, 8, 16383, 16384, 32767, 32768, 1459, 24001, 90127, kChunk - 1};

// Both records hold the same values in every field and every array word, and
// the arrays of `lazy` lie in its chunk's pools.
void expect_identical(const Slot* lazy, const Slot* eager, int32_t index) {
  SCOPED_TRACE(::testing::Message() << "slot " << index);
  expect_same_slot(lazy, eager);
  if (!lazy || !lazy->mantissa) return;  // reported above
  EXPECT_TRUE(mem_in_pool(lazy->mantissa));
  for (const MpInt* m : {&lazy->words_mp, &lazy->exponent_mp, &lazy->aux_mp})
    EXPECT_TRUE(mem_in_pool(m->words));
}

// A chunk made from kSeed with its mantissa pool refused: every slot made at
// creation, each with a mantissa of its own, drawing from the process-wide
// generator. (Refusing one pool is enough to take that path, and a million
// allocations cost less than the four million of refusing both.)
Lattice* eager_lattice(uint32_t* state_after_creation) {
  Lattice* l = lattice_init();
  if (!l) return nullptr;
  rand15_seed(kSeed);
  {
    FailAllocs refuse(kMantissaPoolAttempt, kMantissaPoolAttempt);
    if (!lattice_get_slot(l, 0)) ADD_FAILURE() << "eager chunk not made";
  }
  *state_after_creation = rand15_state();
  if (mem_in_pool(lattice_get_slot(l, 0)->mantissa)) ADD_FAILURE() << "eager chunk has its mantissa pool";
  return l;
}

class DeferredSlots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { eager_ = eager_lattice(&after_creation_); }
  static void TearDownTestSuite() {
    lattice_free(eager_);
    eager_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(eager_, nullptr); }

  static Lattice* eager_;
  static uint32_t after_creation_;
};
Lattice* DeferredSlots::eager_ = nullptr;
uint32_t DeferredSlots::after_creation_ = 0;

// Each order of first reaching the slots, on a chunk of its own from kSeed.
// The access that creates the chunk makes its four allocation attempts and
// leaves the generator where the eager creation left it; every later access
// allocates nothing and draws nothing from the process-wide generator.
TEST_F(DeferredSlots, SlotsMatchEagerOnesInAnyOrderOfFirstAccess) {
  // The reference took seven draws per slot, 7,340,032 in all, from kSeed.
  Lcg g{kSeed};
  g.skip(uint64_t{7} * kChunk);
  ASSERT_EQ(after_creation_, g.state);

  std::vector<int32_t> up(std::begin(kIndices), std::end(kIndices));
  std::sort(up.begin(), up.end());
  std::vector<int32_t> down(up.rbegin(), up.rend());
  std::vector<std::vector<int32_t>> orders = {up, down};
  // A single first access to each index; the lowest and the highest already
  // come first in the two orders above.
  for (size_t k = 1; k + 1 < up.size(); ++k) orders.push_back({up[k]});

  for (const std::vector<int32_t>& order : orders) {
    SCOPED_TRACE(::testing::Message() << "order starting at " << order.front() << ", "
                                      << order.size() << " accesses");
    Lattice* l = lattice_init();
    ASSERT_NE(l, nullptr);
    const int pools = mem_pool_count();
    rand15_seed(kSeed);
    for (size_t k = 0; k < order.size(); ++k) {
      mem_reset_counters();
      const Slot* lazy = lattice_get_slot(l, order[k]);
      EXPECT_EQ(mem_attempts(), k == 0 ? 4u : 0u);
      EXPECT_EQ(rand15_state(), after_creation_);
      expect_identical(lazy, lattice_get_slot(eager_, order[k]), order[k]);
    }
    EXPECT_EQ(mem_pool_count(), pools + 2);
    // Asked again, the other way round, each slot is the same record.
    for (auto it = order.rbegin(); it != order.rend(); ++it)
      expect_identical(lattice_get_slot(l, *it), lattice_get_slot(eager_, *it), *it);
    EXPECT_EQ(rand15_state(), after_creation_);
    lattice_free(l);
    EXPECT_EQ(mem_pool_count(), pools);
  }
}

// A peek makes the slot it returns just as a fetch does, and creates no
// chunk. A span lying in one existing chunk is made up to its top, so a slot
// of the span reaches the others by pointer offset (as the evolution step
// reads interior neighbours). A span that crosses a chunk border, reaches past
// the table, starts below 0 or lies in a chunk not yet created is refused, and
// nothing is created or drawn.
TEST_F(DeferredSlots, PeeksAndSpansMakeWhatTheyHandOut) {
  Lattice* l = lattice_init();
  ASSERT_NE(l, nullptr);
  rand15_seed(kSeed);
  mem_reset_counters();
  EXPECT_EQ(lattice_peek_slot(l, 40), nullptr);
  EXPECT_FALSE(lattice_span_ready(l, 10, 20));
  EXPECT_EQ(l->chunks[0], nullptr);
  EXPECT_EQ(mem_attempts(), 0u);
  EXPECT_EQ(rand15_state(), kSeed);

  ASSERT_NE(lattice_get_slot(l, 3), nullptr);
  for (int32_t index : {100, 16384, 9}) {
    expect_identical(lattice_peek_slot(l, index), lattice_get_slot(eager_, index), index);
    EXPECT_EQ(lattice_peek_slot(l, index), lattice_get_slot(l, index));
  }
  const Slot* centre = lattice_get_slot(l, 20000);
  ASSERT_NE(centre, nullptr);
  ASSERT_TRUE(lattice_span_ready(l, 19995, 20005));
  for (int32_t d = -5; d <= 5; ++d)
    expect_identical(centre + d, lattice_get_slot(eager_, 20000 + d), 20000 + d);

  mem_reset_counters();
  EXPECT_FALSE(lattice_span_ready(l, kChunk - 2, kChunk + 1));  // across the border, past the table
  EXPECT_FALSE(lattice_span_ready(l, -1, 3));
  EXPECT_EQ(mem_attempts(), 0u);
  EXPECT_EQ(l->num_chunks, 1);
  EXPECT_EQ(rand15_state(), after_creation_);
  lattice_free(l);
}

// The first evolution step over a fresh lattice creates the chunk, draws one
// jitter value per advanced slot and reads neighbours both by index and by
// offset: with made-on-reach slots it moves every slot, the lattice's values
// and the generator exactly as with slots made at creation.
TEST(DeferredSlotsStep, FirstStepMatchesEagerChunk) {
  uint32_t eager_created = 0;
  Lattice* eager = eager_lattice(&eager_created);
  ASSERT_NE(eager, nullptr);
  lattice_step(eager, 0x1p-15);
  const uint32_t eager_stepped = rand15_state();

  Lattice* lazy = lattice_init();
  ASSERT_NE(lazy, nullptr);
  rand15_seed(kSeed);
  ASSERT_NE(lattice_get_slot(lazy, 0), nullptr);
  EXPECT_EQ(rand15_state(), eager_created);
  lattice_step(lazy, 0x1p-15);
  EXPECT_EQ(rand15_state(), eager_stepped);

  const int32_t n = lattice_slot_count(lazy);
  ASSERT_EQ(n, lattice_slot_count(eager));
  for (int32_t i = 0; i < n + 64; ++i) {
    expect_identical(lattice_get_slot(lazy, i), lattice_get_slot(eager, i), i);
    if (HasFailure()) break;
  }
  EXPECT_EQ(std::memcmp(&lazy->var, &eager->var, sizeof(double)), 0);
  EXPECT_EQ(lazy->consensus_count, eager->consensus_count);
  EXPECT_EQ(lazy->evo, eager->evo);
  lattice_free(lazy);
  lattice_free(eager);
}

}  // namespace
