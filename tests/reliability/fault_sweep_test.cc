// Allocation-failure sweep: whole runs, each in a process of its own, with
// chosen allocation attempts made to fail.
//
// The attempt numbers are not written down here: a clean run is traced first
// (every attempt with its size and how much standard output the run had
// printed by then), and the phases are told apart by that output position:
// bring-up before the boot run's first line, the constants after it, the
// chunk and its first block at the first evolution step (after the
// quantum-layer line: that step makes the first block's every slot, its pool
// growing as they are made), the fold between the two fold fragments (the
// second block, which holds the fold's targets, is made there). Later steps,
// reports and teardown make no attempt at all, which the trace confirms.
//
// Every run must end normally with exit status 0, or 1 together with exactly
// the fatal line; standard error may hold only the system's error lines; and
// standard output must follow the run's line grammar. Where the consequence of
// a failure is fixed by the system's rules, the exact error lines (and, for
// failures that change nothing visible, a byte-identical standard output) are
// required too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/ap.h"
#include "sim/lattice.h"
#include "cli/cli.h"
#include "run_check.h"

namespace reliability {
namespace {

constexpr uint32_t kSeed = 1;
// Long runs reach a checkpoint (saved after step index 100); short runs go on
// for a few steps after a failure in the first step's chunk creation at a
// fraction of the cost (the steps are most of a run's time). Both end with two
// extended steps, after the fold.
constexpr int kLongBoot = 101;
constexpr int kShortBoot = 5;
constexpr int kExtended = 2;

// A chunk's slots lie in blocks of BLOCK_SLOTS, each one pool: the block's
// slot records, then its slots' arrays in groups of eight slots. Slot p has
// 64 + p % 8 mantissa words, so a group holds 64 + 65 + ... + 71 = 540 words
// of mantissas, then the eight slots' exponent, word-count and aux words. A
// block's pool is reserved when its first slot is made, grown at once past
// its records, and then in steps of MEM_POOL_STEP as its slots' arrays need.
constexpr size_t kRecordBytes = sizeof(Slot) * BLOCK_SLOTS;
constexpr size_t kGroupWords = 540 + 24;
constexpr size_t kBlockBytes =
    kRecordBytes + size_t{BLOCK_SLOTS / 8} * kGroupWords * 8;  // 11,730,944
constexpr size_t mantissa_bytes(uint64_t p) { return 8 * (64 + p % 8); }
// A pool's reservation or growth is far larger than any slot's, copy's or
// temporary's array, the chunk record or the chunk table.
constexpr uint64_t kPoolAttemptBytes = 65536;

// The first slot of a block (its position there) whose arrays reach past the
// first `usable` bytes of the block's pool: making it asks the pool to grow.
// Its highest array is its aux word, the last words of its group.
int32_t first_slot_past(uint64_t usable) {
  for (int32_t q = 0; q < BLOCK_SLOTS; ++q)
    if (kRecordBytes + (size_t(q / 8) * kGroupWords + 540 + 16 + size_t(q % 8) + 1) * 8 > usable)
      return q;
  return BLOCK_SLOTS;
}

int parallel_runs() {
  const char* v = std::getenv("ORVANE_SWEEP_JOBS");
  const int n = v ? std::atoi(v) : 2;
  return n >= 1 ? n : 1;
}

struct Attempt {
  uint64_t index = 0;
  uint64_t bytes = 0;
  uint64_t out = 0;  // standard output bytes written before the attempt
};

std::vector<Attempt> read_trace(const std::string& path) {
  std::vector<Attempt> trace;
  std::ifstream in(path);
  Attempt a;
  int failed = 0;
  while (in >> a.index >> a.bytes >> a.out >> failed) trace.push_back(a);
  return trace;
}

uint64_t read_attempt_total(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  uint64_t attempts = 0;
  in >> word >> attempts;
  return word == "attempts" ? attempts : 0;
}

// The stats file's "failures F refused R"; false when they are not there.
bool read_failures(const std::string& path, uint64_t* failures, uint64_t* refused) {
  std::ifstream in(path);
  std::string w1, w2, w3;
  uint64_t attempts = 0;
  in >> w1 >> attempts >> w2 >> *failures >> w3 >> *refused;
  return in && w2 == "failures" && w3 == "refused";
}

// Output positions at which each phase makes its attempts.
struct PhaseMarks {
  uint64_t bring_up = 0;    // after the banner's empty line
  uint64_t constants = 0;   // after "[Bootloader] Initializing ..."
  uint64_t first_step = 0;  // after the quantum-layer line
  uint64_t fold = 0;        // after "Prismatic fold: 4096 → "
};

std::optional<PhaseMarks> marks_of(const std::string& out) {
  auto after = [&](const std::string& text) -> std::optional<uint64_t> {
    const size_t at = out.find(text);
    if (at == std::string::npos) return std::nullopt;
    return at + text.size();
  };
  auto banner = after("=== VELQ Orvane V2.7 ===\n\n");
  auto init = after("[Bootloader] Initializing VELQ Orvane (APA V2.7)...\n");
  auto quantum = after("[Bootloader] Quantum layer: disabled (build with -DLL_QUANTUM_ENABLED)\n");
  auto fold = after("\nPrismatic fold: 4096 \xE2\x86\x92 ");
  if (!banner || !init || !quantum || !fold) return std::nullopt;
  return PhaseMarks{*banner, *init, *quantum, *fold};
}

// Attempt numbers [begin, end) of each phase of a clean run.
struct Range {
  uint64_t begin = 0, end = 0;
  uint64_t size() const { return end - begin; }
};
struct Layout {
  Range bring_up, constants, chunk, fold;
  uint64_t total = 0;
  std::vector<uint64_t> bytes;  // size of every attempt (long clean run only)
};

// A growth of a block's pool: its attempt, and how much of the pool was
// usable before it.
struct Growth {
  uint64_t index = 0, usable = 0;
};

// The block attempts of a phase, from the attempt sizes: reservations (of a
// whole block), then growths (the first past the records).
struct BlockAttempts {
  std::vector<uint64_t> reservations;
  std::vector<Growth> growths;
  std::vector<uint64_t> others;  // every other attempt, in order
};
BlockAttempts block_attempts(const Layout& L, const Range& r) {
  BlockAttempts b;
  uint64_t usable = 0;
  for (uint64_t i = r.begin; i < r.end; ++i) {
    if (L.bytes[i] == kBlockBytes) {
      b.reservations.push_back(i);
      usable = 0;
    } else if (L.bytes[i] >= kPoolAttemptBytes) {
      b.growths.push_back(Growth{i, usable});
      usable += L.bytes[i];
    } else {
      b.others.push_back(i);
    }
  }
  return b;
}

// One run to make, and what its outcome must be besides the general verdict.
struct Case {
  Case(std::string n, std::vector<std::string> f, int b = kShortBoot, int s = 0)
      : name(std::move(n)), faults(std::move(f)), boot(b), status(s) {}
  std::string name;
  std::vector<std::string> faults;  // run_faulty options
  int boot = kShortBoot;
  int status = 0;
  std::optional<std::vector<std::string>> err_lines;  // exactly these, in order
  std::map<std::string, uint64_t> err_counts;          // or exactly these counts
  const std::string* same_stdout = nullptr;            // byte-identical to this
  std::function<void(const RunVerdict&, std::vector<std::string>*)> extra;
};

std::string fail_at(uint64_t i) { return "--fail-at=" + std::to_string(i); }
std::string fail_from(uint64_t k) {
  return "--fail-from=" + std::to_string(k);
}

class FaultSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(make_temp_dir("sweep"));
    ASSERT_FALSE(dir_->empty());
    pool_long_ = new Layout;
    pool_short_ = new Layout;
    clean_long_out_ = new std::string;
    clean_short_out_ = new std::string;
    trace_clean_runs();
  }
  static void TearDownTestSuite() {
    if (!kept_) remove_tree(*dir_);
    delete dir_;
    delete pool_long_;
    delete pool_short_;
    delete clean_long_out_;
    delete clean_short_out_;
  }
  void SetUp() override {
    if (!setup_error_.empty()) GTEST_FAIL() << "clean-run tracing failed: " << setup_error_;
  }

