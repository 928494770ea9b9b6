// Consensus detection: the circular spread of the unlocked slots' phases, the
// count of quiet steps and the domain lock.
//
// The expected spread is computed here from the phase list that a test writes
// into the lattice: mean angle from the averaged sines and cosines, each
// difference wrapped by at most one turn, root mean square.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "sim/lattice.h"
#include "support/capture.h"
#include "support/ref_math.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kDt = 0x1p-15;
constexpr int kInstances = 4;
constexpr int kRowLen = 4;
constexpr int kRing = kInstances * kRowLen;  // 16
constexpr int kKept = kRing + 1;             // the ring plus the first slot beyond it

uint64_t bits_of(double x) {
  return std::bit_cast<uint64_t>(x);
}

struct Phase {
  double phi;
  uint32_t flags;
};

// Spread, order parameter and mean phase of the entries without SLOT_LOCKED;
// false when none counts.
struct Measure {
  double spread, order, mean;
};
bool expected_measure(const std::vector<Phase>& v, Measure* m) {
  double s = 0.0, c = 0.0;
  int k = 0;
  for (const Phase& p : v) {
    if (p.flags & SLOT_LOCKED) continue;
    s += ref_sin(p.phi);
    c += ref_cos(p.phi);
    ++k;
  }
  if (k == 0) return false;
  const double mean = std::atan2(s / k, c / k);
  m->order = std::sqrt((s / k) * (s / k) + (c / k) * (c / k));
  m->mean = mean;
  double q = 0.0;
  for (const Phase& p : v) {
    if (p.flags & SLOT_LOCKED) continue;
    double d = p.phi - mean;
    if (d > kPi) d -= kTwoPi;
    if (d < -kPi) d += kTwoPi;
    q += d * d;
  }
  m->spread = std::sqrt(q / k);
  return true;
}

bool expected_spread(const std::vector<Phase>& v, double* spread) {
  Measure m{};
  if (!expected_measure(v, &m)) return false;
  *spread = m.spread;
  return true;
}

class ConsensusTest : public ::testing::Test {
 protected:
  // A ring of kInstances x kRowLen whose slots (and the first beyond it)
  // all count, at distinct phases and phase velocities.
  void SetUp() override {
    lat_ = lattice_init(ctx, kInstances, kRowLen);
    ASSERT_NE(lat_, nullptr);
    for (int i = 0; i < kKept; ++i) {
      Slot* s = slot(i);
      s->flags = 0;
      s->phi = 0.5 + 0.3 * i;
      s->phase_vel = 0.25 + 0.01 * i;
    }
  }
  void TearDown() override { lattice_free(lat_); }

  Slot* slot(int i) { return lattice_get_slot(lat_, i); }

  // Writes the phases and flags into the first v.size() slots; the rest of the
  // ring is locked, which leaves it out of the measure.
  void load(const std::vector<Phase>& v) {
    for (int i = 0; i < kRing; ++i) {
      const size_t u = static_cast<size_t>(i);
      slot(i)->phi = u < v.size() ? v[u].phi : 100.0 + i;
      slot(i)->flags = u < v.size() ? v[u].flags : SLOT_LOCKED;
    }
  }

  // A snapshot of the ring plus the first slot beyond it.
  struct Snapshot {
    std::vector<Slot> slots;
    std::vector<uint64_t> word0;
  };
  Snapshot snapshot() {
    Snapshot s;
    for (int i = 0; i < kKept; ++i) {
      s.slots.push_back(*slot(i));
      s.word0.push_back(slot(i)->mantissa[0]);
    }
    return s;
  }
  bool same_as(const Snapshot& s, int i) {
    const size_t u = static_cast<size_t>(i);
    return std::memcmp(static_cast<const void*>(&s.slots[u]), slot(i), sizeof(Slot)) == 0 &&
           s.word0[u] == slot(i)->mantissa[0];
  }

  TestContext ctx;
  Lattice* lat_ = nullptr;
};

