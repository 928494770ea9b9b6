// The JSON reader: the run as one document, built from the events as they
// come and written when the run ends, so a script reads a run without parsing
// its text. Keys keep the order in which the run made them:
//
//   program, version
//   build        {version, revision, compiler, os, arch, math}   where the run came from (run_build)
//   started_at, finished_at   the wall clock in UTC, ISO 8601 ("2026-03-01T12:00:00Z")
//   elapsed_s    seconds from start to end by the monotonic clock (of all its
//                sessions, when the run was resumed)
//   resumed      [{stage, step, at, build}]   each time the run went on from a
//                saved state: where ("boot" step N, "fold", "extended" step N),
//                when, and the build it went on with; [] for a run in one go
//   seed, seed_from_clock, math, boot_steps, extended_steps
//   parameters   {boot_steps, extended_steps, instances, slots_per_instance, fold}
//   boot         {instances, slots, steps, omega, t, var, order, mean_phase}
//   checkpoint_saves [{evo, total, var, order, mean_phase, omega, pruned: null | {evo, weight}}]
//   locks        [{phase, step, t, var, order, mean_phase, evo}]   the domain locks, boot or extended
//                (at most one)
//   constants    {phi: {value, exp, words}, pi: {...}}
//   first_slots  [{slot, amp, phi, w, base, exp, flags}]   slot: the index (line D<slot + 1>)
//   checkpoints  [{evo, weight, var, omega}]    the checkpoint report
//   fold         {instances_before, instances_after}
//   extended     {steps, progress: [{step, var, order, mean_phase, consensus}]}
//   final        {evo, t, omega, var, order, mean_phase, consensus, instances, slots, locked}
//   (order and mean_phase: the order parameter R and the mean phase of the
//   measurement that var comes from)
//   complete     false for a run that stopped early (a write error, a signal)
//   stopped_by   the signal that stopped the run ("SIGINT", "SIGTERM", "SIGHUP";
//                Windows "CTRL_C_EVENT", "CTRL_BREAK_EVENT", "CTRL_CLOSE_EVENT"), or null
//   exit_status
//
// A run that stops early has the keys of the phases it reached, and all of
// the first and last keys. "math" is the math layer's implementation on this
// CPU, in "build" and, as it always was, at the top. Doubles are
// written in the shortest form that reads back to the same double (a value
// that is not a number becomes null). The library (nlohmann/json, headers
// only) signals a failed allocation by an exception; each entry point catches
// it here and the file fails with ENOMEM, like a write error.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "os/rtc.h"
#include "os/stop.h"
#include "report/events.h"
#include "report/build_info.h"
#include "report/options.h"

using Json = nlohmann::ordered_json;

struct RunJson {
  Json doc = Json::object();
  int64_t start_ns = 0;  // the monotonic clock at the start, for elapsed_s
};