  static std::vector<std::string> command(const std::vector<std::string>& faults, int boot) {
    std::vector<std::string> argv = {ORVANE_RUN_FAULTY};
    argv.insert(argv.end(), faults.begin(), faults.end());
    argv.push_back(std::to_string(kSeed));
    argv.push_back(std::to_string(boot));
    argv.push_back(std::to_string(kExtended));
    return argv;
  }

  // Runs a clean traced run; fills the layout and the standard output.
  static bool trace_run(const std::string& tag, const std::vector<std::string>& faults, int boot,
                        Layout* layout, std::string* out, std::vector<Attempt>* trace) {
    const std::string base = *dir_ + "/" + tag;
    std::vector<std::string> opts = faults;
    opts.push_back("--trace=" + base + ".trace");
    opts.push_back("--stats=" + base + ".stats");
    Job job(command(opts, boot), base + ".out", base + ".err");
    const Exit e = run_jobs({job}, 1)[0];
    const RunVerdict v = judge_run(e, job.out_path, job.err_path, RunShape{boot, kExtended});
    if (!v.ok() || e.status != 0 || v.err.lines != 0) {
      setup_error_ = tag + ": clean run not clean: " + (v.problems.empty() ? e.describe() : v.problems[0]);
      return false;
    }
    *out = read_file(job.out_path);
    *trace = read_trace(base + ".trace");
    layout->total = read_attempt_total(base + ".stats");
    auto marks = marks_of(*out);
    if (!marks) {
      setup_error_ = tag + ": phase lines missing";
      return false;
    }
    // Each phase's attempts are contiguous; anything at another output
    // position would be an allocation in a phase that must not allocate.
    Range* ranges[4] = {&layout->bring_up, &layout->constants, &layout->chunk, &layout->fold};
    const uint64_t positions[4] = {marks->bring_up, marks->constants, marks->first_step, marks->fold};
    for (Range* r : ranges) *r = Range{UINT64_MAX, 0};
    for (const Attempt& a : *trace) {
      int phase = -1;
      for (int p = 0; p < 4; ++p)
        if (a.out == positions[p]) phase = p;
      if (phase < 0) {
        setup_error_ =
            tag + ": attempt " + std::to_string(a.index) + " of " + std::to_string(a.bytes) +
            " bytes made outside bring-up, constants, the first step and fold (output at " +
            std::to_string(a.out) + ")";
        return false;
      }
      Range& r = *ranges[phase];
      if (r.begin == UINT64_MAX) r.begin = a.index;
      if (r.end != 0 && a.index != r.end) {
        setup_error_ = tag + ": a phase's attempts are not contiguous";
        return false;
      }
      r.end = a.index + 1;
    }
    return true;
  }

