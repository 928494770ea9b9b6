// Oscillator dynamics: the derivative of one slot's state and the RK4 step with
// renormalisation, jitter and amplitude write-back.
//
// Expected values come from a second, self-contained evaluation of the same
// equations written below (array-based stages, the generator recurrence
// replayed by hand, the amplitude packed from the double's bit pattern rather
// than with frexp). The operation order follows the equations exactly, so the
// comparisons are bit for bit.
#include "sim/osc.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "sim/ap.h"
#include "support/capture.h"
#include "support/lcg.h"
#include "support/ref_math.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

uint64_t bits_of(double x) {
  return std::bit_cast<uint64_t>(x);
}

// --- the generator, replayed -------------------------------------------------

uint32_t seed_for_draw(int r) { return lcg_seed_for_draw(r); }

TEST(OscTestSupport, SeedForDrawGivesTheRequestedDraw) {
  for (int r : {0, 1, 777, 16383, 32767}) EXPECT_EQ(lcg_out(lcg_next(seed_for_draw(r))), r);
}

// --- reference equations -----------------------------------------------------

using Vec4 = std::array<double, 4>;  // amp_re, amp_im, phi, phase_vel

Vec4 ref_rate(const Vec4& s, double w, const NeighborTerm* terms, int count) {
  double re = -0.02 * s[0];
  double im = -0.02 * s[1];
  double sines = 0.0;
  for (int k = 0; k < count; ++k) {
    const double d = terms[k].phase_diff - s[2];
    const double sn = ref_sin(d);
    const double cs = ref_cos(d);
    re += terms[k].coupling * cs;
    im += terms[k].coupling * sn;
    sines += sn;
  }
  return {re, im, s[3], sines + w};
}

struct Advanced {
  double a;  // signed real part after renormalisation
  double b;
  double phi;  // wrapped
  double vel;
};

Advanced ref_rk4(const Vec4& s0, double w, double dt, const NeighborTerm* terms, int count,
                 int draw) {
  Vec4 s2{}, s3{}, s4{}, n{};
  const Vec4 k1 = ref_rate(s0, w, terms, count);
  for (int x = 0; x < 4; ++x) s2[x] = s0[x] + (k1[x] * dt) * 0.5;
  const Vec4 k2 = ref_rate(s2, w, terms, count);
  for (int x = 0; x < 4; ++x) s3[x] = s0[x] + (k2[x] * dt) * 0.5;
  const Vec4 k3 = ref_rate(s3, w, terms, count);
  for (int x = 0; x < 4; ++x) s4[x] = s0[x] + k3[x] * dt;
  const Vec4 k4 = ref_rate(s4, w, terms, count);
  const double h6 = dt / 6.0;
  for (int x = 0; x < 4; ++x) n[x] = s0[x] + (((k1[x] + 2.0 * k2[x]) + 2.0 * k3[x]) + k4[x]) * h6;

  const double u = draw / 32767.0;
  double a = n[0], b = n[1];
  const double m = std::sqrt(a * a + b * b);
  const double decayed = ref_exp(-0.05 * dt) * m;
  const double target = (decayed > 1e6 ? 1e6 : decayed) + (2.0 * u - 1.0) * 0.01;
  if (m > 1e-10) {
    a = (a / m) * target;
    b = (b / m) * target;
  }
  double phi = std::fmod(n[2], kTwoPi);
  if (phi < 0.0) phi += kTwoPi;
  return {a, b, phi, n[3]};
}

// Word 0 and exponent of a normal double's magnitude, read off its bit
// pattern: the 53-bit significand with its hidden bit, left-aligned in 64 bits,
// and the unbiased exponent plus one (the fraction lies in [0.5, 1)).
struct Packed {
  uint64_t word0;
  int64_t exponent;
};
Packed pack(double a) {
  const uint64_t b = bits_of(std::fabs(a));
  if (b == 0) return {0, 0};
  const uint64_t frac = b & ((uint64_t{1} << 52) - 1);
  const int64_t biased = static_cast<int64_t>(b >> 52);
  return {(frac | (uint64_t{1} << 52)) << 11, biased - 1022};
}

