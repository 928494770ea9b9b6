// The programs as a shell runs them: each in a child process, with standard
// output on a file, /dev/full, a closed descriptor or a pipe, and the exit
// status, standard output and standard error checked together.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "child.h"
#include "support/slurp.h"
#include "support/temp_dir.h"
#include "cli/cli.h"

namespace {

using program_test::Child;
using program_test::read_path;
using program_test::Sink;
using program_test::sink_name;

std::string write_error_line(int error) {
  return std::string("orvane: write error: ") + std::strerror(error) + "\n";
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Standard error without the line that a run seeded from the clock begins
// with ("orvane: seeded from the clock: N; repeat with --seed N").
std::string without_clock_seed(const std::string& err) {
  constexpr char kSeedLine[] = "orvane: seeded from the clock: ";
  if (err.rfind(kSeedLine, 0) != 0) return err;
  const size_t end = err.find('\n');
  return end == std::string::npos ? "" : err.substr(end + 1);
}

// What a case expects on its standard output and error.
enum class Expect {
  kHelp,        // the usage line first, then every option; error stream empty
  kVersion,     // exactly CLI_VERSION_LINE ("orvane <version>"); error stream empty
  kUsageError,  // nothing on output; one "orvane: ..." line naming the culprit (escaped, short), then
                // the way to the help
  kWriteError,  // exactly the write-error line for the sink's errno on the error stream
};

TEST(ProgramOptions, EachCommandLineAndOutputEndsWithItsStatus) {
  struct Row {
    std::vector<std::string> args;
    Sink sink;
    int status;
    Expect expect;
    std::string named = "";  // kUsageError: text the error line must contain
  };
  const std::string long_arg(100000, 'a');
  const std::vector<Row> rows = {
      {{"--help"}, Sink::kFile, 0, Expect::kHelp},
      {{"-h"}, Sink::kFile, 0, Expect::kHelp},
      {{"--version"}, Sink::kFile, 0, Expect::kVersion},
      {{"-V"}, Sink::kFile, 0, Expect::kVersion},
      {{"--strict", "--version"}, Sink::kFile, 0, Expect::kVersion},
      {{"--seed"}, Sink::kFile, 2, Expect::kUsageError, "'--seed'"},
      {{"-s"}, Sink::kFile, 2, Expect::kUsageError, "'-s'"},
      {{"--seed", "x"}, Sink::kFile, 2, Expect::kUsageError, "'x'"},
      {{"-s", "x"}, Sink::kFile, 2, Expect::kUsageError, "'x'"},
      {{"--seed", "-1"}, Sink::kFile, 2, Expect::kUsageError, "'-1'"},
      {{"--seed", "4294967296"}, Sink::kFile, 2, Expect::kUsageError, "'4294967296'"},
      {{"--bogus"}, Sink::kFile, 2, Expect::kUsageError, "'--bogus'"},
      {{"-hV"}, Sink::kFile, 2, Expect::kUsageError, "'-hV'"},
      {{"extra"}, Sink::kFile, 2, Expect::kUsageError, "'extra'"},
      {{"--", "--help"}, Sink::kFile, 2, Expect::kUsageError, "'--help'"},
      {{"-s", "1", "--", "x"}, Sink::kFile, 2, Expect::kUsageError, "'x'"},
      {{"-s", "1", "--trace", "--no-fold"}, Sink::kFile, 2, Expect::kUsageError,
       "--trace needs a file, but got '--no-fold' (for a file of that name write --trace=--no-fold or ./--no-fold)"},
      {{"--extended-step", "30"}, Sink::kFile, 2, Expect::kUsageError, "(did you mean '--extended-steps'?)"},
      // Echoes that a terminal would act on, or that would flood it.
      {{"--seed", "\x1b[31mRED"}, Sink::kFile, 2, Expect::kUsageError, "'\\x1b[31mRED'"},
      {{"--seed", "1\n2\t3"}, Sink::kFile, 2, Expect::kUsageError, "'1\\n2\\t3'"},
      {{"--seed", "\xff\xfe"}, Sink::kFile, 2, Expect::kUsageError, "'\\xff\\xfe'"},
      {{long_arg}, Sink::kFile, 2, Expect::kUsageError, "'" + std::string(64, 'a') + "'\xE2\x80\xA6"},
      // Output that cannot be written: the run ends at once (its first line
      // fails), so even the clock-seeded run is quick; so does the run with
      // --strict, whose status stays that of the write error.
      {{}, Sink::kDevFull, 2, Expect::kWriteError},
      {{"--seed", "1"}, Sink::kDevFull, 2, Expect::kWriteError},
      {{"-s", "1"}, Sink::kDevFull, 2, Expect::kWriteError},
      {{"-s1"}, Sink::kDevFull, 2, Expect::kWriteError},
      {{"--"}, Sink::kDevFull, 2, Expect::kWriteError},
      {{"--strict", "-s", "1", "--"}, Sink::kDevFull, 2, Expect::kWriteError},
      {{"--help"}, Sink::kDevFull, 2, Expect::kWriteError},
      {{"--version"}, Sink::kDevFull, 2, Expect::kWriteError},
      {{"--seed", "1"}, Sink::kClosed, 2, Expect::kWriteError},
      {{"--version"}, Sink::kClosed, 2, Expect::kWriteError},
      {{"--seed", "1"}, Sink::kNoReader, 2, Expect::kWriteError},
  };
  for (const Row& row : rows) {
    std::vector<std::string> argv = {ORVANE_PROGRAM};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    std::string shown = "orvane";
    for (const std::string& a : row.args) shown += " '" + a.substr(0, 80) + "'";
    SCOPED_TRACE(shown + " > " + sink_name(row.sink));
    Child child(argv, row.sink);
    ASSERT_TRUE(child.started());
    child.wait();
    EXPECT_EQ(child.status(), row.status) << child.describe() << "\nstderr: " << child.err();
    const std::string out = child.out(), err = child.err();
    switch (row.expect) {
      case Expect::kHelp:
        EXPECT_EQ(out.rfind(CLI_USAGE_LINE, 0), 0u) << out;
        for (const char* option : {"-s, --seed N", "--strict", "-h, --help", "-V, --version", "  --  "})
          EXPECT_NE(out.find(option), std::string::npos) << option;
        EXPECT_EQ(err, "");
        break;
      case Expect::kVersion:
        EXPECT_EQ(out, CLI_VERSION_LINE);
        EXPECT_EQ(err, "");
        break;
      case Expect::kUsageError: {
        EXPECT_EQ(out, "");
        const std::vector<std::string> lines = lines_of(err);
        ASSERT_EQ(lines.size(), 2u) << err;
        EXPECT_EQ(lines[0].rfind("orvane: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(row.named), std::string::npos) << lines[0];
        EXPECT_LT(lines[0].size(), 200u);
        for (const char c : lines[0]) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << lines[0];
        EXPECT_EQ(lines[1] + "\n", CLI_TRY_LINE);
        break;
      }
      case Expect::kWriteError: {
        const int error = row.sink == Sink::kDevFull ? ENOSPC : row.sink == Sink::kClosed ? EBADF : EPIPE;
        EXPECT_EQ(without_clock_seed(err), write_error_line(error));
        break;
      }
    }
  }
}

// A full run of the program itself with a chosen seed repeats the reference run.
TEST(ProgramRun, SeedOneRepeatsTheReferenceRun) {
  Child child({ORVANE_PROGRAM, "--seed", "1"}, Sink::kFile);
  ASSERT_TRUE(child.started());
  child.wait();
  EXPECT_EQ(child.status(), 0) << child.describe();
  EXPECT_EQ(child.err(), "");
  const std::string expected = read_path(ORVANE_DATA_DIR "/seed-1.out");
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(child.out() == expected) << "standard output differs from tests/data/seed-1.out";
}

// The opening lines and the boot run's announcement come before its first
// step; with a boot run of a million steps (hours) they must be readable from
// the pipe while the run is certainly still going. The test driver shares the
// program's output stream (cli_run).
TEST(ProgramStreaming, FirstLinesArriveWhileTheRunGoesOn) {
  const std::vector<std::string> reference = lines_of(read_path(ORVANE_DATA_DIR "/seed-1.out"));
  ASSERT_GE(reference.size(), 7u);
  std::string expected;
  for (size_t i = 0; i < 7; ++i) expected += reference[i] + "\n";
  ASSERT_EQ(reference[6], "[Bootloader] Quantum layer: disabled (build with -DLL_QUANTUM_ENABLED)");

  Child child({ORVANE_PROGRAM, "--seed", "1", "--boot-steps", "1000000", "--extended-steps", "0"}, Sink::kPipe);
  ASSERT_TRUE(child.started());
  const std::string got = child.read_through_line(reference[6]);
  const bool still_running = child.running();
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(still_running) << "the lines arrived only when the run had ended (" << child.describe() << ")";
}

// A reader that goes away during a long phase (SIGPIPE ignored, so the next
// write fails with EPIPE): the run stops at its next line (a boot-run
// checkpoint line or an extended-evolution progress line) with the write-error
// line and status 2. A run that went on would take hours, and this test would
// time out instead.
TEST(ProgramStops, AtTheNextLineAfterTheReaderLeaves) {
  struct Row {
    const char* phase;
    std::vector<std::string> argv;
    std::string last_read;
  };
  const Row rows[] = {
      {"boot run", {ORVANE_PROGRAM, "--seed", "1", "--boot-steps", "1000000", "--extended-steps", "0"},
       "[Bootloader] Quantum layer: disabled (build with -DLL_QUANTUM_ENABLED)"},
      {"extended evolution", {ORVANE_PROGRAM, "--seed", "1", "--boot-steps", "0", "--extended-steps", "1000000"}, "Extended evolution (1000000 steps)..."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.phase);
    Child child(row.argv, Sink::kPipe, /*ignore_sigpipe=*/true);
    ASSERT_TRUE(child.started());
    const std::string got = child.read_through_line(row.last_read);
    ASSERT_NE(got.find(row.last_read), std::string::npos) << got;
    child.close_pipe();
    child.wait();
    EXPECT_EQ(child.status(), 2) << child.describe();
    EXPECT_EQ(child.err(), write_error_line(EPIPE));
  }
}

// A run blocked on a pipe stops at the first signal: one whose standard
// output is a pipe nobody reads any more (the write waits for room), and one
// whose trace is a pipe that has no reader (the open waits for one). Each
// ends by the signal within a second or two, the first with its JSON whole,
// the second, which never began, without any file; a run that kept waiting
// would take as long as the pipe stayed full.
TEST(ProgramStops, ARunBlockedOnAPipeStopsAtOnce) {
  TestDir dir;
  const std::string fifo = dir / "trace.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct Row {
    const char* name;
    std::vector<std::string> files;
    Sink sink;
    bool began;
  };
  const Row rows[] = {
      {"standard output full", {}, Sink::kPipe, true},
      {"a trace without reader", {"--trace", fifo}, Sink::kFile, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string json = dir / "run.json";
    std::vector<std::string> argv = {ORVANE_PROGRAM, "--seed",           "1",      "--instances", "2",
                                     "--boot-steps", "0",                "--extended-steps", "20000000",
                                     "--json",       json};
    argv.insert(argv.end(), row.files.begin(), row.files.end());
    Child child(argv, row.sink);
    ASSERT_TRUE(child.started());
    if (row.sink == Sink::kPipe) {
      const std::string first = child.read_through("Extended evolution");
      ASSERT_NE(first.find("Extended evolution"), std::string::npos) << first;
    }
    ::usleep(500000);  // long enough to fill the pipe, or to wait in the open
    ASSERT_TRUE(child.running()) << "blocked, as the test means it to be";
    child.send(SIGTERM);
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
      ended = !child.running();
      if (!ended) ::usleep(10000);
    }
    EXPECT_TRUE(ended) << "still blocked 3 s after SIGTERM";
    if (!ended) child.send(SIGKILL);
    child.wait();
    EXPECT_EQ(child.signal(), SIGTERM) << child.describe();
    const std::vector<std::string> want =
        row.began ? std::vector<std::string>{"run.json", "trace.fifo"} : std::vector<std::string>{"trace.fifo"};
    EXPECT_EQ(dir.names(), want);
    if (!row.began) continue;
    const nlohmann::json d = nlohmann::json::parse(read_path(json), nullptr, false);
    ASSERT_TRUE(d.is_object());
    EXPECT_EQ(d.value("stopped_by", ""), "SIGTERM");
    ::unlink(json.c_str());
  }
}

#ifdef ORVANE_FAIL_MALLOC_LIB
// With the C library's allocator failing for real (a preloaded library
// refuses malloc, calloc and realloc), the program's output still works: it
// needs no heap. A run whose first allocation, or every allocation, fails ends
// as a lattice that cannot be brought up does: the two opening lines, the
// fatal line and status 1, never a write error. Help and the version need no
// allocation at all, and a write error found without a heap is still reported
// with its own reason. A file that cannot be made without a heap ends the
// program before anything runs, and nothing is left of it.
TEST(ProgramWithoutHeap, OutputAndStatusesAsWithOne) {
  const std::string opening = "[RTC] Software fallback (CLOCK_MONOTONIC)\n=== VELQ Orvane V2.7 ===\n\n";
  const std::string json = "/tmp/orvane-without-heap-" + std::to_string(::getpid()) + ".json";
  const std::string no_memory = "orvane: --json '" + json + "': " + std::strerror(ENOMEM) + "\n";
  // LD_PRELOAD splits its value at blanks and colons: a build in a folder
  // whose path has them preloads the library through a link without them.
  std::string preload = ORVANE_FAIL_MALLOC_LIB;
  const std::string link = "/tmp/orvane-fail-malloc-" + std::to_string(::getpid()) + ".so";
  if (preload.find_first_of(" :\t") != std::string::npos) {
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(preload.c_str(), link.c_str()), 0);
    preload = link;
  }
  struct Row {
    std::vector<std::string> args;
    const char* mode;  // ORVANE_FAIL_MALLOC
    Sink sink;
    int status;
    std::string out, err;  // err "" and out "help": the help text
  };
  const Row rows[] = {
      {{"--seed", "1"}, "first", Sink::kFile, 1, opening, "Fatal: lattice_init failed.\n"},
      {{"--seed", "1"}, "all", Sink::kFile, 1, opening, "Fatal: lattice_init failed.\n"},
      {{}, "all", Sink::kPipe, 1, opening, "Fatal: lattice_init failed.\n"},
      {{"--version"}, "all", Sink::kFile, 0, CLI_VERSION_LINE, ""},
      {{"--help"}, "all", Sink::kFile, 0, "help", ""},
      {{"--seed", "1"}, "all", Sink::kDevFull, 2, "", write_error_line(ENOSPC)},
      {{"--seed", "1", "--json", json}, "first", Sink::kFile, 2, "", no_memory},
      {{"--seed", "1", "--json", json}, "all", Sink::kFile, 2, "", no_memory},
  };
  for (const Row& row : rows) {
    std::vector<std::string> argv = {ORVANE_PROGRAM};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    std::string shown = "orvane";
    for (const std::string& a : row.args) shown += " " + a;
    SCOPED_TRACE(shown + " > " + sink_name(row.sink) + ", allocations failing: " + row.mode);
    Child child(argv, row.sink, false,
                {"LD_PRELOAD=" + preload, std::string("ORVANE_FAIL_MALLOC=") + row.mode});
    ASSERT_TRUE(child.started());
    std::string out;
    if (row.sink == Sink::kPipe) out = child.read_through_line("=== VELQ Orvane V2.7 ===") + "\n";
    child.wait();
    EXPECT_EQ(child.status(), row.status) << child.describe() << "\nstderr: " << child.err();
    EXPECT_EQ(without_clock_seed(child.err()), row.err);
    if (row.sink == Sink::kFile) out = child.out();
    if (row.out == "help") {
      EXPECT_EQ(out.rfind(CLI_USAGE_LINE, 0), 0u) << out;
    } else if (row.sink != Sink::kDevFull) {
      EXPECT_EQ(out, row.out);
    }
    EXPECT_NE(::access(json.c_str(), F_OK), 0);
    EXPECT_NE(::access((json + ".part").c_str(), F_OK), 0);
  }
  ::unlink(link.c_str());
}
#endif

// The options' files, as one table: a path that cannot be opened ends the
// program before it writes or computes anything; a write error on a file
// (/dev/full) ends the run at its next check after the failure, and the error
// line names the file; an option without its file, or with "-", is a bad
// command line. Every case ends with status 2. The JSON is written when the
// run ends, so on /dev/full it fails after a complete report (a shortened run
// of the test driver, which shares the program's files and output).
TEST(ProgramFiles, EachFailureEndsWithStatusTwoAndNamesTheFile) {
  enum class Out { kEmpty, kCut, kComplete };
  struct Row {
    std::vector<std::string> argv;
    std::string line;  // the first line on standard error
    bool usage;        // the usage line follows it
    Out out;
  };
  const std::string missing = "/nonexistent-orvane-dir/t.csv";
  const std::string enospc = std::string(": ") + std::strerror(ENOSPC);
  const std::vector<Row> rows = {
      {{ORVANE_PROGRAM, "--trace", missing}, "orvane: --trace: folder '/nonexistent-orvane-dir' does not exist",
       false, Out::kEmpty},
      {{ORVANE_PROGRAM, "--seed", "1", "--json", ORVANE_DATA_DIR}, "orvane: --json '" ORVANE_DATA_DIR "': " +
       std::string(std::strerror(EISDIR)), false, Out::kEmpty},
      // A file name is escaped as every echoed argument is, but shown whole,
      // however long: a user who must find the file needs all of it.
      {{ORVANE_PROGRAM, "--json", "/nonexistent-\x1b[31m/X"},
       "orvane: --json: folder '/nonexistent-\\x1b[31m' does not exist", false, Out::kEmpty},
      {{ORVANE_PROGRAM, "--json", "/nonexistent-" + std::string(100, 'x') + "/r.json"},
       "orvane: --json: folder '/nonexistent-" + std::string(100, 'x') + "' does not exist", false, Out::kEmpty},
      {{ORVANE_PROGRAM, "--seed", "1", "--trace", "/dev/full"}, "orvane: --trace '/dev/full'" + enospc, false,
       Out::kCut},
      {{ORVANE_PROGRAM, "--seed", "1", "--phases", "/dev/full"}, "orvane: --phases '/dev/full'" + enospc, false,
       Out::kCut},
      {{ORVANE_PROGRAM, "--seed", "1", "-o", "/dev/full"}, "orvane: --output '/dev/full'" + enospc, false,
       Out::kEmpty},
      {{ORVANE_PROGRAM, "--json", "/dev/full", "--seed", "1", "--boot-steps", "30", "--extended-steps", "30"},
       "orvane: --json '/dev/full'" + enospc, false, Out::kComplete},
      {{ORVANE_PROGRAM, "--trace"}, "orvane: option '--trace' needs a file", true, Out::kEmpty},
      {{ORVANE_PROGRAM, "--json="}, "orvane: option '--json' needs a file", true, Out::kEmpty},
      {{ORVANE_PROGRAM, "--phases", "-"},
       "orvane: option '--phases' cannot write to '-': standard output carries the report", true, Out::kEmpty},
  };
  const std::string reference = read_path(ORVANE_DATA_DIR "/seed-1-boot30-ext30.out");
  const std::string opening = "[RTC] Software fallback (CLOCK_MONOTONIC)\n=== VELQ Orvane V2.7 ===\n\n";
  for (const Row& row : rows) {
    std::string shown;
    for (const std::string& a : row.argv) shown += " '" + a + "'";
    SCOPED_TRACE(shown);
    Child child(row.argv, Sink::kFile);
    ASSERT_TRUE(child.started());
    child.wait();
    EXPECT_EQ(child.status(), 2) << child.describe();
    EXPECT_EQ(without_clock_seed(child.err()), row.line + "\n" + (row.usage ? CLI_TRY_LINE : "")) << child.err();
    const std::string out = child.out();
    switch (row.out) {
      case Out::kEmpty:
        EXPECT_EQ(out, "");
        break;
      case Out::kCut:
        EXPECT_EQ(out.rfind(opening, 0), 0u) << out;
        EXPECT_EQ(out.find("OPERATIONAL"), std::string::npos) << "the run went on to its end";
        break;
      case Out::kComplete:
        EXPECT_TRUE(out == reference) << out;
        break;
    }
  }
}

// Standard output's write error names its own reason, though the run's
// files are written after the failed line and closed before the error line.
TEST(ProgramFiles, StandardOutputsReasonOutlastsTheFiles) {
  char tmpl[] = "/tmp/orvane-reason-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string trace = std::string(tmpl) + "/t.csv", json = std::string(tmpl) + "/r.json";
  Child child({ORVANE_PROGRAM, "--seed", "1", "--boot-steps", "5", "--extended-steps", "5", "--trace", trace,
               "--json", json},
              Sink::kDevFull);
  ASSERT_TRUE(child.started());
  child.wait();
  EXPECT_EQ(child.status(), 2);
  EXPECT_EQ(child.err(), "orvane: write error: " + std::string(std::strerror(ENOSPC)) + "\n");
  EXPECT_NE(::access(trace.c_str(), F_OK), 0) << "a failed run makes no file";
  ::unlink(trace.c_str());
  ::unlink(json.c_str());
  ::rmdir(tmpl);
}

// A run seeded from the clock records its seed in the JSON. A run that then
// fails (standard output is /dev/full) changes no file: the JSON keeps the
// first run's bytes.
TEST(ProgramFiles, AClockSeededRunRecordsItsSeed) {
  char tmpl[] = "/tmp/orvane-seed-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string json = std::string(tmpl) + "/run.json";
  const std::vector<std::string> args = {ORVANE_PROGRAM, "--json", json, "--instances", "1",
                                         "--boot-steps", "2", "--extended-steps", "2"};
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  Child child(args, Sink::kFile);
  ASSERT_TRUE(child.started());
  child.wait();
  const uint64_t after = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_EQ(child.status(), 0);
  const std::string text = read_path(json);
  const std::string err = child.err();
  Child failing(args, Sink::kDevFull);
  ASSERT_TRUE(failing.started());
  failing.wait();
  EXPECT_EQ(failing.status(), 2);
  EXPECT_EQ(read_path(json), text) << "a failed run changes no file";
  ::unlink(json.c_str());
  ::rmdir(tmpl);
  const nlohmann::json d = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(d.is_object()) << text;
  EXPECT_EQ(d.value("seed_from_clock", false), true);
  const uint64_t seed = d.value("seed", uint64_t{0});
  EXPECT_TRUE(seed == (before & 0xFFFFFFFFu) || seed == (after & 0xFFFFFFFFu)) << seed;
  // And says it on standard error, before anything else, as the way to repeat it.
  const std::string n = std::to_string(seed);
  EXPECT_EQ(err, "orvane: seeded from the clock: " + n + "; repeat with --seed " + n + "\n");
  EXPECT_EQ(d.value("complete", false), true);
  EXPECT_EQ(d.value("exit_status", 1), 0);
}

// Whole files or none, one writer each. In a directory that holds the files
// "x" (and its hard link "hard" and symbolic link "soft") and "y", each
// holding "old\n": a run that cannot start leaves every file as it was and no
// temporary file behind; two options naming one file, by name or through a
// link, or an option naming the file standard output goes to, end the program
// before anything runs; --output writes the reference bytes, and standard
// output stays empty. "@" stands for the directory.
TEST(ProgramFiles, WholeFilesOneWriterEach) {
  enum class Ends { kUsage, kNoFile, kRuns };
  struct Row {
    const char* name;
    std::vector<std::string> args;
    Ends ends;
    std::string line = "";     // kUsage, kNoFile: the first line on standard error ("@": the directory)
    bool stdout_to_x = false;  // standard output goes to the file x
    std::vector<std::string> made = {};  // kRuns: the files the run leaves, besides x, y, hard, soft
  };
  const std::string short_run = "--boot-steps 30 --extended-steps 30";
  const std::vector<Row> rows = {
      {"a file that cannot be opened after others", {"--trace", "@/x", "-o", "@/y", "--json", "/sys/r.json"},
       Ends::kNoFile, "orvane: --json '/sys/r.json': "},
      {"the same name twice", {"--trace", "@/x", "--json", "@/x"}, Ends::kUsage,
       "orvane: --trace and --json name the same file '@/x'"},
      {"the same new name twice", {"--phases", "@/new", "--json", "@/./new"}, Ends::kUsage,
       "orvane: --phases and --json name the same file '@/./new'"},
      {"a hard link", {"--trace", "@/x", "--phases", "@/hard"}, Ends::kUsage,
       "orvane: --trace and --phases name the same file '@/hard'"},
      {"a symbolic link", {"-o", "@/soft", "--trace", "@/x"}, Ends::kUsage,
       "orvane: --output and --trace name the same file '@/x'"},
      {"standard output's file", {"--json", "@/hard"}, Ends::kUsage,
       "orvane: --json names the file standard output goes to, '@/hard'", true},
      {"standard output's file for the report", {"--output", "@/x"}, Ends::kUsage,
       "orvane: --output names the file standard output goes to, '@/x'", true},
      {"the report into a file", {"--seed", "1", "--boot-steps", "30", "--extended-steps", "30", "-o", "@/run.out"},
       Ends::kRuns, "", false, {"run.out"}},
      {"over an existing file, beside standard output's", {"--seed", "1", "--boot-steps", "30", "--extended-steps",
       "30", "--output=@/y", "--json", "@/run.json"}, Ends::kRuns, "", true, {"run.json"}},
      {"one device twice", {"--seed", "1", "--boot-steps", "0", "--extended-steps", "0", "--trace", "/dev/null",
       "--json", "/dev/null"}, Ends::kRuns},
  };
  const std::string reference = read_path(ORVANE_DATA_DIR "/seed-1-boot30-ext30.out");
  ASSERT_FALSE(reference.empty());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestDir dir;
    for (const char* name : {"x", "y"}) ASSERT_TRUE(spill_path(dir / name, "old\n"));
    ASSERT_EQ(::link((dir / "x").c_str(), (dir / "hard").c_str()), 0);
    ASSERT_EQ(::symlink("x", (dir / "soft").c_str()), 0);
    const std::string at = dir / "";
    auto expand = [&](std::string s) {
      for (size_t k; (k = s.find("@/")) != std::string::npos;) s.replace(k, 2, at);
      return s;
    };
    std::vector<std::string> argv = {ORVANE_PROGRAM};
    for (const std::string& a : row.args) argv.push_back(expand(a));
    Child child(argv, row.stdout_to_x ? Sink::kNamed : Sink::kFile, false, {}, dir / "x");
    ASSERT_TRUE(child.started());
    child.wait();
    const std::string err = without_clock_seed(child.err());
    std::vector<std::string> names = {"hard", "soft", "x", "y"};
    switch (row.ends) {
      case Ends::kUsage:
        EXPECT_EQ(child.status(), 2) << child.describe();
        EXPECT_EQ(err, expand(row.line) + "\n" + CLI_TRY_LINE);
        break;
      case Ends::kNoFile:
        EXPECT_EQ(child.status(), 2) << child.describe();
        EXPECT_EQ(err.rfind(expand(row.line), 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        break;
      case Ends::kRuns:
        EXPECT_EQ(child.status(), 0) << child.describe() << "\n" << err;
        EXPECT_EQ(err, "");
        names.insert(names.end(), row.made.begin(), row.made.end());
        std::sort(names.begin(), names.end());
        break;
    }
    EXPECT_EQ(dir.names(), names) << "no temporary file is left, and nothing else is made";
    const bool report_to_y = row.ends == Ends::kRuns && !row.made.empty() && row.made[0] == "run.json";
    EXPECT_EQ(read_path(dir / "x"), "old\n");
    EXPECT_EQ(read_path(dir / "y"), report_to_y ? reference : "old\n");
    if (row.ends == Ends::kRuns && !row.made.empty() && row.made[0] == "run.out") {
      EXPECT_TRUE(read_path(dir / "run.out") == reference) << "--output writes the report's bytes";
      EXPECT_EQ(child.out(), "") << "and nothing goes to standard output";
    }
    if (report_to_y) {
      const nlohmann::json d = nlohmann::json::parse(read_path(dir / "run.json"), nullptr, false);
      EXPECT_TRUE(d.is_object() && d.value("complete", false));
    }
  }
}

// The files of a run that a signal stops, in a table: each signal during the
// boot run, at the fold and during the extended run. The signal is sent when
// a given piece of the report has arrived. The program finishes the step
// under way and ends as the signal would have ended it (a shell sees 128 +
// the signal's number); standard output is a prefix of the complete run's,
// cut after a whole line; the trace and the phases are prefixes of the
// complete run's files that end on a whole row (the phases with the
// snapshots taken); the JSON parses, with "complete": false and the signal
// named; no temporary file is left; standard error has the one line that
// says which step the run came to (as many as the trace has rows) and what
// it kept. The runs are seed 1 with 110 boot and
// 120 extended steps (a checkpoint at boot step 100; after each signal the
// run has at least a hundred steps to go, so that it cannot end before the
// signal arrives).
TEST(ProgramStops, ASignalStopsTheRunWithWholeFiles) {
  const std::vector<std::string> run = {"--seed", "1", "--boot-steps", "110", "--extended-steps", "120"};
  struct Files {
    std::string out, trace, phases, json;
  };
  auto run_in = [&](const TestDir& dir, Child** made) {
    std::vector<std::string> argv = {ORVANE_PROGRAM};
    argv.insert(argv.end(), run.begin(), run.end());
    for (const char* option : {"--trace", "--phases", "--json"}) {
      argv.push_back(option);
      argv.push_back(dir / (std::string(option + 2) + ".file"));
    }
    *made = new Child(argv, Sink::kPipe);
  };
  auto files_in = [](const TestDir& dir, const std::string& out) {
    return Files{out, read_path(dir / "trace.file"), read_path(dir / "phases.file"), read_path(dir / "json.file")};
  };
  Files full;
  {
    TestDir dir;
    Child* child = nullptr;
    run_in(dir, &child);
    const std::string out = child->read_rest();
    child->wait();
    ASSERT_EQ(child->status(), 0) << child->describe();
    delete child;
    full = files_in(dir, out);
  }
  struct Row {
    int signo;
    const char* name;
    const char* where;
    std::string after;  // the signal is sent when the output has come this far
  };
  const std::vector<Row> rows = {
      {SIGINT, "SIGINT", "boot run", "[Checkpoint] Saved evo 100"},
      {SIGTERM, "SIGTERM", "boot run", "[Checkpoint] Saved evo 100"},
      {SIGHUP, "SIGHUP", "boot run", "[Checkpoint] Saved evo 100"},
      {SIGINT, "SIGINT", "fold", "Prismatic fold: 4096 \xE2\x86\x92 "},
      {SIGTERM, "SIGTERM", "fold", "Prismatic fold: 4096 \xE2\x86\x92 "},
      {SIGHUP, "SIGHUP", "fold", "Prismatic fold: 4096 \xE2\x86\x92 "},
      {SIGINT, "SIGINT", "extended run", "  step=0 "},
      {SIGTERM, "SIGTERM", "extended run", "  step=0 "},
      {SIGHUP, "SIGHUP", "extended run", "  step=0 "},
  };
  auto is_prefix = [](const std::string& part, const std::string& whole) {
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " during the " + row.where);
    TestDir dir;
    Child* child = nullptr;
    run_in(dir, &child);
    std::string out = child->read_through(row.after);
    ASSERT_NE(out.find(row.after), std::string::npos) << out;
    child->send(row.signo);
    out += child->read_rest();
    child->wait();
    EXPECT_EQ(child->signal(), row.signo) << child->describe();
    const std::string err = child->err();
    delete child;
    const Files got = files_in(dir, out);
    const std::string kept = "; kept: '" + dir / "trace.file" + "', '" + dir / "phases.file" + "', '" +
                             dir / "json.file" + "'\n";
    const std::string steps = std::to_string(std::count(got.trace.begin(), got.trace.end(), '\n') - 1);
    EXPECT_EQ(err, "orvane: stopped by " + std::string(row.name) + " after step " + steps + " of 230" + kept);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"json.file", "phases.file", "trace.file"}));
    EXPECT_TRUE(is_prefix(got.out, full.out)) << got.out;
    EXPECT_LT(got.out.size(), full.out.size());
    // Whole lines, but for the fold's line when the stop came within the
    // fold: the report stays a prefix of the whole run's.
    const std::string fold_line = "Prismatic fold: 4096 \xE2\x86\x92 ";
    EXPECT_TRUE(got.out.back() == '\n' ||
                (got.out.size() >= fold_line.size() &&
                 got.out.compare(got.out.size() - fold_line.size(), fold_line.size(), fold_line) == 0))
        << got.out;
    for (const auto& [name, part, whole] : {std::tuple{"trace", &got.trace, &full.trace},
                                            std::tuple{"phases", &got.phases, &full.phases}}) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(is_prefix(*part, *whole));
      EXPECT_LT(part->size(), whole->size());
      ASSERT_FALSE(part->empty());
      EXPECT_EQ(part->back(), '\n') << "a whole row";
    }
    EXPECT_GE(std::count(got.trace.begin(), got.trace.end(), '\n'), 100) << "the rows of the finished steps";
    // Whole snapshots only: the one at step 100, unless the signal came while
    // it was written (it is then taken back).
    const auto phase_lines = std::count(got.phases.begin(), got.phases.end(), '\n');
    EXPECT_TRUE(phase_lines == 1 + 16384 || (phase_lines == 1 && row.where == std::string("boot run")))
        << phase_lines << " lines: the snapshot at step 100";
    const nlohmann::json d = nlohmann::json::parse(got.json, nullptr, false);
    ASSERT_TRUE(d.is_object()) << got.json;
    EXPECT_EQ(d.value("complete", true), false);
    EXPECT_EQ(d.value("stopped_by", ""), row.name);
    EXPECT_EQ(d.value("exit_status", 0), 128 + row.signo);
    EXPECT_TRUE(d.contains("final"));
  }
}

