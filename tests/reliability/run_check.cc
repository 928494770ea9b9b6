#include "run_check.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace reliability {

namespace {

// Lines are matched against their printf formats. A conversion matches
// exactly the text that printf can produce for it (no leading zeros, the given
// number of decimals), and each one's text is captured:
//   %d signed decimal   %u unsigned decimal   %x lower-case hex
//   %.Nf fixed with N decimals   %.Ne exponent form with N decimals
//   %v the phase spread: %.6f, or NaN or infinity (a spread that is not a
//      number is allowed by the consensus rule)
//   %q the slot report's optional suffix "  [Q]"
// Captures: [0] is the whole line, [k] the k-th conversion.
using Caps = std::vector<std::string>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "0" or a digit string without a leading zero.
bool take_integer(const std::string& s, size_t* i) {
  if (*i >= s.size() || !is_digit(s[*i])) return false;
  if (s[*i] == '0') {
    ++*i;
    return true;
  }
  while (*i < s.size() && is_digit(s[*i])) ++*i;
  return true;
}

bool take_digits(const std::string& s, size_t* i, size_t count) {
  for (size_t k = 0; k < count; ++k, ++*i)
    if (*i >= s.size() || !is_digit(s[*i])) return false;
  return true;
}

bool take_fixed(const std::string& s, size_t* i, size_t decimals) {
  if (*i < s.size() && s[*i] == '-') ++*i;
  if (!take_integer(s, i) || *i >= s.size() || s[*i] != '.') return false;
  ++*i;
  return take_digits(s, i, decimals);
}

bool take_exponential(const std::string& s, size_t* i, size_t decimals) {
  if (*i < s.size() && s[*i] == '-') ++*i;
  if (!take_digits(s, i, 1) || *i >= s.size() || s[*i] != '.') return false;
  ++*i;
  if (!take_digits(s, i, decimals) || *i + 1 >= s.size() || s[*i] != 'e') return false;
  if (s[*i + 1] != '+' && s[*i + 1] != '-') return false;
  *i += 2;
  if (!take_digits(s, i, 2)) return false;
  while (*i < s.size() && is_digit(s[*i])) ++*i;
  return true;
}

bool match_format(const std::string& s, const char* f, Caps* caps) {
  caps->assign(1, s);
  size_t i = 0;
  while (*f) {
    if (*f != '%') {
      if (i >= s.size() || s[i] != *f) return false;
      ++i;
      ++f;
      continue;
    }
    ++f;
    const size_t start = i;
    bool ok = true;
    if (*f == 'd' || *f == 'u') {
      if (*f == 'd' && i < s.size() && s[i] == '-') ++i;
      ok = take_integer(s, &i);
      ++f;
    } else if (*f == 'x') {
      if (i < s.size() && s[i] == '0') {
        ++i;
      } else {
        const size_t from = i;
        while (i < s.size() && (is_digit(s[i]) || (s[i] >= 'a' && s[i] <= 'f'))) ++i;
        ok = i > from;
      }
      ++f;
    } else if (*f == '.') {
      ++f;
      size_t decimals = 0;
      while (is_digit(*f)) decimals = decimals * 10 + static_cast<size_t>(*f++ - '0');
      const char conv = *f++;
      ok = conv == 'f' ? take_fixed(s, &i, decimals) : take_exponential(s, &i, decimals);
    } else if (*f == 'v') {
      bool special = false;
      for (const char* word : {"-nan", "nan", "-inf", "inf"}) {
        const std::string w = word;
        if (s.compare(i, w.size(), w) == 0) {
          i += w.size();
          special = true;
          break;
        }
      }
      ok = special || take_fixed(s, &i, 6);
      ++f;
    } else if (*f == 'q') {
      if (s.compare(i, 5, "  [Q]") == 0) i += 5;
      ++f;
    } else {
      return false;  // a conversion this matcher does not know
    }
    if (!ok) return false;
    caps->push_back(s.substr(start, i - start));
  }
  return i == s.size();
}

// A captured integer; strtoll saturates instead of throwing on absurd lengths.
int to_int(const std::string& s) {
  const long long v = std::strtoll(s.c_str(), nullptr, 10);
  return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int>(v));
}