  static void trace_clean_runs() {
    std::vector<Attempt> trace;
    // Pool path, long and short: the steps allocate nothing, so the attempt
    // numbers of both are the same.
    if (!trace_run("clean-long", {}, kLongBoot, pool_long_, clean_long_out_, &trace)) return;
    for (const Attempt& a : trace) pool_long_->bytes.push_back(a.bytes);
    if (!trace_run("clean-short", {}, kShortBoot, pool_short_, clean_short_out_, &trace)) return;
    const Layout& L = *pool_long_;
    const Layout& S = *pool_short_;
    if (L.total != trace.size() || S.total != L.total || S.chunk.begin != L.chunk.begin ||
        S.fold.begin != L.fold.begin || S.fold.end != L.fold.end || L.fold.end != L.total) {
      setup_error_ = "short and long clean runs differ in their attempts, or attempts follow the fold";
      return;
    }
    // The first step: the chunk record, then the first block's reservation
    // and growths, all of the block (the step makes every one of its slots).
    const BlockAttempts chunk = block_attempts(L, L.chunk);
    if (chunk.others != std::vector<uint64_t>{L.chunk.begin} ||
        L.bytes[L.chunk.begin] != sizeof(SlotChunk) ||
        chunk.reservations != std::vector<uint64_t>{L.chunk.begin + 1} || chunk.growths.empty() ||
        chunk.growths[0].index != L.chunk.begin + 2 || L.bytes[L.chunk.begin + 2] < kRecordBytes ||
        L.chunk.end != chunk.growths.back().index + 1 ||
        chunk.growths.back().usable + L.bytes[L.chunk.end - 1] != kBlockBytes) {
      setup_error_ = "the first step does not make the chunk record and then the whole first block";
      return;
    }
    // The fold: the table resize, the second block's reservation and growths
    // (the first right after it, the others as the targets need them), and
    // thirteen attempts for each of the 16,384 pairs.
    const BlockAttempts fold = block_attempts(L, L.fold);
    if (fold.others.size() != 1 + 13 * uint64_t{16384} || fold.others[0] != L.fold.begin ||
        fold.reservations != std::vector<uint64_t>{L.fold.begin + 1} || fold.growths.empty() ||
        fold.growths[0].index != L.fold.begin + 2 ||
        fold.growths.back().usable + L.bytes[fold.growths.back().index] != kBlockBytes) {
      setup_error_ = "the fold does not make its resize, the second block and 13 attempts per pair";
      return;
    }
  }

