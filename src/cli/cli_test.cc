// The program's command line, its standard output stream and the write-error
// report. Whole runs of the program (and its exit statuses as a shell sees
// them) are tested in tests/program.
#include "cli/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/run_hooks.h"
#include "support/unwritable.h"

namespace {

// argv[0] is the program name, as the system passes it.
std::vector<const char*> argv_of(std::vector<const char*> args) {
  args.insert(args.begin(), "orvane");
  return args;
}

std::string write_error_line(int error) {
  return std::string("orvane: write error: ") + std::strerror(error) + "\n";
}

// What a descriptor-backed temporary file holds.
std::string contents(FILE* f) {
  std::string s;
  char buf[4096];
  off_t at = 0;
  ssize_t n;
  while ((n = ::pread(::fileno(f), buf, sizeof buf, at)) > 0) {
    s.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return s;
}

// The file that the command line gave the option `option`; null: none.
const char* file_of(const CliArgs& args, const std::string& option) {
  for (size_t k = 0; k < RUN_FILE_COUNT; ++k)
    if (RUN_FILE_OPTIONS[k].option == option) return args.files[k];
  ADD_FAILURE() << option << " is no file option";
  return nullptr;
}

TEST(CliParse, CommandLines) {
  struct Row {
    std::vector<const char*> args;
    CliAction action;
    bool has_seed;
    uint32_t seed;
    CliProblem problem;
    const char* culprit;  // null: none expected
    bool strict = false;
    const char* trace = nullptr;  // the files of a run
    const char* phases = nullptr;
    const char* json = nullptr;
    const char* output = nullptr;
  };
  const Row rows[] = {
      {{}, CLI_RUN, false, 0, CLI_OK, nullptr},
      {{"--seed", "1"}, CLI_RUN, true, 1, CLI_OK, nullptr},
      {{"--seed", "0"}, CLI_RUN, true, 0, CLI_OK, nullptr},
      {{"--seed", "4294967295"}, CLI_RUN, true, 4294967295u, CLI_OK, nullptr},
      {{"--seed=1765000000"}, CLI_RUN, true, 1765000000u, CLI_OK, nullptr},
      {{"--seed", "007"}, CLI_RUN, true, 7, CLI_OK, nullptr},
      {{"--seed", "1", "--seed", "2"}, CLI_RUN, true, 2, CLI_OK, nullptr},
      {{"--help"}, CLI_HELP, false, 0, CLI_OK, nullptr},
      {{"--version"}, CLI_VERSION, false, 0, CLI_OK, nullptr},
      {{"--version", "--help"}, CLI_HELP, false, 0, CLI_OK, nullptr},
      {{"--seed", "3", "--version"}, CLI_VERSION, true, 3, CLI_OK, nullptr},
      {{"-h"}, CLI_HELP, false, 0, CLI_OK, nullptr},
      {{"-V"}, CLI_VERSION, false, 0, CLI_OK, nullptr},
      {{"-V", "-h"}, CLI_HELP, false, 0, CLI_OK, nullptr},
      {{"-s", "1"}, CLI_RUN, true, 1, CLI_OK, nullptr},
      {{"-s4294967295"}, CLI_RUN, true, 4294967295u, CLI_OK, nullptr},
      {{"-s", "1", "--seed=2"}, CLI_RUN, true, 2, CLI_OK, nullptr},
      {{"--seed", "1", "-s3"}, CLI_RUN, true, 3, CLI_OK, nullptr},
      {{"--strict"}, CLI_RUN, false, 0, CLI_OK, nullptr, true},
      {{"--strict", "-s", "9"}, CLI_RUN, true, 9, CLI_OK, nullptr, true},
      {{"-s", "9", "--strict", "-V"}, CLI_VERSION, true, 9, CLI_OK, nullptr, true},
      {{"--"}, CLI_RUN, false, 0, CLI_OK, nullptr},
      {{"--seed", "5", "--"}, CLI_RUN, true, 5, CLI_OK, nullptr},
      {{"--strict", "--"}, CLI_RUN, false, 0, CLI_OK, nullptr, true},
      {{"--check"}, CLI_CHECK, false, 0, CLI_OK, nullptr},
      {{"--seed", "4", "--check"}, CLI_BAD, false, 0, CLI_CHECK_WITH_OPTION, "--seed"},
      {{"--check", "--trace", "/nonexistent/x"}, CLI_BAD, false, 0, CLI_CHECK_WITH_OPTION, "--trace"},
      {{"-strict"}, CLI_BAD, false, 0, CLI_UNKNOWN_OPTION, "-strict"},
      {{"-output", "x"}, CLI_BAD, false, 0, CLI_UNKNOWN_OPTION, "-output"},
      {{"-seed=3"}, CLI_BAD, false, 0, CLI_UNKNOWN_OPTION, "-seed=3"},
      {{"--check", "-V"}, CLI_VERSION, false, 0, CLI_OK, nullptr},
      {{"--seed"}, CLI_BAD, false, 0, CLI_MISSING_SEED, "--seed"},
      {{"-s"}, CLI_BAD, false, 0, CLI_MISSING_SEED, "-s"},
      {{"-s", "x"}, CLI_BAD, false, 0, CLI_INVALID_SEED, "x"},
      {{"-s=1"}, CLI_BAD, false, 0, CLI_INVALID_SEED, "=1"},
      {{"-s", "--"}, CLI_BAD, false, 0, CLI_INVALID_SEED, "--"},
      {{"-s", "-h"}, CLI_BAD, false, 0, CLI_INVALID_SEED, "-h"},
      {{"--", "extra"}, CLI_BAD, false, 0, CLI_EXTRA_ARGUMENT, "extra"},
      {{"--", "--help"}, CLI_BAD, false, 0, CLI_EXTRA_ARGUMENT, "--help"},
      {{"--", "--"}, CLI_BAD, false, 0, CLI_EXTRA_ARGUMENT, "--"},
      {{"--seed", "1", "--", "-s", "2"}, CLI_BAD, false, 0, CLI_EXTRA_ARGUMENT, "-s"},
      {{"-hV"}, CLI_BAD, false, 0, CLI_UNKNOWN_OPTION, "-hV"},
      {{"-H"}, CLI_BAD, false, 0, CLI_UNKNOWN_OPTION, "-H"},
      {{"---"}, CLI_BAD, false, 0, CLI_UNKNOWN_OPTION, "---"},
      {{"--strict=1"}, CLI_BAD, false, 0, CLI_UNKNOWN_OPTION, "--strict=1"},
      {{"--seed", "x"}, CLI_BAD, false, 0, CLI_INVALID_SEED, "x"},
      {{"--seed", "-1"}, CLI_BAD, false, 0, CLI_INVALID_SEED, "-1"},
      {{"--seed", "4294967296"}, CLI_BAD, false, 0, CLI_INVALID_SEED, "4294967296"},
      {{"--seed", "99999999999999999999999"}, CLI_BAD, false, 0, CLI_INVALID_SEED,
       "99999999999999999999999"},
      {{"--seed", ""}, CLI_BAD, false, 0, CLI_INVALID_SEED, ""},
      {{"--seed="}, CLI_BAD, false, 0, CLI_INVALID_SEED, ""},
      {{"--seed", "+1"}, CLI_BAD, false, 0, CLI_INVALID_SEED, "+1"},
      {{"--seed", " 1"}, CLI_BAD, false, 0, CLI_INVALID_SEED, " 1"},
      {{"--seed", "1 "}, CLI_BAD, false, 0, CLI_INVALID_SEED, "1 "},
      {{"--seed", "0x10"}, CLI_BAD, false, 0, CLI_INVALID_SEED, "0x10"},
      {{"--seed", "--help"}, CLI_BAD, false, 0, CLI_INVALID_SEED, "--help"},
      {{"--bogus"}, CLI_BAD, false, 0, CLI_UNKNOWN_OPTION, "--bogus"},
      {{"--help=1"}, CLI_BAD, false, 0, CLI_UNKNOWN_OPTION, "--help=1"},
      {{"--seeds", "1"}, CLI_BAD, false, 0, CLI_UNKNOWN_OPTION, "--seeds"},
      {{"extra"}, CLI_BAD, false, 0, CLI_EXTRA_ARGUMENT, "extra"},
      {{"-"}, CLI_BAD, false, 0, CLI_EXTRA_ARGUMENT, "-"},
      {{"--seed", "1", "extra"}, CLI_BAD, false, 0, CLI_EXTRA_ARGUMENT, "extra"},
      {{"--help", "--bogus"}, CLI_BAD, false, 0, CLI_UNKNOWN_OPTION, "--bogus"},
      {{"--bogus", "extra"}, CLI_BAD, false, 0, CLI_UNKNOWN_OPTION, "--bogus"},
      // The files: "NAME FILE" or "NAME=FILE", the last one given counts; a
      // missing or empty name, or "-", makes the command line bad.
      {{"--trace", "t.csv"}, CLI_RUN, false, 0, CLI_OK, nullptr, false, "t.csv"},
      {{"--seed", "1", "--trace=t.csv", "--phases", "p.csv", "--json", "r.json"}, CLI_RUN, true, 1, CLI_OK,
       nullptr, false, "t.csv", "p.csv", "r.json"},
      {{"--json", "a", "--json=b"}, CLI_RUN, false, 0, CLI_OK, nullptr, false, nullptr, nullptr, "b"},
      // A file given as the next argument may not look like an option: a
      // forgotten file; written in one argument, or as a path, it is a file.
      {{"--phases", "--json"}, CLI_BAD, false, 0, CLI_DASH_FILE, "--json"},
      {{"--trace", "--no-fold"}, CLI_BAD, false, 0, CLI_DASH_FILE, "--no-fold"},
      {{"-o", "-x"}, CLI_BAD, false, 0, CLI_DASH_FILE, "-x"},
      {{"--resume", "-s"}, CLI_BAD, false, 0, CLI_DASH_FILE, "-s"},
      {{"--save-state", "--quiet"}, CLI_BAD, false, 0, CLI_DASH_FILE, "--quiet"},
      {{"--state-info", "-V"}, CLI_BAD, false, 0, CLI_DASH_FILE, "-V"},
      {{"--trace=--no-fold"}, CLI_RUN, false, 0, CLI_OK, nullptr, false, "--no-fold"},
      {{"--phases", "./-x"}, CLI_RUN, false, 0, CLI_OK, nullptr, false, nullptr, "./-x"},
      {{"-o-x"}, CLI_RUN, false, 0, CLI_OK, nullptr, false, nullptr, nullptr, nullptr, "-x"},
      {{"--quiet", "--check"}, CLI_CHECK, false, 0, CLI_OK, nullptr},
      {{"--state-info", "s.bin", "--quiet"}, CLI_STATE_INFO, false, 0, CLI_OK, nullptr},
      {{"--trace", "x", "--version"}, CLI_VERSION, false, 0, CLI_OK, nullptr, false, "x"},
      {{"--strict", "--trace", "t", "--"}, CLI_RUN, false, 0, CLI_OK, nullptr, true, "t"},
      {{"--", "--trace", "t"}, CLI_BAD, false, 0, CLI_EXTRA_ARGUMENT, "--trace"},
      {{"--trace"}, CLI_BAD, false, 0, CLI_MISSING_FILE, "--trace"},
      {{"--trace", ""}, CLI_BAD, false, 0, CLI_MISSING_FILE, "--trace"},
      {{"--json="}, CLI_BAD, false, 0, CLI_MISSING_FILE, "--json"},
      {{"--phases", "-"}, CLI_BAD, false, 0, CLI_STDOUT_FILE, "--phases"},
      {{"--json=-"}, CLI_BAD, false, 0, CLI_STDOUT_FILE, "--json"},
      {{"--trace", "-", "--bogus"}, CLI_BAD, false, 0, CLI_STDOUT_FILE, "--trace"},
      {{"--traces", "x"}, CLI_BAD, false, 0, CLI_UNKNOWN_OPTION, "--traces"},
      {{"--trace", "a", "b"}, CLI_BAD, false, 0, CLI_EXTRA_ARGUMENT, "b"},
      // The report's file: -o as -s is written; "-" is standard output.
      {{"-o", "r.out"}, CLI_RUN, false, 0, CLI_OK, nullptr, false, nullptr, nullptr, nullptr, "r.out"},
      {{"-or.out", "-s", "1"}, CLI_RUN, true, 1, CLI_OK, nullptr, false, nullptr, nullptr, nullptr, "r.out"},
      {{"--output", "a", "--output=b"}, CLI_RUN, false, 0, CLI_OK, nullptr, false, nullptr, nullptr, nullptr, "b"},
      {{"--output", "a", "-o", "-"}, CLI_RUN, false, 0, CLI_OK, nullptr},
      {{"-o"}, CLI_BAD, false, 0, CLI_MISSING_FILE, "-o"},
      {{"--output="}, CLI_BAD, false, 0, CLI_MISSING_FILE, "--output"},
      {{"--outputs", "x"}, CLI_BAD, false, 0, CLI_UNKNOWN_OPTION, "--outputs"},
  };
  for (const Row& row : rows) {
    std::string shown;
    for (const char* a : row.args) shown += std::string(" [") + a + "]";
    SCOPED_TRACE("orvane" + shown);
    const std::vector<const char*> argv = argv_of(row.args);
    const CliArgs got = cli_parse(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(got.action, row.action);
    EXPECT_EQ(got.problem, row.problem);
    if (row.action != CLI_BAD) {
      EXPECT_EQ(got.has_seed, row.has_seed);
      if (row.has_seed) {
        EXPECT_EQ(got.seed, row.seed);
      }
      EXPECT_EQ(got.strict, row.strict);
      for (auto [option, want] : {std::pair{"--trace", row.trace}, std::pair{"--phases", row.phases},
                                  std::pair{"--json", row.json}, std::pair{"--output", row.output}}) {
        SCOPED_TRACE(option);
        const char* have = file_of(got, option);
        if (want)
          EXPECT_STREQ(have, want);
        else
          EXPECT_EQ(have, nullptr);
      }
    }
    if (row.culprit)
      EXPECT_STREQ(got.culprit, row.culprit);
    else
      EXPECT_EQ(got.culprit, nullptr);
  }
}

// An unknown long option is offered the closest one, when a single one is
// close (a slip of a letter or two, of a swapped pair) or it begins a single
// one; the part after '=' does not count.
TEST(CliParse, UnknownOptionsAreOfferedTheClosestOne) {
  const struct {
    const char* arg;
    const char* suggestion;  // null: none
  } rows[] = {
      {"--extended-step", "extended-steps"},
      {"--extended-step=30", "extended-steps"},
      {"--seeds", "seed"},
      {"--traces", "trace"},
      {"--outptu", "output"},
      {"--no-flod", "no-fold"},
      {"--instance", "instances"},
      {"--slots", "slots-per-instance"},  // the beginning of one only
      {"--ext", "extended-steps"},
      {"--quite", "quiet"},
      {"--strict=1", "strict"},
      {"--s", nullptr},          // begins several
      {"--bogus", nullptr},
      {"--jsn", "json"},
      {"--jsonx", "json"},
      {"--js0nxx", nullptr},     // a short name: one slip only
      {"--save", nullptr},       // --save-state and --save-every
      {"--", nullptr},
      {"---", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arg);
    const char* got = cli_suggest(row.arg);
    if (row.suggestion)
      EXPECT_STREQ(got, row.suggestion);
    else
      EXPECT_EQ(got, nullptr);
  }
  const std::vector<const char*> argv = argv_of({"--seed", "1", "--extended-step", "30"});
  const CliArgs args = cli_parse(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(args.problem, CLI_UNKNOWN_OPTION);
  EXPECT_STREQ(args.suggestion, "extended-steps");
}

// The run's sizes and lengths: each option with its value ("NAME N" or
// "NAME=N"), the last one given counting; the defaults are the standard run.
// A value outside its range, malformed or missing, and values that together
// leave the 32-bit slot index or step counter, make the command line bad.
TEST(CliParse, SizesAndLengths) {
  struct Row {
    std::vector<const char*> args;
    CliProblem problem;
    int32_t boot = RUN_BOOT_STEPS, extended = RUN_EXTENDED_STEPS;
    int32_t instances = RUN_INSTANCES, slots = RUN_SLOTS_PER_INSTANCE;
    bool fold = true;
    const char* culprit = nullptr;
  };
  const Row rows[] = {
      {{}, CLI_OK},
      {{"--boot-steps", "30", "--extended-steps=0"}, CLI_OK, 30, 0},
      {{"--boot-steps", "0", "--boot-steps", "7"}, CLI_OK, 7},
      {{"--instances", "1024", "--slots-per-instance=5"}, CLI_OK, 500, 1000, 1024, 5},
      {{"--instances", "8388608", "--slots-per-instance", "255"}, CLI_OK, 500, 1000, 8388608, 255},
      {{"--instances", "1", "--slots-per-instance", "2147483647"}, CLI_OK, 500, 1000, 1, 2147483647},
      {{"--no-fold"}, CLI_OK, 500, 1000, 4096, 4, false},
      {{"--boot-steps", "2147483647", "--extended-steps", "0"}, CLI_OK, 2147483647, 0},
      {{"--instances", "0"}, CLI_INVALID_VALUE, 0, 0, 0, 0, true, "0"},
      {{"--instances", "8388609"}, CLI_INVALID_VALUE, 0, 0, 0, 0, true, "8388609"},
      {{"--slots-per-instance", "x"}, CLI_INVALID_VALUE, 0, 0, 0, 0, true, "x"},
      {{"--slots-per-instance=0"}, CLI_INVALID_VALUE, 0, 0, 0, 0, true, "0"},
      {{"--boot-steps", "-1"}, CLI_INVALID_VALUE, 0, 0, 0, 0, true, "-1"},
      {{"--extended-steps", "2147483648"}, CLI_INVALID_VALUE, 0, 0, 0, 0, true, "2147483648"},
      {{"--boot-steps", "1e3"}, CLI_INVALID_VALUE, 0, 0, 0, 0, true, "1e3"},
      {{"--boot-steps="}, CLI_INVALID_VALUE, 0, 0, 0, 0, true, ""},
      {{"--extended-steps"}, CLI_MISSING_VALUE, 0, 0, 0, 0, true, "--extended-steps"},
      {{"--no-fold=1"}, CLI_UNKNOWN_OPTION, 0, 0, 0, 0, true, "--no-fold=1"},
      {{"--instances", "8388608", "--slots-per-instance", "256"}, CLI_RING_TOO_LARGE},
      {{"--boot-steps", "2147483647", "--extended-steps", "1"}, CLI_TOO_MANY_STEPS},
  };
  for (const Row& row : rows) {
    std::string shown;
    for (const char* a : row.args) shown += std::string(" [") + a + "]";
    SCOPED_TRACE("orvane" + shown);
    const std::vector<const char*> argv = argv_of(row.args);
    const CliArgs got = cli_parse(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(got.problem, row.problem);
    EXPECT_EQ(got.action, row.problem == CLI_OK ? CLI_RUN : CLI_BAD);
    if (row.problem == CLI_OK) {
      EXPECT_EQ(got.boot_steps, row.boot);
      EXPECT_EQ(got.extended_steps, row.extended);
      EXPECT_EQ(got.instances, row.instances);
      EXPECT_EQ(got.slots_per_instance, row.slots);
      EXPECT_EQ(got.fold, row.fold);
    }
    if (row.culprit)
      EXPECT_STREQ(got.culprit, row.culprit);
    else
      EXPECT_EQ(got.culprit, nullptr);
  }
}

// A ring whose storage would not fit what the process can have now is
// refused before anything runs, with what it would take and which limit
// refused it; an unknown limit refuses nothing. The storage grows with the
// final ring (after the fold) in blocks of 16,384 slots, 11.2 MiB each.
TEST(CliCheckMemory, RingsLargerThanTheLimitAreRefusedNamingIt) {
  struct Row {
    int32_t instances, slots;
    bool fold;
    MemLimit limit;
    const char* line;  // null: accepted
  };
  constexpr uint64_t MiB = uint64_t{1} << 20;
  const Row rows[] = {
      {4096, 4, true, {1024 * MiB, MEM_LIMIT_AVAILABLE}, nullptr},
      {4096, 4, true, {0, MEM_LIMIT_NONE}, nullptr},
      {4096, 4, true, {16 * MiB, MEM_LIMIT_PHYSICAL},
       "orvane: a ring of 16384 slots (32768 after the fold) needs about 31 MiB of memory; this machine has 16 MiB\n"},
      {4096, 4, true, {16 * MiB, MEM_LIMIT_AVAILABLE},
       "orvane: a ring of 16384 slots (32768 after the fold) needs about 31 MiB of memory; this machine has 16 MiB "
       "available\n"},
      {4096, 4, true, {30 * MiB, MEM_LIMIT_CGROUP_V2},
       "orvane: a ring of 16384 slots (32768 after the fold) needs about 31 MiB of memory; the control group allows "
       "30 MiB (memory.max)\n"},
      {4096, 4, true, {16 * MiB, MEM_LIMIT_CGROUP_V1},
       "orvane: a ring of 16384 slots (32768 after the fold) needs about 31 MiB of memory; the control group allows "
       "16 MiB (memory.limit_in_bytes)\n"},
      {4096, 4, false, {16 * MiB, MEM_LIMIT_JOB_PROCESS},
       "orvane: a ring of 16384 slots needs about 20 MiB of memory; the job object allows 16 MiB (its process "
       "memory limit)\n"},
      {4096, 4, false, {16 * MiB, MEM_LIMIT_JOB},
       "orvane: a ring of 16384 slots needs about 20 MiB of memory; the job object allows 16 MiB (its job memory "
       "limit)\n"},
      {4096, 4, false, {20 * MiB, MEM_LIMIT_CGROUP_V2}, nullptr},
      {1, 2, true, {20 * MiB, MEM_LIMIT_AVAILABLE}, nullptr},  // the report's eight slots: one block
      {1, 2, true, {19 * MiB, MEM_LIMIT_AVAILABLE},
       "orvane: a ring of 2 slots (4 after the fold) needs about 20 MiB of memory; this machine has 19 MiB "
       "available\n"},
      // No fold beyond FOLD_MAX_INSTANCES: the ring stays at 2048 blocks.
      {FOLD_MAX_INSTANCES, 4, true, {16384 * MiB, MEM_LIMIT_PHYSICAL},
       "orvane: a ring of 33554432 slots needs about 22921 MiB of memory; this machine has 16384 MiB\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.instances) + " x " + std::to_string(row.slots) + ", limit kind " +
                 std::to_string(row.limit.kind));
    FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    RunConfig config{1u, nullptr, err};
    config.instances = row.instances;
    config.slots_per_instance = row.slots;
    config.fold = row.fold;
    EXPECT_EQ(run_check_memory(config, row.limit, err), row.line == nullptr);
    EXPECT_EQ(contents(err), row.line ? row.line : "");
    std::fclose(err);
  }
}

// Everything that is not a run ends before the program allocates anything:
// with every allocation refused, a program that brought up its lattice first
// would end with the bring-up failure (status 1) instead. Help and version go
// to the output, a bad command line only to the error stream: its own line
// naming what was wrong (escaped and cut as echo_arg does, so the line holds
// no control character and stays short), then the way to the help. A file that
// cannot be opened ends a run the same way, with its own line and no usage
// line.
TEST(CliMain, EverythingButARunAllocatesNothing) {
  struct Row {
    std::vector<const char*> args;
    int status;
    const char* named;  // the bad argument's text in the error line; null: output expected
    bool usage = true;  // CLI_TRY_LINE follows the error line
  };
  static const std::string long_arg(100000, 'a');
  static const std::string long_shown = "'" + std::string(ECHO_CHARS, 'a') + "'\xE2\x80\xA6";
  const Row rows[] = {
      {{"--help"}, 0, nullptr},
      {{"--version"}, 0, nullptr},
      {{"-h"}, 0, nullptr},
      {{"-V"}, 0, nullptr},
      {{"--strict", "-V"}, 0, nullptr},
      {{"--seed"}, CLI_EXIT_USAGE, "'--seed'"},
      {{"-s"}, CLI_EXIT_USAGE, "'-s'"},
      {{"-s", "x"}, CLI_EXIT_USAGE, "'x'"},
      {{"--", "--help"}, CLI_EXIT_USAGE, "'--help'"},
      {{"--seed", "\x1b[31mRED"}, CLI_EXIT_USAGE, "'\\x1b[31mRED'"},
      {{"--bogus\n--seed"}, CLI_EXIT_USAGE, "'--bogus\\n--seed'"},
      {{long_arg.c_str()}, CLI_EXIT_USAGE, long_shown.c_str()},
      {{"--seed", "x"}, CLI_EXIT_USAGE, "'x'"},
      {{"--seed", "-1"}, CLI_EXIT_USAGE, "'-1'"},
      {{"--seed", "4294967296"}, CLI_EXIT_USAGE, "'4294967296'"},
      {{"--bogus"}, CLI_EXIT_USAGE, "'--bogus'"},
      {{"extra"}, CLI_EXIT_USAGE, "'extra'"},
      {{"--trace"}, CLI_EXIT_USAGE, "'--trace' needs a file"},
      {{"--seed", "1", "--trace", "--no-fold"}, CLI_EXIT_USAGE,
       "orvane: option --trace needs a file, but got '--no-fold' (for a file of that name write --trace=--no-fold or "
       "./--no-fold)"},
      {{"-o", "-\x1b"}, CLI_EXIT_USAGE,
       "orvane: option -o needs a file, but got '-\\x1b' (for a file of that name write --output=FILE or ./FILE)"},
      {{"--extended-step", "30"}, CLI_EXIT_USAGE,
       "orvane: unknown option '--extended-step' (did you mean '--extended-steps'?)"},
      {{"--phases", "-"}, CLI_EXIT_USAGE, "'--phases' cannot write to '-'"},
      {{"--instances", "0"}, CLI_EXIT_USAGE,
       "orvane: invalid value '0' for --instances: expected a whole number from 1 to 8388608"},
      {{"--slots-per-instance", "x"}, CLI_EXIT_USAGE,
       "orvane: invalid value 'x' for --slots-per-instance: expected a whole number from 1 to 2147483647"},
      {{"--boot-steps", "-1"}, CLI_EXIT_USAGE,
       "orvane: invalid value '-1' for --boot-steps: expected a whole number from 0 to 2147483647"},
      {{"--boot-steps"}, CLI_EXIT_USAGE, "orvane: option '--boot-steps' needs a value"},
      {{"--instances", "65536", "--slots-per-instance", "65536"}, CLI_EXIT_USAGE,
       "orvane: a ring of 65536 instances of 65536 slots has 4294967296 slots; at most 2147483647 fit the slot index"},
      {{"--quiet", "--instances", "8388608", "--slots-per-instance", "255", "--no-fold"}, CLI_EXIT_USAGE,
       "orvane: a ring of 2139095040 slots needs about ", false},
      {{"--boot-steps", "2000000000", "--extended-steps", "2000000000"}, CLI_EXIT_USAGE,
       "orvane: 2000000000 boot and 2000000000 extended steps make 4000000000; at most 2147483647 fit the step counter"},
      // A file that cannot be opened is named with its option, and a
      // missing folder as such.
      {{"--seed", "1", "--json", "/nonexistent-orvane-dir/r.json"}, CLI_EXIT_USAGE,
       "orvane: --json: folder '/nonexistent-orvane-dir' does not exist", false},
      {{"--trace", "/", "--seed", "1"}, CLI_EXIT_USAGE, "orvane: --trace '/': Is a directory", false},
      {{"--seed", "1", "--json", "/nonexistent-\x1b[31m/X"}, CLI_EXIT_USAGE,
       "orvane: --json: folder '/nonexistent-\\x1b[31m' does not exist", false},
      {{"--quiet", "-o", "/nonexistent-orvane-dir/out"}, CLI_EXIT_USAGE,
       "orvane: --output: folder '/nonexistent-orvane-dir' does not exist", false},
      {{"--quiet", "--trace", "/dev/null/x", "--json", "/dev/null/x"}, CLI_EXIT_USAGE,
       "orvane: --trace '/dev/null/x': Not a directory", false},
      {{"--seed", "1", "--resume", "/nonexistent-orvane-dir/s.bin"}, CLI_EXIT_USAGE,
       "orvane: --resume '/nonexistent-orvane-dir/s.bin': No such file or directory", false},
      {{"--state-info", "/"}, CLI_EXIT_USAGE, "orvane: --state-info '/': ", false},
      {{"--seed", "1", "--save-state", "/nonexistent-orvane-dir/s.bin"}, CLI_EXIT_USAGE,
       "orvane: --save-state: folder '/nonexistent-orvane-dir' does not exist", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0]);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    const std::vector<const char*> argv = argv_of(row.args);
    CliOutput output;
    cli_output_open(&output, out);
    RunHooks hooks(Refusals::all());
    const int status =
        cli_main(static_cast<int>(argv.size()), argv.data(), &output, err, hooks.on(RunConfig{}));
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(hooks.stats.attempts, 0u);
    const std::string o = contents(out), e = contents(err);
    if (!row.named) {
      EXPECT_EQ(e, "");
      if (std::strcmp(row.args.back(), "--version") == 0 || std::strcmp(row.args.back(), "-V") == 0) {
        EXPECT_EQ(o, CLI_VERSION_LINE);
      } else {
        EXPECT_EQ(o.rfind(CLI_USAGE_LINE, 0), 0u) << o;
        for (const char* option : {"--seed N", "--help", "--version", "--trace FILE", "--phases FILE", "--json FILE",
                                   "--boot-steps N", "--extended-steps N", "--instances N", "--slots-per-instance S",
                                   "--no-fold"})
          EXPECT_NE(o.find(option), std::string::npos) << option;
      }
    } else {
      EXPECT_EQ(o, "");
      const size_t first_end = e.find('\n');
      ASSERT_NE(first_end, std::string::npos) << e;
      const std::string first = e.substr(0, first_end);
      EXPECT_EQ(first.rfind("orvane: ", 0), 0u) << first;
      EXPECT_NE(first.find(row.named), std::string::npos) << first;
      EXPECT_LT(first.size(), 200u);
      for (const char c : first) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << first;
      EXPECT_EQ(e.substr(first_end + 1), row.usage ? CLI_TRY_LINE : "");
    }
    std::fclose(out);
    std::fclose(err);
  }

  // And a run does meet the refusals: its bring-up is refused at its first
  // attempt (the attempts counted above are the program's own).
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  ASSERT_TRUE(out && err);
  const std::vector<const char*> argv = argv_of({"--seed", "1", "--boot-steps", "0", "--extended-steps", "0"});
  CliOutput output;
  cli_output_open(&output, out);
  RunHooks hooks(Refusals::all());
  EXPECT_EQ(cli_main(static_cast<int>(argv.size()), argv.data(), &output, err, hooks.on(RunConfig{})),
            RUN_EXIT_NO_LATTICE);
  EXPECT_EQ(hooks.stats.attempts, 1u);
  EXPECT_EQ(contents(err), "Fatal: lattice_init failed.\n");
  std::fclose(out);
  std::fclose(err);
}

// Standard error that is not a terminal never gets the status line, however
// long the run (its clock runs a second per reading); a run from the clock
// says its seed first, and --quiet says nothing at all. Standard output is
// the run's either way.
int64_t second_per_reading(void* ctx) {
  return *static_cast<int64_t*>(ctx) += 1000000000;
}

TEST(CliMain, NoStatusLineOffATerminalAndNoNotesWhenQuiet) {
  const struct {
    std::vector<const char*> args;
    bool seed_line;
  } rows[] = {
      {{"--seed", "1"}, false},
      {{"--seed", "1", "--quiet"}, false},
      {{}, true},
      {{"--quiet"}, false},
  };
  std::string seed_one;
  for (const auto& row : rows) {
    std::vector<const char*> args = row.args;
    for (const char* a : {"--instances", "16", "--boot-steps", "0", "--extended-steps", "300"}) args.push_back(a);
    const std::vector<const char*> argv = argv_of(args);
    SCOPED_TRACE(std::to_string(row.args.size()) + " options, " + (row.seed_line ? "clock" : "quiet or seeded"));
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    CliOutput output;
    cli_output_open(&output, out);
    int64_t clock = 0;
    RunConfig owner{};
    owner.clock = RtcClock{&second_per_reading, nullptr, &clock};
    EXPECT_EQ(cli_main(static_cast<int>(argv.size()), argv.data(), &output, err, owner), 0);
    const std::string o = contents(out), e = contents(err);
    if (row.seed_line) {
      EXPECT_EQ(e.rfind("orvane: seeded from the clock: ", 0), 0u) << e;
      EXPECT_NE(e.find("; repeat with --seed "), std::string::npos) << e;
      EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
    } else {
      EXPECT_EQ(e, "");
    }
    if (row.args.size() > 1 && std::strcmp(row.args[0], "--seed") == 0) {
      if (seed_one.empty()) seed_one = o;
      EXPECT_EQ(o, seed_one);
    }
    std::fclose(out);
    std::fclose(err);
  }
  EXPECT_FALSE(seed_one.empty());
}

// --strict changes only a run that ended well although some allocation
// failed; a run that failed outright has said why already.
TEST(RunStrict, OnlyAFullRunWithRefusedAllocationsEndsWithStatusThree) {
  struct Row {
    int status;
    uint64_t failed;
    uint32_t seed;
    int want;
    const char* line;
  };
  const Row rows[] = {
      {0, 0, 1, 0, ""},
      {0, 1, 1, CLI_EXIT_STRICT, "orvane: 1 allocation failed; the results are not those of seed 1\n"},
      {0, 265985, 4294967295u, CLI_EXIT_STRICT,
       "orvane: 265985 allocations failed; the results are not those of seed 4294967295\n"},
      {RUN_EXIT_NO_LATTICE, 1, 1, RUN_EXIT_NO_LATTICE, ""},
      {CLI_EXIT_WRITE_ERROR, 7, 1, CLI_EXIT_WRITE_ERROR, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("status " + std::to_string(row.status) + ", " + std::to_string(row.failed) + " failed");
    FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(run_strict_end(row.status, row.failed, row.seed, err), row.want);
    EXPECT_EQ(contents(err), row.line);
    std::fclose(err);
  }
}

// A stream on the descriptor of a sink that refuses writes. For a closed
// descriptor: a stream on a high descriptor number that is closed under it,
// a number that no file opened later takes.
FILE* stream_on(Unwritable& sink, Refusal how) {
  if (how != Refusal::kClosed) return ::fdopen(::dup(sink.fd()), "w");
  const int null_fd = ::open("/dev/null", O_WRONLY);
  const int high = ::fcntl(null_fd, F_DUPFD, 600);
  ::close(null_fd);
  FILE* f = ::fdopen(high, "w");
  ::close(high);
  return f;
}

// Each line reaches the descriptor when it is printed, whatever the
// descriptor is (a pipe here, which a stdio stream would otherwise fill in
// blocks); an unfinished line waits for its end.
TEST(CliOutput, EachLineReachesThePipeWhenPrinted) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
  auto available = [&] {
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  };
  FILE* stream = ::fdopen(p[1], "w");
  ASSERT_NE(stream, nullptr);
  CliOutput o;
  cli_output_open(&o, stream);
  std::fputs("[RTC] Software fallback (CLOCK_MONOTONIC)\n", o.stream);
  EXPECT_EQ(available(), "[RTC] Software fallback (CLOCK_MONOTONIC)\n");
  std::fprintf(o.stream, "\nPrismatic fold: %d \xE2\x86\x92 ", 4096);
  EXPECT_EQ(available(), "\n");
  std::fprintf(o.stream, "%d instances\n", 8192);
  EXPECT_EQ(available(), "Prismatic fold: 4096 \xE2\x86\x92 8192 instances\n");

  FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(cli_output_close(&o, 1, err), 1) << "a good stream passes the status through";
  EXPECT_EQ(contents(err), "");
  std::fputs("the stream stays open: it belongs to the caller\n", stream);
  EXPECT_EQ(std::fflush(stream), 0);
  EXPECT_EQ(available(), "the stream stays open: it belongs to the caller\n");
  std::fclose(err);
  std::fclose(stream);
  ::close(p[0]);
}

// A write that fails marks the stream at once, and the reason reported when
// the stream is closed is that write's own errno, as the record first saw it,
// even after errno has since been changed and more writes have failed. The
// file past its size limit takes part of the first line (a short write)
// before it refuses the rest.
TEST(CliOutput, TheFirstFailedWriteGivesTheReason) {
  for (Refusal how : {Refusal::kDevFull, Refusal::kClosed, Refusal::kNoReader, Refusal::kSizeLimit}) {
    SCOPED_TRACE(Unwritable::name(how));
    FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    Unwritable sink(how, 10);
    FILE* stream = stream_on(sink, how);
    ASSERT_NE(stream, nullptr);
    CliOutput o;
    cli_output_open(&o, stream);
    std::fputs("[RTC] Software fallback (CLOCK_MONOTONIC)\n", o.stream);
    EXPECT_TRUE(cli_output_failed(&o));
    errno = ERANGE;
    std::fputs("=== VELQ Orvane V2.7 ===\n\n", o.stream);
    errno = EINVAL;
    sink.lift();
    EXPECT_EQ(cli_output_close(&o, 0, err), CLI_EXIT_WRITE_ERROR);
    EXPECT_EQ(contents(err), std::string("orvane: write error: ") + std::strerror(sink.expected_errno()) + "\n");
    std::fclose(err);
    std::fclose(stream);
  }
}

// A failure that shows only when the stream is closed (the flush of an
// unfinished line) is a write error too, with its own reason.
TEST(CliOutput, AFailureSeenOnlyAtTheCloseIsAWriteError) {
  FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  CliOutput o;
  cli_output_open(&o, full);
  std::fputs("Prismatic fold: 4096 ", o.stream);
  EXPECT_FALSE(cli_output_failed(&o)) << "nothing has been written yet";
  EXPECT_EQ(cli_output_close(&o, 0, err), CLI_EXIT_WRITE_ERROR);
  EXPECT_EQ(contents(err), write_error_line(ENOSPC));
  std::fclose(full);
  std::fclose(err);
}

}  // namespace
