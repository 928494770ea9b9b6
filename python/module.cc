// orvane._core: the library's run (include/orvane/orvane.h, and nothing
// else of the program) for Python.
//
// A run goes on a thread of its own while the caller's thread waits without
// the GIL, so that other Python threads, and other runs, go on meanwhile.
// The readers only append to C++ buffers (they never touch Python); the
// buffers become numpy arrays once the run has ended. Every 50 ms the
// waiting thread takes the GIL back to let Python run its signal handlers:
// when one raises (Ctrl+C's KeyboardInterrupt), the run is asked to stop,
// which it does after the step under way, and the exception goes back to the
// caller with what the run made until then.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane/orvane.h"

namespace py = pybind11;

namespace {

// A stop flag Python holds: one for a run, or one shared by an ensemble's runs.
class Stop {
 public:
  Stop() : flag_(orv_stop_create()) {
    if (!flag_) throw std::bad_alloc();
  }
  ~Stop() { orv_stop_destroy(flag_); }
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;
  void request() { orv_stop_request(flag_); }
  bool requested() const { return orv_stop_requested(flag_); }
  void reset() { orv_stop_reset(flag_); }
  OrvStop* get() { return flag_; }

 private:
  OrvStop* flag_;
};

// What the readers keep of a run, column by column.
struct Kept {
  OrvStop* stop = nullptr;
  bool lost = false;  // a buffer could not grow: the run was stopped, the results are incomplete
  std::string report, record;
  bool has_record = false;
  // The trace: phase 0 boot, 1 extended.
  std::vector<uint8_t> phase;
  std::vector<int32_t> step, consensus;
  std::vector<int8_t> locked;
  std::vector<double> t, var, omega, order, mean_phase;
  // The snapshots, and their slot rows (each row's snapshot by its index).
  std::vector<std::string> snap_at;
  std::vector<int32_t> snap_step;
  std::vector<uint8_t> snap_whole;
  std::vector<int32_t> row_snap, row_slot;
  std::vector<double> row_phi, row_amp;
};

// A reader that cannot keep its data must not throw through the library:
// it stops the run instead, and the caller hears of it.
template <class F>
void keep(void* user, F&& f) {
  Kept* k = static_cast<Kept*>(user);
  if (k->lost) return;
  try {
    f(*k);
  } catch (...) {
    k->lost = true;
    orv_stop_request(k->stop);
  }
}

void on_report(void* user, const char* text, size_t size) {
  keep(user, [&](Kept& k) { k.report.append(text, size); });
}
void on_trace(void* user, const OrvTraceRow* r) {
  keep(user, [&](Kept& k) {
    k.phase.push_back(r->phase[0] == 'b' ? 0 : 1);
    k.step.push_back(r->step);
    k.t.push_back(r->t);
    k.var.push_back(r->var);
    k.omega.push_back(r->omega);
    k.consensus.push_back(r->consensus);
    k.locked.push_back(r->locked ? 1 : 0);
    k.order.push_back(r->order);
    k.mean_phase.push_back(r->mean_phase);
  });
}
void on_slot(void* user, const OrvSlotRow* r) {
  keep(user, [&](Kept& k) {
    k.row_snap.push_back(static_cast<int32_t>(k.snap_at.size()));
    k.row_slot.push_back(r->slot);
    k.row_phi.push_back(r->phi);
    k.row_amp.push_back(r->amp);
  });
}
void on_snapshot_end(void* user, const char* at, int32_t step, bool whole) {
  keep(user, [&](Kept& k) {
    k.snap_at.emplace_back(at);
    k.snap_step.push_back(step);
    k.snap_whole.push_back(whole ? 1 : 0);
  });
}
void on_record(void* user, const char* json, size_t size) {
  keep(user, [&](Kept& k) {
    k.record.assign(json, size);
    k.has_record = true;
  });
}

template <class T>
py::array_t<T> array_of(const std::vector<T>& v) {
  return py::array_t<T>(static_cast<py::ssize_t>(v.size()), v.data());
}

OrvOptions options_of(uint32_t seed, int32_t boot_steps, int32_t extended_steps, int32_t instances,
                      int32_t slots_per_instance, bool fold) {
  OrvOptions o;
  o.seed = seed;
  o.boot_steps = boot_steps;
  o.extended_steps = extended_steps;
  o.instances = instances;
  o.slots_per_instance = slots_per_instance;
  o.fold = fold;
  return o;
}

// The command line's line for the options' first problem, or None.
py::object check(uint32_t seed, int32_t boot_steps, int32_t extended_steps, int32_t instances,
                 int32_t slots_per_instance, bool fold) {
  const OrvOptions o = options_of(seed, boot_steps, extended_steps, instances, slots_per_instance, fold);
  char message[512];
  if (orv_options_check(&o, message, sizeof message)) return py::none();
  return py::str(message);
}

py::dict run(uint32_t seed, int32_t boot_steps, int32_t extended_steps, int32_t instances,
             int32_t slots_per_instance, bool fold, bool trace, bool phases, Stop* shared) {
  const OrvOptions options = options_of(seed, boot_steps, extended_steps, instances, slots_per_instance, fold);
  std::unique_ptr<Stop> own;
  if (!shared) own = std::make_unique<Stop>();
  Stop* stop = shared ? shared : own.get();

  Kept kept;
  kept.stop = stop->get();
  OrvReaders readers;
  readers.user = &kept;
  readers.report = on_report;
  readers.trace = trace ? on_trace : nullptr;
  readers.slot = phases ? on_slot : nullptr;
  readers.snapshot_end = phases ? on_snapshot_end : nullptr;
  readers.record = on_record;
  OrvResult result{};

  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  py::object raised;  // what a signal handler raised while the run went on
  {
    py::gil_scoped_release nogil;
    std::thread worker([&] {
      orv_run(&options, &readers, nullptr, stop->get(), &result);
      const std::lock_guard<std::mutex> lock(mutex);
      done = true;
      ended.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex);
    while (!ended.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; })) {
      lock.unlock();
      {
        py::gil_scoped_acquire gil;
        if (!raised && PyErr_CheckSignals() != 0) {
          raised = py::error_already_set().value();
          stop->request();
        }
      }
      lock.lock();
    }
    lock.unlock();
    worker.join();
  }

