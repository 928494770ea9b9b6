// The library's interface: options checked as the command line checks them,
// readers that see what the files hold, and runs on several threads at once
// that each give exactly what they give alone, a stopped one included (the
// ThreadSanitizer build runs these too).
#include "orvane/orvane.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace {

struct Case {
  uint32_t seed;
  int32_t boot, extended, instances, slots;
  bool fold;
};

// Small rings and short runs, each a different path: the standard ring,
// rows of three (no pipelined interior), rows of eight without the fold,
// single-slot rows (every slot on the general path).
constexpr Case kCases[] = {
    {1, 5, 5, 4096, 4, true},
    {7, 20, 30, 64, 3, true},
    {1765000000, 0, 40, 512, 8, false},
    {42, 30, 12, 16, 1, true},
};

// Everything a run handed its readers, as text, and how it ended.
struct Seen {
  std::string report, trace, slots, record;
  int status = -1;
  bool complete = false;
  std::string stopped_by;
  // A stop asked for by the run's own trace reader at this extended step (-1: none).
  int32_t stop_at = -1;
  OrvStop* stop = nullptr;
};

void on_report(void* user, const char* text, size_t size) {
  static_cast<Seen*>(user)->report.append(text, size);
}
void on_trace(void* user, const OrvTraceRow* r) {
  auto* seen = static_cast<Seen*>(user);
  char line[300];
  std::snprintf(line, sizeof line, "%s,%d,%a,%a,%a,%d,%d,%a,%a\n", r->phase, r->step, r->t, r->var, r->omega,
                r->consensus, r->locked ? 1 : 0, r->order, r->mean_phase);
  seen->trace += line;
  if (seen->stop && r->step == seen->stop_at && std::string(r->phase) == "extended") orv_stop_request(seen->stop);
}
void on_slot(void* user, const OrvSlotRow* r) {
  char line[200];
  std::snprintf(line, sizeof line, "%s,%d,%d,%a,%a\n", r->at, r->step, r->slot, r->phi, r->amp);
  static_cast<Seen*>(user)->slots += line;
}
void on_snapshot_end(void* user, const char* at, int32_t step, bool whole) {
  char line[100];
  std::snprintf(line, sizeof line, "end of %s %d%s\n", at, step, whole ? "" : " (cut)");
  static_cast<Seen*>(user)->slots += line;
}
void on_record(void* user, const char* json, size_t size) {
  static_cast<Seen*>(user)->record.assign(json, size);
}

// The record without its clock readings, the one part two runs never share.
std::string timeless(const std::string& json) {
  if (json.empty()) return json;
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(json);
  for (const char* key : {"started_at", "finished_at", "elapsed_s"}) doc.erase(key);
  return doc.dump(1);
}

OrvOptions options_of(const Case& c) {
  OrvOptions o;
  o.seed = c.seed;
  o.boot_steps = c.boot;
  o.extended_steps = c.extended;
  o.instances = c.instances;
  o.slots_per_instance = c.slots;
  o.fold = c.fold;
  return o;
}

void run(const OrvOptions& o, Seen* seen) {
  OrvReaders readers;
  readers.user = seen;
  readers.report = on_report;
  readers.trace = on_trace;
  readers.slot = on_slot;
  readers.snapshot_end = on_snapshot_end;
  readers.record = on_record;
  OrvResult result;
  seen->status = orv_run(&o, &readers, nullptr, seen->stop, &result);
  seen->complete = result.complete;
  seen->stopped_by = result.stopped_by ? result.stopped_by : "";
  seen->record = timeless(seen->record);
}

