// Whole runs with the options' files: the trace, the phases and the JSON
// agree with the printed report, and a run that is observed is the same run
// as one that is not. Also the extended evolution's lines and events, where a
// lock has to keep its place between the progress lines.
//
// The runs are seed 1 cut to 101 boot and 2 extended steps (one checkpoint,
// one progress line), made once for the suite: without files, with a trace
// alone, and with all three files.
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/rtc.h"
#include "report/build_info.h"
#include "report/version.h"
#include "run/run.h"
#include "support/capture.h"
#include "support/run_hooks.h"
#include "support/slurp.h"
#include "xmath/xmath.h"

namespace {

using Json = nlohmann::json;

constexpr int32_t kBoot = 101;
constexpr int32_t kExtended = 2;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1)
    out.push_back(s.substr(start, at - start));
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

std::string format(const char* fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

uint64_t bits_of(double x) {
  return std::bit_cast<uint64_t>(x);
}

// A number of a CSV field, which must be the whole field.
bool number(const std::string& field, double* x) {
  char* end = nullptr;
  *x = std::strtod(field.c_str(), &end);
  return !field.empty() && end == field.c_str() + field.size();
}

// One run, its streams, files and allocation attempts (index and size of each).
struct Outcome {
  int64_t before = 0, after = 0;  // the wall clock around the run
  int status = -1;
  std::string out, err, trace, phases, json;
  std::vector<std::pair<uint64_t, size_t>> allocations;
};

bool record_allocation(uint64_t index, size_t bytes, void* ctx) {
  static_cast<Outcome*>(ctx)->allocations.emplace_back(index, bytes);
  return false;
}

Outcome run_with(bool trace, bool phases, bool json) {
  char tmpl[] = "/tmp/orvane-run-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
  const std::string trace_path = dir + "/trace.csv", phases_path = dir + "/phases.csv",
                    json_path = dir + "/run.json";
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  RunConfig config{1u, out, err, kBoot, kExtended};
  if (trace) config.trace_path = trace_path.c_str();
  if (phases) config.phases_path = phases_path.c_str();
  if (json) config.json_path = json_path.c_str();
  Outcome o;
  RunHooks hooks;
  config = hooks.on(config);
  config.mem_fail = &record_allocation;  // refuses nothing
  config.mem_fail_ctx = &o;
  o.before = rtc_wall_s();
  o.status = run_sequence_config(config);
  o.after = rtc_wall_s();
  o.out = slurp(out);
  o.err = slurp(err);
  std::fclose(out);
  std::fclose(err);
  for (auto [wanted, path, text] : {std::tuple{trace, trace_path, &o.trace},
                                    std::tuple{phases, phases_path, &o.phases},
                                    std::tuple{json, json_path, &o.json}}) {
    if (!wanted) continue;
    *text = slurp_path(path);
    ::unlink(path.c_str());
  }
  ::rmdir(dir.c_str());
  return o;
}

class RunFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    plain_ = run_with(false, false, false);
    traced_ = run_with(true, false, false);
    all_ = run_with(true, true, true);
  }
  // The printed line that starts with `prefix`, or "".
  static std::string line_starting(const std::string& prefix) {
    for (const std::string& line : split(plain_.out, '\n'))
      if (line.rfind(prefix, 0) == 0) return line;
    return "";
  }
  static Outcome plain_, traced_, all_;
};
Outcome RunFilesTest::plain_, RunFilesTest::traced_, RunFilesTest::all_;

// Observing a run does not change it: the same report and error bytes, the
// same trace rows whether or not the phases and the JSON are read too, and
// the same allocations (so the same chunks) in the same order as without any
// file. The report is the run's own: every line of it depends on the random
// draws, which a chunk made early or a slot made out of order would move.
TEST_F(RunFilesTest, ObservingARunLeavesItUnchanged) {
  EXPECT_EQ(plain_.status, 0);
  for (const Outcome* o : {&traced_, &all_}) {
    EXPECT_EQ(o->status, 0);
    EXPECT_TRUE(o->out == plain_.out) << o->out;
    EXPECT_EQ(o->err, plain_.err);
    EXPECT_EQ(o->allocations, plain_.allocations);
  }
  EXPECT_EQ(plain_.err, "");
  EXPECT_FALSE(traced_.trace.empty());
  EXPECT_TRUE(all_.trace == traced_.trace);
}

