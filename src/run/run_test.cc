// The whole run sequence, end to end through run_sequence /
// run_sequence_config with both streams written to temporary files: the
// bring-up failure, the order and form of every block of a shortened run, and
// a run that has no checkpoint store.
//
// A step of the run's 16,384-slot lattice is costly, so runs here are cut to
// 101 boot steps (the least that reaches a checkpoint) and few extended steps.
// Output that cannot be written is refused for real (/dev/full, a file past
// the process's size limit).
#include "run/run.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run/boot.h"
#include "support/capture.h"
#include "support/run_hooks.h"
#include "support/slurp.h"
#include "support/unwritable.h"

namespace {

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(s.substr(start, nl - start));
  if (start < s.size()) out.push_back(s.substr(start));  // an unterminated tail
  return out;
}

// Line patterns: literal text with placeholders {I} (signed integer), {H}
// (lower-case hex digits), {Fk} (fixed point, k decimals) and {Ek}
// (scientific, one digit, k decimals, signed two-digit exponent).
class LineMatcher {
 public:
  static bool match(const std::string& s, const std::string& pat) {
    size_t i = 0, p = 0;
    while (p < pat.size()) {
      if (pat[p] == '{') {
        const size_t close = pat.find('}', p);
        const std::string kind = pat.substr(p + 1, close - p - 1);
        p = close + 1;
        if (!field(s, i, kind)) return false;
      } else {
        if (i >= s.size() || s[i] != pat[p]) return false;
        ++i, ++p;
      }
    }
    return i == s.size();
  }

 private:
  static size_t digits(const std::string& s, size_t& i, bool hex = false) {
    const size_t from = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) ||
                            (hex && s[i] >= 'a' && s[i] <= 'f')))
      ++i;
    return i - from;
  }
  static bool field(const std::string& s, size_t& i, const std::string& kind) {
    if (kind == "H") return digits(s, i, true) > 0;
    if (i < s.size() && s[i] == '-') ++i;
    if (kind == "I") return digits(s, i) > 0;
    const size_t decimals = std::stoul(kind.substr(1));
    const size_t whole = digits(s, i);
    if (whole == 0 || (kind[0] == 'E' && whole != 1)) return false;
    if (i >= s.size() || s[i++] != '.' || digits(s, i) != decimals) return false;
    if (kind[0] == 'F') return true;
    if (i + 1 >= s.size() || s[i] != 'e' || (s[i + 1] != '+' && s[i + 1] != '-')) return false;
    i += 2;
    return digits(s, i) == 2;
  }
};

// One run with both streams in temporary files, on the hooks (the pacing
// sleeps are not waited out).
struct RunResult {
  int status;
  std::string out, err;
};
RunResult run(const RunConfig& base, RunHooks* hooks) {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  RunConfig config = hooks->on(base);
  config.out = out;
  config.err = err;
  RunResult r{run_sequence_config(config), slurp(out), slurp(err)};
  std::fclose(out);
  std::fclose(err);
  return r;
}

// The lattice record is the run's first allocation and its chunk table the
// second. Either failing ends the run after the two opening lines, with the
// fatal line and status 1, and nothing else is allocated.
TEST(RunBringUp, FailedLatticeEndsRunWithStatusOne) {
  for (uint64_t failing : {uint64_t{0}, uint64_t{1}}) {
    SCOPED_TRACE(failing);
    RunHooks hooks(Refusals::at(failing));
    const RunResult r = run(RunConfig{42u, nullptr, nullptr}, &hooks);
    EXPECT_EQ(hooks.stats.attempts, failing + 1);
    EXPECT_EQ(hooks.stats.failures, 1u);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "[RTC] Software fallback (CLOCK_MONOTONIC)\n=== VELQ Orvane V2.7 ===\n\n");
    EXPECT_EQ(r.err, "Fatal: lattice_init failed.\n");
    EXPECT_EQ(hooks.stats.pools_left, 0);
    EXPECT_EQ(hooks.stats.heap_left, 0);
  }
}

