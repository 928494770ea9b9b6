// libFuzzer target: the state reader (run/state.h) on any bytes.
//
// Each input is decoded as a whole state file by run_state_restore_bytes,
// which skips the checksum, so that the mutations reach the structure
// behind it; the run's JSON document is kept, so the saved run record is
// parsed too. A state that decodes is what a resumed run would go on from,
// so its record takes the resumed run's entry, and when its ring is small
// the pieces a resumed run calls next are run on it: the constants and the
// first slots read for the report, the fold when the state stands before
// it, two steps of the model, a checkpoint save, the record saved again and
// the end's events. Every reader of the events formats into the digest (the
// report itself goes nowhere).
//
// Then the same bytes, with their size and checksum made right, go through
// the file path (run_state_read_head, run_state_restore) from a memory file:
// the two readers must agree on whether the state is whole.
//
// AddressSanitizer's leak check is on: whatever the reader returns,
// run_context_release must leave nothing behind, also when an allocation is
// refused (each state that decodes is decoded again with one refused).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/hash.h"
#include "base/mem.h"
#include "os/rtc.h"
#include "run/run.h"
#include "run/state.h"

namespace {

// The error lines go nowhere, but through a real stream, as the program's do.
FILE* null_stream() {
  static FILE* stream = std::fopen("/dev/null", "w");
  if (!stream) std::abort();
  return stream;
}

// A ring this small runs a step in well under a millisecond.
constexpr int32_t kMaxModelSlots = 64;

RunConfig fuzz_config() {
  RunConfig config{};
  config.seed = 1;
  config.out = nullptr;
  config.err = null_stream();
  return config;
}

// What a resumed run does next with a restored ring, in miniature.
void exercise(RunContext* run) {
  Lattice* lattice = run->lattice;
  RunSinks* sinks = &run->sinks;
  run_emit(sinks, RunEvent{.kind = RUN_EV_CONSTANTS, .lattice = lattice, .phi = run_read_constant(run->phi),
                           .pi = run_read_constant(run->pi)});
  RunSlotLine lines[8];
  const int32_t count = run_read_slots(lattice, lines);
  run_emit(sinks, RunEvent{.kind = RUN_EV_SLOTS, .lattice = lattice, .slots = lines, .slot_count = count});
  run_emit(sinks, RunEvent{.kind = RUN_EV_CHECKPOINTS, .lattice = lattice, .store = run->store});
  if (run->at.stage == RUN_STAGE_FOLD) {
    run_emit(sinks, RunEvent{.kind = RUN_EV_FOLD_BEGIN, .lattice = lattice});
    prismatic_fold(lattice);
    run_emit(sinks, RunEvent{.kind = RUN_EV_FOLD_DONE, .lattice = lattice});
  }
  const RunPhase phase = run->at.stage == RUN_STAGE_BOOT ? RUN_PHASE_BOOT : RUN_PHASE_EXTENDED;
  // A run, however lengthened, takes at most INT32_MAX steps in all.
  if (lattice->evo <= INT32_MAX - 2)
    for (int32_t i = 0; i < 2; ++i) run_step(run, phase, run->at.step + i);
  run_emit(sinks, RunEvent{.kind = phase == RUN_PHASE_BOOT ? RUN_EV_BOOT_DONE : RUN_EV_PROGRESS, .phase = phase,
                           .step = run->at.step, .lattice = lattice});
  const CheckpointSaved saved = checkpoint_save(run->store, lattice->evo, lattice);
  run_emit(sinks, RunEvent{.kind = RUN_EV_CHECKPOINT, .phase = phase, .step = lattice->evo, .lattice = lattice,
                           .store = run->store, .saved = saved});
  run_emit(sinks, RunEvent{.kind = RUN_EV_FINAL, .lattice = lattice, .complete = false});
  const int64_t now_ns = rtc_now_ns(&run->sim.clock);
  int64_t elapsed_ns = 0;
  size_t size = 0;
  std::free(run_json_save(sinks, now_ns, &elapsed_ns, &size));
  run_emit(sinks, RunEvent{.kind = RUN_EV_END, .complete = false, .wall_s = rtc_wall_s(), .clock_ns = now_ns});
}

// The allocator's failure hook: counts the run's allocations and refuses
// the one numbered `refuse` (none: UINT64_MAX).
struct Refusal {
  uint64_t calls;
  uint64_t refuse;
};
bool refuse_one(uint64_t, size_t, void* ctx) {
  Refusal* r = static_cast<Refusal*>(ctx);
  return r->calls++ == r->refuse;
}

// In memory, checksum skipped. Returns the reader's status.
int restore_from_memory(const uint8_t* data, size_t size, Refusal* refusal) {
  RunConfig config = fuzz_config();
  config.mem_fail = refuse_one;
  config.mem_fail_ctx = refusal;
  RunContext run;
  run_context_init(&run, config);
  uint64_t digest = RUN_DIGEST_START;
  run.sinks.digest = &digest;
  int status = RUN_EXIT_NO_LATTICE;
  if (run_json_create(&run.sinks)) {
    status = run_state_restore_bytes(&run, data, size, run.err);
    // The resumed run's entry in the record comes first, into whatever shape the record has.
    if (status == RUN_EXIT_OK && run.sinks.doc)
      run_json_resumed(&run.sinks, run_stage_name(run.at.stage), run.at.step, rtc_wall_s(), "fuzz", run.at.step);
    if (status == RUN_EXIT_OK && lattice_slot_count(run.lattice) <= kMaxModelSlots) exercise(&run);
  }
  run_json_finish(&run.sinks, 0, false);
  // What the run made, returned as run_context_release returns it, and then
  // nothing may be left: the pools are mappings, which the leak check does
  // not see, and the allocator would drop them silently.
  ap_free(&run.sim, &run.phi);
  ap_free(&run.sim, &run.pi);
  checkpoint_store_free(&run.sim, run.store);
  lattice_free(run.lattice);
  run.store = nullptr;
  run.lattice = nullptr;
  if (mem_pool_count(&run.sim.mem) != 0 || run.sim.mem.live != 0) {
    std::fprintf(stderr, "state_fuzz: %d pools and %lld heap blocks left\n", mem_pool_count(&run.sim.mem),
                 static_cast<long long>(run.sim.mem.live));
    std::abort();
  }
  run_context_release(&run);
  return status;
}

// A memory file, made once per process and rewritten for each input.
int memory_file(char (&path)[64]) {
  static const int fd = memfd_create("state", 0);
  if (fd < 0) std::abort();
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return fd;
}

// The file path, on the input with its size and checksum made right (a
// mutation almost never keeps them), so that the head and body are read as
// --resume reads them. Returns the reader's status; -1: the head refused it.
int restore_from_file(const uint8_t* data, size_t size) {
  if (size < 32 || std::memcmp(data, RUN_STATE_MAGIC, sizeof RUN_STATE_MAGIC) != 0) return -1;
  uint8_t* bytes = static_cast<uint8_t*>(std::malloc(size));
  if (!bytes) return -1;
  std::memcpy(bytes, data, size);
  for (int i = 0; i < 8; ++i) bytes[12 + i] = static_cast<uint8_t>(uint64_t{size} >> (8 * i));
  const uint64_t hash = run_state_checksum(bytes, size - 8);
  for (int i = 0; i < 8; ++i) bytes[size - 8 + i] = static_cast<uint8_t>(hash >> (8 * i));
  char path[64];
  const int fd = memory_file(path);
  const bool written = ftruncate(fd, 0) == 0 && pwrite(fd, bytes, size, 0) == static_cast<ssize_t>(size);
  std::free(bytes);
  if (!written) std::abort();

  RunStateHead* head = static_cast<RunStateHead*>(std::malloc(sizeof(RunStateHead)));
  if (!head) return -1;
  int status = -1;
  if (run_state_read_head(path, head, null_stream())) {
    RunConfig config = fuzz_config();
    run_state_config(*head, path, &config);
    RunContext run;
    run_context_init(&run, config);
    if (run_json_create(&run.sinks)) status = run_state_restore(&run, *head, path, run.err);
    run_json_finish(&run.sinks, 0, false);
    run_context_release(&run);
  }
  std::free(head);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Refusal counted{0, UINT64_MAX};
  const int memory = restore_from_memory(data, size, &counted);
  // A state that decodes is decoded once more with one of its allocations
  // refused, chosen by the bytes: every path the refusal takes must return
  // all it made.
  if (memory == RUN_EXIT_OK && counted.calls > 0) {
    Refusal one{0, hash_fnv1a_bytes(HASH_FNV_START, data, size) % counted.calls};
    restore_from_memory(data, size, &one);
  }
  const int file = restore_from_file(data, size);
  // The memory reader skips the version: a state of another version that
  // decodes is refused by the file's head alone.
  const bool other_version = size >= 12 && (data[8] | data[9] << 8 | data[10] << 16 | uint32_t{data[11]} << 24) !=
                                               RUN_STATE_VERSION;
  if (size >= 32 && !other_version && (memory == RUN_EXIT_OK) != (file == RUN_EXIT_OK)) {
    std::fprintf(stderr, "state_fuzz: the memory reader says %d, the file reader %d\n", memory, file);
    std::abort();
  }
  return 0;
}
