// The library's interface (include/orvane/orvane.h) on the run sequence: the
// options become a RunConfig, the readers the report layer's RunReaders,
// and the checks the command line has always made come first.
#include "orvane/orvane.h"

#include "api/api.h"
#include "run/state.h"

#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <new>

#include "os/mem_limit.h"
#include "os/stop.h"
#include "report/version.h"
#include "run/run.h"

namespace {

// Every message as "orvane: <message>\n" would print it, into `message`.
bool problem(char* message, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Always answers false, so a check can return its result directly. With a null message or a zero
// size the text is dropped and the answer stays the same.
bool problem(char* message, size_t size, const char* format, ...) {
  if (message && size > 0) {
    va_list args;
    va_start(args, format);
    // vsnprintf cuts text that is too long and still ends it with a null within size bytes.
    std::vsnprintf(message, size, format, args);
    va_end(args);
  }
  return false;
}

// Both bounds belong to the range. On success message is left as it was; values_make_a_run clears
// it once every check has passed.
bool in_range(int64_t v, const RunRange& r, char* message, size_t size) {
  if (v >= r.min && v <= r.max) return true;
  return problem(message, size, "invalid value '%" PRId64 "' for %s: expected a whole number from %" PRId64
                 " to %" PRId64, v, r.option, r.min, r.max);
}

// The caller's readers, called through the report layer's.
struct Forward {
  // Borrowed: the caller's struct must outlive the run, since each forwarded call reads it again.
  const OrvReaders* to;
  // Its user must point back at this Forward, because the forward_ functions cast user to reach
  // `to`.
  RunReaders from;
};

// Calls r->report without a null test: forward() installs this function only where the caller gave
// that reader. The other forward_ functions rely on the same rule.
void forward_report(void* user, const char* text, size_t size) {
  const OrvReaders* r = static_cast<Forward*>(user)->to;
  r->report(r->user, text, size);
}
void forward_trace(void* user, const RunTraceRow& row) {
  const OrvReaders* r = static_cast<Forward*>(user)->to;
  // A row built on the stack, so the pointer the reader gets is good only until it returns.
  const OrvTraceRow out{row.phase, row.step, row.t, row.var, row.omega, row.consensus, row.locked,
                        row.order,  row.mean_phase};
  r->trace(r->user, &out);
}
void forward_slot(void* user, const RunSlotRow& row) {
  const OrvReaders* r = static_cast<Forward*>(user)->to;
  const OrvSlotRow out{row.at, row.step, row.slot, row.phi, row.amp};
  r->slot(r->user, &out);
}
void forward_snapshot_end(void* user, const char* at, int32_t step, bool whole) {
  const OrvReaders* r = static_cast<Forward*>(user)->to;
  r->snapshot_end(r->user, at, step, whole);
}
void forward_record(void* user, const char* json, size_t size) {
  const OrvReaders* r = static_cast<Forward*>(user)->to;
  r->record(r->user, json, size);
}

// A reader the caller left null stays null here, so the run layer can tell which ones are wanted.
// The user pointer is left to orv_run, as the Forward is returned by value and its final address
// is known only there.
Forward forward(const OrvReaders* r) {
  Forward f{r, RunReaders{}};
  f.from.report = r->report ? forward_report : nullptr;
  f.from.trace = r->trace ? forward_trace : nullptr;
  f.from.slot = r->slot ? forward_slot : nullptr;
  f.from.snapshot_end = r->snapshot_end ? forward_snapshot_end : nullptr;
  f.from.record = r->record ? forward_record : nullptr;
  return f;
}

// The first line of what the run wrote to `errors`, without "orvane: ".
void first_line(FILE* errors, char (&out)[512]) {
  // Stays "" when the run wrote no line.
  out[0] = '\0';
  std::fflush(errors);
  std::rewind(errors);
  // Reads at most 511 characters, so a longer line is cut.
  if (!std::fgets(out, sizeof out, errors)) return;
  out[std::strcspn(out, "\n")] = '\0';
  constexpr char kPrefix[] = "orvane: ";
  // The prefix is 8 characters. The ranges overlap, hence memmove, and the +1 carries the
  // terminator: for "orvane: bad" (11 characters) it moves 11 - 8 + 1 = 4 bytes.
  if (std::strncmp(out, kPrefix, sizeof kPrefix - 1) == 0)
    std::memmove(out, out + sizeof kPrefix - 1, std::strlen(out) - (sizeof kPrefix - 1) + 1);
}

}  // namespace

namespace {

// The values' problem, as orv_options_check says it.
bool values_make_a_run(const RunConfig& c, char* message, size_t size) {
  // Stops at the first value out of range, so message holds one problem, in this order.
  if (!in_range(c.boot_steps, RUN_BOOT_STEPS_RANGE, message, size) ||
      !in_range(c.extended_steps, RUN_EXTENDED_STEPS_RANGE, message, size) ||
      !in_range(c.instances, RUN_INSTANCES_RANGE, message, size) ||
      !in_range(c.slots_per_instance, RUN_SLOTS_RANGE, message, size))
    return false;
  // Widened before multiplying: 4096 * 1048576 is 4294967296, which does not fit in 32 bits.
  const int64_t slots = int64_t{c.instances} * c.slots_per_instance;
  if (slots > INT32_MAX)
    return problem(message, size, "a ring of %d instances of %d slots has %" PRId64 " slots; at most %d fit the slot index",
                   c.instances, c.slots_per_instance, slots, INT32_MAX);
  // The same for the sum: 1073741824 twice is 2147483648, one past INT32_MAX.
  const int64_t steps = int64_t{c.boot_steps} + c.extended_steps;
  if (steps > INT32_MAX)
    return problem(message, size, "%d boot and %d extended steps make %" PRId64 "; at most %d fit the step counter",
                   c.boot_steps, c.extended_steps, steps, INT32_MAX);
  // 0 stands outside the range check and means no periodic saving.
  if (c.save_every != 0 && !in_range(c.save_every, RUN_SAVE_EVERY_RANGE, message, size)) return false;
  if (c.save_every != 0 && !c.save_state_path)
    return problem(message, size, "--save-every %d saves the state every %d steps, but no --save-state names its file",
                   c.save_every, c.save_every);
  // An equal count passes; only a smaller one is refused.
  if (c.resume && c.extended_steps < c.resume->extended_steps)
    return problem(message, size, "--extended-steps %d is below the %d of the saved run: a resumed run may be lengthened, not shortened",
                   c.extended_steps, c.resume->extended_steps);
  if (message && size > 0) message[0] = '\0';
  return true;
}

// Fields OrvOptions does not fill here, such as save_every and resume, keep RunConfig's defaults.
// Streams, stop flag and readers are added by orv_run.
RunConfig config_of(const OrvOptions* o) {
  RunConfig config{o->seed, nullptr, nullptr};
  config.boot_steps = o->boot_steps;
  config.extended_steps = o->extended_steps;
  config.instances = o->instances;
  config.slots_per_instance = o->slots_per_instance;
  config.fold = o->fold;
  config.strict = o->strict;
  config.output_path = o->output_path;
  config.trace_path = o->trace_path;
  config.phases_path = o->phases_path;
  config.json_path = o->json_path;
  config.seed_from_clock = o->seed_from_clock;
  config.math = o->math;
  return config;
}

}  // namespace

// Looks at the values alone. orv_run can still refuse options that pass here, for memory or for
// its writers.
bool orv_options_check(const OrvOptions* o, char* message, size_t size) {
  return values_make_a_run(config_of(o), message, size);
}

// Gives null when memory runs out, instead of throwing; the caller owns the flag and ends it with
// orv_stop_destroy.
OrvStop* orv_stop_create() {
  return new (std::nothrow) StopFlag;
}
void orv_stop_destroy(OrvStop* stop) {
  delete stop;
}
void orv_stop_request(OrvStop* stop) {
  stop_request(stop, STOP_INTERRUPT);
}
bool orv_stop_requested(const OrvStop* stop) {
  return stop_requested(stop);
}
void orv_stop_reset(OrvStop* stop) {
  stop_reset(stop);
}

const char* orv_version() {
  // Literals joined at compile time: the string has static storage and is not to be freed.
  return "orvane " ORVANE_VERSION;
}

// Invariant: every refusal comes before anything is written or allocated,
// with the command line's line; a run's own errors are the run's lines.
int api_run(const RunConfig& config, OrvResult* result) {
  *result = OrvResult{};
  FILE* errors = config.err;
  char message[400];
  // The caller's own pointer is kept aside, since the copy given to the run reports into
  // result->complete; the value is handed back at the end, after a refusal too.
  bool* complete = config.complete;
  RunConfig run = config;
  run.complete = &result->complete;
  // Only this branch prints its line here; the two checks after it are given errors to write to.
  if (!values_make_a_run(config, message, sizeof message)) {
    std::fprintf(errors, "orvane: %s\n", message);
    std::fflush(errors);
    result->refused = ORV_BAD_OPTIONS;
    // A refusal shares its status with a failed write, so result->refused is what tells them
    // apart.
    result->status = RUN_EXIT_WRITE_FAILED;
  } else if (!run_check_memory(config, mem_limit(), errors)) {
    result->refused = ORV_TOO_LARGE;
    result->status = RUN_EXIT_WRITE_FAILED;
  } else if (!run_check_writers(config, config.out, errors)) {
    result->refused = ORV_BAD_OPTIONS;
    result->status = RUN_EXIT_WRITE_FAILED;
  } else {
    result->status = run_sequence_config(run);
    // Read from the flag after the run has returned.
    const StopCause cause = stop_cause(config.stop);
    result->stopped_by = cause != STOP_NONE ? stop_name(cause) : nullptr;
  }
  if (complete) *complete = result->complete;
  return result->status;
}

int orv_run(const OrvOptions* o, const OrvReaders* readers, const OrvStreams* streams, OrvStop* stop,
            OrvResult* result) {
  FILE* errors = streams ? streams->errors : nullptr;
  // A temporary file stands in only when the caller gave no error stream; otherwise the lines go
  // to that stream and result->error stays "".
  FILE* kept = errors ? nullptr : std::tmpfile();  // the lines, for result->error
  if (!errors) errors = kept;
  if (!errors) {  // no stream to write the lines to: the run cannot say why it failed
    *result = OrvResult{};
    std::snprintf(result->error, sizeof result->error, "no stream for the error lines");
    result->refused = ORV_BAD_OPTIONS;
    return result->status = RUN_EXIT_WRITE_FAILED;
  }
  RunConfig config = config_of(o);
  config.out = streams ? streams->report : nullptr;
  config.err = errors;
  config.out_error = streams ? streams->report_error : nullptr;
  config.stop = stop;
  Forward f{};
  if (readers) {
    f = forward(readers);
    // Set after the assignment, so that it points at this f, which lives until api_run has
    // returned.
    f.from.user = &f;
    config.readers = &f.from;
  }
  api_run(config, result);
  // Comes after api_run, which resets *result at its start and would wipe an earlier error text.
  if (kept) {
    first_line(kept, result->error);
    std::fclose(kept);
  }
  return result->status;
}
