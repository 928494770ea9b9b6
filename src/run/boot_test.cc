// The boot run: announcement lines, the two high-precision constants, the
// paced step loop with its checkpoints, and the constants report.
//
// Each test runs the pieces on a run context of its own, whose clock and
// sleep (RunConfig::clock) are a simulated clock: time advances by a chosen
// amount of "work" per lattice step and by whatever the loop sleeps, so the
// pacing decisions can be followed exactly. Lattices here are 2 instances of
// 4 slots (a ring of 8) so that hundreds of steps cost little; the first
// step still creates the whole first chunk.
#include "run/boot.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "os/rtc.h"
#include "run/run.h"
#include "support/capture.h"

namespace {

constexpr uint32_t kSeed = 1765000000u;
constexpr int64_t kT0 = 5000000000;  // any start; only differences matter

const char kOpening[] =
    "[Bootloader] Initializing VELQ Orvane (APA V2.7)...\n"
    "[Bootloader] Constants PHI=1.618033988749895e+00  PI=3.141592653589793e+00\n";
const char kQuantum[] = "[Bootloader] Quantum layer: disabled (build with -DLL_QUANTUM_ENABLED)\n";

std::string format(const char* fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// Simulated time: kT0 + the work of the steps done so far + the time slept.
// Steps done are read from the lattice's own counter, so a reading taken
// inside a checkpoint save sees the step that has just been counted.
struct SimClock {
  const Lattice* lattice = nullptr;
  int32_t evo0 = 0;
  std::vector<int64_t> work;    // ns per step; missing entries use default_work
  int64_t default_work = 0;
  int64_t slept = 0;
  int64_t reads = 0;
  std::vector<std::pair<int32_t, uint32_t>> sleeps;  // (step index, ms)

  int32_t steps_done() const { return lattice ? lattice->evo - evo0 : 0; }
  static int64_t now(void* ctx) {
    auto* c = static_cast<SimClock*>(ctx);
    ++c->reads;
    int64_t t = kT0 + c->slept;
    for (int32_t k = 0; k < c->steps_done(); ++k)
      t += size_t(k) < c->work.size() ? c->work[size_t(k)] : c->default_work;
    return t;
  }
  static void sleep(uint32_t ms, void* ctx) {
    auto* c = static_cast<SimClock*>(ctx);
    c->sleeps.emplace_back(c->steps_done() - 1, ms);
    c->slept += int64_t{ms} * 1000000;
  }
};

// One boot run's context, seeded kSeed, on the simulated clock: a lattice
// of `instances` instances of 4 slots (2: a ring of 8), a checkpoint store,
// and its two streams in temporary files.
class BootRun {
 public:
  explicit BootRun(int32_t instances = 2) {
    RunConfig config{kSeed, cap.out_file(), cap.err_file()};
    config.clock = RtcClock{&SimClock::now, &SimClock::sleep, &clock};
    run_context_init(&run, config);
    run.lattice = lattice_init(&run.sim, instances);
    run.store = checkpoint_store_create(&run.sim);
    clock.lattice = run.lattice;
    clock.reads = 0;  // the boot run's readings alone (bring-up notes its start too)
  }
  ~BootRun() { run_context_release(&run); }
  BootRun(const BootRun&) = delete;
  BootRun& operator=(const BootRun&) = delete;

  bool ready() const { return run.lattice && run.store; }
  bool boot(int32_t steps) { return bootloader_run(&run, steps); }

  Capture cap;
  SimClock clock;
  RunContext run;
};

// floor((deadline - now) / 1 ms), at least 1 when ahead at all, 0 when on or
// behind the deadline.
TEST(BootPacing, SleepForDeadlineDistance) {
  struct Row {
    int64_t ahead_ns;
    uint32_t ms;
  };
  const Row rows[] = {
      {500000, 1},  {2500000, 2}, {0, 0},       {-1, 0},       {-5000000, 0},
      {1, 1},       {999999, 1},  {1000000, 1}, {1999999, 1},  {2000000, 2},
      {30517, 1},   {7061, 1},    {123456789, 123},
  };
  for (const Row& r : rows) {
    for (int64_t now : {kT0, int64_t{-7500000}}) {  // the clock's zero point is arbitrary
      EXPECT_EQ(boot_sleep_ms(now + r.ahead_ns, now), r.ms) << r.ahead_ns << " ns ahead";
    }
  }
}

// The deadline of step i is start + (i + 1) * 30517 ns, fixed when the loop
// starts. Hand-worked schedules over 40 steps (deadlines 30,517 ns apart):
//  - instant steps: step 0 ends 30,517 ns early and sleeps 1 ms, which puts
//    the loop 1 ms late; it runs on without sleeping until step 32, whose
//    deadline 1,007,061 ns lies 7,061 ns ahead of the clock;
//  - every step ends exactly on its deadline: never a sleep;
//  - step 1 overruns by about 0.5 ms: the loop catches up without sleeping
//    and first gets ahead at step 17 (deadline 549,306 ns, clock 530,517 ns).
//    A late step that pushed the later deadlines back would sleep at step 2.
TEST(BootRun, PacingFollowsFixedSchedule) {
  struct Row {
    const char* name;
    std::vector<int64_t> work;
    int64_t default_work;
    std::vector<std::pair<int32_t, uint32_t>> sleeps;
  };
  const Row rows[] = {
      {"instant steps", {}, 0, {{0, 1}, {32, 1}}},
      {"on every deadline", {}, 30517, {}},
      {"one late step", {30517, 500000}, 0, {{17, 1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BootRun b;
    ASSERT_TRUE(b.ready());
    b.clock.work = row.work;
    b.clock.default_work = row.default_work;
    EXPECT_TRUE(b.boot(40));
    EXPECT_EQ(b.clock.sleeps, row.sleeps);
    EXPECT_EQ(b.clock.reads, 41);  // the start, then one reading per step
  }
}

// Steps 0 and below take no step, draw only for the four constant records
// (seven draws each), sleep never, save nothing, and report the count passed.
TEST(BootRun, NoStepsForZeroOrNegativeCount) {
  for (int32_t steps : {0, -3}) {
    SCOPED_TRACE(steps);
    BootRun b(4096);  // the run's lattice; no step, so no chunk is made
    ASSERT_TRUE(b.ready());
    const uint32_t start = b.run.sim.rng;
    EXPECT_TRUE(b.boot(steps));
    EXPECT_EQ(b.cap.out(), std::string(kOpening) + "[Bootloader] 4096 instances, 16384 total slots\n" +
                               kQuantum +
                               format("[Bootloader] %d steps done.  omega=0.000000  t=0.000000  "
                                      "var=1000000.000000\n",
                                      steps));
    EXPECT_EQ(b.cap.err(), "");
    EXPECT_TRUE(b.clock.sleeps.empty());
    EXPECT_EQ(b.run.lattice->evo, 0);
    EXPECT_EQ(b.run.lattice->chunks[0], nullptr);
    EXPECT_EQ(b.run.store->count, 0);
    uint32_t s = start;
    for (int k = 0; k < 28; ++k) s = s * 214013u + 2531011u;
    EXPECT_EQ(b.run.sim.rng, s);
  }
}

// Checkpoints after the steps with index 100, 200, ... (not 0, not after the
// last step), each under the loop index, one less than the lattice's count at
// that moment (the save's clock reading shows the count: kT0 + steps * work).
TEST(BootRun, StepCountsAndTheirCheckpoints) {
  struct Row {
    int32_t steps;
    std::vector<int32_t> saved;
    const char* t_text;
  };
  const Row rows[] = {
      {100, {}, "0.003052"},
      {101, {100}, "0.003082"},
      {500, {100, 200, 300, 400}, "0.015259"},
  };
  constexpr int64_t kWork = 1000000000;  // a second per step: always behind, never a sleep
  for (const Row& row : rows) {
    SCOPED_TRACE(row.steps);
    BootRun b;
    ASSERT_TRUE(b.ready());
    b.clock.default_work = kWork;
    EXPECT_TRUE(b.boot(row.steps));

    const Lattice* l = b.run.lattice;
    const CheckpointStore* store = b.run.store;
    EXPECT_EQ(l->evo, row.steps);
    EXPECT_EQ(l->t, row.steps * 0x1p-15);  // sums of 2^-15 are exact
    EXPECT_TRUE(b.clock.sleeps.empty());
    ASSERT_EQ(store->count, static_cast<int32_t>(row.saved.size()));
    std::string expected = std::string(kOpening) + "[Bootloader] 2 instances, 8 total slots\n" + kQuantum;
    for (size_t j = 0; j < row.saved.size(); ++j) {
      const Checkpoint& c = store->entries[j];
      EXPECT_EQ(c.evo, row.saved[j]);
      EXPECT_EQ(c.timestamp_ns, kT0 + (row.saved[j] + 1) * kWork);
      expected += format("[Checkpoint] Saved evo %d (total: %d, var=%.6f)\n", row.saved[j],
                         static_cast<int>(j + 1), c.var);
    }
    expected += format("[Bootloader] %d steps done.  omega=%.6f  t=%s  var=%.6f\n", row.steps,
                       l->omega, row.t_text, l->var);
    EXPECT_EQ(b.cap.out(), expected);
    EXPECT_EQ(b.cap.err(), "");
  }
}

// After a boot run each constant is its double at 4096 bits: the 53-bit
// significand at the top of word 0 (from the IEEE fields), zeros after it.
// The records were made in the order PHI, PI, PHI temporary, PI temporary
// (from the run's generator, after the lattice's bring-up), and the copies
// carry the temporaries' random oscillator fields, drawn as the third and
// fourth groups of seven.
TEST(BootRun, ConstantsHoldTheirDoubles) {
  BootRun b;
  ASSERT_TRUE(b.ready());
  const uint32_t start = b.run.sim.rng;
  EXPECT_TRUE(b.boot(0));

  struct Row {
    const Slot* rec;
    double x;
    int64_t exponent;
    int group;  // which group of seven draws made the record copied in
  };
  const Row rows[] = {{&b.run.phi, 1.618033988749895, 1, 2}, {&b.run.pi, 3.141592653589793, 2, 3}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.x);
    const uint64_t bits = std::bit_cast<uint64_t>(r.x);
    const uint64_t word0 = ((bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52)) << 11;
    ASSERT_EQ(r.rec->num_words, 64u);
    ASSERT_NE(r.rec->mantissa, nullptr);
    EXPECT_EQ(r.rec->mantissa[0], word0);
    for (int k = 1; k < 64; ++k) EXPECT_EQ(r.rec->mantissa[k], 0u);
    EXPECT_EQ(r.rec->exponent, r.exponent);
    EXPECT_EQ(r.rec->flags, 0u);
    EXPECT_EQ(r.rec->bits, 4096);
    EXPECT_EQ(r.rec->exp_bits, 16);
    ASSERT_NE(r.rec->exponent_mp.words, nullptr);
    EXPECT_EQ(r.rec->exponent_mp.words[0], uint64_t(r.exponent));
    EXPECT_EQ(r.rec->exponent_mp.sign, 0);
    EXPECT_EQ(ap_to_double(r.rec), r.x);

    uint32_t s = start;
    int draws[7];
    for (int k = 0; k < 7 * (r.group + 1); ++k) {
      s = s * 214013u + 2531011u;
      if (k >= 7 * r.group) draws[k - 7 * r.group] = static_cast<int>((s >> 16) & 0x7FFF);
    }
    EXPECT_EQ(r.rec->phi, draws[4] / 32767.0 * 6.283185307179586);
    EXPECT_EQ(r.rec->w, draws[5] / 32767.0 * 0.5 + 1.0);
    EXPECT_EQ(r.rec->amp_im, draws[6] / 32767.0 * 0.1);
  }
}

// The constants report reads the records: after a boot run each is its
// double with exp 1 (2) and 64 words; released, each reads as 0 with no words
// and keeps its exponent.
TEST(BootRun, ConstantsReportAfterBootAndWhenEmpty) {
  BootRun b;
  ASSERT_TRUE(b.ready());
  EXPECT_TRUE(b.boot(0));
  auto report = [&b] {
    Capture cap;
    run_text_event(cap.out_file(), RunEvent{.kind = RUN_EV_CONSTANTS,
                                            .phi = run_read_constant(b.run.phi),
                                            .pi = run_read_constant(b.run.pi)});
    return cap.out();
  };
  EXPECT_EQ(report(),
            "\nHigh-Precision Constants:\n"
            "  PHI: 1.618033988749895e+00  exp=1  words=64\n"
            "  PI:  3.141592653589793e+00  exp=2  words=64\n");
  ap_free(&b.run.sim, &b.run.phi);
  ap_free(&b.run.sim, &b.run.pi);
  EXPECT_EQ(report(),
            "\nHigh-Precision Constants:\n"
            "  PHI: 0.000000000000000e+00  exp=1  words=0\n"
            "  PI:  0.000000000000000e+00  exp=2  words=0\n");
}

// A null lattice: the first line, the error line, and nothing else: no draw,
// no clock reading, no checkpoint, and the constants stay as they were.
TEST(BootRun, NullLatticePrintsTwoLinesOnly) {
  BootRun b;
  ASSERT_TRUE(b.ready());
  EXPECT_TRUE(b.boot(0));  // the constants now hold their values
  const std::string before = b.cap.out();
  const uint64_t* phi_words = b.run.phi.mantissa;
  const uint64_t* pi_words = b.run.pi.mantissa;
  const uint32_t state = b.run.sim.rng;
  const uint64_t attempts = b.run.sim.mem.attempts;
  b.clock.reads = 0;

  Lattice* const lattice = b.run.lattice;
  b.run.lattice = nullptr;
  EXPECT_TRUE(b.boot(500));
  b.run.lattice = lattice;
  const std::string out = b.cap.out();
  EXPECT_EQ(out.substr(before.size()),
            "[Bootloader] Initializing VELQ Orvane (APA V2.7)...\n"
            "[Bootloader] ERROR: Lattice NULL.\n");
  EXPECT_EQ(b.cap.err(), "");
  EXPECT_EQ(b.run.sim.rng, state);
  EXPECT_EQ(b.run.sim.mem.attempts, attempts);
  EXPECT_EQ(b.clock.reads, 0);
  EXPECT_TRUE(b.clock.sleeps.empty());
  EXPECT_EQ(b.run.store->count, 0);
  EXPECT_EQ(b.run.phi.mantissa, phi_words);
  EXPECT_EQ(b.run.pi.mantissa, pi_words);
  EXPECT_EQ(b.run.phi.exponent, 1);
  EXPECT_EQ(b.run.pi.exponent, 2);
}

}  // namespace