// The value a slot's number stands for: word 0 scaled by 2^(exponent - 64).
double amp_of(const Slot& s) {
  if (s.num_words == 0 || !s.mantissa) return 0.0;
  return std::ldexp(static_cast<double>(s.mantissa[0]), static_cast<int>(s.exponent) - 64);
}

// --- a slot on the stack -------------------------------------------------------

// A three-word slot whose arrays live in the box itself. Every field that the
// step must leave alone holds a distinctive value.
struct SlotBox {
  uint64_t mant[3] = {0, 0x1111111111111111u, 0x2222222222222222u};
  uint64_t exp_word = 0;
  uint64_t count_word = 3;
  uint64_t aux_word = 0x5A5A;
  Slot s{};

  SlotBox(double amp, double amp_im, double phi, double vel, double w) {
    s.mantissa = mant;
    s.num_words = 3;
    s.words_mp = MpInt{&count_word, 1, 0};
    s.exponent_mp = MpInt{&exp_word, 1, 0};
    s.aux_mp = MpInt{&aux_word, 1, 1};
    s.precision_tag = 4096;
    s.flags = SLOT_QUANTUM | AP_UNDERFLOW;
    s.bits = 4160;
    s.exp_bits = 18;
    s.base = 1.625f;
    s.w = w;
    s.amp_im = amp_im;
    s.phi = phi;
    s.phase_vel = vel;
    set_amp(amp);
  }
  SlotBox(const SlotBox&) = delete;
  SlotBox& operator=(const SlotBox&) = delete;

  void set_amp(double amp) {
    const Packed p = pack(amp);
    mant[0] = p.word0;
    s.exponent = p.exponent;
    exp_word = static_cast<uint64_t>(p.exponent < 0 ? -p.exponent : p.exponent);
    s.exponent_mp.sign = p.exponent < 0 ? 1 : 0;
  }
  Vec4 state() const { return {amp_of(s), s.amp_im, s.phi, s.phase_vel}; }
};

// Runs rk4_step with the generator placed so that its next draw is `draw`;
// checks that exactly one value was drawn and that everything outside the
// written fields kept its value.
void step_box(SlotBox& box, double dt, const NeighborTerm* terms, int count, int draw) {
  const Slot before = box.s;
  const uint64_t w1 = box.mant[1], w2 = box.mant[2], cw = box.count_word, aw = box.aux_word;
  TestContext ctx{seed_for_draw(draw)};
  const uint32_t start = ctx->rng;
  rk4_step(ctx, &box.s, dt, terms, count);
  EXPECT_EQ(ctx->rng, lcg_next(start)) << "one draw per call";

  const Slot& s = box.s;
  EXPECT_EQ(s.mantissa, before.mantissa);
  EXPECT_EQ(box.mant[1], w1);
  EXPECT_EQ(box.mant[2], w2);
  EXPECT_EQ(s.words_mp.words, before.words_mp.words);
  EXPECT_EQ(s.words_mp.size, before.words_mp.size);
  EXPECT_EQ(s.words_mp.sign, before.words_mp.sign);
  EXPECT_EQ(box.count_word, cw);
  EXPECT_EQ(s.aux_mp.words, before.aux_mp.words);
  EXPECT_EQ(s.aux_mp.size, before.aux_mp.size);
  EXPECT_EQ(s.aux_mp.sign, before.aux_mp.sign);
  EXPECT_EQ(box.aux_word, aw);
  EXPECT_EQ(s.exponent_mp.words, before.exponent_mp.words);
  EXPECT_EQ(s.exponent_mp.size, before.exponent_mp.size);
  EXPECT_EQ(s.num_words, before.num_words);
  EXPECT_EQ(s.bits, before.bits);
  EXPECT_EQ(s.exp_bits, before.exp_bits);
  EXPECT_EQ(s.precision_tag, before.precision_tag);
  EXPECT_EQ(bits_of(s.base), bits_of(before.base));
  EXPECT_EQ(bits_of(s.w), bits_of(before.w));
  EXPECT_EQ(s.flags & ~AP_NEGATIVE, before.flags & ~AP_NEGATIVE) << "only the sign bit may change";
}

