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
#include <vector>

#include <nlohmann/json.hpp>

#include "child.h"
#include "run/cli.h"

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

// What a case expects on its standard output and error.
enum class Expect {
  kHelp,        // the usage line first, then every option; error stream empty
  kVersion,     // exactly "orvane 2.7"; error stream empty
  kUsageError,  // nothing on output; one "orvane: ..." line naming the culprit (escaped, short), then
                // the usage line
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
        EXPECT_EQ(out, "orvane 2.7\n");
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
        EXPECT_EQ(lines[1] + "\n", CLI_USAGE_LINE);
        break;
      }
      case Expect::kWriteError: {
        const int error = row.sink == Sink::kDevFull ? ENOSPC : row.sink == Sink::kClosed ? EBADF : EPIPE;
        EXPECT_EQ(err, write_error_line(error));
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

#ifdef ORVANE_FAIL_MALLOC_LIB
// With the C library's allocator failing for real (a preloaded library
// refuses malloc, calloc and realloc), the program's output still works: it
// needs no heap. A run whose first allocation, or every allocation, fails ends
// as a lattice that cannot be brought up does: the two opening lines, the
// fatal line and status 1, never a write error. Help and the version need no
// allocation at all, and a write error found without a heap is still reported
// with its own reason.
TEST(ProgramWithoutHeap, OutputAndStatusesAsWithOne) {
  const std::string opening = "[RTC] Software fallback (CLOCK_MONOTONIC)\n=== VELQ Orvane V2.7 ===\n\n";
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
      {{"--version"}, "all", Sink::kFile, 0, "orvane 2.7\n", ""},
      {{"--help"}, "all", Sink::kFile, 0, "help", ""},
      {{"--seed", "1"}, "all", Sink::kDevFull, 2, "", write_error_line(ENOSPC)},
  };
  for (const Row& row : rows) {
    std::vector<std::string> argv = {ORVANE_PROGRAM};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    std::string shown = "orvane";
    for (const std::string& a : row.args) shown += " " + a;
    SCOPED_TRACE(shown + " > " + sink_name(row.sink) + ", allocations failing: " + row.mode);
    Child child(argv, row.sink, false,
                {std::string("LD_PRELOAD=") + ORVANE_FAIL_MALLOC_LIB, std::string("ORVANE_FAIL_MALLOC=") + row.mode});
    ASSERT_TRUE(child.started());
    std::string out;
    if (row.sink == Sink::kPipe) out = child.read_through_line("=== VELQ Orvane V2.7 ===") + "\n";
    child.wait();
    EXPECT_EQ(child.status(), row.status) << child.describe() << "\nstderr: " << child.err();
    EXPECT_EQ(child.err(), row.err);
    if (row.sink == Sink::kFile) out = child.out();
    if (row.out == "help") {
      EXPECT_EQ(out.rfind(CLI_USAGE_LINE, 0), 0u) << out;
    } else if (row.sink != Sink::kDevFull) {
      EXPECT_EQ(out, row.out);
    }
  }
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
      {{ORVANE_PROGRAM, "--trace", missing}, "orvane: " + missing + ": " + std::strerror(ENOENT), false,
       Out::kEmpty},
      {{ORVANE_PROGRAM, "--seed", "1", "--json", ORVANE_DATA_DIR}, "orvane: " ORVANE_DATA_DIR ": " +
       std::string(std::strerror(EISDIR)), false, Out::kEmpty},
      {{ORVANE_PROGRAM, "--seed", "1", "--trace", "/dev/full"}, "orvane: /dev/full" + enospc, false, Out::kCut},
      {{ORVANE_PROGRAM, "--seed", "1", "--phases", "/dev/full"}, "orvane: /dev/full" + enospc, false, Out::kCut},
      {{ORVANE_PROGRAM, "--json", "/dev/full", "--seed", "1", "--boot-steps", "30", "--extended-steps", "30"}, "orvane: /dev/full" + enospc, false,
       Out::kComplete},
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
    EXPECT_EQ(child.err(), row.line + "\n" + (row.usage ? CLI_USAGE_LINE : "")) << child.err();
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

// A run seeded from the clock records its seed in the JSON, which is written
// however the run ends: here at once, as standard output is /dev/full.
TEST(ProgramFiles, AClockSeededRunRecordsItsSeed) {
  char tmpl[] = "/tmp/orvane-seed-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string json = std::string(tmpl) + "/run.json";
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  Child child({ORVANE_PROGRAM, "--json", json}, Sink::kDevFull);
  ASSERT_TRUE(child.started());
  child.wait();
  const uint64_t after = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_EQ(child.status(), 2);
  const std::string text = read_path(json);
  ::unlink(json.c_str());
  ::rmdir(tmpl);
  const nlohmann::json d = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(d.is_object()) << text;
  EXPECT_EQ(d.value("seed_from_clock", false), true);
  const uint64_t seed = d.value("seed", uint64_t{0});
  EXPECT_TRUE(seed == (before & 0xFFFFFFFFu) || seed == (after & 0xFFFFFFFFu)) << seed;
  EXPECT_EQ(d.value("complete", true), false);
  EXPECT_EQ(d.value("exit_status", 0), 2);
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

// The README names every option that --help lists, the install and package
// commands and each exit status.
TEST(ProgramReadme, ShowsOptionsInstallAndExitStatuses) {
  const std::string readme = read_path(ORVANE_README);
  ASSERT_FALSE(readme.empty());
  const std::vector<std::string> options = help_options();
  for (const char* known :
       {"-s", "--seed", "--strict", "--check", "-h", "--help", "-V", "--version", "--", "--trace", "--phases",
        "--json"})
    EXPECT_NE(std::find(options.begin(), options.end(), known), options.end()) << known << " not read from --help";
  for (const std::string& option : options)
    EXPECT_NE(readme.find("`" + option), std::string::npos) << option << " is not in the README";
  EXPECT_NE(readme.find("cmake --install build/release --prefix "), std::string::npos);
  EXPECT_NE(readme.find("cpack --preset deb"), std::string::npos);
  EXPECT_NE(readme.find("LICENSE"), std::string::npos);
  const size_t section = readme.find("\n## Exit status\n");
  ASSERT_NE(section, std::string::npos);
  const std::string body = readme.substr(section, readme.find("\n## ", section + 1) - section);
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