// The trace: a header and one row per step, every field of every row reads
// as what it should be, t is exactly the steps taken times 2^-15, and the rows
// of the steps the report shows agree with the report's lines after rounding.
TEST_F(RunFilesTest, TraceHasARowPerStepThatAgreesWithTheReport) {
  const std::vector<std::string> rows = split(all_.trace, '\n');
  ASSERT_EQ(rows.size(), size_t{1 + kBoot + kExtended});
  EXPECT_EQ(rows[0], "seed,phase,step,t,var,omega,consensus,locked,order,mean_phase");
  struct Values {
    double t, var, omega, order, mean_phase;
    int consensus;
  };
  std::vector<Values> boot, extended;
  for (size_t k = 1; k < rows.size(); ++k) {
    SCOPED_TRACE(rows[k]);
    const std::vector<std::string> f = split(rows[k], ',');
    ASSERT_EQ(f.size(), 10u);
    const bool is_boot = k <= size_t{kBoot};
    std::vector<Values>& list = is_boot ? boot : extended;
    EXPECT_EQ(f[0], "1");
    EXPECT_EQ(f[1], is_boot ? "boot" : "extended");
    EXPECT_EQ(f[2], std::to_string(list.size()));
    Values v{};
    ASSERT_TRUE(number(f[3], &v.t) && number(f[4], &v.var) && number(f[5], &v.omega));
    EXPECT_EQ(v.t, static_cast<double>(k) * 0x1p-15);  // sums of 2^-15 are exact
    v.consensus = std::atoi(f[6].c_str());
    EXPECT_EQ(f[6], std::to_string(v.consensus));
    EXPECT_EQ(f[7], "0");  // no lock in this run
    ASSERT_TRUE(number(f[8], &v.order) && number(f[9], &v.mean_phase));
    EXPECT_TRUE(v.order >= 0.0 && v.order <= 1.0) << v.order;
    EXPECT_TRUE(v.mean_phase >= -3.141592653589794 && v.mean_phase <= 3.141592653589794) << v.mean_phase;
    list.push_back(v);
  }
  const Values& saved = boot[100];
  EXPECT_EQ(line_starting("[Checkpoint] Saved evo 100"),
            format("[Checkpoint] Saved evo 100 (total: 1, var=%.6f)", saved.var));
  const Values& last = boot.back();
  EXPECT_EQ(line_starting("[Bootloader] 101 steps done."),
            format("[Bootloader] 101 steps done.  omega=%.6f  t=%.6f  var=%.6f", last.omega, last.t,
                   last.var));
  const Values& progress = extended[0];
  EXPECT_EQ(line_starting("  step=0 "),
            format("  step=0  var=%.6f  consensus=%d", progress.var, progress.consensus));
}

