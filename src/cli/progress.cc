/*
 * Turns the progress events of a run into a one-line status display with an estimate of the time
 * left. The hook reads the clock, updates the counters and then offers a draw, which builds the
 * text from the current phase and the estimate. Rates measured in one phase are kept in the
 * record, so they can also price the phases still to come. The record has to be initialised before
 * the first event, and the end event stops drawing for good.
 */
#include "cli/progress.h"

#include <cinttypes>
#include <cstring>

#include "run/run.h"
#include "run/state.h"

namespace {

// "5 s", "1 min 50 s", "2 h 5 min": rounded up to the whole second, as a
// person reads an estimate; written at the end of `text` (from `at`).
int append_duration(char* text, size_t size, int64_t ns) {
  // Adding one less than a second before dividing rounds up: 1200000000 ns gives 2 s. From an hour
  // on, leftover seconds are dropped, so 7500 s reads 2 h 5 min.
  const int64_t s = (ns + 999999999) / 1000000000;
  if (s < 60) return std::snprintf(text, size, "%" PRId64 " s", s < 1 ? 1 : s);
  if (s < 3600) return std::snprintf(text, size, "%" PRId64 " min %" PRId64 " s", s / 60, s % 60);
  return std::snprintf(text, size, "%" PRId64 " h %" PRId64 " min", s / 3600, s % 3600 / 60);
}

// Of a long phase, what one more unit of work costs: the time since the
// first unit heard of, over the units done since.
int64_t rate_ns(const CliProgress& p, int64_t now_ns) {
  // The first unit heard only starts the count, so its own cost is left out: step 1, then step 12
  // after 11 ms, is 11 units at 1 ms each. 0 means no rate yet.
  const int64_t units = p.done - p.first_done;
  return units > 0 && now_ns > p.first_ns ? (now_ns - p.first_ns) / units : 0;
}

void write_line(CliProgress* p, const char* text) {
  const size_t len = std::strlen(text);
  std::fputc('\r', p->err);
  std::fputs(text, p->err);
  for (size_t i = len; i < p->shown; ++i) std::fputc(' ', p->err);  // over what was longer
  std::fflush(p->err);
  // Keeps the widest length since the last clear, because the padding has also moved over those
  // columns and a clear must cover them.
  p->shown = len > p->shown ? len : p->shown;
}

void draw(CliProgress* p, int64_t now_ns) {
  if (!p->draws || p->ended || now_ns - p->start_ns < CLI_PROGRESS_QUIET_NS) return;
  // A zero drawn_ns means nothing was drawn yet, so the first draw has no interval to wait for.
  // Clearing leaves drawn_ns alone, so a cleared line returns only once the interval is over.
  if (p->drawn_ns != 0 && now_ns - p->drawn_ns < CLI_PROGRESS_REDRAW_NS) return;
  p->drawn_ns = now_ns;
  char text[CLI_PROGRESS_BYTES];
  const bool ring = p->phase == CLI_PHASE_RING;
  cli_progress_text(p->phase, ring ? p->slots_made : p->done, ring ? p->ring_slots : p->total,
                    cli_progress_left_ns(*p, now_ns), text);
  write_line(p, text);
}

// A step of `phase` done: the first one heard starts its rate's count.
void stepped(CliProgress* p, CliPhase phase, int64_t done, int64_t total, int64_t now_ns) {
  if (p->phase != phase || p->first_ns == 0) {
    // The first step after the ring phase closes the ring's time, which therefore includes that
    // step.
    if (p->phase == CLI_PHASE_RING && p->ring_ns == 0) p->ring_ns = now_ns - p->start_ns;
    p->phase = phase;
    p->first_ns = now_ns;
    p->first_done = done;
  }
  p->done = done;
  p->total = total;
  // Extended steps are numbered from their own start, so the boot steps are added: extended step
  // 10 after 100 boot steps makes 110.
  p->steps_done = phase == CLI_PHASE_BOOT ? done : int64_t{p->boot_steps} + done;
  const int64_t rate = rate_ns(*p, now_ns);
  // A rate of 0 never overwrites a measured cost.
  if (rate > 0) (phase == CLI_PHASE_BOOT ? p->boot_step_ns : p->extended_step_ns) = rate;
}

}  // namespace

void cli_progress_text(CliPhase phase, int64_t done, int64_t total, int64_t left_ns,
                       char (&text)[CLI_PROGRESS_BYTES]) {
  if (done > total) done = total;
  const int64_t percent = total > 0 ? done * 100 / total : 0;
  int n = 0;
  switch (phase) {
    case CLI_PHASE_RING:
      n = std::snprintf(text, sizeof text, "orvane: making the ring: %" PRId64 "/%" PRId64 " slots (%" PRId64 "%%)",
                        done, total, percent);
      break;
    case CLI_PHASE_BOOT:
    case CLI_PHASE_EXTENDED:
      n = std::snprintf(text, sizeof text, "orvane: %s step %" PRId64 "/%" PRId64 " (%" PRId64 "%%)",
                        phase == CLI_PHASE_BOOT ? "boot" : "extended", done, total, percent);
      break;
    case CLI_PHASE_FOLD:
      n = std::snprintf(text, sizeof text, "orvane: fold %" PRId64 "%%", percent);
      break;
  }
  // snprintf returns the length it wanted, so a result of the buffer's size or more means the text
  // was cut. Stopping here and after each later piece keeps the next write position inside the
  // array.
  if (left_ns < 0 || n < 0 || static_cast<size_t>(n) >= sizeof text) return;
  const int m = std::snprintf(text + n, sizeof text - size_t(n), ", about ");
  if (m < 0 || static_cast<size_t>(n + m) >= sizeof text) return;
  n += m;
  const int k = append_duration(text + n, sizeof text - size_t(n), left_ns);
  if (k < 0 || static_cast<size_t>(n + k) >= sizeof text) return;
  std::snprintf(text + n + k, sizeof text - size_t(n + k), " left");
}

