// Lattice evolution step: ring neighbours, skipped slots, per-slot step size
// and the global counters.
//
// A lattice of 4 instances of 4 slots (a ring of 16) is driven here. Expected
// states come from a small model written in this file: the ring indices as
// true modular arithmetic, the RK4 step and renormalisation as array code, the
// phase spread and lock, and the generator's recurrence replayed by hand. The
// model works on plain doubles (a slot's number is kept as the magnitude every
// reader takes), so a comparison with the lattice is bit for bit.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/mem.h"
#include "sim/osc.h"
#include "sim/lattice.h"
#include "support/capture.h"
#include "support/lcg.h"
#include "support/ref_math.h"

namespace {

constexpr double kPhi = 1.618033988749895;
constexpr double kLowAmp = 0.4944271909999159;  // 0.8 / kPhi
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kDt = 0x1p-15;
constexpr int kInstances = 4;
constexpr int kRowLen = 4;
constexpr int kRing = kInstances * kRowLen;  // 16

uint64_t bits_of(double x) {
  return std::bit_cast<uint64_t>(x);
}

// Number of draws that lead from `from` to `to` (or -1 beyond `limit`).
int draws_between(uint32_t from, uint32_t to, int limit = 100000) {
  for (int k = 0; k <= limit; ++k) {
    if (from == to) return k;
    from = lcg_next(from);
  }
  return -1;
}

// --- the model ------------------------------------------------------------------

struct Osc {
  double amp;  // the magnitude of the slot's number
  uint32_t flags;
  double amp_im, phi, vel, w;
};

using Vec4 = std::array<double, 4>;  // amp_re, amp_im, phi, phase_vel

Vec4 ref_rate(const Vec4& s, double w, const NeighborTerm* terms) {
  double re = -0.02 * s[0], im = -0.02 * s[1], sines = 0.0;
  for (int k = 0; k < 8; ++k) {
    const double d = terms[k].phase_diff - s[2];
    const double sn = ref_sin(d), cs = ref_cos(d);
    re += terms[k].coupling * cs;
    im += terms[k].coupling * sn;
    sines += sn;
  }
  return {re, im, s[3], sines + w};
}

// One RK4 step of size h followed by renormalisation with the given draw and
// the phase wrap; the result is written into o as the slot would hold it.
void ref_advance(Osc& o, double h, const NeighborTerm* terms, int draw) {
  const Vec4 s0{o.amp, o.amp_im, o.phi, o.vel};
  Vec4 s2{}, s3{}, s4{}, n{};
  const Vec4 k1 = ref_rate(s0, o.w, terms);
  for (int x = 0; x < 4; ++x) s2[x] = s0[x] + (k1[x] * h) * 0.5;
  const Vec4 k2 = ref_rate(s2, o.w, terms);
  for (int x = 0; x < 4; ++x) s3[x] = s0[x] + (k2[x] * h) * 0.5;
  const Vec4 k3 = ref_rate(s3, o.w, terms);
  for (int x = 0; x < 4; ++x) s4[x] = s0[x] + k3[x] * h;
  const Vec4 k4 = ref_rate(s4, o.w, terms);
  for (int x = 0; x < 4; ++x) n[x] = s0[x] + (((k1[x] + 2.0 * k2[x]) + 2.0 * k3[x]) + k4[x]) * (h / 6.0);

  double a = n[0], b = n[1];
  const double m = std::sqrt(a * a + b * b);
  const double decayed = ref_exp(-0.05 * h) * m;
  const double target = (decayed > 1e6 ? 1e6 : decayed) + (2.0 * (draw / 32767.0) - 1.0) * 0.01;
  if (m > 1e-10) {
    a = (a / m) * target;
    b = (b / m) * target;
  }
  double phi = std::fmod(n[2], kTwoPi);
  if (phi < 0.0) phi += kTwoPi;
  o.amp = std::fabs(a);
  o.flags = a < 0 ? (o.flags | AP_NEGATIVE) : (o.flags & ~AP_NEGATIVE);
  o.amp_im = b;
  o.phi = phi;
  o.vel = n[3];
}

NeighborTerm ref_term(const Osc& self, const Osc& nb) {
  NeighborTerm t{};
  t.phase_diff = nb.phi - self.phi;
  t.coupling = ref_exp(-std::fabs(1.0 - nb.amp / (self.amp + 1e-10)));
  return t;
}

double ref_step_size(double amp, double dt) {
  double h = dt;
  if (amp > 0.8) h = dt * kPhi;
  if (amp < kLowAmp) h = dt / kPhi;
  if (h < 1e-6) h = 1e-6;
  if (h > 0.1) h = 0.1;
  return h;
}

bool ref_skips(uint32_t flags) {
  return (flags & SLOT_FROZEN) || (flags & AP_OVERFLOW) || (flags & SLOT_LOCKED);
}

// Ring neighbours of i in term order (left, right, up, down, up-left,
// up-right, down-left, down-right), by the mathematical modulus.
std::array<int, 8> ref_neighbours(int i, int n, int s) {
  auto mod = [n](int v) { return ((v % n) + n) % n; };
  return {mod(i - 1), mod(i + 1), mod(i - s), mod(i + s),
          mod(i - s - 1), mod(i - s + 1), mod(i + s - 1), mod(i + s + 1)};
}

struct Model {
  std::vector<Osc> slots;
  int row = kRowLen;
  int evo = 0;
  double t = 0.0, omega = 0.0, var = 1000000.0;
  int count = 0;
  uint32_t rng = 0;
  int locks = 0, lock_evo = 0;  // the lock as the lattice records it
  double lock_t = 0.0, lock_var = 0.0;

