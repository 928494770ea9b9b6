// The text report: the program's status, report and progress lines, the same
// bytes as they have always been. "V2.7" in the opening, boot and closing
// lines is part of the report's fixed format, not the program's version
// (ORVANE_VERSION, which --version and the JSON show): a new version does not
// change a run's bytes. 64-bit fields are printed with PRId64, the
// same digits as "%ld" where long has 64 bits and right where it has 32.
//
// Each event's text is formatted into one buffer and handed to the stream in
// one write: on a stream without buffering (Windows' standard output) a line,
// and the arrow's three bytes within it, then reach the reader whole, and the
// check's digest sees exactly the bytes a reader would.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "sim/constants.h"
#include "report/events.h"

namespace {

// One event's text, bound for `out` and the digest. The longest, the
// checkpoint report with a full store, is under 500 bytes with the values a
// run makes. The bound holds in every build, with or without assertions:
// when a piece would not fit (values no run makes, such as a var of 1e300
// printed with %.6f), what the buffer holds is handed on first, so the text
// still arrives whole, in more than one write; a single piece longer than the
// whole buffer would be cut at its end, but none of the formats below can
// make one: a piece prints at most three doubles with %f, each at most 317
// characters long.
struct Text {
  FILE* out = nullptr;
  uint64_t* digest = nullptr;
  const RunReaders* readers = nullptr;
  RunTally* tally = nullptr;
  char buf[2048];  // left uninitialised: only buf[0, len) is ever read
  size_t len = 0;
};

// Hands the buffer's bytes to the stream and the digest, and empties it.
void hand_on(Text* t) {
  if (t->len == 0) return;
  if (t->out) std::fwrite(t->buf, 1, t->len, t->out);
  if (t->digest) run_digest_bytes(t->digest, t->buf, t->len);
  run_tally(t->tally, t->buf, t->len);
  if (t->readers && t->readers->report) t->readers->report(t->readers->user, t->buf, t->len);
  t->len = 0;
}

void put(Text* t, const char* format, ...) __attribute__((format(printf, 2, 3)));
void put(Text* t, const char* format, ...) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(t->buf + t->len, sizeof t->buf - t->len, format, args);
    va_end(args);
    if (n < 0) return;  // an encoding error: nothing of the piece is kept
    const size_t room = sizeof t->buf - t->len;
    if (static_cast<size_t>(n) < room) {
      t->len += static_cast<size_t>(n);
      return;
    }
    if (t->len == 0) {  // longer than the whole buffer: cut (vsnprintf wrote room - 1 bytes)
      t->len = room - 1;
      return;
    }
    hand_on(t);  // and once more into the empty buffer
  }
}

void slot_lines(Text* out, const RunSlotLine* lines, int32_t count) {
  put(out, "\nFirst 8 slots:\n");
  for (int32_t k = 0; k < count; ++k) {
    const RunSlotLine& s = lines[k];
    put(out, "  D%d: |A|=%.6e  phi=%.3f  w=%.3f  base=%.6f  exp=%" PRId64 "  flags=0x%x%s\n",
        s.index + 1, s.amp, s.phi, s.w, s.base, s.exponent, s.flags,
        (s.flags & SLOT_QUANTUM) ? "  [Q]" : "");
  }
}

void checkpoint_lines(Text* out, const CheckpointStore* store) {
  const int32_t count = store ? store->count : 0;
  put(out, "\nCheckpoints: %d snapshots\n", count);
  for (int32_t i = 0; i < count; ++i) {
    const Checkpoint& c = store->entries[i];
    put(out, "  evo=%d  weight=%.4f  var=%.6f\n", c.evo, c.weight, c.var);
  }
}

void text_of(Text* out, const RunEvent& e) {
  const Lattice* l = e.lattice;
  switch (e.kind) {
    case RUN_EV_START:
      put(out, "[RTC] Software fallback (CLOCK_MONOTONIC)\n");
      put(out, "=== VELQ Orvane V2.7 ===\n\n");
      break;
    case RUN_EV_BOOT_BEGIN:
      put(out, "[Bootloader] Initializing VELQ Orvane (APA V2.7)...\n");
      break;
    case RUN_EV_BOOT_NO_LATTICE:
      put(out, "[Bootloader] ERROR: Lattice NULL.\n");
      break;
    case RUN_EV_BOOT_READY:
      put(out, "[Bootloader] Constants PHI=%.15e  PI=%.15e\n", SIM_PHI, SIM_PI);
      put(out, "[Bootloader] %d instances, %d total slots\n", l->instances, lattice_slot_count(l));
      put(out, "[Bootloader] Quantum layer: disabled (build with -DLL_QUANTUM_ENABLED)\n");
      break;
    case RUN_EV_LOCK:
      put(out, "[CONSENSUS] Domain locked at t=%.4f (var=%.6f, evo=%d)!\n", l->lock_t, l->lock_var,
          l->lock_evo);
      break;
    case RUN_EV_CHECKPOINT:
      if (!e.saved.saved) break;
      if (e.saved.pruned)
        put(out, "[Checkpoint] Pruned evo %d (weight=%.4f)\n", e.saved.dropped.evo,
            e.saved.dropped.weight);
      put(out, "[Checkpoint] Saved evo %d (total: %d, var=%.6f)\n", e.step, e.saved.count, l->var);
      break;
    case RUN_EV_BOOT_DONE:
      put(out, "[Bootloader] %d steps done.  omega=%.6f  t=%.6f  var=%.6f\n", e.step, l->omega,
          l->t, l->var);
      break;
    case RUN_EV_CONSTANTS:
      put(out, "\nHigh-Precision Constants:\n");
      put(out, "  PHI: %.15e  exp=%" PRId64 "  words=%" PRIu64 "\n", e.phi.value, e.phi.exponent,
          static_cast<uint64_t>(e.phi.words));
      put(out, "  PI:  %.15e  exp=%" PRId64 "  words=%" PRIu64 "\n", e.pi.value, e.pi.exponent,
          static_cast<uint64_t>(e.pi.words));
      break;
    case RUN_EV_SLOTS:
      slot_lines(out, e.slots, e.slot_count);
      break;
    case RUN_EV_CHECKPOINTS:
      checkpoint_lines(out, e.store);
      break;
    case RUN_EV_FOLD_BEGIN:
      put(out, "\nPrismatic fold: %d \xE2\x86\x92 ", l->instances);
      break;
    case RUN_EV_FOLD_DONE:
      put(out, "%d instances\n", l->instances);
      break;
    case RUN_EV_EXTENDED_BEGIN:
      put(out, "\nExtended evolution (%d steps)...\n", e.step);
      break;
    case RUN_EV_PROGRESS:
      put(out, "  step=%d  var=%.6f  consensus=%d", e.step, l->var, l->consensus_count);
      put(out, "\n");
      break;
    case RUN_EV_END:
      if (e.complete) put(out, "\n=== ORVANE V2.7 OPERATIONAL ===\n");
      break;
    case RUN_EV_STEP:
    case RUN_EV_FINAL:
      break;
  }
}

}  // namespace

void run_text_event(FILE* out, const RunEvent& e, uint64_t* digest, const RunReaders* readers, RunTally* tally) {
  Text t;
  t.out = out;
  t.digest = digest;
  t.readers = readers;
  t.tally = tally;
  text_of(&t, e);
  hand_on(&t);
}