TEST(ConsensusEmpty, NonPositiveSlotCountChangesNothing) {
  struct Row {
    int32_t instances, per_instance;
  };
  TestContext ctx;
  Lattice* l = lattice_init(ctx);
  ASSERT_NE(l, nullptr);
  for (const Row& row : {Row{0, 4}, Row{-3, 4}, Row{4096, 0}}) {
    l->instances = row.instances;
    l->slots_per_instance = row.per_instance;
    l->var = 0.75;
    l->consensus_count = 42;
    detect_consensus(l);
    EXPECT_EQ(l->var, 0.75);
    EXPECT_EQ(l->consensus_count, 42);
    EXPECT_EQ(l->chunks[0], nullptr) << "no slot was asked for";
  }
  EXPECT_EQ(ctx.err(), "");
  lattice_free(l);
}

TEST_F(ConsensusTest, EveryCountingSlotLockedChangesNothing) {
  for (int i = 0; i < kRing; ++i) slot(i)->flags = SLOT_LOCKED | (i % 2 ? SLOT_FROZEN : 0u);
  lat_->var = 0.25;
  lat_->order = 0.5;
  lat_->mean_phase = -1.5;
  lat_->consensus_count = 37;
  const Snapshot before = snapshot();
  detect_consensus(lat_);
  EXPECT_EQ(lat_->var, 0.25);
  EXPECT_EQ(lat_->order, 0.5);
  EXPECT_EQ(lat_->mean_phase, -1.5);
  EXPECT_EQ(lat_->consensus_count, 37);
  for (int i = 0; i < kKept; ++i) EXPECT_TRUE(same_as(before, i)) << "slot " << i;
  EXPECT_EQ(ctx.err(), "");
}