  void measure() {
    double s = 0.0, c = 0.0;
    int k = 0;
    for (const Osc& o : slots) {
      if (o.flags & SLOT_LOCKED) continue;
      s = s + ref_sin(o.phi);
      c = c + ref_cos(o.phi);
      ++k;
    }
    if (k == 0) return;
    const double mean = std::atan2(s / k, c / k);
    double q = 0.0;
    for (const Osc& o : slots) {
      if (o.flags & SLOT_LOCKED) continue;
      double d = o.phi - mean;
      if (d > kPi) d -= kTwoPi;
      if (d < -kPi) d += kTwoPi;
      q += d * d;
    }
    var = std::sqrt(q / k);
    if (!(var < 1e-6)) {
      count = 0;
      return;
    }
    if (++count < 100) return;
    ++locks;
    lock_t = t;
    lock_var = var;
    lock_evo = evo;
    for (Osc& o : slots) {
      if (o.flags & SLOT_LOCKED) continue;
      o.vel = 0.0;
      o.flags |= SLOT_LOCKED;
    }
    count = 0;
  }

  void step(double dt) {
    const int n = static_cast<int>(slots.size());
    for (int i = 0; i < n; ++i) {
      Osc& self = slots[static_cast<size_t>(i)];
      if (ref_skips(self.flags)) continue;
      NeighborTerm terms[8];
      const std::array<int, 8> nb = ref_neighbours(i, n, row);
      for (int j = 0; j < 8; ++j) terms[j] = ref_term(self, slots[static_cast<size_t>(nb[static_cast<size_t>(j)])]);
      rng = lcg_next(rng);
      ref_advance(self, ref_step_size(self.amp, dt), terms, lcg_out(rng));
    }
    measure();
    evo += 1;
    t = t + dt;
    omega = omega + 0.01 * dt;
  }
};

// Amplitudes over all three step-size regimes, distinct phases and couplings,
// so that a wrong neighbour changes the outcome.
std::vector<Osc> default_slots() {
  std::vector<Osc> v;
  for (int i = 0; i < kRing; ++i)
    v.push_back(Osc{0.3 + 0.05 * i, 0, 0.02 * i, 0.1 + 0.39 * i, 0.01 * i, 1.0 + 0.03 * i});
  return v;
}

// --- slots of the lattice -------------------------------------------------------

// The number holding a normal double magnitude exactly: word 0 is the 53-bit
// significand with its hidden bit, left-aligned; the exponent puts the
// fraction in [0.5, 1).
void write_osc(Slot* s, const Osc& o) {
  const uint64_t b = bits_of(o.amp);
  if (b == 0) {
    s->mantissa[0] = 0;
    s->exponent = 0;
  } else {
    s->mantissa[0] = ((b & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52)) << 11;
    s->exponent = static_cast<int64_t>(b >> 52) - 1022;
  }
  s->flags = o.flags;
  s->amp_im = o.amp_im;
  s->phi = o.phi;
  s->phase_vel = o.vel;
  s->w = o.w;
}

double amp_of(const Slot* s) {
  if (s->num_words == 0 || !s->mantissa) return 0.0;
  return std::ldexp(static_cast<double>(s->mantissa[0]), static_cast<int>(s->exponent) - 64);
}

class LatticeStepTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void TearDown() override { lattice_free(lat_); }