// The JSON parses, holds the seed and how it was chosen, and its numbers give
// the printed report back: every line that shows a number, printed again from
// the document with the report's own format, is the line the run printed.
TEST_F(RunFilesTest, JsonGivesThePrintedReportBack) {
  const Json d = Json::parse(all_.json, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(d.is_discarded()) << all_.json;
  EXPECT_EQ(d.at("program"), "orvane");
  EXPECT_EQ(d.at("version"), ORVANE_VERSION);
  EXPECT_EQ(d.at("seed"), 1);
  EXPECT_EQ(d.at("seed_from_clock"), false);
  EXPECT_EQ(d.at("math"), xm_math_name(xm_math(XM_AUTO)));
  EXPECT_EQ(d.at("boot_steps"), kBoot);
  EXPECT_EQ(d.at("extended_steps"), kExtended);
  EXPECT_EQ(d.at("parameters"), (Json{{"boot_steps", kBoot},
                                      {"extended_steps", kExtended},
                                      {"instances", 4096},
                                      {"slots_per_instance", 4},
                                      {"fold", true}}));
  EXPECT_EQ(d.at("locks"), Json::array());
  EXPECT_EQ(d.at("complete"), true);
  EXPECT_EQ(d.at("exit_status"), 0);

  std::string report = "[RTC] Software fallback (CLOCK_MONOTONIC)\n=== VELQ Orvane V2.7 ===\n\n";
  report += "[Bootloader] Initializing VELQ Orvane (APA V2.7)...\n";
  report += "[Bootloader] Constants PHI=1.618033988749895e+00  PI=3.141592653589793e+00\n";
  const Json& boot = d.at("boot");
  report += format("[Bootloader] %d instances, %d total slots\n", boot.at("instances").get<int>(),
                   boot.at("slots").get<int>());
  report += "[Bootloader] Quantum layer: disabled (build with -DLL_QUANTUM_ENABLED)\n";
  for (const Json& s : d.at("checkpoint_saves"))
    report += format("[Checkpoint] Saved evo %d (total: %d, var=%.6f)\n", s.at("evo").get<int>(),
                     s.at("total").get<int>(), s.at("var").get<double>());
  report += format("[Bootloader] %d steps done.  omega=%.6f  t=%.6f  var=%.6f\n", boot.at("steps").get<int>(),
                   boot.at("omega").get<double>(), boot.at("t").get<double>(), boot.at("var").get<double>());
  report += "\nHigh-Precision Constants:\n";
  for (const char* name : {"phi", "pi"}) {
    const Json& c = d.at("constants").at(name);
    report += format(name[1] == 'h' ? "  PHI: %.15e  exp=%lld  words=%llu\n" : "  PI:  %.15e  exp=%lld  words=%llu\n",
                     c.at("value").get<double>(), c.at("exp").get<long long>(), c.at("words").get<unsigned long long>());
  }
  report += "\nFirst 8 slots:\n";
  for (const Json& s : d.at("first_slots"))
    report += format("  D%d: |A|=%.6e  phi=%.3f  w=%.3f  base=%.6f  exp=%lld  flags=0x%x%s\n",
                     s.at("slot").get<int>() + 1, s.at("amp").get<double>(), s.at("phi").get<double>(),
                     s.at("w").get<double>(), s.at("base").get<double>(), s.at("exp").get<long long>(),
                     s.at("flags").get<unsigned>(), (s.at("flags").get<unsigned>() & SLOT_QUANTUM) ? "  [Q]" : "");
  report += format("\nCheckpoints: %d snapshots\n", static_cast<int>(d.at("checkpoints").size()));
  for (const Json& c : d.at("checkpoints"))
    report += format("  evo=%d  weight=%.4f  var=%.6f\n", c.at("evo").get<int>(), c.at("weight").get<double>(),
                     c.at("var").get<double>());
  report += format("\nPrismatic fold: %d \xE2\x86\x92 %d instances\n", d.at("fold").at("instances_before").get<int>(),
                   d.at("fold").at("instances_after").get<int>());
  report += format("\nExtended evolution (%d steps)...\n", d.at("extended").at("steps").get<int>());
  for (const Json& p : d.at("extended").at("progress"))
    report += format("  step=%d  var=%.6f  consensus=%d\n", p.at("step").get<int>(), p.at("var").get<double>(),
                     p.at("consensus").get<int>());
  report += "\n=== ORVANE V2.7 OPERATIONAL ===\n";
  EXPECT_EQ(report, all_.out);

  const Json& fin = d.at("final");
  EXPECT_EQ(fin.at("evo"), kBoot + kExtended);
  EXPECT_EQ(fin.at("instances"), 8192);
  EXPECT_EQ(fin.at("slots"), 32768);
  EXPECT_EQ(fin.at("locked"), false);
  EXPECT_EQ(fin.at("t").get<double>(), (kBoot + kExtended) * 0x1p-15);

  // The order parameter and the mean phase, which the report does not print,
  // are the trace's at the same steps, bit for bit.
  const std::vector<std::string> rows = split(all_.trace, '\n');
  auto trace_at = [&](size_t row, size_t field) {
    double v = NAN;
    EXPECT_TRUE(number(split(rows.at(row), ',').at(field), &v)) << rows.at(row);
    return v;
  };
  struct Where {
    const Json* j;
    size_t row;
  };
  std::vector<Where> where = {{&boot, size_t{kBoot}}, {&fin, size_t{kBoot + kExtended}}};
  for (const Json& p : d.at("extended").at("progress"))
    where.push_back({&p, size_t{kBoot} + 1 + p.at("step").get<size_t>()});
  for (const Where& w : where) {
    SCOPED_TRACE(w.row);
    EXPECT_EQ(bits_of(w.j->at("order").get<double>()), bits_of(trace_at(w.row, 8)));
    EXPECT_EQ(bits_of(w.j->at("mean_phase").get<double>()), bits_of(trace_at(w.row, 9)));
  }
}

// Where the run came from: the "build" object with the version, revision,
// compiler, system, architecture and math layer, then the start and end in
// UTC (between the wall clock's readings around the run) and the time it
// took, beside it at the top of the document; a complete run names no signal.
TEST_F(RunFilesTest, JsonSaysWhereTheRunCameFrom) {
  const nlohmann::ordered_json d = nlohmann::ordered_json::parse(all_.json, nullptr, false);
  ASSERT_FALSE(d.is_discarded());
  std::vector<std::string> keys;
  for (const auto& item : d.items()) keys.push_back(item.key());
  ASSERT_GE(keys.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6),
            (std::vector<std::string>{"program", "version", "build", "started_at", "finished_at", "elapsed_s"}));
  const auto& build = d.at("build");
  std::vector<std::string> build_keys;
  for (const auto& item : build.items()) {
    build_keys.push_back(item.key());
    EXPECT_TRUE(item.value().is_string() && !item.value().get<std::string>().empty()) << item.key();
  }
  EXPECT_EQ(build_keys, (std::vector<std::string>{"version", "revision", "compiler", "os", "arch", "math"}));
  EXPECT_EQ(build.at("version"), ORVANE_VERSION);
  EXPECT_EQ(build.at("version"), d.at("version"));
  EXPECT_EQ(build.at("math"), xm_math_name(xm_math(XM_AUTO)));
  const RunBuild b = run_build();
  EXPECT_EQ(build.at("revision"), b.revision);
  EXPECT_EQ(build.at("os"), "linux");
  char before[RTC_UTC_TEXT_BYTES], after[RTC_UTC_TEXT_BYTES];
  rtc_utc_text(all_.before, before);
  rtc_utc_text(all_.after, after);
  const std::string started = d.at("started_at"), finished = d.at("finished_at");
  EXPECT_TRUE(before <= started && started <= finished && finished <= std::string(after))
      << before << " " << started << " " << finished << " " << after;
  EXPECT_TRUE(d.at("elapsed_s").is_number() && d.at("elapsed_s").get<double>() >= 0.0);
  EXPECT_LE(d.at("elapsed_s").get<double>(), static_cast<double>(all_.after - all_.before + 1));
  EXPECT_TRUE(d.at("stopped_by").is_null());
}