  // Attempt k (0..12) of fold pair `pair` in the long clean run.
  static uint64_t pair_attempt(uint64_t pair, uint64_t k) {
    return block_attempts(*pool_long_, pool_long_->fold).others[1 + 13 * pair + k];
  }

  // Runs the cases (at most two at a time) and checks each.
  static void run_cases(const std::vector<Case>& cases) {
    std::vector<Job> jobs;
    for (size_t i = 0; i < cases.size(); ++i) {
      const std::string base = *dir_ + "/run" + std::to_string(counter_++);
      jobs.push_back(Job(command(cases[i].faults, cases[i].boot), base + ".out", base + ".err"));
      jobs.back().timeout_seconds = 900;
    }
    const std::vector<Exit> exits = run_jobs(jobs, parallel_runs());
    double slowest = 0, total = 0;
    int failed = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const Job& job = jobs[i];
      RunVerdict v = judge_run(exits[i], job.out_path, job.err_path, RunShape{c.boot, kExtended});
      std::vector<std::string> problems = v.problems;
      if (v.exit.exited && v.exit.status != c.status)
        problems.push_back("exit status " + std::to_string(v.exit.status) + ", expected " +
                           std::to_string(c.status));
      if (c.err_lines && v.err.first_lines != *c.err_lines) {
        std::string got;
        for (const auto& l : v.err.first_lines) got += "[" + l + "]";
        problems.push_back("stderr lines " + (got.empty() ? std::string("(none)") : got) + ", expected " +
                           std::to_string(c.err_lines->size()) + " specific line(s)");
      }
      for (const auto& [line, n] : c.err_counts)
        if (v.err.count(line.c_str()) != n)
          problems.push_back("\"" + line + "\" " + std::to_string(v.err.count(line.c_str())) +
                             " times, expected " + std::to_string(n));
      if (!c.err_counts.empty()) {
        uint64_t expected = 0;
        for (const auto& kv : c.err_counts) expected += kv.second;
        if (v.err.lines != expected) problems.push_back("stderr has " + std::to_string(v.err.lines) + " lines");
      }
      if (c.same_stdout && read_file(job.out_path) != *c.same_stdout)
        problems.push_back("stdout differs from the clean run's");
      if (c.extra) c.extra(v, &problems);
      total += exits[i].seconds;
      slowest = std::max(slowest, exits[i].seconds);
      if (problems.empty()) {
        std::remove(job.out_path.c_str());
        std::remove(job.err_path.c_str());
        continue;
      }
      ++failed;
      kept_ = true;
      std::string text;
      for (const auto& p : problems) text += "\n    " + p;
      ADD_FAILURE() << c.name << ": " << exits[i].describe() << text << "\n  reproduce: "
                    << join_command(job.argv) << "\n  output kept in " << job.out_path << " and "
                    << job.err_path;
    }
    std::printf("[ sweep    ] %zu runs, %d failed, %.1f s of run time, slowest %.1f s\n", cases.size(),
                failed, total, slowest);
  }

  static std::string* dir_;
  static Layout* pool_long_;
  static Layout* pool_short_;
  static std::string* clean_long_out_;
  static std::string* clean_short_out_;
  static std::string setup_error_;
  static int counter_;
  static bool kept_;
};