// A seed-1 run cut to 101 boot and 101 extended steps, line by line. Its first
// 101 steps are those of the full seed-1 run, whose save at step 100 reads
// var=1.811889; the other values depend on the length of the run and are
// checked for form only.
TEST(RunSequence, ShortenedRunHasEveryBlockInOrder) {
  RunHooks hooks;
  const RunResult r = run(RunConfig{1u, nullptr, nullptr, 101, 101}, &hooks);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  std::vector<std::string> want = {
      "[RTC] Software fallback (CLOCK_MONOTONIC)",
      "=== VELQ Orvane V2.7 ===",
      "",
      "[Bootloader] Initializing VELQ Orvane (APA V2.7)...",
      "[Bootloader] Constants PHI=1.618033988749895e+00  PI=3.141592653589793e+00",
      "[Bootloader] 4096 instances, 16384 total slots",
      "[Bootloader] Quantum layer: disabled (build with -DLL_QUANTUM_ENABLED)",
      "[Checkpoint] Saved evo 100 (total: 1, var=1.811889)",
      "[Bootloader] 101 steps done.  omega=0.000031  t=0.003082  var={F6}",
      "",
      "High-Precision Constants:",
      "  PHI: 1.618033988749895e+00  exp=1  words=64",
      "  PI:  3.141592653589793e+00  exp=2  words=64",
      "",
      "First 8 slots:",
  };
  for (int d = 1; d <= 8; ++d)
    want.push_back("  D" + std::to_string(d) +
                   ": |A|={E6}  phi={F3}  w={F3}  base={F6}  exp={I}  flags=0x{H}");
  const std::vector<std::string> tail = {
      "",
      "Checkpoints: 1 snapshots",
      "  evo=100  weight=1.0000  var=1.811889",
      "",
      "Prismatic fold: 4096 \xE2\x86\x92 8192 instances",
      "",
      "Extended evolution (101 steps)...",
      "  step=0  var={F6}  consensus={I}",
      "  step=100  var={F6}  consensus={I}",
      "",
      "=== ORVANE V2.7 OPERATIONAL ===",
  };
  want.insert(want.end(), tail.begin(), tail.end());

  const std::vector<std::string> got = lines_of(r.out);
  ASSERT_EQ(got.size(), want.size()) << r.out;
  for (size_t k = 0; k < want.size(); ++k)
    EXPECT_TRUE(LineMatcher::match(got[k], want[k])) << "line " << k << ": " << got[k];

  // Byte-level details: the arrow is U+2192 in UTF-8 with a blank either
  // side, and the output ends with an empty line and the closing line.
  EXPECT_NE(r.out.find("\nPrismatic fold: 4096 \xE2\x86\x92 8192 instances\n"), std::string::npos);
  const std::string closing = "\n\n=== ORVANE V2.7 OPERATIONAL ===\n";
  ASSERT_GE(r.out.size(), closing.size());
  EXPECT_EQ(r.out.substr(r.out.size() - closing.size()), closing);

  EXPECT_EQ(hooks.stats.pools_left, 0);  // the chunk's blocks are gone

  EXPECT_EQ(hooks.stats.heap_left, 0);
}