// The phases: every slot of the ring at the one checkpoint (16,384 rows) and
// at the end (32,768, after the fold). The checkpoint comes after the boot
// run's last step, so its first eight rows are the slots of the slot report.
TEST_F(RunFilesTest, PhasesHoldEverySlotAtTheCheckpointAndTheEnd) {
  const std::vector<std::string> rows = split(all_.phases, '\n');
  ASSERT_EQ(rows.size(), size_t{1 + 16384 + 32768});
  EXPECT_EQ(rows[0], "seed,at,step,slot,phi,amp");
  for (size_t k = 1; k < rows.size(); ++k) {
    const bool at_checkpoint = k <= 16384;
    const size_t slot = at_checkpoint ? k - 1 : k - 1 - 16384;
    const std::string head = at_checkpoint ? "1,checkpoint,100," : "1,end,103,";
    const std::vector<std::string> f = split(rows[k], ',');
    double phi = 0.0, amp = 0.0;
    ASSERT_TRUE(rows[k].rfind(head + std::to_string(slot) + ",", 0) == 0 && f.size() == 6 &&
                number(f[4], &phi) && number(f[5], &amp))
        << rows[k];
    if (k <= 8) {
      const std::string d_line = line_starting(format("  D%zu: ", k));
      EXPECT_EQ(d_line.substr(0, d_line.find("  w=")), format("  D%zu: |A|=%.6e  phi=%.3f", k, amp, phi));
    }
  }
}

// --- The extended evolution ---------------------------------------------------

// The pieces of a run on a context of its own, seeded `seed`, with the text
// report in a temporary file: a ring of 16 slots (4 instances of 4) in the
// first chunk.
class ExtendedRun {
 public:
  explicit ExtendedRun(uint32_t seed) : config{seed, cap.out_file(), cap.err_file()} {
    run_context_init(&run, config);
    run.lattice = lattice_init(&run.sim, 4);
  }
  ~ExtendedRun() { run_context_release(&run); }
  ExtendedRun(const ExtendedRun&) = delete;
  ExtendedRun& operator=(const ExtendedRun&) = delete;

  Capture cap;
  RunConfig config;
  RunContext run;
};

// Its header, then a progress line after every step whose number is a
// multiple of 100, showing that step's spread and counter: those of the same
// lattice stepped on its own.
TEST(RunExtended, ProgressLinesShowTheValuesAfterTheirStep) {
  TestContext twin_ctx(5u);
  Lattice* twin = lattice_init(twin_ctx, 4);
  ASSERT_NE(twin, nullptr);
  std::string expected = "\nExtended evolution (201 steps)...\n";
  for (int step = 0; step < 201; ++step) {
    lattice_step(twin, RUN_DT);
    if (step % 100 == 0)
      expected += format("  step=%d  var=%.6f  consensus=%d\n", step, twin->var, twin->consensus_count);
  }
  ExtendedRun e(5u);
  ASSERT_NE(e.run.lattice, nullptr);
  EXPECT_TRUE(run_extended(&e.run, 201));
  EXPECT_EQ(e.cap.out(), expected);
  EXPECT_EQ(e.cap.err(), "");
  EXPECT_EQ(twin_ctx.err(), "");
  EXPECT_EQ(e.run.lattice->var, twin->var);
  EXPECT_EQ(e.run.sim.rng, twin_ctx->rng);
  lattice_free(twin);
}

