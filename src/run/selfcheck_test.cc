// The self-check: its verdict when everything matches and when the run's
// digest does not, and the digest itself, which must be that of the text
// report the run writes (the 5 + 5-step reference) whether or not the report
// is written at the same time.
#include "run/selfcheck.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "report/events.h"
#include "run/run.h"
#include "support/slurp.h"
#include "xmath/xmath.h"

namespace {

TEST(RunSelfcheck, SaysAllMatchOrNamesTheRunThatDiffers) {
  struct Row {
    uint64_t digest;
    int status;
    const char* run_verdict;
    const char* last_line;
  };
  const Row rows[] = {
      {RUN_CHECK_DIGEST, 0, "matches", "all match"},
      {RUN_CHECK_DIGEST ^ 1, 1, "DIFFERS", "MISMATCH"},
  };
  for (const Row& row : rows) {
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    EXPECT_EQ(run_selfcheck(out, err, XM_AUTO, row.digest), row.status);
    const std::string text = slurp(out);
    EXPECT_EQ(slurp(err), "");
    std::istringstream lines(text);
    std::string line, last;
    int math = 0, run = 0;
    while (std::getline(lines, line)) {
      if (line.rfind("math ", 0) == 0) {
        ++math;
        EXPECT_NE(line.find("matches"), std::string::npos) << line;
      } else if (line.rfind("run ", 0) == 0) {
        ++run;
        EXPECT_NE(line.find(row.run_verdict), std::string::npos) << line;
      }
      last = line;
    }
    EXPECT_GE(math, 3);  // three functions on at least one implementation
    EXPECT_EQ(math % 3, 0);
    EXPECT_EQ(run, 1);
    EXPECT_EQ(last, row.last_line);
    std::fclose(out);
    std::fclose(err);
  }
}

TEST(RunDigest, IsThatOfTheWrittenReport) {
  std::ifstream ref(ORVANE_DATA_DIR "/seed-1-boot5-ext5.out", std::ios::binary);
  ASSERT_TRUE(ref);
  const std::string want((std::istreambuf_iterator<char>(ref)), std::istreambuf_iterator<char>());

  uint64_t written = RUN_DIGEST_START, alone = RUN_DIGEST_START;
  FILE* out = std::tmpfile();
  ASSERT_TRUE(out);
  RunConfig config{1, out, nullptr};
  config.boot_steps = RUN_CHECK_BOOT;
  config.extended_steps = RUN_CHECK_EXTENDED;
  config.digest = &written;
  ASSERT_EQ(run_sequence_config(config), RUN_EXIT_OK);
  EXPECT_EQ(slurp(out), want);
  std::fclose(out);

  config.out = nullptr;
  config.digest = &alone;
  ASSERT_EQ(run_sequence_config(config), RUN_EXIT_OK);
  EXPECT_EQ(written, RUN_CHECK_DIGEST);
  EXPECT_EQ(alone, RUN_CHECK_DIGEST);
}

}  // namespace