std::string* FaultSweep::dir_ = nullptr;
Layout* FaultSweep::pool_long_ = nullptr;
Layout* FaultSweep::pool_short_ = nullptr;
std::string* FaultSweep::clean_long_out_ = nullptr;
std::string* FaultSweep::clean_short_out_ = nullptr;
std::string FaultSweep::setup_error_;
int FaultSweep::counter_ = 0;
bool FaultSweep::kept_ = false;

// Every attempt of bring-up, of the constants and of the first step (the
// chunk and its first block), one at a time.
//  - Bring-up: the lattice record and then its chunk table are the run's first
//    two attempts, and losing either is the one fatal failure. The checkpoint
//    store's two attempts are silent (the run goes on without checkpoints).
//  - Constants: PHI, PI, the two temporaries and the two copies each need
//    a 64-word mantissa. A lost mantissa in an initialisation reports itself
//    ("Failed to allocate mantissa"), the copies' own line is "ap_copy alloc
//    failed"; every other attempt (the one-word arrays, the temporaries'
//    records) fails silently.
//  - First step: losing the chunk record, the block's pool or its records'
//    part is silent (slot 0 is passed over, and the next slot access tries
//    again); a growth of the block's pool that fails leaves one slot without
//    arrays, which reports itself once (the next slot grows the pool).
TEST_F(FaultSweep, EveryAttemptThroughBringUpConstantsAndFirstStep) {
  const Layout& L = *pool_long_;
  ASSERT_EQ(L.bring_up.begin, 0u);
  ASSERT_EQ(L.constants.begin, L.bring_up.end);
  ASSERT_EQ(L.chunk.begin, L.constants.end);
  const uint64_t mantissa64 = mantissa_bytes(0);
  std::vector<uint64_t> constant_mantissas;
  for (uint64_t i = L.constants.begin; i < L.constants.end; ++i)
    if (L.bytes[i] == mantissa64) constant_mantissas.push_back(i);
  ASSERT_EQ(constant_mantissas.size(), 6u) << "two records, two temporaries, two copies";

  std::vector<Case> cases;
  for (uint64_t i = 0; i < L.chunk.end; ++i) {
    Case c{"attempt " + std::to_string(i) + " (" + std::to_string(L.bytes[i]) + " bytes)", {fail_at(i)},
           kLongBoot};
    c.err_lines = std::vector<std::string>{};
    if (i < 2) {
      c.status = 1;
      c.err_lines = std::vector<std::string>{kErrFatal};
    } else if (i < L.bring_up.end) {
      c.extra = [](const RunVerdict& v, std::vector<std::string>* p) {
        if (v.out.facts.saves != 0 || v.out.facts.snapshots != 0) p->push_back("checkpoints without a store");
      };
    } else if (i < L.constants.end) {
      auto at = std::find(constant_mantissas.begin(), constant_mantissas.end(), i);
      if (at != constant_mantissas.end())
        c.err_lines = std::vector<std::string>{at - constant_mantissas.begin() < 4 ? kErrMantissa : kErrCopy};
      if (L.bytes[i] == 8) c.same_stdout = clean_long_out_;  // a one-word array is never printed
    } else if (i >= L.chunk.begin + 3) {
      c.err_lines = std::vector<std::string>{kErrMantissa};
    }
    cases.push_back(std::move(c));
  }
  run_cases(cases);
}

// Every attempt of the second block, made by the fold for its targets. Losing
// its pool or its records' part leaves pair 0's target unmade: that pair is
// passed over, silently, and pair 1's target fetch makes the block. A growth
// that fails leaves one target without arrays, which reports itself once; its
// copy then takes arrays of its own, and nothing else is reported.
TEST_F(FaultSweep, EveryAttemptOfTheFoldsBlock) {
  const Layout& L = *pool_long_;
  const BlockAttempts fold = block_attempts(L, L.fold);
  std::vector<Case> cases;
  for (uint64_t i : fold.reservations) {
    Case c{"the second block's pool (attempt " + std::to_string(i) + ")", {fail_at(i)}};
    c.err_lines = std::vector<std::string>{};
    cases.push_back(std::move(c));
  }
  for (const Growth& g : fold.growths) {
    Case c{"the second block grown past " + std::to_string(g.usable) + " bytes (attempt " +
               std::to_string(g.index) + ")",
           {fail_at(g.index)}};
    c.err_lines =
        g.usable == 0 ? std::vector<std::string>{} : std::vector<std::string>{kErrMantissa};
    cases.push_back(std::move(c));
  }
  run_cases(cases);
}