// The options that --help lists: the first column of its option lines
// ("  -s, --seed N   seed ..."), each option without its value.
std::vector<std::string> help_options() {
  Child child({ORVANE_PROGRAM, "--help"}, Sink::kFile);
  if (!child.started()) return {};
  child.wait();
  std::vector<std::string> options;
  for (const std::string& line : lines_of(child.out())) {
    const size_t first = line.find_first_not_of(' ');
    if (first < 2 || first == std::string::npos || line[first] != '-') continue;
    std::istringstream column(line.substr(first, line.find("  ", first) - first));
    for (std::string word; column >> word;)
      if (word[0] == '-') options.push_back(word.back() == ',' ? word.substr(0, word.size() - 1) : word);
  }
  return options;
}

// The README's options at a glance name every option that --help lists;
// the documents it maps give the install and package commands and each
// exit status.
TEST(ProgramReadme, ShowsOptionsInstallAndExitStatuses) {
  const std::string readme = read_path(ORVANE_README);
  ASSERT_FALSE(readme.empty());
  std::string docs = readme;
  for (const char* name : {"/usage.md", "/installing.md"}) docs += read_path(std::string(ORVANE_DOC_DIR) + name);
  const std::vector<std::string> options = help_options();
  for (const char* known :
       {"-s", "--seed", "--strict", "--check", "-h", "--help", "-V", "--version", "--", "--trace", "--phases",
        "--json"})
    EXPECT_NE(std::find(options.begin(), options.end(), known), options.end()) << known << " not read from --help";
  for (const std::string& option : options)
    EXPECT_NE(readme.find("`" + option), std::string::npos) << option << " is not in the README";
  EXPECT_NE(docs.find("cmake --install build/release --prefix "), std::string::npos);
  EXPECT_NE(docs.find("cpack --preset deb"), std::string::npos);
  EXPECT_NE(readme.find("LICENSE"), std::string::npos);
  const size_t section = docs.find("\n## Exit status\n");
  ASSERT_NE(section, std::string::npos);
  const std::string body = docs.substr(section, docs.find("\n## ", section + 1) - section);
  for (const char* status : {"| 0 |", "| 1 |", "| 2 |", "| 3 |"})
    EXPECT_NE(body.find(status), std::string::npos) << status;
}

// The manual page, written by hand, names every option that --help lists (as
// roff writes them, each "-" as "\-") and every exit status.
TEST(ProgramManual, NamesEveryOptionAndExitStatus) {
  const std::string page = read_path(ORVANE_MANUAL);
  ASSERT_FALSE(page.empty());
  const std::vector<std::string> options = help_options();
  ASSERT_FALSE(options.empty());
  for (const std::string& option : options) {
    std::string roff;
    for (const char c : option) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(page.find(roff), std::string::npos) << option << " is not in the manual page";
  }
  const size_t section = page.find("\n.SH EXIT STATUS\n");
  ASSERT_NE(section, std::string::npos);
  const std::string body = page.substr(section, page.find("\n.SH ", section + 1) - section);
  for (const char* status : {"\n.B 0\n", "\n.B 1\n", "\n.B 2\n", "\n.B 3\n"})
    EXPECT_NE(body.find(status), std::string::npos) << status;
}

}  // namespace