// The spread, the order parameter and the mean phase against the independent
// measure, bit for bit. A quiet row raises the counter
// from 5 to 6, a loud one resets it; locked entries are left out, every other
// flag bit counts.
TEST_F(ConsensusTest, SpreadMatchesIndependentMeasure) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    std::vector<Phase> phases;
    bool quiet;
  };
  std::vector<Phase> all_equal(kRing, Phase{1.3, 0});
  std::vector<Phase> flagged;
  const uint32_t counted[] = {0, SLOT_FROZEN, AP_OVERFLOW, AP_UNDERFLOW, AP_NEGATIVE, SLOT_QUANTUM};
  for (int i = 0; i < kRing; ++i)
    flagged.push_back(Phase{0.2 * i, i < 6 ? counted[i] : (i % 3 ? 0u : SLOT_LOCKED)});
  const Row rows[] = {
      {"0.1 and 2pi - 0.1", {{0.1, 0}, {kTwoPi - 0.1, 0}}, false},
      {"single slot", {{2.5, 0}}, true},
      {"single slot near a turn", {{kTwoPi - 1e-9, 0}}, true},
      {"all equal", all_equal, true},
      {"differences wrapped at most once", {{9.5, 0}, {0.2, 0}, {-4.0, 0}, {3.0, 0}}, false},
      {"differences still outside after one wrap", {{-12.0, 0}, {0.3, 0}, {20.0, 0}}, false},
      {"locked entries left out", {{0.4, 0}, {3.9, SLOT_LOCKED}, {0.4, 0}, {5.0, SLOT_LOCKED}}, true},
      {"other flags counted", flagged, false},
      {"not a number", {{0.3, 0}, {nan, 0}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    load(row.phases);
    lat_->consensus_count = 5;
    Measure m{};
    ASSERT_TRUE(expected_measure(row.phases, &m));
    ASSERT_EQ(m.spread < 1e-6, row.quiet) << "spread " << m.spread;
    detect_consensus(lat_);
    EXPECT_EQ(bits_of(lat_->var), bits_of(m.spread));
    EXPECT_EQ(bits_of(lat_->order), bits_of(m.order));
    EXPECT_EQ(bits_of(lat_->mean_phase), bits_of(m.mean));
    EXPECT_EQ(lat_->consensus_count, row.quiet ? 6 : 0);
  }
}

// The order parameter means what it should: 1 for one phase, 0 for phases
// that cancel, and the length and angle of the mean of unit vectors between.
TEST_F(ConsensusTest, OrderParameterOfKnownPhaseSets) {
  struct Row {
    const char* name;
    std::vector<Phase> phases;
    double order, mean;  // mean: NAN where the angle of a zero vector means nothing
  };
  const Row rows[] = {
      {"one phase, many slots", std::vector<Phase>(kRing, Phase{1.3, 0}), 1.0, 1.3},
      {"a phase and its opposite", {{0.0, 0}, {kPi, 0}}, 0.0, NAN},
      {"four quarter turns apart", {{0.2, 0}, {0.2 + kPi / 2, 0}, {0.2 + kPi, 0}, {0.2 + 3 * kPi / 2, 0}}, 0.0, NAN},
      {"a quarter turn apart", {{0.0, 0}, {kPi / 2, 0}}, std::sqrt(0.5), kPi / 4},
      {"whole turns do not count", {{0.5, 0}, {0.5 + 2 * kTwoPi, 0}, {0.5 - kTwoPi, 0}}, 1.0, 0.5},
      {"locked slots do not count", {{2.0, 0}, {-1.0, SLOT_LOCKED}}, 1.0, 2.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    load(row.phases);
    detect_consensus(lat_);
    EXPECT_NEAR(lat_->order, row.order, 1e-15);
    EXPECT_LE(lat_->order, 1.0 + 1e-15);
    if (!std::isnan(row.mean)) {
      EXPECT_NEAR(lat_->mean_phase, row.mean, 1e-14);
    }
  }
}

TEST_F(ConsensusTest, TwoPhasesAcrossTheOriginSpreadByPointOne) {
  load({{0.1, 0}, {kTwoPi - 0.1, 0}});
  detect_consensus(lat_);
  EXPECT_NEAR(lat_->var, 0.1, 1e-12);
}

// Two phases at +-x have a mean of exactly 0 (the sines cancel) and a spread
// of sqrt((x*x + x*x) / 2), which is x again: 1e-6 itself sits on the
// threshold and is not quiet, the next double below it is.
TEST_F(ConsensusTest, SpreadOfExactlyThresholdIsNotQuiet) {
  const double below = std::nextafter(1e-6, 0.0);
  struct Row {
    double x;
    bool quiet;
  };
  for (const Row& row : {Row{1e-6, false}, Row{below, true}}) {
    SCOPED_TRACE(row.x);
    const std::vector<Phase> v = {{row.x, 0}, {-row.x, 0}};
    double spread = 0.0;
    ASSERT_TRUE(expected_spread(v, &spread));
    ASSERT_EQ(spread, row.x);
    load(v);
    lat_->consensus_count = 5;
    detect_consensus(lat_);
    EXPECT_EQ(lat_->var, row.x);
    EXPECT_EQ(lat_->consensus_count, row.quiet ? 6 : 0);
  }
}

// Driven by whole steps: frozen (and overflowed) slots are measured but never
// advanced, so their almost equal phases keep every step quiet. The 100th
// quiet step locks every unlocked slot of the ring, records the lock once with
// the time and step count from before that step (printing nothing: the run
// reports it), and resets the counter.
TEST_F(ConsensusTest, HundredthQuietStepLocksTheDomain) {
  std::vector<Phase> v;
  for (int i = 0; i < kRing; ++i) v.push_back(Phase{1.0 + 2e-8 * i, i % 5 ? SLOT_FROZEN : AP_OVERFLOW});
  v[3] = Phase{4.0, SLOT_LOCKED};  // already locked: outside the measure, left alone by the lock
  load(v);
  slot(3)->phase_vel = 0.7;
  double spread = 0.0;
  ASSERT_TRUE(expected_spread(v, &spread));
  ASSERT_GT(spread, 0.0);
  ASSERT_LT(spread, 1e-6);

  lat_->t = 1.5;
  lat_->evo = 250;
  double t = 1.5;
  const Snapshot before = snapshot();
  const uint32_t start = ctx->rng;
  for (int k = 1; k <= 99; ++k) {
    lattice_step(lat_, kDt);
    t = t + kDt;
    ASSERT_EQ(lat_->consensus_count, k);
  }
  EXPECT_EQ(lat_->locks, 0);
  for (int i = 0; i < kKept; ++i) EXPECT_TRUE(same_as(before, i)) << "slot " << i;

  lattice_step(lat_, kDt);
  EXPECT_EQ(lat_->locks, 1);
  EXPECT_EQ(bits_of(lat_->lock_t), bits_of(t));
  EXPECT_EQ(bits_of(lat_->lock_var), bits_of(spread));
  EXPECT_EQ(lat_->lock_evo, 349);
  EXPECT_EQ(lat_->consensus_count, 0);
  EXPECT_EQ(bits_of(lat_->var), bits_of(spread));
  EXPECT_EQ(lat_->evo, 350);
  for (int i = 0; i < kRing; ++i) {
    SCOPED_TRACE("slot " + std::to_string(i));
    const Slot* s = slot(i);
    const Slot& b = before.slots[static_cast<size_t>(i)];
    EXPECT_EQ(s->flags, b.flags | SLOT_LOCKED);
    EXPECT_EQ(bits_of(s->phase_vel), bits_of(i == 3 ? 0.7 : 0.0));
    EXPECT_EQ(bits_of(s->phi), bits_of(b.phi));
    EXPECT_EQ(bits_of(s->w), bits_of(b.w));
    EXPECT_EQ(s->mantissa[0], before.word0[static_cast<size_t>(i)]);
  }
  EXPECT_TRUE(same_as(before, kRing)) << "the slot beyond the ring is not part of it";

  // Once locked, nothing counts: later steps record no lock, move nothing and
  // leave the spread of the locking step in place.
  const Snapshot locked = snapshot();
  for (int k = 0; k < 150; ++k) lattice_step(lat_, kDt);
  EXPECT_EQ(lat_->locks, 1);
  EXPECT_EQ(bits_of(lat_->lock_t), bits_of(t));
  EXPECT_EQ(ctx.err(), "");
  EXPECT_EQ(lat_->consensus_count, 0);
  EXPECT_EQ(bits_of(lat_->var), bits_of(spread));
  EXPECT_EQ(lat_->evo, 500);
  EXPECT_EQ(ctx->rng, start) << "no slot was advanced";
  for (int i = 0; i < kKept; ++i) EXPECT_TRUE(same_as(locked, i)) << "slot " << i;
}

TEST_F(ConsensusTest, LoudStepAfterNinetyNineQuietOnesResetsWithoutLock) {
  std::vector<Phase> v(kRing, Phase{2.0, 0});
  load(v);
  for (int k = 1; k <= 99; ++k) {
    detect_consensus(lat_);
    ASSERT_EQ(lat_->consensus_count, k);
  }
  v[7].phi = 3.0;
  load(v);
  double spread = 0.0;
  ASSERT_TRUE(expected_spread(v, &spread));
  detect_consensus(lat_);
  EXPECT_EQ(lat_->consensus_count, 0);
  EXPECT_EQ(lat_->locks, 0);
  EXPECT_EQ(bits_of(lat_->var), bits_of(spread));
  for (int i = 0; i < kRing; ++i) {
    EXPECT_EQ(slot(i)->flags & SLOT_LOCKED, 0u) << "slot " << i;
    EXPECT_NE(slot(i)->phase_vel, 0.0) << "slot " << i;
  }
  EXPECT_EQ(ctx.err(), "");

  // Counting starts again from the reset.
  v[7].phi = 2.0;
  load(v);
  detect_consensus(lat_);
  EXPECT_EQ(lat_->consensus_count, 1);
}

}  // namespace
