// The run checker must accept the reference runs and reject each kind of
// malformed output; otherwise the sweep's verdicts would mean nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "run_check.h"

namespace reliability {
namespace {

// Holds the output checker to recorded runs, damaged copies of them and short hand-written
// streams. The tests climb through three levels: check_stdout alone, check_stderr_text alone, then
// judge_run, which the JudgeRun fixture reaches by writing both streams to files. Most rejection
// cases start from seed-1.out, so they mean something only while that file is itself accepted;
// when several tests fail together, look first at the reference test.
const std::string kData = ORVANE_DATA_DIR;

// Changes the first occurrence only, so a pattern found on several lines damages just one of them.
// A pattern that is absent records a test failure and returns the text unchanged, which exposes a
// table row that no longer fits the recorded run.
std::string replace_once(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(RunCheck, ReferenceRunsAreCompleteAndWellFormed) {
  for (const char* name : {"seed-1.out", "seed-1765000000.out"}) {
    SCOPED_TRACE(name);
    const StdoutCheck c = check_stdout(read_file(kData + "/" + name), RunShape{500, 1000});
    // Each problem becomes a failure of its own, so the test log shows the checker's wording and
    // not just that ok() was false.
    for (const auto& p : c.problems) ADD_FAILURE() << p;
    EXPECT_TRUE(c.facts.complete);
    EXPECT_EQ(c.facts.saves, 4);
    // This is the number printed in the checkpoint report, while saves counts the "Saved" lines.
    // The field starts at -1, so 4 also shows that the report was read.
    EXPECT_EQ(c.facts.snapshots, 4);
    EXPECT_EQ(c.facts.slot_lines, 8);
    EXPECT_EQ(c.facts.fold_before, 4096);
    EXPECT_EQ(c.facts.fold_after, 8192);
    EXPECT_EQ(c.facts.progress_lines, 10);
  }
}

TEST(RunCheck, OpeningLinesAloneAreTheFatalPrefix) {
  // ok() and complete are separate answers: the two opening lines break no rule, yet they are not
  // a full run. Callers that need a full run must test both.
  const StdoutCheck c =
      check_stdout("[RTC] Software fallback (CLOCK_MONOTONIC)\n=== VELQ Orvane V2.7 ===\n\n", RunShape{});
  EXPECT_TRUE(c.ok());
  EXPECT_TRUE(c.facts.fatal_prefix);
  EXPECT_FALSE(c.facts.complete);
}

// Each row damages the first reference run in one way the checker must see.
struct Damage {
  const char* what;
  const char* from;
  const char* to;
};
// Every `from` must occur in seed-1.out, and an empty `to` deletes the text. The order row turns
// D2 into D1, giving D1 twice and no D2. The bytes E2 86 92 are the UTF-8 arrow.
const Damage kDamages[] = {
    {"a line dropped", "  PI:  3.141592653589793e+00  exp=2  words=64\n", ""},
    {"an unknown line", "\nFirst 8 slots:\n", "\nFirst 8 slots:\nhello\n"},
    {"a slot line numbered D0", "  D1: ", "  D0: "},
    {"slot lines out of order", "  D2: ", "  D1: "},
    {"flags with a leading zero", "flags=0x0\n", "flags=0x00\n"},
    {"a [Q] suffix without its flag", "flags=0x0\n", "flags=0x0  [Q]\n"},
    {"an ASCII arrow in the fold line", "4096 \xE2\x86\x92 8192", "4096 -> 8192"},
    {"the fold from another count", "Prismatic fold: 4096", "Prismatic fold: 4095"},
    {"constants line with other values", "PHI=1.618033988749895e+00", "PHI=1.618033988749894e+00"},
    {"a snapshot count that disagrees", "Checkpoints: 4 snapshots", "Checkpoints: 3 snapshots"},
    {"a wrong weight", "weight=0.8574", "weight=0.8575"},
    {"a progress line for another step", "  step=100  ", "  step=150  "},
    {"a save out of sequence", "Saved evo 200", "Saved evo 300"},
    {"two closing lines", "=== ORVANE V2.7 OPERATIONAL ===\n",
     "=== ORVANE V2.7 OPERATIONAL ===\n=== ORVANE V2.7 OPERATIONAL ===\n"},
    {"an unterminated last line", "=== ORVANE V2.7 OPERATIONAL ===\n", "=== ORVANE V2.7 OPERATIONAL ==="},
    {"the closing line missing", "\n=== ORVANE V2.7 OPERATIONAL ===\n", ""},
    {"a number without its decimals", "  w=1.176", "  w=1.18"},
};

TEST(RunCheck, RejectsEachKindOfDamage) {
  const std::string good = read_file(kData + "/seed-1.out");
  for (const Damage& d : kDamages) {
    const StdoutCheck c = check_stdout(replace_once(good, d.from, d.to), RunShape{500, 1000});
    // A reported problem or an incomplete output counts as rejection; ok() alone would not do,
    // since a text can be well-formed without being complete.
    EXPECT_FALSE(c.ok() && c.facts.complete) << d.what;
  }
  // The text is undamaged here and only the requested shape differs, so these two fail unless the
  // checker compares the output with the step counts it was given.
  EXPECT_FALSE(check_stdout(good, RunShape{500, 999}).ok()) << "extended steps other than asked";
  EXPECT_FALSE(check_stdout(good, RunShape{400, 1000}).ok()) << "boot steps other than asked";
}

TEST(RunCheck, ErrorStreamHoldsOnlyTheFiveLines) {
  // The known lines may repeat: the mantissa line comes first and last, so its count is 2 while
  // the total is 5.
  const StderrCheck good = check_stderr_text(
      "Error: Failed to allocate mantissa.\nError: ap_copy alloc failed.\nError: Unaligned word counts.\n"
      "Failed to allocate for folding\nError: Failed to allocate mantissa.\n");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(good.count(kErrMantissa), 2u);
  EXPECT_EQ(good.lines, 5u);
  // Matching is exact over the whole line: letter case, a space before the newline and the newline
  // itself all matter.
  const char* bad[] = {
      "Error: Failed to allocate mantissa.",                          // unterminated
      "Error: Failed to allocate mantissa.Error: ap_copy alloc failed.\n",  // two run together
      "error: failed to allocate mantissa.\n",
      "==123==ERROR: AddressSanitizer: heap-use-after-free\n",
      "Fatal: lattice_init failed. \n",
  };
  for (const char* text : bad) EXPECT_FALSE(check_stderr_text(text).ok()) << text;
}

// GoogleTest builds a new fixture for each test, so every test gets its own directory; the judge()
// calls within one test share it.
class JudgeRun : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("judge"); }
  void TearDown() override { remove_tree(dir_); }
  // Each temporary stream is closed at the end of its statement, so both files are complete before
  // judge_run reads them. Opening them truncates, so nothing remains from an earlier call in the
  // same test.
  RunVerdict judge(const Exit& e, const std::string& out, const std::string& err) {
    std::ofstream(dir_ + "/o", std::ios::binary) << out;
    std::ofstream(dir_ + "/e", std::ios::binary) << err;
    return judge_run(e, dir_ + "/o", dir_ + "/e", RunShape{500, 1000});
  }
  // A default Exit means "did not exit normally" with status -1, so both fields have to be set.
  static Exit exited(int status) {
    Exit e;
    e.exited = true;
    e.status = status;
    return e;
  }
  std::string dir_;
  const std::string opening_ = "[RTC] Software fallback (CLOCK_MONOTONIC)\n=== VELQ Orvane V2.7 ===\n\n";
  const std::string fatal_ = "Fatal: lattice_init failed.\n";
};

TEST_F(JudgeRun, ExitStatusMustAgreeWithBothStreams) {
  const std::string full = read_file(kData + "/seed-1.out");
  EXPECT_TRUE(judge(exited(0), full, "").ok());
  EXPECT_TRUE(judge(exited(1), opening_, fatal_).ok());
  EXPECT_FALSE(judge(exited(1), full, fatal_).ok()) << "status 1 after a full run";
  EXPECT_FALSE(judge(exited(1), opening_, "").ok()) << "status 1 without the fatal line";
  EXPECT_FALSE(judge(exited(1), opening_, fatal_ + fatal_).ok()) << "the fatal line twice";
  EXPECT_FALSE(judge(exited(0), full, fatal_).ok()) << "the fatal line with status 0";
  EXPECT_FALSE(judge(exited(0), opening_, "").ok()) << "status 0 with a truncated output";
  EXPECT_FALSE(judge(exited(23), full, "").ok()) << "a leak checker's status";
  // `exited` stays false, so a perfect output does not excuse a run ended by a signal.
  Exit crashed;
  crashed.signal = 11;
  EXPECT_FALSE(judge(crashed, full, "").ok());
}

// --strict's status 3 is a full run whose error stream ends with the summary,
// which counts at least the failures that error lines report.
TEST_F(JudgeRun, StrictSummaryEndsExactlyTheRunsWithStatusThree) {
  const std::string full = read_file(kData + "/seed-1.out");
  const std::string one = "orvane: 1 allocation failed; the results are not those of seed 1\n";
  const std::string two = "orvane: 2 allocations failed; the results are not those of seed 1\n";
  const std::string mantissa = std::string(kErrMantissa) + "\n";
  EXPECT_TRUE(judge(exited(3), full, one).ok());
  // The summary may exceed the reported lines (2 against 1) or equal them (1 against 1, next), but
  // not fall below them (1 against 2, after that).
  EXPECT_TRUE(judge(exited(3), full, mantissa + two).ok());
  EXPECT_TRUE(judge(exited(3), full, mantissa + one).ok());
  EXPECT_FALSE(judge(exited(3), full, mantissa + mantissa + one).ok()) << "fewer than reported";
  EXPECT_FALSE(judge(exited(3), full, "").ok()) << "status 3 without the summary";
  EXPECT_FALSE(judge(exited(3), full, mantissa).ok()) << "status 3 without the summary";
  EXPECT_FALSE(judge(exited(0), full, one).ok()) << "the summary with status 0";
  EXPECT_FALSE(judge(exited(1), opening_, fatal_ + one).ok()) << "the summary with status 1";
  EXPECT_FALSE(judge(exited(3), full, one + mantissa).ok()) << "a line after the summary";
  EXPECT_FALSE(judge(exited(3), opening_, one).ok()) << "status 3 with a truncated output";
  // In turn: a zero count, a plural noun with 1, a singular noun with 2, and a missing seed
  // number.
  for (const char* bad : {"orvane: 0 allocations failed; the results are not those of seed 1\n",
                          "orvane: 1 allocations failed; the results are not those of seed 1\n",
                          "orvane: 2 allocation failed; the results are not those of seed 1\n",
                          "orvane: 2 allocations failed; the results are not those of seed\n"})
    EXPECT_FALSE(judge(exited(3), full, bad).ok()) << bad;
  // strict_line is kept without its newline, hence the one added back before comparing.
  const RunVerdict v = judge(exited(3), full, mantissa + two);
  EXPECT_EQ(v.err.strict_failed, 2u);
  EXPECT_EQ(v.err.strict_line + "\n", two);
}

TEST_F(JudgeRun, FoldLineAndFoldErrorGoTogether) {
  const std::string full = read_file(kData + "/seed-1.out");
  // Only the fold line changes, to the same count on both sides, which is how a failed fold
  // appears. The checks below then try the matching pair and each half without the other.
  const std::string declined = replace_once(full, "4096 \xE2\x86\x92 8192", "4096 \xE2\x86\x92 4096");
  const std::string fold_error = "Failed to allocate for folding\n";
  EXPECT_TRUE(judge(exited(0), declined, fold_error).ok());
  EXPECT_FALSE(judge(exited(0), declined, "").ok());
  EXPECT_FALSE(judge(exited(0), full, fold_error).ok());
}

}  // namespace
}  // namespace reliability