struct Grammar {
  const char* saved = "[Checkpoint] Saved evo %d (total: %d, var=%v)";
  const char* pruned = "[Checkpoint] Pruned evo %d (weight=%.4f)";
  const char* consensus = "[CONSENSUS] Domain locked at t=%.4f (var=%v, evo=%d)!";
  const char* boot_done = "[Bootloader] %d steps done.  omega=%.6f  t=%.6f  var=%v";
  const char* phi = "  PHI: %.15e  exp=%d  words=%u";
  const char* pi = "  PI:  %.15e  exp=%d  words=%u";
  const char* slot = "  D%d: |A|=%.6e  phi=%.3f  w=%.3f  base=%.6f  exp=%d  flags=0x%x%q";
  const char* snapshots = "Checkpoints: %d snapshots";
  const char* entry = "  evo=%d  weight=%.4f  var=%v";
  const char* fold = "Prismatic fold: %d \xE2\x86\x92 %d instances";
  const char* extended = "Extended evolution (%d steps)...";
  const char* progress = "  step=%d  var=%v  consensus=%d";
};

const Grammar& grammar() {
  static const Grammar g;
  return g;
}

std::vector<std::string> split_lines(const std::string& text, bool* terminated) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      *terminated = false;
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  *terminated = true;
  return lines;
}

// The weight of an entry that has seen k later saves: 1.0 times 0.95, k times.
std::string weight_text(int k) {
  double w = 1.0;
  for (int i = 0; i < k; ++i) w = w * 0.95;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", w);
  return buf;
}

// Walks the lines in the run's order. Every check that fails records a problem
// naming the line; the walk stops at the first line that is out of place.
class OutputWalker {
 public:
  OutputWalker(const std::vector<std::string>& lines, const RunShape& shape, StdoutCheck* result)
      : lines_(lines), shape_(shape), r_(*result) {}

