// The event stream's readers on their own: the text report's bytes for each
// event, the phases reader leaving the lattice as it found it, and the files'
// failures (a path that cannot be opened, real write errors) with their
// reasons. Whole runs with the files are in run_files_test.cc.
#include "report/events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "run/run.h"
#include "support/capture.h"
#include "support/slurp.h"
#include "support/unwritable.h"

namespace {

std::string text_of(const RunEvent& e) {
  Capture cap;
  run_text_event(cap.out_file(), e);
  return cap.out();
}

// A fresh path in a directory of the test's own, removed with it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/orvane-events-XXXXXX";
    dir_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    for (const std::string& p : made_) ::unlink(p.c_str());
    ::rmdir(dir_.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path(const std::string& name) {
    made_.push_back(dir_ + "/" + name);
    return made_.back();
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::vector<std::string> made_;
};

// Every line the text report can print, from the event that carries its
// values. The lattice and the store are plain records here: the text reader
// reads only their fields.
TEST(TextReport, EachEventPrintsItsLines) {
  Lattice l{};
  l.instances = 4096;
  l.slots_per_instance = 4;
  l.omega = 0.000152587890625;
  l.t = 0.0152587890625;
  l.var = 1.8118873119;
  l.consensus_count = 7;
  l.lock_t = 1.23456;
  l.lock_var = 4.2e-7;
  l.lock_evo = 349;
  Checkpoint entries[4] = {{100, 0, 1.8118891, 0.0, 0.857375},
                           {200, 0, 1.8118889, 0.0, 0.9025},
                           {300, 0, 0.25, 0.0, 0.95},
                           {400, 0, 1.8118876, 0.0, 1.0}};
  CheckpointStore store{entries, 4, 10};
  CheckpointStore empty{entries, 0, 10};
  CheckpointSaved saved{true, false, {}, 3};
  CheckpointSaved pruned{true, true, {100, 0, 0.0, 0.0, 0.6302494097246091}, 10};
  const RunSlotLine slots[3] = {
      {0, 2.972339e-02, 2.832, 1.176, 1.624664, -12, 0x0},
      {2, 0.5, 6.2831, 1.0, 1.6180339, -5000000000, SLOT_QUANTUM | 0x1},  // D2 is missing
      {7, 0.0, 0.0, 0.0, 0.0, 4294967297, 0x16},
  };

  struct Row {
    const char* name;
    RunEvent event;
    const char* text;
  };
  const Row rows[] = {
      {"start", {.kind = RUN_EV_START},
       "[RTC] Software fallback (CLOCK_MONOTONIC)\n=== VELQ Orvane V2.7 ===\n\n"},
      {"boot begin", {.kind = RUN_EV_BOOT_BEGIN}, "[Bootloader] Initializing VELQ Orvane (APA V2.7)...\n"},
      {"no lattice", {.kind = RUN_EV_BOOT_NO_LATTICE}, "[Bootloader] ERROR: Lattice NULL.\n"},
      {"boot ready", {.kind = RUN_EV_BOOT_READY, .lattice = &l},
       "[Bootloader] Constants PHI=1.618033988749895e+00  PI=3.141592653589793e+00\n"
       "[Bootloader] 4096 instances, 16384 total slots\n"
       "[Bootloader] Quantum layer: disabled (build with -DLL_QUANTUM_ENABLED)\n"},
      {"lock", {.kind = RUN_EV_LOCK, .step = 12, .lattice = &l},
       "[CONSENSUS] Domain locked at t=1.2346 (var=0.000000, evo=349)!\n"},
      {"step", {.kind = RUN_EV_STEP, .lattice = &l}, ""},
      {"save", {.kind = RUN_EV_CHECKPOINT, .step = 300, .lattice = &l, .store = &store, .saved = saved},
       "[Checkpoint] Saved evo 300 (total: 3, var=1.811887)\n"},
      {"save after a prune",
       {.kind = RUN_EV_CHECKPOINT, .step = 1100, .lattice = &l, .store = &store, .saved = pruned},
       "[Checkpoint] Pruned evo 100 (weight=0.6302)\n[Checkpoint] Saved evo 1100 (total: 10, var=1.811887)\n"},
      {"no store", {.kind = RUN_EV_CHECKPOINT, .step = 100, .lattice = &l}, ""},
      {"boot done", {.kind = RUN_EV_BOOT_DONE, .step = 500, .lattice = &l},
       "[Bootloader] 500 steps done.  omega=0.000153  t=0.015259  var=1.811887\n"},
      {"constants",
       {.kind = RUN_EV_CONSTANTS, .phi = {1.618033988749895, 1, 64}, .pi = {3.141592653589793, 2, 64}},
       "\nHigh-Precision Constants:\n"
       "  PHI: 1.618033988749895e+00  exp=1  words=64\n"
       "  PI:  3.141592653589793e+00  exp=2  words=64\n"},
      // Numbered by slot index, a missing slot leaves a gap; the [Q] suffix
      // follows the flags; 64-bit exponents print whole.
      {"slots", {.kind = RUN_EV_SLOTS, .slots = slots, .slot_count = 3},
       "\nFirst 8 slots:\n"
       "  D1: |A|=2.972339e-02  phi=2.832  w=1.176  base=1.624664  exp=-12  flags=0x0\n"
       "  D3: |A|=5.000000e-01  phi=6.283  w=1.000  base=1.618034  exp=-5000000000  flags=0x21  [Q]\n"
       "  D8: |A|=0.000000e+00  phi=0.000  w=0.000  base=0.000000  exp=4294967297  flags=0x16\n"},
      {"no slots", {.kind = RUN_EV_SLOTS}, "\nFirst 8 slots:\n"},
      {"checkpoint report", {.kind = RUN_EV_CHECKPOINTS, .store = &store},
       "\nCheckpoints: 4 snapshots\n"
       "  evo=100  weight=0.8574  var=1.811889\n"
       "  evo=200  weight=0.9025  var=1.811889\n"
       "  evo=300  weight=0.9500  var=0.250000\n"
       "  evo=400  weight=1.0000  var=1.811888\n"},
      {"empty store", {.kind = RUN_EV_CHECKPOINTS, .store = &empty}, "\nCheckpoints: 0 snapshots\n"},
      {"no store's report", {.kind = RUN_EV_CHECKPOINTS}, "\nCheckpoints: 0 snapshots\n"},
      {"fold begin", {.kind = RUN_EV_FOLD_BEGIN, .lattice = &l}, "\nPrismatic fold: 4096 \xE2\x86\x92 "},
      {"fold done", {.kind = RUN_EV_FOLD_DONE, .lattice = &l}, "4096 instances\n"},
      {"extended", {.kind = RUN_EV_EXTENDED_BEGIN, .step = 1000, .lattice = &l},
       "\nExtended evolution (1000 steps)...\n"},
      {"progress", {.kind = RUN_EV_PROGRESS, .step = 900, .lattice = &l},
       "  step=900  var=1.811887  consensus=7\n"},
      {"final", {.kind = RUN_EV_FINAL, .lattice = &l, .complete = true}, ""},
      {"end", {.kind = RUN_EV_END, .complete = true}, "\n=== ORVANE V2.7 OPERATIONAL ===\n"},
      {"end early", {.kind = RUN_EV_END}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text_of(row.event), row.text);
  }
}

// A ring of 16 slots in the first chunk, of which the run has reached only
// slots 0..10: the phases reader writes a row for each of those and for no
// other, and afterwards the chunk has made no further slot, no chunk has been
// created and the generator has not moved (lattice_get_slot would have made
// the rest, and created chunk 1 for an index beyond the first chunk).
TEST(PhasesReader, ReadsOnlySlotsTheRunMadeAndChangesNothing) {
  TestContext ctx(7u);
  Lattice* l = lattice_init(ctx, 4);
  ASSERT_NE(l, nullptr);
  ASSERT_NE(lattice_get_slot(l, 10), nullptr);
  const SlotChunk* chunk = l->chunks[0];
  ASSERT_NE(chunk, nullptr);
  const int32_t made = chunk->made;
  ASSERT_EQ(made, 11);
  const uint32_t state = ctx->rng;
  const uint64_t attempts = ctx->mem.attempts;
  const int32_t chunks = l->num_chunks;

  TempDir dir;
  RunFile f;
  f.path = "phases";
  f.stream = std::fopen(dir.path("phases.csv").c_str(), "w");
  ASSERT_NE(f.stream, nullptr);
  CheckpointSaved saved{true, false, {}, 1};
  run_phases_event(&f, 9u, RunEvent{.kind = RUN_EV_CHECKPOINT, .step = 100, .lattice = l, .saved = saved});
  run_phases_event(&f, 9u, RunEvent{.kind = RUN_EV_FINAL, .lattice = l, .complete = false});
  std::fclose(f.stream);
  EXPECT_EQ(f.error, 0);

  EXPECT_EQ(chunk->made, made);
  EXPECT_EQ(ctx->rng, state);
  EXPECT_EQ(ctx->mem.attempts, attempts) << "the reader allocated";
  EXPECT_EQ(l->num_chunks, chunks);

  std::string want;
  for (int32_t i = 0; i < std::min(made, 16); ++i) {
    const Slot* s = lattice_made_slot(l, i);
    ASSERT_NE(s, nullptr);
    const double a = ap_to_double(s);
    char row[160];
    std::snprintf(row, sizeof row, "9,checkpoint,100,%d,%.17g,%.17g\n", i, s->phi,
                  std::sqrt(s->amp_im * s->amp_im + a * a));
    want += row;
  }
  // No end snapshot: the run was not complete.
  EXPECT_EQ(slurp_path(dir.path("phases.csv")), want);
  EXPECT_EQ(lattice_made_slot(l, 11) != nullptr, made > 11);
  EXPECT_EQ(lattice_made_slot(l, CHUNK_SLOTS), nullptr);
  lattice_free(l);
}

// Opening: a path that cannot be opened is named with its option and its
// reason (as echo_name shows a name), a missing folder as such, and the
// files opened before it are abandoned
// again: an existing file keeps its bytes and no temporary file is left.
// Nothing goes to the output stream.
TEST(RunFiles, APathThatCannotBeOpenedIsNamedWithItsReason) {
  TempDir dir;
  const std::string good = dir.path("trace.csv");
  struct Row {
    const char* name;
    std::string trace, phases, json;
    std::string line;
  };
  const std::string missing = dir.dir() + "/no-such-dir/x.json";
  const Row rows[] = {
      {"missing directory", good, "", missing, "--json: folder '" + dir.dir() + "/no-such-dir' does not exist"},
      {"a directory", "", dir.dir(), "", "--phases '" + dir.dir() + "': " + std::strerror(EISDIR)},
      {"a name to escape", good, "", dir.dir() + "/\x1b[31m/x",
       "--json: folder '" + dir.dir() + "/\\x1b[31m' does not exist"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      FILE* f = std::fopen(good.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fputs("kept\n", f);
      std::fclose(f);
    }
    Capture cap;
    RunConfig config{1u, cap.out_file(), cap.err_file()};
    config.trace_path = row.trace.empty() ? nullptr : row.trace.c_str();
    config.phases_path = row.phases.empty() ? nullptr : row.phases.c_str();
    config.json_path = row.json.empty() ? nullptr : row.json.c_str();
    RunSinks sinks;
    EXPECT_EQ(run_sinks_open(&sinks, config, cap.err_file()), RUN_OPEN_FAILED);
    EXPECT_EQ(cap.err(), "orvane: " + row.line + "\n");
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(sinks.trace.stream, nullptr);
    EXPECT_EQ(sinks.phases.stream, nullptr);
    EXPECT_EQ(sinks.json.stream, nullptr);
    EXPECT_EQ(sinks.doc, nullptr);
    EXPECT_EQ(slurp_path(good), "kept\n");
    EXPECT_EQ(::access((good + FILE_TEMP_SUFFIX).c_str(), F_OK), -1);
  }
}

// A write that fails marks the file with its own errno, read inside the
// failing call; nothing more is written after it, run_sinks_ok turns false,
// and the close names the file and the reason, and gives status 2. A device
// (/dev/full) is written in place; a file past the size limit takes part of
// the rows (a short write) first, in its temporary file, which the close
// removes: the file keeps what it held.
TEST(RunFiles, AWriteErrorNamesTheFileAndItsReason) {
  for (Refusal how : {Refusal::kDevFull, Refusal::kSizeLimit}) {
    SCOPED_TRACE(Unwritable::name(how));
    TempDir dir;
    const std::string path = how == Refusal::kDevFull ? "/dev/full" : dir.path("the-trace.csv");
    if (how == Refusal::kSizeLimit) {
      FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fputs("kept\n", f);
      std::fclose(f);
    }
    Capture cap;
    RunConfig config{1u, cap.out_file(), cap.err_file()};
    config.trace_path = path.c_str();
    RunSinks sinks;
    ASSERT_EQ(run_sinks_open(&sinks, config, cap.err_file()), RUN_OPEN_OK);
    Unwritable sink(how, 100);
    Lattice l{};
    bool ok = true;
    int rows = 0;
    for (; ok && rows < 1000; ++rows) {
      run_trace_event(&sinks.trace, 1u, RunEvent{.kind = RUN_EV_STEP, .step = rows, .lattice = &l});
      ok = run_sinks_ok(&sinks);
    }
    EXPECT_FALSE(ok) << "the failure shows when the stream's buffer is written";
    EXPECT_EQ(sinks.trace.error, sink.expected_errno());
    errno = EINVAL;
    run_file_printf(&sinks.trace, "%s", "more");
    EXPECT_EQ(sinks.trace.error, sink.expected_errno()) << "the first failure is kept";
    sink.lift();
    EXPECT_EQ(run_sinks_close(&sinks, 0, cap.err_file()), RUN_EXIT_WRITE_FAILED);
    // The temporary file is the one that failed, and the line names it.
    const std::string named = how == Refusal::kDevFull ? path : path + FILE_TEMP_SUFFIX;
    EXPECT_EQ(cap.err(), "orvane: --trace '" + named + "': " + std::strerror(sink.expected_errno()) + "\n");
    EXPECT_EQ(sinks.trace.stream, nullptr);
    if (how == Refusal::kSizeLimit) {
      EXPECT_EQ(slurp_path(path), "kept\n");
      EXPECT_EQ(::access((path + FILE_TEMP_SUFFIX).c_str(), F_OK), -1);
    }
  }
}

}  // namespace