// A spread over the fold, with each of the thirteen attempts of a fold pair
// at several pairs (among them the pairs whose target grows the second
// block's pool first, before the pair's own attempts):
//   0      the copy's mantissa: "ap_copy alloc failed", then the addition meets
//          a copy without words: "Unaligned word counts"
//   1-3    the copy's one-word arrays: silent, nothing visible changes
//   4      the temporary's record: silent (no addition for that pair)
//   5      the temporary's mantissa: its initialisation reports it
//   6-8    the temporary's one-word arrays: silent, nothing visible changes
//   9      the addition's private copy: "ap_copy alloc failed" only
//   10-12  that copy's one-word arrays: silent, nothing visible changes
// The fold's first attempt resizes the chunk table; losing it is the fold's
// own error and the fold line shows 4096 twice. Teardown makes no attempt (the
// trace ends with the fold), so it has nothing to sample.
TEST_F(FaultSweep, SampleOverTheFold) {
  const Layout& L = *pool_long_;
  const BlockAttempts fold = block_attempts(L, L.fold);
  std::vector<Case> cases;

  Case resize{"fold table resize", {fail_at(L.fold.begin)}, kLongBoot};
  resize.err_lines = std::vector<std::string>{kErrFold};
  resize.extra = [](const RunVerdict& v, std::vector<std::string>* p) {
    if (v.out.facts.fold_after != 4096) p->push_back("fold line does not show 4096 twice");
  };
  cases.push_back(resize);
  std::vector<uint64_t> pairs = {0, 1, 15, 2047, 4096, 8191, 12000, 16382, 16383};
  // The pair of the first and of the last growth after the records': the
  // number of pair attempts before it, by 13.
  for (const Growth* g : {&fold.growths[1], &fold.growths.back()}) {
    const auto before =
        std::lower_bound(fold.others.begin(), fold.others.end(), g->index) - fold.others.begin();
    ASSERT_EQ((before - 1) % 13, 0) << "a growth inside a pair's attempts";
    pairs.push_back(static_cast<uint64_t>(before - 1) / 13);
  }
  const std::vector<std::vector<std::string>> by_offset = {{kErrCopy, kErrUnaligned},
                                                           {},
                                                           {},
                                                           {},
                                                           {},
                                                           {kErrMantissa},
                                                           {},
                                                           {},
                                                           {},
                                                           {kErrCopy},
                                                           {},
                                                           {},
                                                           {}};
  for (uint64_t pair : pairs) {
    for (uint64_t k = 0; k < 13; ++k) {
      const uint64_t index = pair_attempt(pair, k);
      const uint64_t want_bytes =
          (k == 0 || k == 5 || k == 9) ? mantissa_bytes(pair) : (k == 4 ? sizeof(Slot) : 8);
      ASSERT_EQ(L.bytes[index], want_bytes) << "fold pair " << pair << " attempt " << k;
      Case c{"fold pair " + std::to_string(pair) + " attempt " + std::to_string(k), {fail_at(index)},
             pair == 0 ? kLongBoot : kShortBoot};
      c.err_lines = by_offset[k];
      const bool invisible = k != 0 && k != 4 && k != 5 && k != 9;
      if (invisible) c.same_stdout = pair == 0 ? clean_long_out_ : clean_short_out_;
      cases.push_back(std::move(c));
    }
  }
  EXPECT_GE(cases.size(), 140u);
  run_cases(cases);
}