  void walk() {
    if (!exact("[RTC] Software fallback (CLOCK_MONOTONIC)") || !exact("=== VELQ Orvane V2.7 ===") ||
        !exact(""))
      return;
    if (at_end()) {
      r_.facts.fatal_prefix = true;
      return;
    }
    if (!exact("[Bootloader] Initializing VELQ Orvane (APA V2.7)...") ||
        !exact("[Bootloader] Constants PHI=1.618033988749895e+00  PI=3.141592653589793e+00") ||
        !exact("[Bootloader] 4096 instances, 16384 total slots") ||
        !exact("[Bootloader] Quantum layer: disabled (build with -DLL_QUANTUM_ENABLED)"))
      return;
    if (!boot_events()) return;
    Caps m;
    if (!match(grammar().boot_done, &m, "the boot run's steps-done line")) return;
    if (to_int(m[1]) != shape_.boot_steps) problem("steps-done line names " + m[1] + " steps");
    const int expected_saves = shape_.boot_steps > 1 ? (shape_.boot_steps - 1) / 100 : 0;
    // A store that could not be made saves nothing; otherwise every 100th step saves.
    if (r_.facts.saves != 0 && r_.facts.saves != expected_saves)
      problem(std::to_string(r_.facts.saves) + " checkpoint saves, expected 0 or " +
              std::to_string(expected_saves));

    if (!exact("") || !exact("High-Precision Constants:")) return;
    if (!match(grammar().phi, &m, "the PHI line")) return;
    r_.facts.phi_line = m[0];
    if (!match(grammar().pi, &m, "the PI line")) return;
    r_.facts.pi_line = m[0];

    if (!exact("") || !exact("First 8 slots:")) return;
    int last_d = 0;
    while (!at_end() && match_format(line(), grammar().slot, &m)) {
      const int d = to_int(m[1]);
      const uint32_t flags = static_cast<uint32_t>(std::stoul(m[7], nullptr, 16));
      if (d < 1 || d > 8 || d <= last_d) problem("slot line D" + m[1] + " out of order");
      if (((flags & 0x20) != 0) != !m[8].empty()) problem("[Q] suffix disagrees with the flags");
      last_d = d;
      r_.facts.slot_numbers.push_back(d);
      r_.facts.slot_report.push_back(m[0]);
      ++r_.facts.slot_lines;
      ++pos_;
    }

    if (!exact("")) return;
    if (!match(grammar().snapshots, &m, "the checkpoint report's header")) return;
    const int n = to_int(m[1]);
    r_.facts.snapshots = n;
    const int kept = r_.facts.saves < 10 ? r_.facts.saves : 10;
    if (n != kept) problem("report shows " + std::to_string(n) + " snapshots after " +
                           std::to_string(r_.facts.saves) + " saves");
    for (int j = 0; j < n; ++j) {
      if (!match(grammar().entry, &m, "a checkpoint entry line")) return;
      const size_t idx = saved_.size() - static_cast<size_t>(n) + static_cast<size_t>(j);
      if (j < kept && idx < saved_.size()) {
        if (to_int(m[1]) != saved_[idx].first) problem("entry evo " + m[1] + " out of order");
        if (m[3] != saved_[idx].second) problem("entry var differs from its save line");
        if (m[2] != weight_text(n - 1 - j)) problem("entry weight " + m[2]);
      }
    }

    if (!exact("")) return;
    if (!match(grammar().fold, &m, "the fold line")) return;
    r_.facts.fold_before = to_int(m[1]);
    r_.facts.fold_after = to_int(m[2]);
    if (r_.facts.fold_before != 4096) problem("fold starts from " + m[1] + " instances");
    if (r_.facts.fold_after != 4096 && r_.facts.fold_after != 8192)
      problem("fold ends at " + m[2] + " instances");

    if (!exact("")) return;
    if (!match(grammar().extended, &m, "the extended evolution header")) return;
    if (to_int(m[1]) != shape_.extended_steps) problem("extended header names " + m[1] + " steps");
    int next_step = 0;
    while (!at_end() && !line().empty()) {
      if (match_format(line(), grammar().progress, &m)) {
        if (to_int(m[1]) != next_step) problem("progress line for step " + m[1]);
        next_step += 100;
        ++r_.facts.progress_lines;
      } else if (match_format(line(), grammar().consensus, &m)) {
        consensus();
      } else {
        break;
      }
      ++pos_;
    }
    const int expected_progress = shape_.extended_steps > 0 ? (shape_.extended_steps + 99) / 100 : 0;
    if (r_.facts.progress_lines != expected_progress)
      problem(std::to_string(r_.facts.progress_lines) + " progress lines, expected " +
              std::to_string(expected_progress));
    if (!exact("") || !exact("=== ORVANE V2.7 OPERATIONAL ===")) return;
    if (!at_end()) {
      problem("line " + std::to_string(pos_ + 1) + " after the closing line: \"" + line() + "\"");
      return;
    }
    r_.facts.complete = true;
  }

 private:
  bool at_end() const { return pos_ >= lines_.size(); }
  const std::string& line() const { return lines_[pos_]; }
  void problem(const std::string& what) { r_.problems.push_back("stdout: " + what); }

  void out_of_place(const std::string& wanted) {
    if (at_end())
      problem("ends after line " + std::to_string(pos_) + ", expected " + wanted);
    else
      problem("line " + std::to_string(pos_ + 1) + " \"" + line() + "\" is not " + wanted);
  }
  bool exact(const std::string& want) {
    if (!at_end() && line() == want) {
      ++pos_;
      return true;
    }
    out_of_place("\"" + want + "\"");
    return false;
  }
  bool match(const char* format, Caps* m, const std::string& what) {
    if (!at_end() && match_format(line(), format, m)) {
      ++pos_;
      return true;
    }
    out_of_place(what);
    return false;
  }
  void consensus() {
    if (++r_.facts.consensus_lines > 1) problem("a second consensus line");
  }

  // Checkpoint and consensus lines between the quantum-layer line and the
  // steps-done line: saves at evo 100, 200, ... with the running total (at
  // most 10, a pruned line before each save into a full store).
  bool boot_events() {
    Caps m;
    bool pruned_pending = false;
    while (!at_end()) {
      if (match_format(line(), grammar().saved, &m)) {
        const int k = r_.facts.saves + 1;
        if (to_int(m[1]) != 100 * k) problem("save line with evo " + m[1]);
        if (to_int(m[2]) != (k < 10 ? k : 10)) problem("save line with total " + m[2]);
        if ((k > 10) != pruned_pending) problem("save line " + std::to_string(k) + " without its pruned line");
        pruned_pending = false;
        saved_.emplace_back(to_int(m[1]), m[3]);
        r_.facts.saves = k;
      } else if (match_format(line(), grammar().pruned, &m)) {
        if (pruned_pending || r_.facts.saves < 10) problem("pruned line into a store that is not full");
        pruned_pending = true;
      } else if (match_format(line(), grammar().consensus, &m)) {
        consensus();
      } else {
        break;
      }
      ++pos_;
    }
    return true;
  }

