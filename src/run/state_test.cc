// Restart: a run stopped at any of its places and resumed from its saved
// state prints, and writes, exactly what the run never stopped does.
//
// Each case stops a run where a reader of its events says (a trace row, a
// piece of the report): the stop is asked for there and the run, which
// saves its state, ends at the next place between steps. The resumed run
// then continues the same files; its standard output follows the stopped
// run's. Compared with the run in one go: standard output byte for byte
// (the two parts joined), the trace and the phases byte for byte, and the
// JSON but for its clock fields and its "resumed" list.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "run/state.h"
#include "support/run_hooks.h"
#include "support/slurp.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::json;

struct Shape {
  int32_t boot, extended, instances, slots;
  bool fold;
  std::string key() const {
    return std::to_string(boot) + "/" + std::to_string(extended) + "/" + std::to_string(instances) + "/" +
           std::to_string(slots) + (fold ? "" : "/no-fold");
  }
};

// Where to ask for the stop: at the trace row of `phase` step `step`, or at
// the first piece of the report holding `text`, or at the first locked row.
struct Trigger {
  const char* phase = nullptr;
  int32_t step = 0;
  const char* text = nullptr;
  bool at_lock = false;
};

struct Watch {
  Trigger trigger;
  StopFlag* stop;
  std::function<void()> also;  // done when the trigger fires, instead of the stop when set
  bool fired = false;
  void fire() {
    if (fired) return;
    fired = true;
    if (also)
      also();
    else
      stop_request(stop, STOP_TERMINATE);
  }
};

void on_report(void* user, const char* text, size_t size) {
  auto* w = static_cast<Watch*>(user);
  if (w->trigger.text && std::string(text, size).find(w->trigger.text) != std::string::npos) w->fire();
}
void on_trace(void* user, const RunTraceRow& row) {
  auto* w = static_cast<Watch*>(user);
  const Trigger& t = w->trigger;
  if ((t.phase && std::string(row.phase) == t.phase && row.step == t.step) || (t.at_lock && row.locked)) w->fire();
}

struct Outcome {
  int status;
  std::string out;
};

// A run of `shape` (or of the state at `resume`) writing its report to
// standard output (a temporary stream) and its files as dir/<name>.*.
Outcome run(const TestDir& dir, const std::string& name, const Shape& shape, const char* save = nullptr,
            Watch* watch = nullptr, const RunStateHead* resume = nullptr, const char* resume_path = nullptr,
            int32_t save_every = 0) {
  RunHooks hooks;
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  RunConfig config{1, out, err};
  config.boot_steps = shape.boot;
  config.extended_steps = shape.extended;
  config.instances = shape.instances;
  config.slots_per_instance = shape.slots;
  config.fold = shape.fold;
  if (resume) {
    run_state_config(*resume, resume_path, &config);
    config.extended_steps = shape.extended;  // a lengthened run, or the same length
  }
  const std::string trace = dir / (name + ".csv"), phases = dir / (name + ".phases"), json = dir / (name + ".json");
  config.trace_path = trace.c_str();
  config.phases_path = phases.c_str();
  config.json_path = json.c_str();
  config.save_state_path = save;
  config.save_every = save_every;
  config = hooks.on(config);
  RunReaders readers{};
  if (watch) {
    watch->stop = &hooks.stop;
    readers = RunReaders{watch, on_report, on_trace, nullptr, nullptr, nullptr};
    config.readers = &readers;
  }
  Outcome o{run_sequence_config(config), slurp(out)};
  const std::string errors = slurp(err);
  EXPECT_EQ(errors, "") << name;
  std::fclose(out);
  std::fclose(err);
  return o;
}

// The JSON without what differs from one run of a seed to the next.
std::string record(const std::string& path) {
  Json j = Json::parse(slurp_path(path), nullptr, false);
  if (!j.is_object()) return "(not JSON)";
  for (const char* key : {"started_at", "finished_at", "elapsed_s", "resumed"}) j.erase(key);
  return j.dump(1);
}