  // A new ring of kInstances x kRowLen holding the default slots, and the
  // model in step with it, down to the generator's state.
  void fresh() {
    lattice_free(lat_);
    lat_ = lattice_init(ctx, kInstances, kRowLen);
    ASSERT_NE(lat_, nullptr);
    model_ = Model{};
    model_.slots = default_slots();
    load();  // makes the chunk and its first slots
    model_.rng = ctx->rng;
  }

  Slot* slot(int i) { return lattice_get_slot(lat_, i); }

  void load() {
    for (int i = 0; i < kRing; ++i) write_osc(slot(i), model_.slots[static_cast<size_t>(i)]);
  }

  // The lattice against the model: every slot of the ring, the globals and the
  // generator position.
  void expect_model() {
    for (int i = 0; i < kRing; ++i) {
      SCOPED_TRACE("slot " + std::to_string(i));
      const Osc& o = model_.slots[static_cast<size_t>(i)];
      const Slot* s = slot(i);
      EXPECT_EQ(bits_of(amp_of(s)), bits_of(o.amp));
      EXPECT_EQ(s->flags, o.flags);
      EXPECT_EQ(bits_of(s->amp_im), bits_of(o.amp_im));
      EXPECT_EQ(bits_of(s->phi), bits_of(o.phi));
      EXPECT_EQ(bits_of(s->phase_vel), bits_of(o.vel));
      EXPECT_EQ(bits_of(s->w), bits_of(o.w));
    }
    EXPECT_EQ(ctx->rng, model_.rng);
    EXPECT_EQ(lat_->evo, model_.evo);
    EXPECT_EQ(bits_of(lat_->t), bits_of(model_.t));
    EXPECT_EQ(bits_of(lat_->omega), bits_of(model_.omega));
    EXPECT_EQ(bits_of(lat_->var), bits_of(model_.var));
    EXPECT_EQ(lat_->consensus_count, model_.count);
    EXPECT_EQ(lat_->locks, model_.locks);
    if (model_.locks > 0) {
      EXPECT_EQ(bits_of(lat_->lock_t), bits_of(model_.lock_t));
      EXPECT_EQ(bits_of(lat_->lock_var), bits_of(model_.lock_var));
      EXPECT_EQ(lat_->lock_evo, model_.lock_evo);
    }
  }

  TestContext ctx{0x2468ACE1u};
  Lattice* lat_ = nullptr;
  Model model_;
};

// A whole sweep is in place: slots with lower indices have moved when a slot
// gathers its terms. Several steps against the model check that, the ring
// indices of every slot and the draw order together.
TEST_F(LatticeStepTest, SweepsInPlaceLikeTheModel) {
  const uint32_t start = ctx->rng;
  for (int k = 0; k < 3; ++k) {
    lattice_step(lat_, kDt);
    model_.step(kDt);
    SCOPED_TRACE("after step " + std::to_string(k));
    expect_model();
  }
  EXPECT_EQ(draws_between(start, ctx->rng), 3 * kRing);
  EXPECT_EQ(ctx.err(), "");
}