  const std::vector<std::string>& lines_;
  const RunShape shape_;
  StdoutCheck& r_;
  size_t pos_ = 0;
  std::vector<std::pair<int, std::string>> saved_;  // evo and var text of each save
};

bool known_error_line(const std::string& line) {
  return line == kErrMantissa || line == kErrCopy || line == kErrUnaligned || line == kErrFold ||
         line == kErrFatal;
}

// --strict's summary line ("1 allocation", "N allocations" for N > 1);
// *failed gets its count.
bool strict_summary(const std::string& line, uint64_t* failed) {
  Caps caps;
  if (match_format(line, "orvane: %u allocation failed; the results are not those of seed %u", &caps)) {
    *failed = std::strtoull(caps[1].c_str(), nullptr, 10);
    return *failed == 1;
  }
  if (match_format(line, "orvane: %u allocations failed; the results are not those of seed %u", &caps)) {
    *failed = std::strtoull(caps[1].c_str(), nullptr, 10);
    return *failed > 1;
  }
  return false;
}

void take_error_line(StderrCheck* r, const std::string& line, bool terminated) {
  ++r->lines;
  if (r->first_lines.size() < 16) r->first_lines.push_back(line);
  if (!terminated) {
    if (r->problems.size() < 8) r->problems.push_back("stderr: unterminated last line \"" + line + "\"");
    return;
  }
  if (r->strict_failed != 0 && r->problems.size() < 8)
    r->problems.push_back("stderr: a line after the --strict summary: \"" + line + "\"");
  uint64_t failed = 0;
  if (known_error_line(line)) {
    ++r->counts[line];
  } else if (strict_summary(line, &failed)) {
    r->strict_line = line;
    r->strict_failed = failed;
  } else if (r->problems.size() < 8) {
    r->problems.push_back("stderr: undocumented line " + std::to_string(r->lines) + ": \"" + line + "\"");
  }
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

StdoutCheck check_stdout(const std::string& out, const RunShape& shape) {
  StdoutCheck r;
  bool terminated = true;
  const std::vector<std::string> lines = split_lines(out, &terminated);
  if (!terminated) r.problems.push_back("stdout: last line not terminated: \"" + lines.back() + "\"");
  OutputWalker(lines, shape, &r).walk();
  return r;
}

StderrCheck check_stderr_file(const std::string& path) {
  StderrCheck r;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    r.problems.push_back("stderr: cannot read " + path);
    return r;
  }
  std::string line;
  while (std::getline(in, line)) take_error_line(&r, line, !in.eof());
  return r;
}

StderrCheck check_stderr_text(const std::string& text) {
  StderrCheck r;
  bool terminated = true;
  const std::vector<std::string> lines = split_lines(text, &terminated);
  for (size_t i = 0; i < lines.size(); ++i)
    take_error_line(&r, lines[i], terminated || i + 1 < lines.size());
  return r;
}

std::string Exit::describe() const {
  char buf[96];
  if (spawn_failed)
    std::snprintf(buf, sizeof buf, "could not be started");
  else if (timed_out)
    std::snprintf(buf, sizeof buf, "timed out after %.1f s", seconds);
  else if (exited)
    std::snprintf(buf, sizeof buf, "exit status %d after %.1f s", status, seconds);
  else
    std::snprintf(buf, sizeof buf, "killed by signal %d (%s)", signal, strsignal(signal));
  return buf;
}

