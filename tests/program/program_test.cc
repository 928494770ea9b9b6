// The programs as a shell runs them: each in a child process, with standard
// output on a file, /dev/full, a closed descriptor or a pipe, and the exit
// status, standard output and standard error checked together.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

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
  kUsageError,  // nothing on output; one "orvane: ..." line naming the culprit, then the usage line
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
  const std::vector<Row> rows = {
      {{"--help"}, Sink::kFile, 0, Expect::kHelp},
      {{"--version"}, Sink::kFile, 0, Expect::kVersion},
      {{"--seed"}, Sink::kFile, 2, Expect::kUsageError, "--seed"},
      {{"--seed", "x"}, Sink::kFile, 2, Expect::kUsageError, "'x'"},
      {{"--seed", "-1"}, Sink::kFile, 2, Expect::kUsageError, "'-1'"},
      {{"--seed", "4294967296"}, Sink::kFile, 2, Expect::kUsageError, "'4294967296'"},
      {{"--bogus"}, Sink::kFile, 2, Expect::kUsageError, "'--bogus'"},
      {{"extra"}, Sink::kFile, 2, Expect::kUsageError, "'extra'"},
      // Output that cannot be written: the run ends at once (its first line
      // fails), so even the clock-seeded run is quick.
      {{}, Sink::kDevFull, 2, Expect::kWriteError},
      {{"--seed", "1"}, Sink::kDevFull, 2, Expect::kWriteError},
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
    for (const std::string& a : row.args) shown += " '" + a + "'";
    SCOPED_TRACE(shown + " > " + sink_name(row.sink));
    Child child(argv, row.sink);
    ASSERT_TRUE(child.started());
    child.wait();
    EXPECT_EQ(child.status(), row.status) << child.describe() << "\nstderr: " << child.err();
    const std::string out = child.out(), err = child.err();
    switch (row.expect) {
      case Expect::kHelp:
        EXPECT_EQ(out.rfind(CLI_USAGE_LINE, 0), 0u) << out;
        for (const char* option : {"--seed N", "--help", "--version"})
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

  Child child({ORVANE_SEEDED, "1", "1000000", "0"}, Sink::kPipe);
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
      {"boot run", {ORVANE_SEEDED, "1", "1000000", "0"},
       "[Bootloader] Quantum layer: disabled (build with -DLL_QUANTUM_ENABLED)"},
      {"extended evolution", {ORVANE_SEEDED, "1", "0", "1000000"}, "Extended evolution (1000000 steps)..."},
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

// The README names every option that --help lists, the install command and
// each exit status.
TEST(ProgramReadme, ShowsOptionsInstallAndExitStatuses) {
  const std::string readme = read_path(ORVANE_README);
  ASSERT_FALSE(readme.empty());
  Child child({ORVANE_PROGRAM, "--help"}, Sink::kFile);
  ASSERT_TRUE(child.started());
  child.wait();
  const std::string help = child.out();
  size_t options = 0;
  for (size_t at = help.find("  --"); at != std::string::npos; at = help.find("  --", at + 1)) {
    const size_t end = help.find_first_of(" \n", at + 2);
    const std::string option = help.substr(at + 2, end - at - 2);
    EXPECT_NE(readme.find("`" + option), std::string::npos) << option << " is not in the README";
    ++options;
  }
  EXPECT_EQ(options, 3u) << help;
  EXPECT_NE(readme.find("cmake --install build/release --prefix "), std::string::npos);
  EXPECT_NE(readme.find("LICENSE"), std::string::npos);
  const size_t section = readme.find("\n## Exit status\n");
  ASSERT_NE(section, std::string::npos);
  const std::string body = readme.substr(section, readme.find("\n## ", section + 1) - section);
  for (const char* status : {"| 0 |", "| 1 |", "| 2 |"})
    EXPECT_NE(body.find(status), std::string::npos) << status;
}

}  // namespace