// Rings of other row lengths, with frozen slots among the moving ones: every
// row from 1 to 9 (the step prepares slots ahead from rows of 4 on), the longest row
// whose neighbourhood the step reads through its window of amplitude values
// (30) and longer ones that it reads slot by slot. Every
// slot, the generator and the counters against the model over three steps.
TEST_F(LatticeStepTest, RowLengthsAndFrozenSlotsMatchTheModel) {
  struct Row {
    int instances, row;
  };
  for (const Row& row :
       {Row{12, 1}, Row{9, 2}, Row{7, 3}, Row{8, 4}, Row{7, 5}, Row{6, 6}, Row{5, 7}, Row{5, 8}, Row{4, 9},
        Row{3, 30}, Row{3, 31}, Row{2, 40}}) {
    SCOPED_TRACE("row " + std::to_string(row.row));
    ASSERT_NO_FATAL_FAILURE(fresh());
    const int n = row.instances * row.row;
    lat_->instances = row.instances;
    lat_->slots_per_instance = row.row;
    model_.row = row.row;
    model_.slots.clear();
    for (int i = 0; i < n; ++i) {
      const uint32_t flags = (i % 7 == 3 || i == n / 2) ? SLOT_FROZEN : 0u;
      model_.slots.push_back(Osc{0.2 + 0.011 * (i % 61), flags, 0.003 * i, 0.05 + 0.37 * i,
                                 0.02 * (i % 5), 1.0 + 0.01 * i});
    }
    for (int i = 0; i < n; ++i) write_osc(slot(i), model_.slots[static_cast<size_t>(i)]);
    for (int k = 0; k < 3; ++k) {
      lattice_step(lat_, kDt);
      model_.step(kDt);
    }
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE("slot " + std::to_string(i));
      const Osc& o = model_.slots[static_cast<size_t>(i)];
      EXPECT_EQ(bits_of(amp_of(slot(i))), bits_of(o.amp));
      EXPECT_EQ(bits_of(slot(i)->phi), bits_of(o.phi));
      EXPECT_EQ(bits_of(slot(i)->phase_vel), bits_of(o.vel));
      EXPECT_EQ(bits_of(slot(i)->amp_im), bits_of(o.amp_im));
    }
    EXPECT_EQ(ctx->rng, model_.rng);
    EXPECT_EQ(bits_of(lat_->var), bits_of(model_.var));
  }
}

