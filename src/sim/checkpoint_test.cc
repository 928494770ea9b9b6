#include "sim/checkpoint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/rtc.h"
#include "support/capture.h"

namespace {

// checkpoint_save reads only var and omega of the lattice, and the clock of
// its context, so a plain record on the stack stands in for one (no chunk, no
// slots).
Lattice fake_lattice(SimContext* ctx, double var, double omega) {
  Lattice l;
  std::memset(static_cast<void*>(&l), 0, sizeof(l));
  l.ctx = ctx;
  l.var = var;
  l.omega = omega;
  return l;
}

// 1.0 multiplied by 0.95 k times, one rounding per multiplication, as the
// decay is applied save after save.
double decayed(int k) {
  double w = 1.0;
  for (int j = 0; j < k; ++j) w *= 0.95;
  return w;
}

// A clock that reads 1000, 2000, 3000, ... so each save's timestamp tells
// which reading it took.
int64_t counting_clock(void* ctx) {
  auto* ticks = static_cast<int64_t*>(ctx);
  *ticks += 1000;
  return *ticks;
}

class CheckpointStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ctx->clock = RtcClock{&counting_clock, nullptr, &ticks_}; }
  void TearDown() override { checkpoint_store_free(ctx, store_); }

  // Saves evo values first, first + step, ... (n saves), each with var = evo / 1000.
  void save_series(int first, int step, int n) {
    for (int j = 0; j < n; ++j) {
      const int evo = first + j * step;
      Lattice l = fake_lattice(ctx, evo / 1000.0, evo * 0.5);
      checkpoint_save(store_, evo, &l);
    }
  }

  TestContext ctx;
  int64_t ticks_ = 0;
  CheckpointStore* store_ = nullptr;
};

TEST_F(CheckpointStoreTest, CreateIsEmptyWithRoomForTen) {
  store_ = checkpoint_store_create(ctx);
  ASSERT_NE(store_, nullptr);
  EXPECT_NE(store_->entries, nullptr);
  EXPECT_EQ(store_->count, 0);
  EXPECT_EQ(store_->capacity, 10);
}

// The run's four saves: weights 0.95^3, 0.95^2, 0.95, 1 (oldest first), the
// running total in each save's result, and not a byte printed (the run
// reports saves).
TEST_F(CheckpointStoreTest, FourSavesDecayOlderEntries) {
  store_ = checkpoint_store_create(ctx);
  ASSERT_NE(store_, nullptr);
  const double vars[4] = {1.8118891, 1.8118889, 0.25, 1.8118876};
  for (int j = 0; j < 4; ++j) {
    Lattice l = fake_lattice(ctx, vars[j], 0.001 * (j + 1));
    const CheckpointSaved saved = checkpoint_save(store_, 100 * (j + 1), &l);
    EXPECT_TRUE(saved.saved);
    EXPECT_FALSE(saved.pruned);
    EXPECT_EQ(saved.count, j + 1);
  }
  EXPECT_EQ(ctx.err(), "");
  ASSERT_EQ(store_->count, 4);
  for (int j = 0; j < 4; ++j) {
    SCOPED_TRACE(j);
    const Checkpoint& c = store_->entries[j];
    EXPECT_EQ(c.evo, 100 * (j + 1));
    EXPECT_EQ(c.weight, decayed(3 - j));
    EXPECT_EQ(c.var, vars[j]);
    EXPECT_EQ(c.omega, 0.001 * (j + 1));
    EXPECT_EQ(c.timestamp_ns, 1000 * (j + 1));  // one clock reading per save
  }
}

TEST_F(CheckpointStoreTest, SaveIntoEmptyStoreDecaysNothing) {
  store_ = checkpoint_store_create(ctx);
  ASSERT_NE(store_, nullptr);
  save_series(7, 1, 1);
  ASSERT_EQ(store_->count, 1);
  EXPECT_EQ(store_->entries[0].weight, 1.0);
  EXPECT_EQ(store_->entries[0].evo, 7);
}

// A full store of ten: the eleventh save prunes the oldest entry (weight
// 0.95^9 = 0.63025 after nine later saves) and hands it back as it was.
TEST_F(CheckpointStoreTest, EleventhSavePrunesOldestFirst) {
  store_ = checkpoint_store_create(ctx);
  ASSERT_NE(store_, nullptr);
  save_series(100, 100, 10);
  ASSERT_EQ(store_->count, 10);
  EXPECT_EQ(store_->entries[0].weight, decayed(9));

  Lattice l = fake_lattice(ctx, 0.5, 0.0);
  const CheckpointSaved saved = checkpoint_save(store_, 1100, &l);
  EXPECT_TRUE(saved.saved);
  ASSERT_TRUE(saved.pruned);
  EXPECT_EQ(saved.dropped.evo, 100);
  EXPECT_EQ(saved.dropped.weight, decayed(9));
  EXPECT_EQ(saved.count, 10);
  ASSERT_EQ(store_->count, 10);
  for (int j = 0; j < 10; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(store_->entries[j].evo, 200 + 100 * j);  // order kept, gap closed
    EXPECT_EQ(store_->entries[j].weight, decayed(9 - j));
  }
  EXPECT_EQ(store_->entries[9].var, 0.5);
}