RunVerdict judge_run(const Exit& exit, const std::string& out_path, const std::string& err_path,
                     const RunShape& shape) {
  RunVerdict v;
  v.exit = exit;
  v.out = check_stdout(read_file(out_path), shape);
  v.err = check_stderr_file(err_path);
  auto& p = v.problems;
  const bool strict = exit.exited && exit.status == 3;
  if (strict) {
    const uint64_t reported = v.err.count(kErrMantissa) + v.err.count(kErrCopy) + v.err.count(kErrFold);
    if (v.err.strict_failed == 0) p.push_back("exit status 3 without the --strict summary");
    else if (v.err.strict_failed < reported)
      p.push_back("the --strict summary counts " + std::to_string(v.err.strict_failed) + " failures, " +
                  std::to_string(reported) + " were reported");
  } else if (v.err.strict_failed != 0) {
    p.push_back("the --strict summary with " + exit.describe());
  }
  if (!exit.exited) {
    p.push_back("abnormal end: " + exit.describe());
  } else if (exit.status == 1) {
    if (v.err.lines != 1 || v.err.count(kErrFatal) != 1)
      p.push_back("exit status 1 without exactly the fatal line on stderr");
    if (!v.out.facts.fatal_prefix) p.push_back("exit status 1 but stdout is not just the two opening lines");
  } else if (exit.status == 0 || strict) {
    if (v.err.count(kErrFatal) != 0) p.push_back("the fatal line with exit status 0");
    if (!v.out.facts.complete && v.out.ok()) p.push_back("exit status 0 with an incomplete stdout");
    const uint64_t fold_errors = v.err.count(kErrFold);
    if (fold_errors > 1) p.push_back("the fold's error line more than once");
    if (v.out.facts.complete && (fold_errors == 1) != (v.out.facts.fold_after == v.out.facts.fold_before))
      p.push_back("fold line and fold error disagree");
  } else {
    p.push_back("exit status " + std::to_string(exit.status) + " (only 0, 1 and 3 are defined)");
  }
  p.insert(p.end(), v.out.problems.begin(), v.out.problems.end());
  p.insert(p.end(), v.err.problems.begin(), v.err.problems.end());
  return v;
}

std::vector<Exit> run_jobs(const std::vector<Job>& jobs, int parallel) {
  struct Running {
    pid_t pid;
    size_t job;
    double start;
  };
  std::vector<Exit> exits(jobs.size());
  std::vector<Running> running;
  size_t next = 0;
  while (next < jobs.size() || !running.empty()) {
    while (next < jobs.size() && static_cast<int>(running.size()) < parallel) {
      const Job& job = jobs[next];
      std::vector<char*> argv;
      for (const std::string& a : job.argv) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        // Child: only async-signal-safe calls until exec.
        if (job.address_space_limit) {
          struct rlimit lim = {job.address_space_limit, job.address_space_limit};
          if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(126);
        }
        int out = open(job.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(job.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
        close(out);
        close(err);
        execv(argv[0], argv.data());
        _exit(127);
      }
      if (pid < 0) {
        exits[next].spawn_failed = true;
        ++next;
        continue;
      }
      running.push_back({pid, next, now_seconds()});
      ++next;
    }
    bool reaped = false;
    for (size_t i = 0; i < running.size(); ++i) {
      int ws = 0;
      const pid_t got = waitpid(running[i].pid, &ws, WNOHANG);
      const double elapsed = now_seconds() - running[i].start;
      Exit& e = exits[running[i].job];
      if (got == running[i].pid) {
        e.seconds = elapsed;
        if (WIFEXITED(ws)) {
          e.exited = true;
          e.status = WEXITSTATUS(ws);
        } else if (WIFSIGNALED(ws)) {
          e.signal = WTERMSIG(ws);
        }
      } else if (elapsed > jobs[running[i].job].timeout_seconds) {
        kill(running[i].pid, SIGKILL);  // our own child, by its id
        waitpid(running[i].pid, &ws, 0);
        e.timed_out = true;
        e.seconds = elapsed;
      } else {
        continue;
      }
      running.erase(running.begin() + static_cast<long>(i));
      reaped = true;
      break;
    }
    if (!reaped && !running.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exits;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string join_command(const std::vector<std::string>& argv) {
  std::string s;
  for (const std::string& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

std::string make_temp_dir(const char* tag) {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/orvane-" + tag + "-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return {};
  return buf.data();
}

void remove_tree(const std::string& dir) {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

}  // namespace reliability