// Across a chunk border, or a border between two blocks of a chunk, the
// neighbours of the slots near it lie in two chunks or blocks and are fetched
// one by one; the slots before and after are reached by offset again. A ring
// of two chunks where only the slots around the border move, against an
// independent advance of those slots in index order.
TEST(LatticeStepBorder, SlotsAroundAChunkOrBlockBorderMatchTheReference) {
  constexpr int kRow = 4, kSpan = 24;
  constexpr int kRingLen = CHUNK_SLOTS + 64;
  for (const int border : {3 * BLOCK_SLOTS, CHUNK_SLOTS}) {
    SCOPED_TRACE("border at " + std::to_string(border));
    TestContext ctx;
    Lattice* l = lattice_init(ctx);
    ASSERT_NE(l, nullptr);
    auto* table = static_cast<SlotChunk**>(mem_realloc(ctx.mem(), l->chunks, 2 * sizeof(SlotChunk*)));
    ASSERT_NE(table, nullptr);
    table[1] = nullptr;
    l->chunks = table;
    l->num_chunks = 2;
    l->instances = kRingLen / kRow;
    for (int i = 0; i < kRingLen; ++i) lattice_get_slot(l, i)->flags = SLOT_FROZEN;
    // The moving slots, and what every slot they read holds before the step.
    std::map<int, Osc> state;
    for (int i = border - kSpan - kRow - 1; i < border + kSpan + kRow + 1; ++i) {
      const Slot* sl = lattice_get_slot(l, i);
      state[i] = Osc{amp_of(sl), sl->flags, sl->amp_im, sl->phi, sl->phase_vel, sl->w};
    }
    for (int i = border - kSpan; i < border + kSpan; ++i) {
      state[i] =
          Osc{0.3 + 0.02 * (i % 29), 0u, 0.01 * (i % 7), 0.2 + 0.41 * (i % 13), 0.01 * (i % 3),
              1.0 + 0.02 * (i % 11)};
      write_osc(lattice_get_slot(l, i), state[i]);
    }
    uint32_t rng = ctx->rng;
    for (int i = border - kSpan; i < border + kSpan; ++i) {
      NeighborTerm terms[8];
      const std::array<int, 8> nb = ref_neighbours(i, kRingLen, kRow);
      for (int j = 0; j < 8; ++j)
        terms[j] = ref_term(state[i], state.at(nb[static_cast<size_t>(j)]));
      rng = lcg_next(rng);
      ref_advance(state[i], ref_step_size(state[i].amp, kDt), terms, lcg_out(rng));
    }

    lattice_step(l, kDt);
    EXPECT_EQ(ctx->rng, rng);
    for (int i = border - kSpan; i < border + kSpan; ++i) {
      SCOPED_TRACE("slot " + std::to_string(i));
      const Slot* sl = lattice_get_slot(l, i);
      EXPECT_EQ(bits_of(amp_of(sl)), bits_of(state[i].amp));
      EXPECT_EQ(bits_of(sl->phi), bits_of(state[i].phi));
      EXPECT_EQ(bits_of(sl->phase_vel), bits_of(state[i].vel));
    }
    lattice_free(l);
  }
}

// Only the slot under test moves (all others are frozen, so they still feed its
// terms but keep their values). Its outcome is compared with an RK4 over the
// terms of the listed neighbour indices, in term order.
TEST_F(LatticeStepTest, NeighbourIndicesWrapAroundTheRing) {
  struct Row {
    int slot;
    std::array<int, 8> nb;  // left, right, up, down, up-left, up-right, down-left, down-right
  };
  const Row rows[] = {
      {0, {15, 1, 12, 4, 11, 13, 3, 5}},
      {15, {14, 0, 11, 3, 10, 12, 2, 4}},
      {5, {4, 6, 1, 9, 0, 2, 8, 10}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("slot " + std::to_string(row.slot));
    ASSERT_NO_FATAL_FAILURE(fresh());
    std::vector<Osc>& v = model_.slots;
    for (int i = 0; i < kRing; ++i)
      if (i != row.slot) v[static_cast<size_t>(i)].flags = SLOT_FROZEN;
    load();
    Osc expected = v[static_cast<size_t>(row.slot)];
    NeighborTerm terms[8];
    for (int j = 0; j < 8; ++j)
      terms[j] = ref_term(expected, v[static_cast<size_t>(row.nb[static_cast<size_t>(j)])]);
    const uint32_t start = ctx->rng;
    ref_advance(expected, ref_step_size(expected.amp, kDt), terms, lcg_out(lcg_next(start)));
    v[static_cast<size_t>(row.slot)] = expected;

    lattice_step(lat_, kDt);
    EXPECT_EQ(draws_between(start, ctx->rng), 1);
    model_.rng = ctx->rng;
    model_.measure();
    model_.evo = 1;
    model_.t = kDt;
    model_.omega = 0.01 * kDt;
    expect_model();
  }
}

// The mask of skipped slots: frozen, overflowed and locked slots are passed
// over (unchanged, no draw), while the other flag bits leave a slot moving.
TEST_F(LatticeStepTest, SkipsFrozenOverflowedAndLockedSlotsOnly) {
  struct Row {
    const char* name;
    uint32_t flags;
    bool skipped;
  };
  const Row rows[] = {
      {"none", 0, false},
      {"AP_NEGATIVE", AP_NEGATIVE, false},
      {"AP_UNDERFLOW", AP_UNDERFLOW, false},
      {"SLOT_QUANTUM", SLOT_QUANTUM, false},
      {"SLOT_FROZEN", SLOT_FROZEN, true},
      {"AP_OVERFLOW", AP_OVERFLOW, true},
      {"SLOT_LOCKED", SLOT_LOCKED, true},
      {"SLOT_QUANTUM | AP_OVERFLOW", SLOT_QUANTUM | AP_OVERFLOW, true},
  };
  constexpr int kTarget = 6;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(fresh());
    model_.slots[kTarget].flags = row.flags;
    load();
    Slot before;
    std::memcpy(static_cast<void*>(&before), slot(kTarget), sizeof(Slot));
    const uint64_t word0 = slot(kTarget)->mantissa[0];
    const uint32_t start = ctx->rng;

    lattice_step(lat_, kDt);
    model_.step(kDt);

    EXPECT_EQ(draws_between(start, ctx->rng), row.skipped ? kRing - 1 : kRing);
    const bool unchanged =
        std::memcmp(static_cast<const void*>(&before), slot(kTarget), sizeof(Slot)) == 0 &&
        slot(kTarget)->mantissa[0] == word0;
    EXPECT_EQ(unchanged, row.skipped);
    expect_model();
  }
}

