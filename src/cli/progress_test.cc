// The status line: its text, its estimate, and when it is drawn and cleared.
// A whole run under it writes the same bytes to standard output as without.
#include "cli/progress.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "run/run.h"

namespace {

constexpr int64_t kSecond = 1000000000;

// What a temporary file holds, read without moving its writing position.
std::string contents(FILE* f) {
  std::fflush(f);
  std::string s;
  char buf[4096];
  off_t at = 0;
  for (ssize_t n; (n = ::pread(::fileno(f), buf, sizeof buf, at)) > 0; at += n) s.append(buf, static_cast<size_t>(n));
  return s;
}

TEST(CliProgress, Text) {
  struct Row {
    CliPhase phase;
    int64_t done, total, left_ns;
    const char* text;
  };
  const Row rows[] = {
      {CLI_PHASE_RING, 1200000, 4000000, 5 * kSecond, "orvane: making the ring: 1200000/4000000 slots (30%), about 5 s left"},
      {CLI_PHASE_BOOT, 120, 500, -1, "orvane: boot step 120/500 (24%)"},
      {CLI_PHASE_BOOT, 120, 500, 1, "orvane: boot step 120/500 (24%), about 1 s left"},
      {CLI_PHASE_FOLD, 40, 100, 1200000000, "orvane: fold 40%, about 2 s left"},
      {CLI_PHASE_EXTENDED, 1200, 20000, 110 * kSecond,
       "orvane: extended step 1200/20000 (6%), about 1 min 50 s left"},
      {CLI_PHASE_EXTENDED, 20000, 20000, 0, "orvane: extended step 20000/20000 (100%), about 1 s left"},
      {CLI_PHASE_EXTENDED, 5, 2147483647, 7500 * kSecond,
       "orvane: extended step 5/2147483647 (0%), about 2 h 5 min left"},
  };
  for (const Row& row : rows) {
    char text[CLI_PROGRESS_BYTES];
    cli_progress_text(row.phase, row.done, row.total, row.left_ns, text);
    EXPECT_STREQ(text, row.text);
  }
}

// The test's clock: what `now` holds.
int64_t test_now(void* ctx) {
  return *static_cast<int64_t*>(ctx);
}

struct Printer {
  int64_t now = 1;
  FILE* err = std::tmpfile();
  CliProgress p;
  Printer(bool draws, bool clears_for_output, RunConfig config = RunConfig{1, nullptr, nullptr}) {
    config.clock = RtcClock{&test_now, nullptr, &now};
    cli_progress_init(&p, err, draws, clears_for_output, config);
  }
  ~Printer() { std::fclose(err); }
  void at(int64_t ns, int32_t kind, int64_t done, int64_t total) {
    now = ns;
    cli_progress_hook(&p, kind, done, total);
  }
  std::string written() { return contents(err); }
};

// The estimate covers the whole run, from the rates measured: the boot
// steps left, the fold (what making the ring took) and the extended steps
// at twice a boot step's cost.
TEST(CliProgress, TheEstimateCoversTheRestOfTheRun) {
  RunConfig config{1, nullptr, nullptr};
  config.boot_steps = 100;
  config.extended_steps = 1000;
  Printer t(false, false, config);
  EXPECT_EQ(cli_progress_left_ns(t.p, 1), -1);  // nothing to go on
  t.at(1, RUN_PROGRESS_SLOTS, 4096, 0);
  t.at(1 + kSecond, RUN_PROGRESS_SLOTS, 4096, 0);
  // Half the ring of 16384 slots in a second: a second more, and two for
  // the fold, which makes as many again.
  EXPECT_NEAR(static_cast<double>(cli_progress_left_ns(t.p, 1 + kSecond)), 3.0 * kSecond, 1e6);
  t.at(1 + 2 * kSecond, RUN_PROGRESS_BOOT, 1, 100);
  EXPECT_EQ(cli_progress_left_ns(t.p, 1 + 2 * kSecond), -1);  // the first step made the ring
  t.at(1 + 2 * kSecond + 11 * 1000000, RUN_PROGRESS_BOOT, 12, 100);  // 1 ms a step
  EXPECT_EQ(cli_progress_left_ns(t.p, t.now), int64_t{88} * 1000000 + 2 * kSecond + int64_t{1000} * 2 * 1000000);
  EXPECT_EQ(t.p.steps_done, 12);
  t.at(t.now + kSecond, RUN_PROGRESS_EXTENDED, 1, 1000);
  t.at(t.now + 9 * 3000000, RUN_PROGRESS_EXTENDED, 10, 1000);  // 3 ms a step
  EXPECT_EQ(cli_progress_left_ns(t.p, t.now), int64_t{990} * 3000000);
  EXPECT_EQ(t.p.steps_done, 110);
  EXPECT_EQ(t.written(), "");  // not a terminal: nothing drawn
}

// Nothing in the run's first second; then at most every quarter second; the
// line taken off before a report line on the same terminal, before an error
// line and at the end.
TEST(CliProgress, DrawnOnlyForALongRunAndClearedBeforeOtherLines) {
  RunConfig config{1, nullptr, nullptr};
  config.boot_steps = 0;
  config.extended_steps = 1000;
  Printer t(true, true, config);
  t.at(1, RUN_PROGRESS_EXTENDED, 1, 1000);
  t.at(kSecond / 2, RUN_PROGRESS_EXTENDED, 2, 1000);
  EXPECT_EQ(t.written(), "");
  t.at(kSecond + 1, RUN_PROGRESS_EXTENDED, 3, 1000);
  const std::string first = "\rorvane: extended step 3/1000 (0%), about 8 min 19 s left";  // half a second a step
  EXPECT_EQ(t.written(), first);
  t.at(kSecond + 2, RUN_PROGRESS_EXTENDED, 4, 1000);  // too soon
  EXPECT_EQ(t.written(), first);
  t.at(kSecond + 3, RUN_PROGRESS_LINE, 0, 0);
  const std::string cleared = first + "\r" + std::string(first.size() - 1, ' ') + "\r";
  EXPECT_EQ(t.written(), cleared);
  t.at(kSecond + 4, RUN_PROGRESS_ERROR_LINE, 0, 0);  // nothing shown: nothing to clear
  EXPECT_EQ(t.written(), cleared);
  t.at(2 * kSecond, RUN_PROGRESS_EXTENDED, 500, 1000);
  const std::string second = "\rorvane: extended step 500/1000 (50%), about 3 s left";
  EXPECT_EQ(t.written(), cleared + second);
  t.at(2 * kSecond + 1, RUN_PROGRESS_END, 0, 0);
  EXPECT_EQ(t.written(), cleared + second + "\r" + std::string(second.size() - 1, ' ') + "\r");
  t.at(3 * kSecond, RUN_PROGRESS_EXTENDED, 1000, 1000);  // after the end: nothing
  EXPECT_EQ(t.written(), cleared + second + "\r" + std::string(second.size() - 1, ' ') + "\r");
}

// A whole run with the printer drawing at every step (a clock that runs a
// second per reading): standard output has the same bytes as without it.
int64_t second_per_reading(void* ctx) {
  return *static_cast<int64_t*>(ctx) += kSecond;
}

TEST(CliProgress, ARunWritesTheSameOutputWithIt) {
  std::string outputs[2];
  for (int with = 0; with < 2; ++with) {
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    int64_t clock = 0;
    RunConfig config{1, out, err};
    config.boot_steps = 30;
    config.extended_steps = 230;
    config.instances = 64;
    config.clock = RtcClock{&second_per_reading, [](uint32_t, void*) {}, &clock};
    CliProgress p;
    if (with) {
      cli_progress_init(&p, err, true, false, config);
      config.progress = cli_progress_hook;
      config.progress_user = &p;
    }
    EXPECT_EQ(run_sequence_config(config), 0);
    outputs[with] = contents(out);
    const std::string e = contents(err);
    if (with) {
      EXPECT_NE(e.find("orvane: extended step 230/230 (100%)"), std::string::npos);
      EXPECT_EQ(e.substr(e.rfind('\r', e.size() - 2)).find_first_not_of(" \r"), std::string::npos) << "cleared";
      EXPECT_EQ(p.steps_done, 260);
    } else {
      EXPECT_EQ(e, "");
    }
    std::fclose(out);
    std::fclose(err);
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_FALSE(outputs[0].empty());
}

}  // namespace