namespace {

std::string utc_text(int64_t t) {
  char text[RTC_UTC_TEXT_BYTES];
  rtc_utc_text(t, text);
  return text;
}

Json constant(const RunConstant& c) {
  return Json{{"value", c.value}, {"exp", c.exponent}, {"words", c.words}};
}

void add_event(RunJson& j, const RunEvent& e) {
  Json& d = j.doc;
  const Lattice* l = e.lattice;
  switch (e.kind) {
    case RUN_EV_START: {
      const RunBuild b = run_build();
      d["program"] = "orvane";
      d["version"] = b.version;
      d["build"] = Json{{"version", b.version}, {"revision", b.revision}, {"compiler", b.compiler},
                        {"os", b.os},           {"arch", b.arch},         {"math", e.math}};
      d["started_at"] = utc_text(e.wall_s);
      d["finished_at"] = nullptr;  // set at the end, kept here beside the start
      d["elapsed_s"] = nullptr;
      d["resumed"] = Json::array();
      j.start_ns = e.clock_ns;
      d["seed"] = e.config->seed;
      d["seed_from_clock"] = e.config->seed_from_clock;
      d["math"] = e.math;
      d["boot_steps"] = e.config->boot_steps;
      d["extended_steps"] = e.config->extended_steps;
      d["parameters"] = Json{{"boot_steps", e.config->boot_steps},
                             {"extended_steps", e.config->extended_steps},
                             {"instances", e.config->instances},
                             {"slots_per_instance", e.config->slots_per_instance},
                             {"fold", e.config->fold}};
      break;
    }
    case RUN_EV_BOOT_READY:
      d["boot"] = Json{{"instances", l->instances}, {"slots", lattice_slot_count(l)}};
      d["checkpoint_saves"] = Json::array();
      d["locks"] = Json::array();
      break;
    case RUN_EV_LOCK:  // right after the locking step: order and mean_phase are still its measurement's
      d["locks"].push_back(Json{{"phase", run_phase_name(e.phase)},
                                {"step", e.step},
                                {"t", l->lock_t},
                                {"var", l->lock_var},
                                {"order", l->order},
                                {"mean_phase", l->mean_phase},
                                {"evo", l->lock_evo}});
      break;
    case RUN_EV_CHECKPOINT:
      if (!e.saved.saved) break;
      d["checkpoint_saves"].push_back(
          Json{{"evo", e.step},
               {"total", e.saved.count},
               {"var", l->var},
               {"order", l->order},
               {"mean_phase", l->mean_phase},
               {"omega", l->omega},
               {"pruned", e.saved.pruned ? Json{{"evo", e.saved.dropped.evo}, {"weight", e.saved.dropped.weight}}
                                         : Json(nullptr)}});
      break;
    case RUN_EV_BOOT_DONE: {
      Json& boot = d["boot"];
      boot["steps"] = e.step;
      boot["omega"] = l->omega;
      boot["t"] = l->t;
      boot["var"] = l->var;
      boot["order"] = l->order;
      boot["mean_phase"] = l->mean_phase;
      break;
    }
    case RUN_EV_CONSTANTS:
      d["constants"] = Json{{"phi", constant(e.phi)}, {"pi", constant(e.pi)}};
      break;
    case RUN_EV_SLOTS: {
      Json slots = Json::array();
      for (int32_t k = 0; k < e.slot_count; ++k) {
        const RunSlotLine& s = e.slots[k];
        slots.push_back(Json{{"slot", s.index}, {"amp", s.amp}, {"phi", s.phi}, {"w", s.w},
                             {"base", s.base}, {"exp", s.exponent}, {"flags", s.flags}});
      }
      d["first_slots"] = std::move(slots);
      break;
    }
    case RUN_EV_CHECKPOINTS: {
      Json list = Json::array();
      for (int32_t i = 0; e.store && i < e.store->count; ++i) {
        const Checkpoint& c = e.store->entries[i];
        list.push_back(Json{{"evo", c.evo}, {"weight", c.weight}, {"var", c.var}, {"omega", c.omega}});
      }
      d["checkpoints"] = std::move(list);
      break;
    }
    case RUN_EV_FOLD_BEGIN:
      d["fold"] = Json{{"instances_before", l->instances}};
      break;
    case RUN_EV_FOLD_DONE:
      d["fold"]["instances_after"] = l->instances;
      break;
    case RUN_EV_EXTENDED_BEGIN:
      d["extended"] = Json{{"steps", e.step}, {"progress", Json::array()}};
      break;
    case RUN_EV_PROGRESS:
      d["extended"]["progress"].push_back(
          Json{{"step", e.step}, {"var", l->var}, {"order", l->order}, {"mean_phase", l->mean_phase},
               {"consensus", l->consensus_count}});
      break;
    case RUN_EV_FINAL:
      d["final"] = Json{{"evo", l->evo},           {"t", l->t},
                        {"omega", l->omega},       {"var", l->var},
                        {"order", l->order},       {"mean_phase", l->mean_phase},
                        {"consensus", l->consensus_count}, {"instances", l->instances},
                        {"slots", lattice_slot_count(l)},  {"locked", l->locks > 0}};
      break;
    case RUN_EV_END:
      d["finished_at"] = utc_text(e.wall_s);
      d["elapsed_s"] = static_cast<double>(e.clock_ns - j.start_ns) * 1e-9;
      d["complete"] = e.complete;
      d["stopped_by"] = e.stopped_by ? Json(e.stopped_by) : Json(nullptr);
      break;
    case RUN_EV_BOOT_BEGIN:
    case RUN_EV_BOOT_NO_LATTICE:
    case RUN_EV_STEP:
      break;
  }
}

// The document is given up after its first failure: the file fails with
// it. Without a file (a program's reader alone) the reader gets no record.
void fail(RunSinks* sinks) {
  if (sinks->json.stream && sinks->json.error == 0) sinks->json.error = ENOMEM;
  if (!sinks->json.stream) {
    delete sinks->doc;
    sinks->doc = nullptr;
  }
}

}  // namespace