// Checks the slot against the reference outcome: the number holds |a| with the
// sign in AP_NEGATIVE and the mirror in step, the other three fields bit-exact.
void expect_outcome(const SlotBox& box, const Advanced& r) {
  const Packed p = pack(r.a);
  EXPECT_EQ(box.mant[0], p.word0);
  EXPECT_EQ(box.s.exponent, p.exponent);
  EXPECT_EQ((box.s.flags & AP_NEGATIVE) != 0, r.a < 0);
  EXPECT_EQ(box.exp_word, static_cast<uint64_t>(p.exponent < 0 ? -p.exponent : p.exponent));
  EXPECT_EQ(box.s.exponent_mp.sign, p.exponent < 0 ? 1 : 0);
  EXPECT_EQ(bits_of(ap_to_double(&box.s)), bits_of(std::fabs(r.a)));
  EXPECT_EQ(bits_of(box.s.amp_im), bits_of(r.b));
  EXPECT_EQ(bits_of(box.s.phi), bits_of(r.phi));
  EXPECT_EQ(bits_of(box.s.phase_vel), bits_of(r.vel));
}

NeighborTerm term(double phase_diff, double coupling) {
  // The three descriptive fields are NaN: the equations must not read them.
  return NeighborTerm{kNaN, kNaN, kNaN, phase_diff, coupling};
}

std::vector<NeighborTerm> eight_terms() {
  return {term(0.31, 0.9), term(-1.2, 0.45), term(2.75, 1.0), term(0.0, 0.05),
          term(5.9, 0.7),  term(-3.3, 0.2),  term(1.05, 0.0), term(4.4, 0.61)};
}

// --- compute_derivatives -------------------------------------------------------

struct DerivCase {
  const char* name;
  OscState state;
  double w;
  std::vector<NeighborTerm> terms;
  OscState expected;
};

TEST(OscDerivatives, TableOfCases) {
  const OscState st{1.5, -0.25, 0.7, 3.0};
  const double sin_rest = ref_sin(-0.7);  // a missing neighbour: d = 0 - phi

  std::vector<NeighborTerm> same_phase;
  double coupling_sum = -0.02 * 1.5;
  for (int k = 0; k < 8; ++k) {
    same_phase.push_back(term(0.7, 0.125 * (k + 1)));
    coupling_sum = coupling_sum + 0.125 * (k + 1);
  }

  const std::vector<DerivCase> cases = {
      {"no terms", st, 1.25, {}, {-0.02 * 1.5, -0.02 * -0.25, 3.0, 1.25}},
      {"all-zero term", st, 1.25, {NeighborTerm{}},
       {-0.02 * 1.5, -0.02 * -0.25, 3.0, sin_rest + 1.25}},
      {"phase_diff equal to phi", st, 1.25, {term(0.7, 0.375)},
       {-0.02 * 1.5 + 0.375, -0.02 * -0.25, 3.0, 1.25}},
      {"w = 0 and every phase_diff equal to phi", st, 0.0, same_phase,
       {coupling_sum, -0.02 * -0.25, 3.0, 0.0}},
  };
  for (const DerivCase& c : cases) {
    SCOPED_TRACE(c.name);
    const OscState r =
        compute_derivatives(xm_math(), &c.state, c.w, c.terms.data(), static_cast<int32_t>(c.terms.size()));
    EXPECT_EQ(bits_of(r.amp_re), bits_of(c.expected.amp_re));
    EXPECT_EQ(bits_of(r.amp_im), bits_of(c.expected.amp_im));
    EXPECT_EQ(bits_of(r.phi), bits_of(c.expected.phi));
    EXPECT_EQ(bits_of(r.phase_vel), bits_of(c.expected.phase_vel));
  }
}