// A chosen ring and length: the announcement shows the ring brought up, the
// fold doubles it (or, without the fold, its lines are left out and the
// extended evolution runs on the ring as it was), and every other block is
// there as in the standard run.
TEST(RunSequence, ChosenRingLengthsAndFold) {
  struct Row {
    bool fold;
    const char* fold_line;  // null: none
  };
  for (const Row& row : {Row{true, "Prismatic fold: 3 \xE2\x86\x92 6 instances"}, Row{false, nullptr}}) {
    SCOPED_TRACE(row.fold ? "fold" : "no fold");
    RunConfig config{7u, nullptr, nullptr, 3, 2};
    config.instances = 3;
    config.slots_per_instance = 2;
    config.fold = row.fold;
    RunHooks hooks;
    const RunResult r = run(config, &hooks);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> got = lines_of(r.out);
    const auto has = [&](const std::string& line) {
      return std::find(got.begin(), got.end(), line) != got.end();
    };
    EXPECT_TRUE(has("[Bootloader] 3 instances, 6 total slots")) << r.out;
    EXPECT_TRUE(has("Extended evolution (2 steps)...")) << r.out;
    EXPECT_EQ(r.out.find("Prismatic fold") != std::string::npos, row.fold_line != nullptr);
    if (row.fold_line) {
      EXPECT_TRUE(has(row.fold_line)) << r.out;
    }
    EXPECT_EQ(got.back(), "=== ORVANE V2.7 OPERATIONAL ===");
    EXPECT_EQ(hooks.stats.pools_left, 0);
    EXPECT_EQ(hooks.stats.heap_left, 0);
  }
}

