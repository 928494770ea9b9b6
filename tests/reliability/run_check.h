// Checks on the observable behaviour of one whole run: the lines on standard
// output must follow the run's line grammar in the run's order, standard error
// may hold only the system's five error lines, and the exit status must agree
// with both. Also: spawning runs in child processes, at most two at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace reliability {

// The five lines the system may write to standard error (without "\n").
inline constexpr const char* kErrMantissa = "Error: Failed to allocate mantissa.";
inline constexpr const char* kErrCopy = "Error: ap_copy alloc failed.";
inline constexpr const char* kErrUnaligned = "Error: Unaligned word counts.";
inline constexpr const char* kErrFold = "Failed to allocate for folding";
inline constexpr const char* kErrFatal = "Fatal: lattice_init failed.";

// What a run was asked to do: the step counts decide some of its lines.
struct RunShape {
  int boot_steps = 500;
  int extended_steps = 1000;
};

// Facts read from a standard output that follows the grammar.
struct OutputFacts {
  bool complete = false;        // ends with the closing line
  bool fatal_prefix = false;    // exactly the two opening lines
  int saves = 0;                // "[Checkpoint] Saved" lines
  int snapshots = -1;           // the checkpoint report's count
  int slot_lines = 0;           // "  D%d:" lines
  std::vector<int> slot_numbers;
  int fold_before = -1, fold_after = -1;
  int consensus_lines = 0;
  int progress_lines = 0;
  std::string phi_line, pi_line;  // the constants report's two lines
  std::vector<std::string> slot_report;
};

struct StdoutCheck {
  std::vector<std::string> problems;
  OutputFacts facts;
  bool ok() const { return problems.empty(); }
};

// Checks a standard output against the line grammar of a run of this shape.
StdoutCheck check_stdout(const std::string& out, const RunShape& shape);

struct StderrCheck {
  std::vector<std::string> problems;  // the first few offending lines
  std::map<std::string, uint64_t> counts;  // per known message
  std::vector<std::string> first_lines;    // the first lines, in order (up to 16)
  uint64_t lines = 0;
  // The program's --strict summary, "orvane: N allocation(s) failed; the
  // results are not those of seed S", which may only be the last line; N is
  // strict_failed (0: no summary).
  std::string strict_line;
  uint64_t strict_failed = 0;
  bool ok() const { return problems.empty(); }
  uint64_t count(const char* message) const {
    auto it = counts.find(message);
    return it == counts.end() ? 0 : it->second;
  }
};

// Reads a standard error file line by line (it may be large) and checks that
// every line is one of the five, whole and newline-terminated, or the --strict
// summary as the last line.
StderrCheck check_stderr_file(const std::string& path);
StderrCheck check_stderr_text(const std::string& text);

// How a child ended.
struct Exit {
  bool exited = false;  // normal exit (else killed by a signal or timed out)
  int status = -1;      // exit status when exited
  int signal = 0;       // terminating signal otherwise
  bool timed_out = false;
  bool spawn_failed = false;
  double seconds = 0;
  std::string describe() const;
};

// The whole verdict on one run: exit status 0 with a complete, well-formed
// output, or 1 with exactly the fatal line and the two opening lines; the
// error stream only ever holds documented lines; a failed fold shows the same
// instance count twice and says so on standard error, and only then. Status 3
// (--strict) is a status-0 run whose error stream ends with the summary line,
// counting at least one failed allocation for each error line that reports
// one; no other status has that line.
struct RunVerdict {
  Exit exit;
  StdoutCheck out;
  StderrCheck err;
  std::vector<std::string> problems;  // all of the above, as text
  bool ok() const { return problems.empty(); }
};
RunVerdict judge_run(const Exit& exit, const std::string& out_path, const std::string& err_path,
                     const RunShape& shape);

// A command to run with standard output and error sent to files.
struct Job {
  Job(std::vector<std::string> a, std::string out, std::string err)
      : argv(std::move(a)), out_path(std::move(out)), err_path(std::move(err)) {}
  std::vector<std::string> argv;
  std::string out_path, err_path;
  uint64_t address_space_limit = 0;  // RLIMIT_AS in bytes; 0: unlimited
  double timeout_seconds = 600;
};

// Runs the jobs, at most `parallel` at a time, and returns how each ended.
std::vector<Exit> run_jobs(const std::vector<Job>& jobs, int parallel);

std::string read_file(const std::string& path);
std::string join_command(const std::vector<std::string>& argv);
// A fresh directory for a test's files (under TMPDIR or /tmp).
std::string make_temp_dir(const char* tag);
void remove_tree(const std::string& dir);

}  // namespace reliability