void cli_progress_init(CliProgress* p, FILE* err, bool draws, bool clears_for_output, const RunConfig& config) {
  *p = CliProgress{};
  // The record was just reset, so a caller that wants the seed note has to set seed_note and seed
  // after this call.
  p->err = err;
  p->draws = draws;
  p->clears_for_output = clears_for_output;
  p->clock = config.clock;
  // Widened before multiplying, so that a large ring does not overflow 32 bits.
  p->ring_slots = int64_t{config.instances} * config.slots_per_instance;
  p->boot_steps = config.boot_steps;
  p->extended_steps = config.extended_steps;
  p->fold = config.fold;
  p->phase = CLI_PHASE_RING;
  if (config.resume) p->steps_done = run_steps_done(config, config.resume->at);
}

// Invariant: the clock is read and the terminal written only here and in
// cli_progress_clear; the run's records are never read.
void cli_progress_hook(void* user, int32_t kind, int64_t done, int64_t total) {
  CliProgress* p = static_cast<CliProgress*>(user);
  const int64_t now = rtc_now_ns(&p->clock);
  // Time zero is the first event, not the initialisation, so the quiet period counts from here.
  // The seed note does not depend on whether the line is drawn.
  if (!p->started) {
    p->started = true;
    p->start_ns = now;
    if (p->seed_note) {
      std::fprintf(p->err, "orvane: seeded from the clock: %lu; repeat with --seed %lu\n",
                   static_cast<unsigned long>(p->seed), static_cast<unsigned long>(p->seed));
      std::fflush(p->err);
    }
  }
  switch (kind) {
    case RUN_PROGRESS_SLOTS:
      // Slots arrive as increments and are summed; for steps and the fold, done is the running
      // position.
      p->slots_made += done;
      break;
    case RUN_PROGRESS_FOLD:
      if (p->phase != CLI_PHASE_FOLD) {
        p->phase = CLI_PHASE_FOLD;
        p->first_ns = now;
        p->first_done = done;
      }
      p->done = done;
      p->total = total;
      break;
    case RUN_PROGRESS_BOOT:
      stepped(p, CLI_PHASE_BOOT, done, total, now);
      break;
    case RUN_PROGRESS_EXTENDED:
      stepped(p, CLI_PHASE_EXTENDED, done, total, now);
      break;
    case RUN_PROGRESS_LINE:
      if (p->clears_for_output) cli_progress_clear(p);
      return;
    case RUN_PROGRESS_ERROR_LINE:
      cli_progress_clear(p);
      return;
    case RUN_PROGRESS_END:
      // The line is cleared while it is still known to be shown; after that, ended makes draw
      // refuse later events.
      cli_progress_clear(p);
      p->ended = true;
      return;
  }
  draw(p, now);
}

int64_t cli_progress_left_ns(const CliProgress& p, int64_t now_ns) {
  const int64_t boot_ns = p.boot_step_ns;
  // Until an extended step has been measured, its cost is taken from a boot step, doubled when the
  // run folds.
  const int64_t extended_ns = p.extended_step_ns > 0 ? p.extended_step_ns : boot_ns * (p.fold ? 2 : 1);
  const int64_t ring_ns = p.ring_ns;
  switch (p.phase) {
    case CLI_PHASE_RING: {
      // The steps' cost is not known yet: only the slots (and the fold's,
      // as many again) are counted.
      if (p.slots_made <= 0 || now_ns <= p.start_ns) return -1;
      // With 8192 of 16384 slots made in 1 s, a slot costs 122070 ns: about 1 s for the rest, plus
      // 2 s for a fold over the whole ring.
      const int64_t slot_ns = (now_ns - p.start_ns) / p.slots_made;
      const int64_t left = p.ring_slots > p.slots_made ? p.ring_slots - p.slots_made : 0;
      return left * slot_ns + (p.fold ? p.ring_slots * slot_ns : 0);
    }
    case CLI_PHASE_BOOT:
      if (boot_ns <= 0) return -1;
      // With 88 boot steps left at 1 ms, a 2 s ring and 1000 extended steps at 2 ms, this gives
      // 4.088 s.
      return (p.total - p.done) * boot_ns + (p.fold ? ring_ns : 0) + int64_t{p.extended_steps} * extended_ns;
    case CLI_PHASE_FOLD: {
      const int64_t pair_ns = rate_ns(p, now_ns);
      if (pair_ns <= 0) return -1;
      return (p.total - p.done) * pair_ns + int64_t{p.extended_steps} * extended_ns;
    }
    case CLI_PHASE_EXTENDED:
      if (p.extended_step_ns <= 0) return -1;
      return (p.total - p.done) * p.extended_step_ns;
  }
  return -1;
}

void cli_progress_clear(CliProgress* p) {
  // Nothing is written when no line is shown, so repeated calls are harmless.
  if (p->shown == 0) return;
  std::fputc('\r', p->err);
  for (size_t i = 0; i < p->shown; ++i) std::fputc(' ', p->err);
  // Returns the cursor to the first column, where the next output starts.
  std::fputc('\r', p->err);
  std::fflush(p->err);
  p->shown = 0;
}