TEST(OscDerivatives, MixedTermsMatchIndependentSum) {
  const std::vector<NeighborTerm> terms = eight_terms();
  struct Row {
    OscState state;
    double w;
    int count;
  };
  for (const Row& row : {Row{{0.8, 0.03, 1.9, -0.4}, 1.1, 8}, Row{{0.0, 0.0, 6.2, 0.0}, 1.5, 8},
                         Row{{2.5e-3, -0.07, 0.0, 12.0}, 1.0, 5}}) {
    const OscState r = compute_derivatives(xm_math(), &row.state, row.w, terms.data(), row.count);
    // The sine argument is phase_diff minus the state's phase; written out
    // term by term in the order the sums are formed.
    double re = -0.02 * row.state.amp_re, im = -0.02 * row.state.amp_im, sines = 0.0;
    for (int k = 0; k < row.count; ++k) {
      const double d = terms[static_cast<size_t>(k)].phase_diff - row.state.phi;
      re = re + terms[static_cast<size_t>(k)].coupling * ref_cos(d);
      im = im + terms[static_cast<size_t>(k)].coupling * ref_sin(d);
      sines = sines + ref_sin(d);
    }
    EXPECT_EQ(bits_of(r.amp_re), bits_of(re));
    EXPECT_EQ(bits_of(r.amp_im), bits_of(im));
    EXPECT_EQ(bits_of(r.phi), bits_of(row.state.phase_vel));
    EXPECT_EQ(bits_of(r.phase_vel), bits_of(sines + row.w));
  }
}

// --- rk4_step --------------------------------------------------------------------

struct StepCase {
  const char* name;
  double amp, amp_im, phi, vel, w, dt;
  int draw;
  int count;
};

TEST(OscRk4Step, MatchesIndependentIntegration) {
  const std::vector<NeighborTerm> terms = eight_terms();
  const StepCase cases[] = {
      {"mid amplitude, dt", 0.6, 0.05, 1.2, 0.3, 1.1, 0x1p-15, 20000, 8},
      {"large amplitude, dt * phi", 0.95, -0.02, 5.9, -2.0, 1.45, 0x1p-15 * 1.618033988749895, 3, 8},
      {"small amplitude, dt / phi", 0.2, 0.09, 0.01, 0.0, 1.0, 0x1p-15 / 1.618033988749895, 32767,
       8},
      {"coarse step crossing the phase origin", 0.7, 0.3, 6.2, 9.0, 1.3, 0.1, 12345, 8},
      {"fewer terms", 1.3, 0.0, 3.0, 1.0, 1.2, 1e-3, 0, 3},
      {"just above the floor magnitude", 2e-10, 0.0, 2.0, 0.0, 1.0, 1e-6, 30000, 0},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    SlotBox box(c.amp, c.amp_im, c.phi, c.vel, c.w);
    const Advanced r = ref_rk4(box.state(), c.w, c.dt, terms.data(), c.count, c.draw);
    step_box(box, c.dt, terms.data(), c.count, c.draw);
    expect_outcome(box, r);
  }
}