void expect_same(const Seen& alone, const Seen& together, const std::string& what) {
  EXPECT_EQ(together.status, alone.status) << what;
  EXPECT_EQ(together.complete, alone.complete) << what;
  EXPECT_EQ(together.stopped_by, alone.stopped_by) << what;
  EXPECT_EQ(together.report, alone.report) << what;
  EXPECT_EQ(together.trace, alone.trace) << what;
  EXPECT_EQ(together.slots, alone.slots) << what;
  EXPECT_EQ(together.record, alone.record) << what;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(OrvOptions, CheckedInTheCommandLinesWords) {
  struct Row {
    const char* what;
    OrvOptions options;
    const char* message;  // "" for options that make a run
  };
  auto with = [](auto change) {
    OrvOptions o;
    change(o);
    return o;
  };
  const Row rows[] = {
      {"the standard run", OrvOptions{}, ""},
      {"no instances", with([](OrvOptions& o) { o.instances = 0; }),
       "invalid value '0' for --instances: expected a whole number from 1 to 8388608"},
      {"negative boot steps", with([](OrvOptions& o) { o.boot_steps = -1; }),
       "invalid value '-1' for --boot-steps: expected a whole number from 0 to 2147483647"},
      {"ring beyond the slot index", with([](OrvOptions& o) { o.slots_per_instance = 1 << 20; }),
       "a ring of 4096 instances of 1048576 slots has 4294967296 slots; at most 2147483647 fit the slot index"},
      {"steps beyond the counter", with([](OrvOptions& o) { o.boot_steps = o.extended_steps = 1 << 30; }),
       "1073741824 boot and 1073741824 extended steps make 2147483648; at most 2147483647 fit the step counter"},
  };
  for (const Row& r : rows) {
    char message[300] = "unchanged";
    EXPECT_EQ(orv_options_check(&r.options, message, sizeof message), r.message[0] == '\0') << r.what;
    EXPECT_STREQ(message, r.message) << r.what;
    if (r.message[0] == '\0') continue;
    OrvResult result;  // and orv_run refuses them with that line, before anything runs
    Seen seen;
    OrvReaders readers;
    readers.user = &seen;
    readers.report = on_report;
    EXPECT_EQ(orv_run(&r.options, &readers, nullptr, nullptr, &result), 2) << r.what;
    EXPECT_EQ(result.refused, ORV_BAD_OPTIONS) << r.what;
    EXPECT_STREQ(result.error, r.message) << r.what;
    EXPECT_EQ(seen.report, "") << r.what;
  }
}

// The readers see what the files hold: the report is the standard output's
// bytes, the rows the CSV rows, the record the JSON document.
TEST(OrvRun, ReadersSeeWhatTheFilesHold) {
  TestDir dir;
  const Case c = kCases[1];
  OrvOptions o = options_of(c);
  const std::string report = dir / "r.out", trace = dir / "t.csv", phases = dir / "p.csv", json = dir / "r.json";
  o.trace_path = trace.c_str();
  o.phases_path = phases.c_str();
  o.json_path = json.c_str();
  FILE* out = std::fopen(report.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  Seen seen;
  OrvReaders readers;
  readers.user = &seen;
  readers.report = on_report;
  readers.record = on_record;
  const OrvStreams streams{out, nullptr, nullptr};
  OrvResult result;
  ASSERT_EQ(orv_run(&o, &readers, &streams, nullptr, &result), 0) << result.error;
  std::fclose(out);
  EXPECT_TRUE(result.complete);
  EXPECT_EQ(result.stopped_by, nullptr);
  EXPECT_EQ(seen.report, slurp(report));
  EXPECT_EQ(seen.record, slurp(json));
  // Every step has its trace row, and every slot of each snapshot its row.
  Seen rows;
  run(o, &rows);
  std::istringstream trace_file(slurp(trace)), phases_file(slurp(phases));
  std::string line;
  size_t trace_rows = 0, slot_rows = 0;
  while (std::getline(trace_file, line)) ++trace_rows;
  while (std::getline(phases_file, line)) ++slot_rows;
  size_t seen_trace = 0, seen_slots = 0;
  for (char ch : rows.trace) seen_trace += ch == '\n';
  std::istringstream snapshot_rows(rows.slots);
  while (std::getline(snapshot_rows, line)) seen_slots += line.rfind("end of ", 0) != 0;
  EXPECT_EQ(seen_trace, trace_rows - 1);  // the header
  EXPECT_EQ(seen_slots, slot_rows - 1);
  EXPECT_EQ(seen_trace, static_cast<size_t>(c.boot + c.extended));
}

// Two runs side by side, each pair on two threads, give each exactly what it
// gives alone: nothing of a run lives outside its context.
TEST(OrvRun, TwoRunsOnTwoThreadsGiveWhatEachGivesAlone) {
  std::vector<Seen> alone(std::size(kCases));
  for (size_t i = 0; i < std::size(kCases); ++i) run(options_of(kCases[i]), &alone[i]);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const size_t j = (i + 1) % std::size(kCases);
    Seen a, b;
    std::thread first([&] { run(options_of(kCases[i]), &a); });
    std::thread second([&] { run(options_of(kCases[j]), &b); });
    first.join();
    second.join();
    expect_same(alone[i], a, "case " + std::to_string(i));
    expect_same(alone[j], b, "case " + std::to_string(j));
  }
  EXPECT_EQ(alone[0].status, 0);
  EXPECT_TRUE(alone[0].complete);
}

// A stop asked for one run ends that run alone, at the same step as when it
// runs alone; the run beside it goes on to its end.
TEST(OrvRun, OneStoppedWhileTheOtherGoesOn) {
  const Case stopped = kCases[2], going = kCases[1];
  auto run_stopped = [&](Seen* seen) {
    seen->stop = orv_stop_create();
    ASSERT_NE(seen->stop, nullptr);
    seen->stop_at = 7;
    run(options_of(stopped), seen);
    orv_stop_destroy(seen->stop);
    seen->stop = nullptr;
  };
  Seen stopped_alone, going_alone;
  run_stopped(&stopped_alone);
  run(options_of(going), &going_alone);
  EXPECT_NE(stopped_alone.status, 0);
  EXPECT_FALSE(stopped_alone.complete);
  EXPECT_FALSE(stopped_alone.stopped_by.empty());
  EXPECT_NE(stopped_alone.record.find("\"stopped_by\""), std::string::npos);

  for (int round = 0; round < 2; ++round) {
    Seen a, b;
    std::thread first([&] { run_stopped(&a); });
    std::thread second([&] { run(options_of(going), &b); });
    first.join();
    second.join();
    expect_same(stopped_alone, a, "the stopped run");
    expect_same(going_alone, b, "the run beside it");
  }
}

// The files of two runs at once are those of each alone (the record's clock
// readings aside), under their own names in one folder.
TEST(OrvRun, TwoRunsWriteTheirOwnFilesSideBySide) {
  TestDir dir;
  auto files_of = [&](const Case& c, const std::string& tag, Seen* seen) {
    OrvOptions o = options_of(c);
    const std::string trace = dir / (tag + ".trace.csv"), phases = dir / (tag + ".phases.csv"),
                      json = dir / (tag + ".json");
    o.trace_path = trace.c_str();
    o.phases_path = phases.c_str();
    o.json_path = json.c_str();
    run(o, seen);
  };
  auto files = [&](const std::string& tag) {
    return slurp(dir / (tag + ".trace.csv")) + slurp(dir / (tag + ".phases.csv")) +
           timeless(slurp(dir / (tag + ".json")));
  };
  Seen s0, s1, t0, t1;
  files_of(kCases[0], "alone0", &s0);
  files_of(kCases[3], "alone1", &s1);
  std::thread first([&] { files_of(kCases[0], "together0", &t0); });
  std::thread second([&] { files_of(kCases[3], "together1", &t1); });
  first.join();
  second.join();
  EXPECT_EQ(files("together0"), files("alone0"));
  EXPECT_EQ(files("together1"), files("alone1"));
  EXPECT_FALSE(files("alone0").empty());
  EXPECT_EQ(dir.names().size(), 12u) << "no temporary file is left";
}

}  // namespace