bool run_json_create(RunSinks* sinks) {
  try {
    sinks->doc = new RunJson;
  } catch (const std::bad_alloc&) {
    sinks->doc = nullptr;
  }
  return sinks->doc != nullptr;
}

void run_json_event(RunSinks* sinks, const RunEvent& e) {
  if (sinks->json.error != 0) return;
  try {
    add_event(*sinks->doc, e);
  } catch (const std::bad_alloc&) {
    fail(sinks);
  } catch (const Json::exception&) {  // a document read back from a state, of another shape
    fail(sinks);
  }
}

char* run_json_save(const RunSinks* sinks, int64_t now_ns, int64_t* elapsed_ns, size_t* size) {
  if (!sinks->doc) return nullptr;
  try {
    const std::string text = sinks->doc->doc.dump();
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text.c_str(), text.size() + 1);
    *size = text.size();
    *elapsed_ns = now_ns - sinks->doc->start_ns;
    return copy;
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const Json::exception&) {
    return nullptr;
  }
}

bool run_json_load(RunSinks* sinks, const char* text, size_t size, int64_t elapsed_ns, int64_t now_ns) {
  delete sinks->doc;
  sinks->doc = nullptr;
  try {
    Json doc = Json::parse(text, text + size, nullptr, false);
    if (!doc.is_object()) return false;
    sinks->doc = new RunJson{std::move(doc), now_ns - elapsed_ns};
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool run_json_resumed(RunSinks* sinks, const char* stage, int32_t step, int64_t wall_s, const char* math,
                      int32_t extended_steps) {
  if (!sinks->doc) return false;
  try {
    Json& d = sinks->doc->doc;
    const RunBuild b = run_build();
    Json& list = d["resumed"];
    if (!list.is_array()) list = Json::array();
    list.push_back(Json{{"stage", stage},
                        {"step", step},
                        {"at", utc_text(wall_s)},
                        {"build", Json{{"version", b.version}, {"revision", b.revision}, {"compiler", b.compiler},
                                       {"os", b.os}, {"arch", b.arch}, {"math", math}}}});
    // A lengthened run: its record names the length it ran.
    d["extended_steps"] = extended_steps;
    if (d["parameters"].is_object()) d["parameters"]["extended_steps"] = extended_steps;
    if (d.contains("extended") && d["extended"].is_object()) d["extended"]["steps"] = extended_steps;
  } catch (const std::bad_alloc&) {
    fail(sinks);
    return false;
  } catch (const Json::exception&) {  // a saved document of another shape
    return false;
  }
  return true;
}

void run_json_finish(RunSinks* sinks, int status, bool write) {
  if (write && sinks->json.error == 0) {
    try {
      // A stop that came after the run's end line is recorded too.
      const StopCause stop = stop_cause(sinks->stop);
      if (stop != STOP_NONE && sinks->doc->doc["stopped_by"].is_null()) sinks->doc->doc["stopped_by"] = stop_name(stop);
      sinks->doc->doc["exit_status"] = status;
      const std::string text = sinks->doc->doc.dump(2) + "\n";
      if (sinks->json.stream) run_file_write(&sinks->json, text.data(), text.size());
      if (sinks->readers && sinks->readers->record)
        sinks->readers->record(sinks->readers->user, text.data(), text.size());
    } catch (const std::bad_alloc&) {
      fail(sinks);
    } catch (const Json::exception&) {
      fail(sinks);
    }
  }
  delete sinks->doc;
  sinks->doc = nullptr;
}
