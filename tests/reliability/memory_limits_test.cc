// Whole runs (500 boot steps, 1000 extended steps) with the address space
// limited, so that real allocations fail where the heap runs out instead of
// where a hook says. A chunk needs a slot array of 1,048,576 records, and its
// slots' arrays from two pools (540 MiB of mantissas, 24 MiB of one-word
// arrays) or, without the pools, one by one. The limits put the run on each
// side of these needs:
//   100 MiB  not even the slot array: no slot is ever made, and every slot
//            access tries the chunk creation again;
//   300 MiB  slot array, no mantissa pool, and the mantissas of only part of
//            the chunk (the rest report "Failed to allocate mantissa");
//   600 MiB  the same with more of the chunk;
//   700 MiB  the mantissa pool but not the word pool: the one-word arrays fail
//            silently, and the fold finds little room for its copies.
// Every run must still end with exit status 0, a well-formed standard output
// and only the documented lines on standard error (up to a million of them,
// read line by line). The program itself with --strict, at 600 MiB, must end
// the same run with status 3 and the summary line instead.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "run_check.h"

namespace reliability {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kChunkSlots = uint64_t{1} << 20;

struct LimitRow {
  uint64_t mib;
  bool slots_exist;          // the slot report has its eight lines
  bool mantissas_fail;       // some slot mantissas cannot be had
  bool strict = false;       // orvane --strict --seed 1 rather than orvane_seeded 1
};

const LimitRow kRows[] = {
    {100, false, false},
    {300, true, true},
    {600, true, true},
    {700, true, false},
    {600, true, true, true},
};

TEST(MemoryLimits, FullRunsUnderAddressSpaceLimits) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than any of these limits";
#else
  const std::string dir = make_temp_dir("limits");
  ASSERT_FALSE(dir.empty());
  std::vector<Job> jobs;
  for (const LimitRow& row : kRows) {
    const std::string base = dir + "/limit-" + std::to_string(row.mib) + (row.strict ? "-strict" : "");
    Job job(row.strict ? std::vector<std::string>{ORVANE_PROGRAM, "--strict", "--seed", "1"}
                       : std::vector<std::string>{ORVANE_SEEDED, "--seed", "1"},
            base + ".out", base + ".err");
    job.address_space_limit = row.mib * kMiB;
    job.timeout_seconds = 1200;
    jobs.push_back(job);
  }
  const std::vector<Exit> exits = run_jobs(jobs, 2);
  bool keep = false;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const LimitRow& row = kRows[i];
    SCOPED_TRACE("limit " + std::to_string(row.mib) + " MiB: " + exits[i].describe() + "; reproduce: (ulimit -v " +
                 std::to_string(row.mib * 1024) + "; " + join_command(jobs[i].argv) + ")");
    const RunVerdict v = judge_run(exits[i], jobs[i].out_path, jobs[i].err_path, RunShape{});
    std::printf("[ limits   ] %4llu MiB%s: %s, %llu error lines, %d slot lines\n",
                static_cast<unsigned long long>(row.mib), row.strict ? " --strict" : "", exits[i].describe().c_str(),
                static_cast<unsigned long long>(v.err.lines), v.out.facts.slot_lines);
    for (const std::string& p : v.problems) ADD_FAILURE() << p;
    EXPECT_TRUE(v.exit.exited && v.exit.status == (row.strict ? 3 : 0));
    if (row.strict) {
      EXPECT_EQ(v.err.strict_line, "orvane: " + std::to_string(v.err.strict_failed) +
                                       " allocations failed; the results are not those of seed 1");
    }
    EXPECT_EQ(v.out.facts.slot_lines, row.slots_exist ? 8 : 0);
    const uint64_t mantissa_lines = v.err.count(kErrMantissa);
    if (row.mantissas_fail) {
      // Some, not all: the limit was between "nothing" and "everything". The
      // fold's temporaries may add up to one line for each of its 16,384 pairs.
      EXPECT_GT(mantissa_lines, 0u);
      EXPECT_LT(mantissa_lines, kChunkSlots);
    } else if (!row.slots_exist) {
      EXPECT_EQ(mantissa_lines, 0u) << "no chunk, so no slot initialisation to fail";
    }
    if (!v.ok() || HasFailure()) keep = true;
  }
  if (keep)
    std::printf("outputs kept in %s\n", dir.c_str());
  else
    remove_tree(dir);
#endif
}

}  // namespace
}  // namespace reliability