// Many states and step sizes, drawn from the generator's recurrence, so that
// the last-bit behaviour of every stage is exercised across exponents.
TEST(OscRk4Step, GeneratedStatesMatchIndependentIntegration) {
  uint32_t g = 0x9E3779B9u;
  auto fraction = [&g] {
    g = lcg_next(g);
    return lcg_out(g) / 32767.0;
  };
  for (int n = 0; n < 400; ++n) {
    SCOPED_TRACE(n);
    std::vector<NeighborTerm> terms;
    for (int k = 0; k < 8; ++k) terms.push_back(term(fraction() * 12.0 - 6.0, fraction()));
    const double amp = std::ldexp(0.5 + fraction() * 0.5, static_cast<int>(fraction() * 8.0) - 5);
    const double amp_im = fraction() * 0.2 - 0.1;
    const double phi = fraction() * kTwoPi;
    const double vel = fraction() * 4.0 - 2.0;
    const double w = 1.0 + 0.5 * fraction();
    const double dt = 1e-6 + fraction() * fraction() * 0.1;
    g = lcg_next(g);
    const int draw = lcg_out(g);
    SlotBox box(amp, amp_im, phi, vel, w);
    const Advanced r = ref_rk4(box.state(), w, dt, terms.data(), 8, draw);
    step_box(box, dt, terms.data(), 8, draw);
    expect_outcome(box, r);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(OscRk4Step, MagnitudeAtOrBelowFloorIsStoredUnscaledWithoutJitter) {
  const double dt = 0x1p-15;
  {
    SCOPED_TRACE("a = b = 0");
    SlotBox box(0.0, 0.0, 1.0, 0.0, 1.0);
    box.s.flags |= AP_NEGATIVE;
    step_box(box, dt, nullptr, 0, 32767);  // the jitter would be +0.01
    EXPECT_EQ(box.mant[0], 0u);
    EXPECT_EQ(box.s.exponent, 0);
    EXPECT_EQ(box.s.flags & AP_NEGATIVE, 0u);
    EXPECT_EQ(bits_of(box.s.amp_im), bits_of(0.0));
  }
  {
    SCOPED_TRACE("m = 5e-11");
    SlotBox box(5e-11, 0.0, 1.0, 0.0, 1.0);
    const Advanced r = ref_rk4(box.state(), 1.0, dt, nullptr, 0, 0);
    step_box(box, dt, nullptr, 0, 0);  // the jitter would be -0.01
    expect_outcome(box, r);
    EXPECT_NEAR(ap_to_double(&box.s), 5e-11, 1e-15);
    EXPECT_EQ(box.s.flags & AP_NEGATIVE, 0u);
  }
}

TEST(OscRk4Step, NegativeTargetFlipsBothComponentsAndSetsSign) {
  const double dt = 0x1p-15;
  SlotBox box(1e-3, 5e-4, 2.0, 0.0, 1.0);
  const Advanced r = ref_rk4(box.state(), 1.0, dt, nullptr, 0, 0);
  step_box(box, dt, nullptr, 0, 0);  // target ~ 1.1e-3 - 0.01 < 0
  expect_outcome(box, r);
  EXPECT_LT(r.a, 0.0);
  EXPECT_LT(box.s.amp_im, 0.0);
  EXPECT_NE(box.s.flags & AP_NEGATIVE, 0u);
  EXPECT_GT(ap_to_double(&box.s), 0.0) << "the number holds the magnitude";

  // The next step starts from the magnitude, not from the signed value.
  const Vec4 next{std::fabs(r.a), r.b, r.phi, r.vel};
  const Advanced r2 = ref_rk4(next, 1.0, dt, nullptr, 0, 32767);
  step_box(box, dt, nullptr, 0, 32767);
  expect_outcome(box, r2);
  EXPECT_EQ(box.s.flags & AP_NEGATIVE, 0u);
}

TEST(OscRk4Step, DecayedMagnitudeIsCappedBeforeJitter) {
  const double dt = 1e-4;
  const std::vector<NeighborTerm> terms = eight_terms();
  SlotBox box(4e6, 3e6, 0.5, 0.0, 1.0);
  const Advanced r = ref_rk4(box.state(), 1.0, dt, terms.data(), 8, 32767);
  step_box(box, dt, terms.data(), 8, 32767);
  expect_outcome(box, r);
  EXPECT_NEAR(std::hypot(ap_to_double(&box.s), box.s.amp_im), 1e6 + 0.01, 1e-6);
}

TEST(OscRk4Step, ZeroRealPartClearsWordExponentSignAndMirror) {
  // No terms and a zero amplitude keep a at exactly 0, while b keeps m above
  // the floor, so the renormalisation path is taken.
  SlotBox box(0.0, 0.5, 1.0, 0.0, 1.0);
  box.mant[0] = 0xDEADBEEFCAFEF00Du;
  box.s.exponent = -2000;  // reads as 0.0
  box.exp_word = 2000;
  box.s.exponent_mp.sign = 1;
  box.s.flags |= AP_NEGATIVE;
  const Advanced r = ref_rk4(box.state(), 1.0, 0x1p-15, nullptr, 0, 100);
  ASSERT_EQ(std::fabs(r.a), 0.0);
  step_box(box, 0x1p-15, nullptr, 0, 100);
  EXPECT_EQ(box.mant[0], 0u);
  EXPECT_EQ(box.s.exponent, 0);
  EXPECT_EQ(box.s.flags & AP_NEGATIVE, 0u);
  EXPECT_EQ(box.exp_word, 0u);
  EXPECT_EQ(box.s.exponent_mp.sign, 0);
  EXPECT_EQ(bits_of(box.s.amp_im), bits_of(r.b));
  EXPECT_EQ(bits_of(box.s.phi), bits_of(r.phi));
}

TEST(OscRk4Step, SlotWithoutMantissaKeepsItsNumberButStoresTheRest) {
  const std::vector<NeighborTerm> terms = eight_terms();
  for (bool drop_array : {false, true}) {
    SCOPED_TRACE(drop_array ? "no mantissa array" : "num_words 0");
    SlotBox box(0.75, 0.04, 2.5, 0.8, 1.2);
    box.s.exponent = -9;
    box.exp_word = 12345;
    box.s.exponent_mp.sign = 1;
    box.s.flags |= AP_NEGATIVE;
    if (drop_array)
      box.s.mantissa = nullptr;
    else
      box.s.num_words = 0;
    const uint64_t word0 = box.mant[0];
    // Without a value the start amplitude is 0.0.
    const Advanced r =
        ref_rk4(Vec4{0.0, 0.04, 2.5, 0.8}, 1.2, 0x1p-15, terms.data(), 8, 31000);
    step_box(box, 0x1p-15, terms.data(), 8, 31000);
    EXPECT_EQ(box.mant[0], word0);
    EXPECT_EQ(box.s.exponent, -9);
    EXPECT_EQ(box.exp_word, 12345u);
    EXPECT_EQ(box.s.exponent_mp.sign, 1);
    EXPECT_NE(box.s.flags & AP_NEGATIVE, 0u);
    EXPECT_EQ(bits_of(box.s.amp_im), bits_of(r.b));
    EXPECT_EQ(bits_of(box.s.phi), bits_of(r.phi));
    EXPECT_EQ(bits_of(box.s.phase_vel), bits_of(r.vel));
  }
}

TEST(OscRk4Step, PhaseIsWrappedIntoOneTurn) {
  // With w = 0, no terms and no phase velocity every rate of phi and
  // phase_vel is zero, so the integrated phase equals the starting one and
  // only the wrap acts on it.
  struct Row {
    double phi;
    double wrapped;
  };
  const Row rows[] = {
      {kTwoPi, 0.0},
      {-1.0, kTwoPi - 1.0},
      {-1e-20, 6.283185307179586},
      {7.0, 7.0 - kTwoPi},
      {13.0, 13.0 - 2.0 * kTwoPi},
      {3.0, 3.0},
      {0.0, 0.0},
      // Either side of the one-turn shortcuts: fmod's own results.
      {std::nextafter(2.0 * kTwoPi, 0.0), std::fmod(std::nextafter(2.0 * kTwoPi, 0.0), kTwoPi)},
      {2.0 * kTwoPi, 0.0},
      {std::nextafter(-kTwoPi, 0.0), std::nextafter(-kTwoPi, 0.0) + kTwoPi},
      {-kTwoPi, -0.0},  // fmod keeps the sign of a zero remainder
      {-7.0, std::fmod(-7.0, kTwoPi) + kTwoPi},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.phi);
    SlotBox box(0.6, 0.01, row.phi, 0.0, 0.0);
    step_box(box, 0x1p-15, nullptr, 0, 5000);
    EXPECT_EQ(bits_of(box.s.phi), bits_of(row.wrapped));
    EXPECT_EQ(bits_of(box.s.phase_vel), bits_of(0.0));
  }
}

}  // namespace

