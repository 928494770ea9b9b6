// Slots of a chunk are made when first reached, from a replay of the draws
// they would have taken at the chunk's creation. Compared here with records
// initialised one after the other by ap_init from a context's generator,
// as if the whole chunk were made at creation: the same records, field by
// field and word by word, whatever order the slots are reached in, and the
// same generator state after creation. A step over slots made as it reaches
// them moves everything exactly as a step over slots made beforehand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "base/mem.h"
#include "base/rand15.h"
#include "sim/lattice.h"
#include "support/capture.h"
#include "support/lcg.h"
#include "support/slot_compare.h"

namespace {

constexpr int32_t kChunk = 1048576;
constexpr uint32_t kSeed = 0x0DDBA11u;

// The run's slot counts before and after the fold (also the borders of the
// first blocks), the borders of a group of eight, the end of the chunk, and a
// few positions picked at random.
const int32_t kIndices[] = {0, 1, 7, 8, 16383, 16384, 32767, 32768, 1459, 24001, 90127, kChunk - 1};

// Both records hold the same values in every field and every array word, and
// the arrays of `lazy`, a slot of lattice l, lie in the pool of its block.
void expect_identical(const Lattice* l, const Slot* lazy, const Slot* eager, int32_t index) {
  SCOPED_TRACE(::testing::Message() << "slot " << index);
  expect_same_slot(lazy, eager);
  if (!lazy || !lazy->mantissa) return;  // reported above
  const Mem* mem = &l->ctx->mem;
  EXPECT_TRUE(mem_in_pool(mem, lazy->mantissa));
  for (const MpInt* m : {&lazy->words_mp, &lazy->exponent_mp, &lazy->aux_mp})
    EXPECT_TRUE(mem_in_pool(mem, m->words));
}

// Slot p's precision, as the chunk gives it.
int32_t bits_at(int32_t p) {
  return 4096 + 64 * (p % 8);
}
int32_t exp_bits_at(int32_t p) {
  return 16 + 2 * (p % 8);
}

// The records of the chunk's slots at `indices`, initialised by ap_init in
// position order from kSeed, every slot up to the last index, as at creation;
// and the generator state after all of the chunk's slots.
struct Eager {
  TestContext ctx{kSeed};  // the records' own
  std::map<int32_t, Slot> slots;
  uint32_t after_creation = 0;
};
Eager* eager_slots(const std::vector<int32_t>& indices) {
  auto* e = new Eager;
  TestContext& ctx = e->ctx;
  const int32_t last = *std::max_element(indices.begin(), indices.end());
  for (int32_t p = 0; p <= last; ++p) {
    Slot s;
    ap_init(ctx, &s, bits_at(p), exp_bits_at(p));
    if (std::find(indices.begin(), indices.end(), p) != indices.end())
      e->slots[p] = s;
    else
      ap_free(ctx, &s);
  }
  e->after_creation = rand15_skip(ctx->rng, uint64_t{7} * uint64_t(kChunk - 1 - last));
  return e;
}

class DeferredSlots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<int32_t> indices(std::begin(kIndices), std::end(kIndices));
    for (int32_t d = -5; d <= 5; ++d) indices.push_back(20000 + d);
    for (int32_t extra : {9, 100, BLOCK_SLOTS + 6}) indices.push_back(extra);
    eager_ = eager_slots(indices);
  }
  static void TearDownTestSuite() {
    for (auto& kv : eager_->slots) ap_free(eager_->ctx, &kv.second);
    delete eager_;
    eager_ = nullptr;
  }
  static const Slot* eager(int32_t index) {
    auto it = eager_->slots.find(index);
    return it == eager_->slots.end() ? nullptr : &it->second;
  }

  static Eager* eager_;
};
Eager* DeferredSlots::eager_ = nullptr;

TEST_F(DeferredSlots, SlotsMatchEagerOnesInAnyOrderOfFirstAccess) {
  // The reference took seven draws per slot, 7,340,032 in all, from kSeed.
  Lcg g{kSeed};
  g.skip(uint64_t{7} * kChunk);
  ASSERT_EQ(eager_->after_creation, g.state);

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
    TestContext ctx{kSeed};
    Lattice* l = lattice_init(ctx);
    ASSERT_NE(l, nullptr);
    for (size_t k = 0; k < order.size(); ++k) {
      const Slot* lazy = lattice_get_slot(l, order[k]);
      EXPECT_EQ(ctx->rng, eager_->after_creation);
      expect_identical(l, lazy, eager(order[k]), order[k]);
    }
    // One pool for each block up to the highest slot reached.
    const int32_t top = *std::max_element(order.begin(), order.end());
    EXPECT_EQ(mem_pool_count(ctx.mem()), top / BLOCK_SLOTS + 1);
    // Asked again, the other way round, each slot is the same record, and
    // nothing is allocated.
    const uint64_t attempts = ctx.mem()->attempts;
    for (auto it = order.rbegin(); it != order.rend(); ++it)
      expect_identical(l, lattice_get_slot(l, *it), eager(*it), *it);
    EXPECT_EQ(ctx.mem()->attempts, attempts);
    EXPECT_EQ(ctx->rng, eager_->after_creation);
    lattice_free(l);
    EXPECT_EQ(mem_pool_count(ctx.mem()), 0);
  }
}