// The step size is chosen from the slot's magnitude with strict comparisons at
// 0.8 and 0.8 / phi, and clamped to [1e-6, 0.1]. The slot is advanced alone,
// and its result must match an RK4 with the expected h and none of the others.
TEST_F(LatticeStepTest, StepSizeFollowsAmplitude) {
  struct Row {
    const char* name;
    double amp;
    double dt;
    double h;
    bool hide_mantissa;
  };
  const double above = std::nextafter(0.8, 1.0);
  const double below = std::nextafter(kLowAmp, 0.0);
  const Row rows[] = {
      {"exactly 0.8", 0.8, kDt, kDt, false},
      {"exactly 0.8 / phi", kLowAmp, kDt, kDt, false},
      {"just above 0.8", above, kDt, kDt * kPhi, false},
      {"just below 0.8 / phi", below, kDt, kDt / kPhi, false},
      {"between", 0.6, kDt, kDt, false},
      {"large", 3.0, kDt, kDt * kPhi, false},
      {"small", 0.1, kDt, kDt / kPhi, false},
      {"no mantissa words reads 0", 0.9, kDt, kDt / kPhi, true},
      {"clamped to 0.1", 0.9, 0.09, 0.1, false},
      {"clamped to 1e-6", 0.1, 1e-6, 1e-6, false},
  };
  constexpr int kTarget = 5;
  const std::array<int, 8> nb = {4, 6, 1, 9, 0, 2, 8, 10};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(fresh());
    std::vector<Osc>& v = model_.slots;
    for (int i = 0; i < kRing; ++i) v[static_cast<size_t>(i)].flags = SLOT_FROZEN;
    v[kTarget].flags = 0;
    v[kTarget].amp = row.amp;
    load();
    if (row.hide_mantissa) {
      slot(kTarget)->num_words = 0;
      v[kTarget].amp = 0.0;
    }
    const Osc self = v[kTarget];
    NeighborTerm terms[8];
    for (int j = 0; j < 8; ++j) terms[j] = ref_term(self, v[static_cast<size_t>(nb[static_cast<size_t>(j)])]);
    const int draw = lcg_out(lcg_next(ctx->rng));
    auto advanced = [&](double h) {
      Osc o = self;
      ref_advance(o, h, terms, draw);
      return o;
    };
    const Osc expected = advanced(row.h);
    // The candidates must be told apart by the outcome for the row to mean anything.
    for (double other : {row.dt, row.dt * kPhi, row.dt / kPhi, 0.1, 1e-6}) {
      if (other == row.h) continue;
      ASSERT_NE(bits_of(advanced(other).phi), bits_of(expected.phi)) << "h " << other;
    }

    lattice_step(lat_, row.dt);
    const Slot* s = slot(kTarget);
    EXPECT_EQ(bits_of(s->phi), bits_of(expected.phi));
    EXPECT_EQ(bits_of(s->phase_vel), bits_of(expected.vel));
    EXPECT_EQ(bits_of(s->amp_im), bits_of(expected.amp_im));
    if (!row.hide_mantissa) {
      EXPECT_EQ(bits_of(amp_of(s)), bits_of(expected.amp));
    }
    EXPECT_EQ(bits_of(lat_->t), bits_of(row.dt)) << "the counters use the dt passed in";
    EXPECT_EQ(bits_of(lat_->omega), bits_of(0.01 * row.dt));
  }
}