// Every attempt from number k on fails, for k before the lattice, just after
// it, at the constants, at the chunk record, the first block's pool, its
// records' part and its growths, at the second block's pool, and at and inside
// the fold. The error lines follow from the failure rules: a slot (or
// constant) whose initialisation cannot have its mantissa reports it once; a
// chunk or block that cannot be made is silent and yields no slots (the slot
// report is empty); a block whose pool cannot grow makes each slot after the
// part it has without arrays, each reporting it; the fold's table resize
// fails with its own line; a fold pair whose copy cannot be made reports the
// copy, and its temporary cannot be made either, so there is no addition.
TEST_F(FaultSweep, EveryAttemptFromKOnFails) {
  const Layout& L = *pool_long_;
  const uint64_t chunk = L.chunk.begin;
  const BlockAttempts first = block_attempts(L, L.chunk);
  const BlockAttempts fold = block_attempts(L, L.fold);
  auto no_slots = [](const RunVerdict& v, std::vector<std::string>* p) {
    if (v.out.facts.slot_lines != 0) p->push_back("slot report lines without a chunk");
  };
  // The slots of a block left without arrays when its pool grows no more
  // than `usable`.
  auto unserved = [](uint64_t usable) { return uint64_t(BLOCK_SLOTS - first_slot_past(usable)); };
  std::vector<Case> cases;
  Case before{"from 0 (before the lattice)", {fail_from(0)}, kLongBoot, 1};
  before.err_lines = std::vector<std::string>{kErrFatal};
  cases.push_back(before);
  Case table{"from 1 (the chunk table)", {fail_from(1)}, kLongBoot, 1};
  table.err_lines = std::vector<std::string>{kErrFatal};
  cases.push_back(table);

  Case store{"from 2 (the checkpoint store)", {fail_from(2)}, kLongBoot};
  store.err_lines = std::vector<std::string>{kErrMantissa, kErrMantissa, kErrFold};
  store.extra = [no_slots](const RunVerdict& v, std::vector<std::string>* p) {
    no_slots(v, p);
    if (v.out.facts.saves != 0) p->push_back("checkpoints without a store");
  };
  cases.push_back(store);
  Case constants{"from the constants", {fail_from(L.constants.begin)}, kLongBoot};
  constants.err_lines = std::vector<std::string>{kErrMantissa, kErrMantissa, kErrFold};
  constants.extra = no_slots;
  cases.push_back(constants);
  for (uint64_t k : {chunk, chunk + 1, chunk + 2}) {
    Case c{"from first-step attempt " + std::to_string(k - chunk) + " (chunk, block pool, records)",
           {fail_from(k)},
           kLongBoot};
    c.err_lines = std::vector<std::string>{kErrFold};
    c.extra = no_slots;
    cases.push_back(c);
  }
  for (const Growth* g :
       {&first.growths[1], &first.growths[first.growths.size() / 2], &first.growths.back()}) {
    Case c{"from the first block's growth past " + std::to_string(g->usable) + " bytes",
           {fail_from(g->index)},
           kLongBoot};
    c.err_counts = {{kErrMantissa, unserved(g->usable)}, {kErrFold, 1}};
    c.extra = [](const RunVerdict& v, std::vector<std::string>* p) {
      if (v.out.facts.slot_lines != 8) p->push_back("slot report incomplete");
    };
    cases.push_back(c);
  }

  Case resize{"from the fold's table resize", {fail_from(L.fold.begin)}, kLongBoot};
  resize.err_lines = std::vector<std::string>{kErrFold};
  cases.push_back(resize);
  Case block{"from the second block's pool", {fail_from(fold.reservations[0])}, kLongBoot};
  block.err_lines = std::vector<std::string>{};  // no target can be made: every pair is passed over
  cases.push_back(block);
  // Pair 100 comes before the second block's first growth after its records,
  // so every target the pool cannot serve then reports its missing arrays.
  ASSERT_GT(fold.growths[1].index, pair_attempt(100, 12));
  const uint64_t targets_unserved = unserved(fold.growths[1].usable);
  Case copy{"from fold pair 100's copy", {fail_from(pair_attempt(100, 0))}, kLongBoot};
  copy.err_counts = {{kErrCopy, 16384 - 100}, {kErrMantissa, targets_unserved}};
  cases.push_back(copy);
  Case temp{"from fold pair 100's temporary", {fail_from(pair_attempt(100, 4))}, kLongBoot};
  temp.err_counts = {{kErrCopy, 16384 - 101}, {kErrMantissa, targets_unserved}};
  cases.push_back(temp);
  run_cases(cases);
}