class Restart : public ::testing::Test {
 protected:
  // The run in one go, once per shape.
  const Outcome& whole(const Shape& shape) {
    auto& cached = wholes_[shape.key()];
    if (!cached.second) {
      cached.first = run(dir_, "whole-" + std::to_string(wholes_.size()), shape);
      cached.second = true;
      names_[shape.key()] = "whole-" + std::to_string(wholes_.size());
      EXPECT_EQ(cached.first.status, 0);
    }
    return cached.first;
  }
  std::string whole_name(const Shape& shape) { return names_[shape.key()]; }

  // The stop, the state, the resumed run and the comparisons; returns the
  // state's head.
  RunStateHead stop_and_resume(const std::string& name, const Shape& shape, Trigger trigger,
                               int32_t resumed_extended = -1) {
    const Outcome& one = whole(shape);
    const std::string state = dir_ / (name + ".state");
    Watch watch{trigger, nullptr, nullptr};
    const Outcome first = run(dir_, name, shape, state.c_str(), &watch);
    EXPECT_TRUE(watch.fired) << name;
    EXPECT_EQ(first.status, stop_status(STOP_TERMINATE)) << name;
    RunStateHead head{};
    FILE* err = std::tmpfile();
    EXPECT_TRUE(run_state_read_head(state.c_str(), &head, err)) << name << ": " << slurp(err);
    std::fclose(err);
    EXPECT_EQ(head.files[RUN_PREFIX_REPORT].bytes, first.out.size()) << name;
    Shape longer = shape;
    if (resumed_extended >= 0) longer.extended = resumed_extended;
    const Outcome second = run(dir_, name, longer, state.c_str(), nullptr, &head, state.c_str());
    EXPECT_EQ(second.status, 0) << name;
    const std::string w = whole_name(shape);
    EXPECT_TRUE(first.out + second.out == one.out) << name << ": the report differs";
    EXPECT_TRUE(slurp_path(dir_ / (name + ".csv")) == slurp_path(dir_ / (w + ".csv"))) << name << ": trace";
    EXPECT_TRUE(slurp_path(dir_ / (name + ".phases")) == slurp_path(dir_ / (w + ".phases"))) << name << ": phases";
    EXPECT_EQ(record(dir_ / (name + ".json")), record(dir_ / (w + ".json"))) << name;
    const Json resumed = Json::parse(slurp_path(dir_ / (name + ".json")), nullptr, false);
    EXPECT_TRUE(resumed.is_object() && resumed["resumed"].size() == 1) << name;
    return head;
  }

  TestDir dir_;
  std::map<std::string, std::pair<Outcome, bool>> wholes_;
  std::map<std::string, std::string> names_;
};

constexpr Shape kRing{250, 120, 64, 4, true};

TEST_F(Restart, EveryPlaceOfTheSequenceResumesToTheSameBytes) {
  const struct {
    const char* name;
    Shape shape;
    Trigger trigger;
    RunStage stage;
    int32_t step;
  } kCases[] = {
      {"boot-start", kRing, {.text = "Quantum layer"}, RUN_STAGE_BOOT, 0},
      {"boot-37", kRing, {.phase = "boot", .step = 37}, RUN_STAGE_BOOT, 38},
      {"checkpoint-100", kRing, {.phase = "boot", .step = 100}, RUN_STAGE_BOOT, 101},
      {"checkpoint-200", kRing, {.phase = "boot", .step = 200}, RUN_STAGE_BOOT, 201},
      {"boot-done", kRing, {.phase = "boot", .step = 249}, RUN_STAGE_BOOT, 250},
      {"before-fold", kRing, {.text = "Checkpoints:"}, RUN_STAGE_FOLD, 0},
      {"after-fold", kRing, {.text = "Prismatic fold"}, RUN_STAGE_EXTENDED, 0},
      {"extended-57", kRing, {.phase = "extended", .step = 57}, RUN_STAGE_EXTENDED, 58},
      {"extended-100", kRing, {.phase = "extended", .step = 100}, RUN_STAGE_EXTENDED, 101},
      {"extended-last", kRing, {.phase = "extended", .step = 119}, RUN_STAGE_EXTENDED, 120},
      // A ring of one slot locks in its boot run; rows of 3 fold into slots
      // whose arrays live apart from their blocks'.
      {"after-lock", {250, 40, 1, 1, true}, {.at_lock = true}, RUN_STAGE_BOOT, 0},
      {"rows-of-3", {30, 20, 7, 3, true}, {.phase = "extended", .step = 4}, RUN_STAGE_EXTENDED, 5},
      {"no-fold", {120, 30, 16, 4, false}, {.phase = "extended", .step = 9}, RUN_STAGE_EXTENDED, 10},
      {"no-boot", {0, 30, 16, 4, true}, {.text = "Checkpoints:"}, RUN_STAGE_FOLD, 0},
  };
  for (const auto& c : kCases) {
    const RunStateHead head = stop_and_resume(c.name, c.shape, c.trigger);
    if (c.step != 0 || c.stage != RUN_STAGE_BOOT || !c.trigger.at_lock) {
      EXPECT_EQ(head.at.stage, c.stage) << c.name;
      EXPECT_EQ(head.at.step, c.step) << c.name;
    }
  }
}