// Frozen slots at almost the same phase are measured but never advanced: every
// step is quiet, and the 100th (step 99) locks the domain. The lock line comes
// between the progress lines of steps 0 and 100, as it is printed during the
// step (with t and evo from before it); the counter shown is 1 after step 0
// and 0 after the lock. The trace marks the lock from step 99 on, and the JSON
// records it once.
TEST(RunExtended, LockKeepsItsPlaceBetweenProgressLines) {
  char tmpl[] = "/tmp/orvane-ext-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string trace = std::string(tmpl) + "/t.csv", json = std::string(tmpl) + "/r.json";
  ExtendedRun e(3u);
  ASSERT_NE(e.run.lattice, nullptr);
  for (int32_t i = 0; i < 16; ++i) {
    Slot* s = lattice_get_slot(e.run.lattice, i);
    ASSERT_NE(s, nullptr);
    s->flags = SLOT_FROZEN;
    s->phi = 2.0 + 1e-8 * i;
  }
  e.config.trace_path = trace.c_str();
  e.config.json_path = json.c_str();
  ASSERT_EQ(run_sinks_open(&e.run.sinks, e.config, e.cap.err_file()), RUN_OPEN_OK);
  const uint32_t start = e.run.sim.rng;
  EXPECT_TRUE(run_extended(&e.run, 250));
  EXPECT_EQ(run_sinks_close(&e.run.sinks, 0, e.cap.err_file()), 0);

  EXPECT_EQ(e.cap.out(), "\nExtended evolution (250 steps)...\n"
                       "  step=0  var=0.000000  consensus=1\n" +
                           format("[CONSENSUS] Domain locked at t=%.4f (var=%.6f, evo=%d)!\n", 99 * RUN_DT,
                                  0.0, 99) +
                           "  step=100  var=0.000000  consensus=0\n"
                           "  step=200  var=0.000000  consensus=0\n");
  EXPECT_EQ(e.cap.err(), "");
  EXPECT_EQ(e.run.sim.rng, start) << "no slot was advanced";

  const std::vector<std::string> rows = split(slurp_path(trace), '\n');
  ASSERT_EQ(rows.size(), 250u);  // no START event here, so no header either
  for (size_t k = 0; k < rows.size(); ++k)
    EXPECT_EQ(split(rows[k], ',')[7], k < 99 ? "0" : "1") << rows[k];
  const Json d = Json::parse(slurp_path(json), nullptr, false);
  ASSERT_TRUE(d.contains("locks")) << d;
  ASSERT_EQ(d.at("locks").size(), 1u);
  const Json& lock = d.at("locks")[0];
  EXPECT_EQ(lock.at("phase"), "extended");
  EXPECT_EQ(lock.at("step"), 99);
  EXPECT_EQ(lock.at("evo"), 99);
  EXPECT_EQ(lock.at("t").get<double>(), 99 * RUN_DT);
  EXPECT_EQ(d.at("exit_status"), 0);
  ::unlink(trace.c_str());
  ::unlink(json.c_str());
  ::rmdir(tmpl);
}

}  // namespace

namespace {

// A strict run whose allocation failed: the JSON document records the status
// the run ends with (3), not the 0 it would have had without strict.
TEST(RunStrictJson, RecordsTheStrictStatus) {
  char tmpl[] = "/tmp/orvane-strict-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string json = std::string(tmpl) + "/r.json";
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  RunConfig config{1u, out, err, 5, 5};
  config.json_path = json.c_str();
  config.strict = true;
  RunHooks hooks(Refusals::at(2));  // the checkpoint store: a failure the run goes on after
  const int status = run_sequence_config(hooks.on(config));
  EXPECT_EQ(status, RUN_EXIT_STRICT);
  EXPECT_EQ(slurp(err), "orvane: 1 allocation failed; the results are not those of seed 1\n");
  const Json d = Json::parse(slurp_path(json), nullptr, false);
  ASSERT_FALSE(d.is_discarded());
  EXPECT_EQ(d.at("complete"), true);
  EXPECT_EQ(d.at("exit_status"), RUN_EXIT_STRICT);
  std::fclose(out);
  std::fclose(err);
  ::unlink(json.c_str());
  ::rmdir(tmpl);
}

}  // namespace