// --strict leaves the run as it is and only ends it differently. Each case
// runs twice, with and without --strict: standard output is the same byte for
// byte; a run that failed outright (status 1) keeps its status and its error
// lines; a run in which nothing failed ends with 0 and nothing more; any
// other ends with status 3 and, after the same error lines, one summary line
// whose count is the number of attempts refused (here the hook's failures,
// the only ones these runs meet) - even when, as for the checkpoint store,
// nothing visible changed.
TEST_F(FaultSweep, StrictAddsOnlyItsSummaryAndStatus) {
  const Layout& L = *pool_long_;
  const BlockAttempts first = block_attempts(L, L.chunk);
  const BlockAttempts fold = block_attempts(L, L.fold);
  uint64_t constant_mantissa = L.constants.begin;
  while (constant_mantissa < L.constants.end && L.bytes[constant_mantissa] != mantissa_bytes(0))
    ++constant_mantissa;
  ASSERT_LT(constant_mantissa, L.constants.end);
  struct StrictCase {
    std::string name;
    std::vector<std::string> faults;
  };
  const std::vector<StrictCase> cases = {
      {"nothing fails", {}},
      {"the lattice record (fatal)", {fail_at(0)}},
      {"the checkpoint store (silent)", {fail_at(2)}},
      {"a constant's mantissa", {fail_at(constant_mantissa)}},
      {"a growth of the first block (one slot without arrays)", {fail_at(first.growths[1].index)}},
      {"the second block's pool (the fold passes over pair 0)", {fail_at(fold.reservations[0])}},
      {"the fold's table resize", {fail_at(L.fold.begin)}},
      {"from fold pair 100's copy on", {fail_from(L.fold.begin + 1 + 13 * 100)}},
  };
  std::vector<Job> jobs;
  std::vector<std::string> stats;
  for (const StrictCase& c : cases) {
    const std::string base = *dir_ + "/strict" + std::to_string(counter_++);
    std::vector<std::string> strict = c.faults;
    strict.push_back("--strict");
    strict.push_back("--stats=" + base + ".stats");
    jobs.push_back(Job(command(c.faults, kShortBoot), base + "-plain.out", base + "-plain.err"));
    jobs.push_back(Job(command(strict, kShortBoot), base + ".out", base + ".err"));
    stats.push_back(base + ".stats");
  }
  const std::vector<Exit> exits = run_jobs(jobs, parallel_runs());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Job& plain = jobs[2 * i];
    const Job& strict = jobs[2 * i + 1];
    const Exit& plain_exit = exits[2 * i];
    const Exit& strict_exit = exits[2 * i + 1];
    SCOPED_TRACE(cases[i].name + "; reproduce: " + join_command(strict.argv));
    const RunVerdict v = judge_run(plain_exit, plain.out_path, plain.err_path, RunShape{kShortBoot, kExtended});
    for (const std::string& p : v.problems) ADD_FAILURE() << "without --strict: " << p;
    ASSERT_TRUE(plain_exit.exited && strict_exit.exited) << plain_exit.describe() << ", " << strict_exit.describe();
    uint64_t failures = 0, refused = 0;
    ASSERT_TRUE(read_failures(stats[i], &failures, &refused)) << stats[i];
    EXPECT_EQ(refused, failures) << "a refusal the hook did not make";
    EXPECT_EQ(i == 0, failures == 0);
    EXPECT_TRUE(read_file(strict.out_path) == read_file(plain.out_path)) << "standard output differs";
    std::string want_err = read_file(plain.err_path);
    int want_status = plain_exit.status;
    if (plain_exit.status == 0 && failures != 0) {
      want_status = CLI_EXIT_STRICT;
      want_err += "orvane: " + std::to_string(failures) + (failures == 1 ? " allocation" : " allocations") +
                  " failed; the results are not those of seed " + std::to_string(kSeed) + "\n";
    }
    EXPECT_EQ(strict_exit.status, want_status);
    const std::string err = read_file(strict.err_path);
    EXPECT_TRUE(err == want_err) << "standard error ends with: "
                                 << err.substr(err.size() > 200 ? err.size() - 200 : 0);
  }
}

}  // namespace
}  // namespace reliability