// k steps advance evo by k, t by k additions of dt and omega by k additions of
// 0.01 dt, whatever step sizes the slots used.
TEST_F(LatticeStepTest, CountersAdvanceByThePassedStep) {
  lat_->evo = 7;
  lat_->t = 0.25;
  lat_->omega = 0.125;
  double t = 0.25, omega = 0.125;
  constexpr int kSteps = 37;
  for (int k = 0; k < kSteps; ++k) {
    lattice_step(lat_, kDt);
    t = t + kDt;
    omega = omega + 0.01 * kDt;
  }
  EXPECT_EQ(lat_->evo, 7 + kSteps);
  EXPECT_EQ(lat_->t, 0.25 + kSteps * 0x1p-15);  // exact: multiples of 2^-15
  EXPECT_EQ(bits_of(lat_->t), bits_of(t));
  EXPECT_EQ(bits_of(lat_->omega), bits_of(omega));
}

// A ring of zero or negative size visits no slot (so no chunk is made and no
// value is drawn), and the counters still advance.
TEST(LatticeStepEmpty, NonPositiveSlotCountVisitsNothingButAdvancesCounters) {
  struct Row {
    int32_t instances, per_instance;
  };
  TestContext ctx;
  Lattice* l = lattice_init(ctx);
  ASSERT_NE(l, nullptr);
  int steps = 0;
  for (const Row& row : {Row{0, 4}, Row{-4, 4}, Row{4096, 0}}) {
    SCOPED_TRACE(std::to_string(row.instances) + " x " + std::to_string(row.per_instance));
    l->instances = row.instances;
    l->slots_per_instance = row.per_instance;
    l->consensus_count = 3;
    const uint32_t start = ctx->rng;
    lattice_step(l, kDt);
    ++steps;
    EXPECT_EQ(ctx->rng, start);
    EXPECT_EQ(l->chunks[0], nullptr);
    EXPECT_EQ(l->evo, steps);
    EXPECT_EQ(l->t, steps * kDt);
    EXPECT_EQ(l->var, 1000000.0);
    EXPECT_EQ(l->consensus_count, 3);
  }
  double omega = 0.0;
  for (int k = 0; k < steps; ++k) omega = omega + 0.01 * kDt;
  EXPECT_EQ(bits_of(l->omega), bits_of(omega));
  EXPECT_EQ(ctx.err(), "");
  lattice_free(l);
}