// The state of a complete run is its end: resumed with more extended steps it
// goes on. The report's header line of the extended evolution keeps the
// length it was printed with; everything else is the longer run's.
TEST_F(Restart, AFinishedRunLengthened) {
  const Shape shorter{120, 60, 16, 4, true}, longer{120, 150, 16, 4, true};
  const std::string state = dir_ / "end.state";
  const Outcome first = run(dir_, "end", shorter, state.c_str());
  ASSERT_EQ(first.status, 0);
  RunStateHead head{};
  ASSERT_TRUE(run_state_read_head(state.c_str(), &head, stderr));
  EXPECT_EQ(head.at.stage, RUN_STAGE_EXTENDED);
  EXPECT_EQ(head.at.step, 60);
  const Outcome second = run(dir_, "end", longer, nullptr, nullptr, &head, state.c_str());
  ASSERT_EQ(second.status, 0);
  const Outcome& one = whole(longer);
  const std::string w = whole_name(longer);
  std::string report = first.out.substr(0, head.files[RUN_PREFIX_REPORT].bytes) + second.out;
  const std::string header = "Extended evolution (60 steps)";
  ASSERT_NE(report.find(header), std::string::npos);
  report.replace(report.find(header), header.size(), "Extended evolution (150 steps)");
  EXPECT_TRUE(report == one.out);
  EXPECT_TRUE(slurp_path(dir_ / "end.csv") == slurp_path(dir_ / (w + ".csv")));
  EXPECT_TRUE(slurp_path(dir_ / "end.phases") == slurp_path(dir_ / (w + ".phases")));
  EXPECT_EQ(record(dir_ / "end.json"), record(dir_ / (w + ".json")));
}

// A periodic save is as good a place as a stop: the state kept after step 80
// (a copy made while the run goes on), resumed, gives the run in one go,
// taking its first bytes from the files the finished run published.
TEST_F(Restart, APeriodicSave) {
  const std::string state = dir_ / "periodic.state", kept = dir_ / "kept.state";
  Watch watch{{.phase = "boot", .step = 90}, nullptr,
              [&] { ASSERT_TRUE(spill_path(kept, slurp_path(state))); }};
  ASSERT_EQ(run(dir_, "periodic", kRing, state.c_str(), &watch, nullptr, nullptr, 40).status, 0);
  ASSERT_TRUE(watch.fired);
  RunStateHead head{};
  ASSERT_TRUE(run_state_read_head(kept.c_str(), &head, stderr));
  EXPECT_EQ(head.at.stage, RUN_STAGE_BOOT);
  EXPECT_EQ(head.at.step, 80);
  const Outcome& one = whole(kRing);
  const Outcome second = run(dir_, "periodic", kRing, nullptr, nullptr, &head, kept.c_str());
  ASSERT_EQ(second.status, 0);
  EXPECT_TRUE(one.out.substr(0, head.files[RUN_PREFIX_REPORT].bytes) + second.out == one.out);
  EXPECT_TRUE(slurp_path(dir_ / "periodic.csv") == slurp_path(dir_ / (whole_name(kRing) + ".csv")));
  EXPECT_TRUE(slurp_path(dir_ / "periodic.phases") == slurp_path(dir_ / (whole_name(kRing) + ".phases")));
}

}  // namespace
