// Test support for whole runs (run_sequence_config, cli_main): the owner's
// hooks of a RunConfig (report/options.h), held by the test. Each run has
// its own allocator, counted from the run's start, so a test names an
// attempt by its index in the run and reads what the run counted from its
// own RunStats; nothing of one run reaches the next.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/rtc.h"
#include "os/stop.h"
#include "report/options.h"

// Which allocation attempts of a run fail: those whose index (from the
// run's start) lies in [first, last] and, when `bytes` is not 0, only those
// of exactly that size. The default refuses none.
struct Refusals {
  static constexpr uint64_t kForever = UINT64_MAX;
  uint64_t first = kForever;
  uint64_t last = 0;
  size_t bytes = 0;

  static Refusals at(uint64_t index) { return Refusals{index, index, 0}; }
  static Refusals all() { return Refusals{0, kForever, 0}; }
  static Refusals of_size(size_t bytes) { return Refusals{0, kForever, bytes}; }

  static bool hook(uint64_t index, size_t bytes, void* ctx) {
    const Refusals* r = static_cast<const Refusals*>(ctx);
    if (r->bytes != 0 && bytes != r->bytes) return false;
    return index >= r->first && index <= r->last;
  }
};

// One run's hooks: a stop flag of the test's own (nobody sets it unless the
// test does), a clock whose pacing sleeps are not waited out, the refusals,
// and the allocator's counts at the run's end. Keep it alive while the run
// goes: the config points into it.
class RunHooks {
 public:
  explicit RunHooks(Refusals refusals = {}) : refusals_(refusals) {}
  RunHooks(const RunHooks&) = delete;
  RunHooks& operator=(const RunHooks&) = delete;

  // `config` with these hooks in place of its own.
  RunConfig on(RunConfig config) {
    config.stop = &stop;
    config.clock = RtcClock{nullptr, &no_sleep, nullptr};
    config.mem_fail = &Refusals::hook;
    config.mem_fail_ctx = &refusals_;
    config.stats = &stats;
    return config;
  }

  StopFlag stop;
  RunStats stats{};

 private:
  static void no_sleep(uint32_t, void*) {}
  Refusals refusals_;
};