// A neighbour that the storage cannot give leaves its term all zero. A ring
// four slots longer than the one-chunk table puts indices 1,048,576 to
// 1,048,579 beyond it: those slots are skipped, and they are missing
// neighbours of both ends of the chunk. Only slots 0 and 1,048,575 move (the
// rest are frozen); the second one gathers its terms after another slot has
// been advanced, so a stale term would show.
TEST_F(LatticeStepTest, MissingNeighboursContributeZeroTerms) {
  constexpr int kLast = CHUNK_SLOTS - 1;
  constexpr int kLong = CHUNK_SLOTS + 4;  // 262,145 instances of 4
  for (int i = 0; i < CHUNK_SLOTS; ++i) slot(i)->flags = SLOT_FROZEN;
  // The slots near the end of the chunk get known values of their own.
  std::vector<Osc> tail;
  for (int i = 0; i < 6; ++i)
    tail.push_back(Osc{0.45 + 0.07 * i, SLOT_FROZEN, 0.01 * i, 0.7 + 0.9 * i, 0.2, 1.1});
  tail[5].flags = 0;  // slot kLast moves
  for (int i = 0; i < 6; ++i) write_osc(slot(kLast - 5 + i), tail[static_cast<size_t>(i)]);
  std::vector<Osc>& head = model_.slots;
  for (int i = 0; i < kRing; ++i) head[static_cast<size_t>(i)].flags = i ? SLOT_FROZEN : 0u;
  load();
  const auto at = [&](int i) -> const Osc& {
    return i >= kLast - 5 ? tail[static_cast<size_t>(i - (kLast - 5))] : head[static_cast<size_t>(i)];
  };
  const NeighborTerm none{};
  auto advance = [&](Osc self, const std::array<int, 8>& nb, const Osc* moved0, int draw) {
    NeighborTerm terms[8];
    for (int j = 0; j < 8; ++j) {
      const int k = nb[static_cast<size_t>(j)];
      terms[j] = k < 0 ? none : ref_term(self, k == 0 && moved0 ? *moved0 : at(k));
    }
    ref_advance(self, ref_step_size(self.amp, kDt), terms, draw);
    return self;
  };
  // -1 marks an index beyond the table: 1,048,576 to 1,048,579.
  const uint32_t start = ctx->rng;
  const uint32_t s1 = lcg_next(start), s2 = lcg_next(s1);
  const Osc first = advance(head[0], {-1, 1, -1, 4, kLast, -1, 3, 5}, nullptr, lcg_out(s1));
  const Osc last = advance(tail[5], {kLast - 1, -1, kLast - 4, -1, kLast - 5, kLast - 3, -1, 0},
                           &first, lcg_out(s2));

  lat_->instances = kLong / kRowLen;
  lattice_step(lat_, kDt);
  EXPECT_EQ(ctx->rng, s2) << "two slots advanced";
  for (const auto& [index, o] : {std::pair<int, Osc>{0, first}, std::pair<int, Osc>{kLast, last}}) {
    SCOPED_TRACE("slot " + std::to_string(index));
    const Slot* sl = slot(index);
    EXPECT_EQ(bits_of(amp_of(sl)), bits_of(o.amp));
    EXPECT_EQ(bits_of(sl->amp_im), bits_of(o.amp_im));
    EXPECT_EQ(bits_of(sl->phi), bits_of(o.phi));
    EXPECT_EQ(bits_of(sl->phase_vel), bits_of(o.vel));
  }
  EXPECT_EQ(lat_->evo, 1);
  EXPECT_EQ(ctx.err(), "");
}

// Frozen slots at almost the same phase are never advanced but are measured:
// every step is quiet, and the 100th (step 99, from evo 99 and t = 99 dt)
// locks the domain. The step records the lock and prints nothing; 150 more
// steps change nothing and draw nothing.
TEST_F(LatticeStepTest, LockIsRecordedNotPrinted) {
  for (int i = 0; i < kRing; ++i) {
    Osc& o = model_.slots[static_cast<size_t>(i)];
    o.flags = SLOT_FROZEN;
    o.phi = 2.0 + 1e-8 * i;
  }
  load();
  const uint32_t start = ctx->rng;
  for (int step = 0; step < 250; ++step) {
    lattice_step(lat_, kDt);
    model_.step(kDt);
    ASSERT_EQ(lat_->locks, step < 99 ? 0 : 1) << "after step " << step;
  }
  EXPECT_EQ(model_.lock_evo, 99);
  EXPECT_EQ(model_.lock_t, 99 * kDt);
  expect_model();
  EXPECT_EQ(ctx->rng, start);
  EXPECT_EQ(ctx.err(), "");
}

}  // namespace