  py::dict out;
  out["status"] = result.status;
  out["refused"] = static_cast<int>(result.refused);
  out["complete"] = result.complete;
  out["stopped_by"] = result.stopped_by ? py::object(py::str(result.stopped_by)) : py::object(py::none());
  out["error"] = py::str(result.error);
  out["lost"] = kept.lost;
  out["raised"] = raised ? raised : py::object(py::none());
  out["report"] = py::bytes(kept.report);
  out["record"] = kept.has_record ? py::object(py::str(kept.record)) : py::object(py::none());
  if (trace) {
    py::dict columns;
    columns["phase"] = array_of(kept.phase);
    columns["step"] = array_of(kept.step);
    columns["t"] = array_of(kept.t);
    columns["var"] = array_of(kept.var);
    columns["omega"] = array_of(kept.omega);
    columns["consensus"] = array_of(kept.consensus);
    columns["locked"] = array_of(kept.locked);
    columns["order"] = array_of(kept.order);
    columns["mean_phase"] = array_of(kept.mean_phase);
    out["trace"] = columns;
  } else {
    out["trace"] = py::none();
  }
  if (phases) {
    py::dict rows;
    rows["snapshot"] = array_of(kept.row_snap);
    rows["slot"] = array_of(kept.row_slot);
    rows["phi"] = array_of(kept.row_phi);
    rows["amp"] = array_of(kept.row_amp);
    py::list snapshots;
    for (size_t i = 0; i < kept.snap_at.size(); ++i)
      snapshots.append(py::make_tuple(kept.snap_at[i], kept.snap_step[i], kept.snap_whole[i] != 0));
    rows["snapshots"] = snapshots;
    out["phases"] = rows;
  } else {
    out["phases"] = py::none();
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The orvane library's run: see the orvane package for the documented interface.";
  py::class_<Stop>(m, "Stop", "A stop flag: request() ends the runs that hold it after the step under way.")
      .def(py::init<>())
      .def("request", &Stop::request)
      .def("requested", &Stop::requested)
      .def("reset", &Stop::reset);
  m.def("check", &check, py::arg("seed"), py::arg("boot_steps"), py::arg("extended_steps"), py::arg("instances"),
        py::arg("slots_per_instance"), py::arg("fold"),
        "The command line's line for the options' first problem (without 'orvane: '), or None.");
  m.def("run", &run, py::arg("seed"), py::arg("boot_steps"), py::arg("extended_steps"), py::arg("instances"),
        py::arg("slots_per_instance"), py::arg("fold"), py::arg("trace"), py::arg("phases"),
        py::arg("stop") = py::none(),
        "One run, without the GIL; returns its results as a dict of bytes, str and numpy arrays.");
  m.attr("version") = orv_version();
}
