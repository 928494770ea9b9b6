// Runs with the address space limited, so that real allocations fail where
// the system runs out instead of where a hook says. A chunk's slots lie in
// blocks of 16,384, each a mapping of 11.2 MiB (its records and its slots'
// arrays) made when its first slot is; the run makes two, the second at the
// fold, and the whole program needs about 31 MiB of address space. The limits
// put the run on each side of that:
//    96 MiB  the program with --strict: the whole run with the reference
//            bytes and status 0;
//    26 MiB  the program with --strict: the first block but not the second,
//            so the fold's targets cannot be made and the fold passes over
//            every pair and the steps over the upper half, every access to it
//            trying the block again; status 3;
//    14 MiB  not even the first block: no slot is ever made, and every slot
//            access tries again; status 0. A shortened run (101 + 100 steps:
//            a checkpoint, the fold and extended steps), as each of its steps
//            costs a few times a normal one.
// Every run must end with its exit status (3 with its summary line), a
// well-formed standard output and only the documented lines on standard
// error (none: a block that cannot be had is silent). Without --strict a run
// ends as the program's would with it, less the summary and its status
// (the fault sweep shows it case by case).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "run_check.h"

namespace reliability {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

struct LimitRow {
  uint64_t mib;
  bool strict;          // orvane --strict --seed 1 (else the shape below)
  int status;           // 0, or 3 for a strict run that met a failure
  bool slots_exist;     // the slot report has its eight lines
  bool reference;       // standard output is tests/data/seed-1.out
  RunShape shape = {};  // the run's steps without --strict
};

const LimitRow kRows[] = {
    {96, true, 0, true, true},
    {26, true, 3, true, false},
    {14, false, 0, false, false, RunShape{101, 100}},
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
    Job job(row.strict
                ? std::vector<std::string>{ORVANE_PROGRAM, "--strict", "--seed", "1"}
                : std::vector<std::string>{ORVANE_PROGRAM, "--seed", "1", "--boot-steps",
                                           std::to_string(row.shape.boot_steps), "--extended-steps",
                                           std::to_string(row.shape.extended_steps)},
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
    const RunVerdict v = judge_run(exits[i], jobs[i].out_path, jobs[i].err_path, row.shape);
    std::printf("[ limits   ] %4llu MiB%s: %s, %llu error lines, %d slot lines\n",
                static_cast<unsigned long long>(row.mib), row.strict ? " --strict" : "", exits[i].describe().c_str(),
                static_cast<unsigned long long>(v.err.lines), v.out.facts.slot_lines);
    for (const std::string& p : v.problems) ADD_FAILURE() << p;
    EXPECT_TRUE(v.exit.exited && v.exit.status == row.status);
    if (row.status == 3) {
      EXPECT_EQ(v.err.strict_line, "orvane: " + std::to_string(v.err.strict_failed) +
                                       " allocations failed; the results are not those of seed 1");
      EXPECT_EQ(v.err.lines, 1u) << "the summary alone";
    } else {
      EXPECT_EQ(v.err.lines, 0u);
    }
    EXPECT_EQ(v.out.facts.slot_lines, row.slots_exist ? 8 : 0);
    const bool reference =
        read_file(jobs[i].out_path) == read_file(std::string(ORVANE_DATA_DIR) + "/seed-1.out");
    EXPECT_EQ(reference, row.reference) << "standard output against the reference run of seed 1";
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