// --- rk4_step in two parts ------------------------------------------------------

// osc_prepare and osc_finish against the independent integration: the same
// stores, bit for bit, exactly one draw, and the returned value and phase are
// what the slot then holds (ap_to_double and phi). Entry 0 of the prepared
// arrays is never read (term 0 comes by value), so it holds NaN here.
// Generated states, and rows for the edges (no mantissa, a vanishing, a
// negative or a capped real part).
TEST(OscSplitStep, PreparedAndFinishedMatchIndependentIntegration) {
  struct Row {
    const char* name;
    double amp, amp_im, phi, vel;
    bool drop_words;
  };
  std::vector<Row> rows = {{"no mantissa words", 0.75, 0.04, 2.5, 0.8, true},
                           {"at the floor magnitude", 0.0, 0.0, 1.0, 0.0, false},
                           {"negative target", 1e-3, 5e-4, 2.0, 0.0, false},
                           {"capped", 4e6, 3e6, 0.5, 0.0, false}};
  uint32_t g = 0x2545F491u;
  auto fraction = [&g] {
    g = lcg_next(g);
    return lcg_out(g) / 32767.0;
  };
  for (int n = 0; n < 300; ++n)
    rows.push_back({"generated",
                    std::ldexp(0.5 + fraction() * 0.5, static_cast<int>(fraction() * 8.0) - 5),
                    fraction() * 0.2 - 0.1, fraction() * kTwoPi, fraction() * 4.0 - 2.0, false});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    double phase_diff[8], coupling[8];
    std::vector<NeighborTerm> terms;
    for (int k = 0; k < 8; ++k) {
      phase_diff[k] = fraction() * 12.0 - 6.0;
      coupling[k] = fraction();
      terms.push_back(term(phase_diff[k], coupling[k]));
    }
    const double w = 1.0 + 0.5 * fraction();
    const double dt = 1e-6 + fraction() * fraction() * 0.1;
    g = lcg_next(g);
    const int draw = lcg_out(g);
    SlotBox box(row.amp, row.amp_im, row.phi, row.vel, w);
    if (row.drop_words) box.s.num_words = 0;
    const uint64_t word0 = box.mant[0];
    const Advanced r = ref_rk4(box.state(), w, dt, terms.data(), 8, draw);

    TestContext ctx{seed_for_draw(draw)};
    const uint32_t start = ctx->rng;
    double later_pd[8], later_c[8];
    for (int k = 0; k < 8; ++k) {
      later_pd[k] = k == 0 ? kNaN : phase_diff[k];
      later_c[k] = k == 0 ? kNaN : coupling[k];
    }
    OscPrepared p;
    osc_prepare(ctx, &p, &box.s, dt, later_pd, later_c);
    const OscFinished done = osc_finish(ctx, &box.s, &p, phase_diff[0], coupling[0]);
    EXPECT_EQ(ctx->rng, lcg_next(start)) << "one draw";
    if (row.drop_words) {
      EXPECT_EQ(box.mant[0], word0);
      EXPECT_EQ(bits_of(box.s.amp_im), bits_of(r.b));
      EXPECT_EQ(bits_of(box.s.phi), bits_of(r.phi));
      EXPECT_EQ(bits_of(box.s.phase_vel), bits_of(r.vel));
    } else {
      expect_outcome(box, r);
    }
    EXPECT_EQ(bits_of(done.amp), bits_of(ap_to_double(&box.s)));
    EXPECT_EQ(bits_of(done.phi), bits_of(box.s.phi));
    if (::testing::Test::HasFailure()) break;
  }
}