// Capacity 1: each later save prunes the single entry, which always has weight 1.
TEST_F(CheckpointStoreTest, CapacityOneKeepsOnlyTheNewest) {
  store_ = checkpoint_store_create(ctx, 1);
  ASSERT_NE(store_, nullptr);
  for (int evo = 1; evo <= 3; ++evo) {
    SCOPED_TRACE(evo);
    Lattice l = fake_lattice(ctx, evo / 1000.0, 0.0);
    const CheckpointSaved saved = checkpoint_save(store_, evo, &l);
    EXPECT_EQ(saved.pruned, evo > 1);
    if (evo > 1) {
      EXPECT_EQ(saved.dropped.evo, evo - 1);
      EXPECT_EQ(saved.dropped.weight, 1.0);
    }
    EXPECT_EQ(saved.count, 1);
  }
  ASSERT_EQ(store_->count, 1);
  EXPECT_EQ(store_->entries[0].evo, 3);
  EXPECT_EQ(store_->entries[0].weight, 1.0);
}

// Weights fall with age in normal use; edited weights make two entries tie for
// the least, and the earlier of the two goes.
TEST_F(CheckpointStoreTest, EqualLeastWeightsPruneTheEarliest) {
  store_ = checkpoint_store_create(ctx, 4);
  ASSERT_NE(store_, nullptr);
  save_series(10, 10, 4);  // evo 10, 20, 30, 40
  store_->entries[0].weight = 0.5;
  store_->entries[1].weight = 0.25;
  store_->entries[2].weight = 0.75;
  store_->entries[3].weight = 0.25;

  Lattice l = fake_lattice(ctx, 0.0, 0.0);
  const CheckpointSaved saved = checkpoint_save(store_, 50, &l);
  ASSERT_TRUE(saved.pruned);
  EXPECT_EQ(saved.dropped.evo, 20);
  EXPECT_EQ(saved.dropped.weight, 0.25);
  const int expected_evo[4] = {10, 30, 40, 50};
  const double expected_weight[4] = {0.5 * 0.95, 0.75 * 0.95, 0.25 * 0.95, 1.0};
  ASSERT_EQ(store_->count, 4);
  for (int j = 0; j < 4; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(store_->entries[j].evo, expected_evo[j]);
    EXPECT_EQ(store_->entries[j].weight, expected_weight[j]);
  }
}

// Without a store the run carries on: saves are ignored (no clock reading) and
// say so in their result.
TEST_F(CheckpointStoreTest, NullStoreIsIgnored) {
  Lattice l = fake_lattice(ctx, 1.0, 2.0);
  const CheckpointSaved saved = checkpoint_save(nullptr, 100, &l);
  EXPECT_FALSE(saved.saved);
  EXPECT_FALSE(saved.pruned);
  EXPECT_EQ(ticks_, 0);
  checkpoint_store_free(ctx, nullptr);
}

// Creation makes two allocations, the record and then the entry array; either
// failing gives no store, and nothing stays allocated (the sanitizer build's
// leak check holds the record to that).
TEST(CheckpointStoreCreate, AllocationFailureGivesNull) {
  for (uint64_t failing : {uint64_t{0}, uint64_t{1}}) {
    SCOPED_TRACE(failing);
    TestContext ctx;
    CheckpointStore* store = nullptr;
    {
      FailAllocs fail(ctx.mem(), failing, failing);
      store = checkpoint_store_create(ctx);
      EXPECT_EQ(ctx.mem()->attempts, failing + 1);
      EXPECT_EQ(ctx.mem()->failures, 1u);
    }
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(ctx.err(), "");
    checkpoint_store_free(ctx, store);
  }
}

// A store without room is no store: a save into it would have nowhere to
// go. Refused without an allocation, in every build (assertions or not).
TEST(CheckpointStoreCreate, NoRoomGivesNull) {
  TestContext ctx;
  for (int32_t capacity : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(capacity);
    EXPECT_EQ(checkpoint_store_create(ctx, capacity), nullptr);
    EXPECT_EQ(ctx.mem()->attempts, 0u);
  }
}

}  // namespace
