// A run's whole state in a file: what --save-state writes and --resume reads.
//
// The state is the run's context (run.h) between two of its pieces: the
// options that define the run, where it stands (RunCursor), the generator,
// the allocator's counts, the lattice with every slot it has made (every
// word of every high-precision number), the checkpoint store, the two
// constants, the run record so far (the JSON document) and, for each of the
// report, the trace and the phases, how many bytes the run has written and
// their hash. Everything the rest of the run reads is there, and nothing
// that depends on the machine: a run resumed from it on any machine this
// program runs on prints the bytes the run would have printed had it never
// stopped.
//
// The format is fixed and the same on every machine: little-endian
// integers, IEEE 754 binary64 (binary32 for a slot's base) by their bits,
// strings as a u32 length and UTF-8 bytes. In order:
//
//   magic "ORVSTATE" (8 bytes), format version u32 (RUN_STATE_VERSION),
//   file size u64 (the whole file), the writing build (string);
//   the run: seed u32, flags u32 (1: seeded from the clock, 2: fold),
//   boot steps, extended steps, instances at bring-up, slots per instance
//   (i32 each); where it stands: stage u32 (RunStage), step i32; the
//   generator's state u32; the allocator's attempts, failures and refusals
//   (u64 each); the run's elapsed nanoseconds so far i64; for the report,
//   the trace and the phases: written u8, bytes u64, FNV-1a 64 hash u64,
//   the temporary file's name (string);
//   the lattice: instances, slots per instance, chunks (i32 each), omega,
//   t (f64), consensus count i32, var f64, bring-up clock i64, evo, locks,
//   lock evo (i32 each), lock t, lock var (f64); then for each chunk:
//   present u8 and, when present, made slots i32, the generator state for
//   the next slot u32 and the made slots, each as a slot record (below);
//   PHI and PI as slot records; the checkpoint store: present u8, capacity,
//   count (i32 each) and count entries of evo i32, clock i64, var, omega,
//   weight (f64); the JSON document (string);
//   the checksum u64: of every byte before it, FNV-1a 64's step (base/hash.h)
//   taken over 64-bit little-endian words (the last one padded with zeros).
//
//   A slot record: flags u32, precision tag i16, bits, exp bits (i32 each),
//   exponent i64, base f32, phi, phase velocity, w, amp_im (f64), words u64,
//   mantissa present u8, then its leading words up to the last non-zero one
//   (a count u32 and the words u64; the rest are zero); then its three
//   small integers (word count, exponent mirror, aux), each as size u64,
//   sign u8, present u8 and, when present and of size 1, its word u64.
//
// Reading is in two passes: run_state_read_head checks the whole file (its
// magic, version, size and checksum) and reads its head, before anything
// runs; run_state_restore reads the rest into a run's context. Every count
// and size is checked against the run's parameters before anything is made
// from it, so no file, however damaged or made, makes the reader allocate
// beyond what its run would, read beyond the file or leave a value the
// model cannot take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "run/run.h"

constexpr uint32_t RUN_STATE_VERSION = 2;
constexpr char RUN_STATE_MAGIC[8] = {'O', 'R', 'V', 'S', 'T', 'A', 'T', 'E'};
constexpr size_t RUN_STATE_BUILD_BYTES = 256;

// A state file's head: what run_state_read_head checks and reads.
struct RunStateHead {
  uint64_t size;  // the file's bytes
  char build[RUN_STATE_BUILD_BYTES];
  uint32_t seed;
  bool seed_from_clock, fold;
  int32_t boot_steps, extended_steps, instances, slots_per_instance;
  RunCursor at;
  uint32_t rng;
  uint64_t attempts, failures, refused;
  int64_t elapsed_ns;
  RunPrefix files[RUN_PREFIX_COUNT];
  uint64_t body;  // where the lattice begins
};

// Checks the file at `path` and reads its head. False, with one line on
// err, for a file that cannot be read ("orvane: 's.bin': <reason>", or with
// the option that named it, "orvane: --resume 's.bin': <reason>",
// run_file_line), that
// is not a state ("...: not a state file of this program"), of another
// version ("...: a state of format version 7; this build reads version 1"),
// cut short ("...: truncated: 1000 of 5000 bytes"), damaged ("...:
// corrupted: its checksum does not match", "...: corrupted: <what>"). Reads
// the whole file once; changes nothing.
bool run_state_read_head(const char* path, RunStateHead* head, FILE* err, const char* option = nullptr);

// The options of the state's run, into config (seed, lengths, ring, fold,
// seed_from_clock); resume and resume_path are set too.
void run_state_config(const RunStateHead& head, const char* path, RunConfig* config);

// Reads the rest of the state of `head` (from `path`) into a context made
// by run_context_init or the run sequence, with nothing made yet: the
// lattice, the store, the constants, the generator and the allocator's
// counts, and the JSON document into its sinks when they keep one. Status
// RUN_EXIT_OK; RUN_EXIT_WRITE_FAILED (2) after "orvane: 's.bin': corrupted:
// <what>" or the read's failure; RUN_EXIT_NO_LATTICE (1) after "orvane:
// 's.bin': not enough memory to restore the run" when an allocation is
// refused. Whatever it returns, run_context_release returns what it made.
int run_state_restore(RunContext* run, const RunStateHead& head, const char* path, FILE* err);

// The checksum of `size` bytes, as the file's last field holds it for the
// bytes before it.
uint64_t run_state_checksum(const unsigned char* data, size_t size);

// The same from a whole file in memory, checksum unchecked: for the fuzzer.
int run_state_restore_bytes(RunContext* run, const unsigned char* data, size_t size, FILE* err);

// Writes the run's state to `path`, whole or absent (the file layer's
// temporary file, brought to the disk, then renamed), after bringing the
// run's files to the disk, so that their first bytes are there for a
// resumed run even when this process is killed. False, after "orvane:
// --save-state '<path>': <reason>" (run_file_line) on the run's error
// stream, when it cannot.
bool run_state_save(RunContext* run, const char* path);

// Whether `path` can take a state: its temporary file is made and removed
// again (file.h), so that a directory, a folder that does not exist or may
// not be written and the like are refused before the run begins; and it
// must be a regular file, or none yet (a pipe or a device keeps no state). False
// after "orvane: --save-state '<path>': <reason>" (run_file_line) on err.
bool run_state_check_path(const char* path, const StopFlag* stop, FILE* err);

// What --state-info prints: the file, its size and format, the build that
// wrote it, the run's options, where it stands, and the bytes of each file.
void run_state_print(const RunStateHead& head, const char* path, FILE* out);

// "boot", "fold", "extended" or "start", as the JSON's "resumed" names a stage.
const char* run_stage_name(RunStage stage);