// Without a checkpoint store the run goes on: no save line, an empty report,
// status 0. The store's record is the first allocation after the lattice's,
// whose count is taken from a bring-up of its own.
TEST(RunSequence, MissingCheckpointStoreRunsWithoutCheckpoints) {
  uint64_t store_attempt = 0;
  {
    TestContext probe;
    Lattice* l = lattice_init(probe, RUN_INSTANCES, RUN_SLOTS_PER_INSTANCE);
    ASSERT_NE(l, nullptr);
    store_attempt = probe->mem.attempts;
    lattice_free(l);
  }

  RunHooks hooks(Refusals::at(store_attempt));
  const RunResult r = run(RunConfig{1u, nullptr, nullptr, 101, 1}, &hooks);
  EXPECT_EQ(hooks.stats.failures, 1u);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("[Checkpoint]"), std::string::npos);
  EXPECT_NE(r.out.find("\nCheckpoints: 0 snapshots\n\nPrismatic fold: 4096 \xE2\x86\x92 8192 instances\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("[Bootloader] 101 steps done."), std::string::npos);
  const std::string closing = "\n\n=== ORVANE V2.7 OPERATIONAL ===\n";
  ASSERT_GE(r.out.size(), closing.size());
  EXPECT_EQ(r.out.substr(r.out.size() - closing.size()), closing);
  EXPECT_EQ(hooks.stats.pools_left, 0);
  EXPECT_EQ(hooks.stats.heap_left, 0);
}

// Output refused from its first byte, or from inside the boot run's first
// line (whole or cut in the middle). The run must notice at its next check,
// before the slot report, whose first slot access would make the first chunk
// (its record refused here, so that a run that went on is seen without its
// cost); then release what it made and end with status 2, printing nothing
// about it (the program does, knowing the cause). From the first byte on,
// the run ends before the lattice is brought up: nothing is allocated at all.
TEST(RunSequence, UnwritableOutputEndsTheRunAtItsNextCheck) {
  const std::string opening = "[RTC] Software fallback (CLOCK_MONOTONIC)\n=== VELQ Orvane V2.7 ===\n\n";
  struct Row {
    Refusal how;
    size_t accepted;
  };
  const Row rows[] = {
      {Refusal::kDevFull, 0},
      {Refusal::kSizeLimit, opening.size()},
      {Refusal::kSizeLimit, opening.size() + 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(Unwritable::name(row.how)) + ", " + std::to_string(row.accepted) + " bytes");
    FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    RunHooks hooks(Refusals::of_size(sizeof(SlotChunk)));
    int status = -1;
    {
      Unwritable sink(row.how, row.accepted);
      ASSERT_NE(sink.line_stream(), nullptr);
      status = run_sequence_config(hooks.on(RunConfig{1u, sink.line_stream(), err, 0, 0}));
    }
    EXPECT_EQ(status, RUN_EXIT_WRITE_FAILED);
    EXPECT_EQ(slurp(err), "");
    EXPECT_EQ(hooks.stats.failures, 0u) << "the run went on to the slot report";
    if (row.accepted == 0) {
      EXPECT_EQ(hooks.stats.attempts, 0u) << "allocated with nowhere to write";
    }
    EXPECT_EQ(hooks.stats.pools_left, 0);
    EXPECT_EQ(hooks.stats.heap_left, 0);
    std::fclose(err);
  }
}

// A stop belongs to its run: a run whose owner asked it to stop before it
// began ends after its opening lines, with the stop's status and nothing
// allocated, and its JSON names the stop; a run beside it, on a flag of its
// own, goes on to its end.
TEST(RunSequence, AStopOnItsOwnFlagEndsThatRunAlone) {
  char tmpl[] = "/tmp/orvane-stop-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string json = std::string(tmpl) + "/r.json";
  RunConfig config{7u, nullptr, nullptr, 1, 1};
  config.instances = 2;
  RunHooks stopped, going;
  ASSERT_TRUE(stop_request(&stopped.stop, STOP_TERMINATE));
  config.json_path = json.c_str();
  const RunResult a = run(config, &stopped);
  const std::string doc = slurp_path(json);
  config.json_path = nullptr;
  const RunResult b = run(config, &going);

  EXPECT_EQ(a.status, stop_status(STOP_TERMINATE));
  EXPECT_EQ(a.out, "[RTC] Software fallback (CLOCK_MONOTONIC)\n=== VELQ Orvane V2.7 ===\n\n");
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(stopped.stats.attempts, 0u);
  const nlohmann::json d = nlohmann::json::parse(doc, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(d.is_discarded()) << doc;
  EXPECT_EQ(d.value("stopped_by", ""), "SIGTERM");
  EXPECT_EQ(d.value("complete", true), false);
  EXPECT_EQ(d.value("exit_status", -1), stop_status(STOP_TERMINATE));

  EXPECT_EQ(b.status, 0);
  EXPECT_EQ(b.err, "");
  const std::string closing = "\n\n=== ORVANE V2.7 OPERATIONAL ===\n";
  ASSERT_GE(b.out.size(), closing.size());
  EXPECT_EQ(b.out.substr(b.out.size() - closing.size()), closing);
  ::unlink(json.c_str());
  ::rmdir(tmpl);
}

// The model's error lines go to the run's error stream, after the report
// lines printed before them: with both streams appending to one file (as
// on a terminal; the report's stream fully buffered), the four refused
// mantissas of the boot run's constants (PHI, PI and their two
// temporaries) show between its first line and the line that announces the
// constants.
TEST(RunSequence, ErrorLinesFollowTheReportLinesBeforeThem) {
  char tmpl[] = "/tmp/orvane-lines-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/terminal";
  FILE* out = std::fopen(path.c_str(), "a");
  FILE* err = std::fopen(path.c_str(), "a");
  ASSERT_TRUE(out && err);
  RunHooks hooks(Refusals::of_size(ap_words_for_bits(4096) * sizeof(uint64_t)));
  RunConfig config = hooks.on(RunConfig{1u, out, err, 1, 1});
  config.instances = 2;
  config.slots_per_instance = 1;
  EXPECT_EQ(run_sequence_config(config), 0);
  std::fclose(out);
  std::fclose(err);
  const std::string text = slurp_path(path);
  ::unlink(path.c_str());
  ::rmdir(tmpl);
  const std::string begin = "[Bootloader] Initializing VELQ Orvane (APA V2.7)...\n";
  const size_t first = text.find(begin);
  const size_t announce = text.find("[Bootloader] Constants");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(announce, std::string::npos) << text;
  const std::string between = text.substr(first + begin.size(), announce - first - begin.size());
  std::string four;
  for (int k = 0; k < 4; ++k) four += "Error: Failed to allocate mantissa.\n";
  EXPECT_EQ(between, four);
  EXPECT_EQ(text.find("Error:"), first + begin.size()) << "none before the boot run's first line";
  EXPECT_GT(hooks.stats.failures, 0u);
}

}  // namespace