// A peek makes the slot it returns just as a fetch does, and creates no
// chunk and no block: a slot of a block not made yet peeks as null, with
// nothing allocated. A span lying in one block of an existing chunk is made up to its
// top, so a slot of the span reaches the others by pointer offset (as the
// evolution step reads interior neighbours). A span that crosses a block or
// chunk border, reaches past the table, starts below 0 or lies in a chunk not
// yet created is refused, and nothing is made, allocated or drawn.
TEST_F(DeferredSlots, PeeksAndSpansMakeWhatTheyHandOut) {
  TestContext ctx{kSeed};
  Lattice* l = lattice_init(ctx);
  ASSERT_NE(l, nullptr);
  uint64_t attempts = ctx.mem()->attempts;
  EXPECT_EQ(lattice_peek_slot(l, 40), nullptr);
  EXPECT_FALSE(lattice_span_ready(l, 10, 20));
  EXPECT_EQ(l->chunks[0], nullptr);
  EXPECT_EQ(ctx.mem()->attempts, attempts);
  EXPECT_EQ(ctx->rng, kSeed);

  ASSERT_NE(lattice_get_slot(l, 3), nullptr);
  attempts = ctx.mem()->attempts;
  EXPECT_EQ(lattice_peek_slot(l, BLOCK_SLOTS), nullptr);
  EXPECT_EQ(l->chunks[0]->blocks[1], nullptr);
  EXPECT_EQ(ctx.mem()->attempts, attempts);
  ASSERT_NE(lattice_get_slot(l, BLOCK_SLOTS), nullptr);  // a fetch makes the next block
  for (int32_t index : {100, BLOCK_SLOTS + 6, 9}) {
    expect_identical(l, lattice_peek_slot(l, index), eager(index), index);
    EXPECT_EQ(lattice_peek_slot(l, index), lattice_get_slot(l, index));
  }
  const Slot* centre = lattice_get_slot(l, 20000);
  ASSERT_NE(centre, nullptr);
  ASSERT_TRUE(lattice_span_ready(l, 19995, 20005));
  for (int32_t d = -5; d <= 5; ++d) expect_identical(l, centre + d, eager(20000 + d), 20000 + d);

  attempts = ctx.mem()->attempts;
  const int32_t made = l->chunks[0]->made;
  // Across a block border; across the chunk border and past the table.
  EXPECT_FALSE(lattice_span_ready(l, 2 * BLOCK_SLOTS - 2, 2 * BLOCK_SLOTS + 1));
  EXPECT_FALSE(lattice_span_ready(l, kChunk - 2, kChunk + 1));
  EXPECT_FALSE(lattice_span_ready(l, -1, 3));
  EXPECT_EQ(ctx.mem()->attempts, attempts);
  EXPECT_EQ(l->chunks[0]->made, made);
  EXPECT_EQ(l->num_chunks, 1);
  EXPECT_EQ(ctx->rng, eager_->after_creation);
  lattice_free(l);
}

// The first evolution step over a fresh lattice creates the chunk, draws one
// jitter value per advanced slot and reads neighbours both by index and by
// offset, within blocks and across the border of the first two: with slots
// made as the step reaches them it moves every slot, the lattice's values and
// the generator exactly as over slots all made before the step.
TEST(DeferredSlotsStep, FirstStepMatchesPremadeSlots) {
  auto fresh = [](SimContext* ctx, int32_t premade) {
    Lattice* l = lattice_init(ctx);
    if (!l) return l;
    l->instances = 2 * BLOCK_SLOTS / 4;  // two blocks, as after the run's fold
    if (!lattice_get_slot(l, premade)) ADD_FAILURE() << "slot " << premade << " not made";
    return l;
  };
  const int32_t n = 2 * BLOCK_SLOTS;
  TestContext premade_ctx{kSeed}, lazy_ctx{kSeed};
  Lattice* premade = fresh(premade_ctx, n + 63);
  ASSERT_NE(premade, nullptr);
  const uint32_t created = premade_ctx->rng;
  lattice_step(premade, 0x1p-15);

  Lattice* lazy = fresh(lazy_ctx, 0);
  ASSERT_NE(lazy, nullptr);
  EXPECT_EQ(lazy_ctx->rng, created);
  lattice_step(lazy, 0x1p-15);
  EXPECT_EQ(lazy_ctx->rng, premade_ctx->rng);

  ASSERT_EQ(lattice_slot_count(lazy), n);
  for (int32_t i = 0; i < n + 64; ++i) {
    expect_identical(lazy, lattice_get_slot(lazy, i), lattice_get_slot(premade, i), i);
    if (HasFailure()) break;
  }
  EXPECT_EQ(std::memcmp(&lazy->var, &premade->var, sizeof(double)), 0);
  EXPECT_EQ(lazy->consensus_count, premade->consensus_count);
  EXPECT_EQ(lazy->evo, premade->evo);
  lattice_free(lazy);
  lattice_free(premade);
}

}  // namespace
