// The lattice: chunked slot storage, the evolution step, consensus detection
// and the prismatic fold.
//
// Slots live in chunks of CHUNK_SLOTS; slot k is element k % CHUNK_SLOTS of
// chunk k / CHUNK_SLOTS. A chunk is created the first time any of its indices
// is asked for, and never moves or shrinks afterwards, so a slot's address is
// stable until lattice_free.
//
// Every slot of a chunk takes its seven random draws in position order, as if
// the whole chunk were initialised at creation, and creation leaves the
// context's generator past all of them. A slot's record and arrays, though,
// are written only when the slot is first reached (lattice_get_slot,
// lattice_peek_slot, lattice_span_ready): then it is made, with every slot
// before it not yet made, from a replay of the draws it would have taken.
//
// Storage follows the slots made. A chunk's slots lie in blocks of BLOCK_SLOTS,
// each one pool (base/mem.h) holding the block's slot records and its slots'
// arrays; a block is reserved when its first slot is made, and its arrays' part
// is made usable (committed) step by step as its slots are. A run reads a few
// tens of thousands of a chunk's million slots: two blocks of 64.
//
// Ownership: the run owns the Lattice and the context it was made in
// (sim/context.h), which outlives it; the lattice owns its chunk table; the table
// owns each chunk; each chunk owns its blocks; each made Slot owns its arrays
// as ap_free sees them. A slot not yet made owns nothing, and its record is
// never read.
#pragma once

#include <cstdint>

#include "sim/ap.h"
#include "sim/context.h"

constexpr int32_t CHUNK_SLOTS = 1 << 20;  // 1,048,576
constexpr int32_t CHUNK_SHIFT = 20;
constexpr int32_t FOLD_MAX_INSTANCES = 1 << 23;  // 8,388,608
constexpr int32_t LATTICE_INSTANCES = 4096;        // the run's ring at bring-up
constexpr int32_t LATTICE_SLOTS_PER_INSTANCE = 4;
constexpr double CONSENSUS_THRESHOLD = 1e-6;
constexpr int32_t CONSENSUS_STEPS = 100;

constexpr int32_t BLOCK_SHIFT = 14;
constexpr int32_t BLOCK_SLOTS = 1 << BLOCK_SHIFT;            // 16,384
constexpr int32_t CHUNK_BLOCKS = CHUNK_SLOTS / BLOCK_SLOTS;  // 64

struct SlotChunk {
  SimContext* ctx;  // its lattice's
  // Block b's BLOCK_SLOTS slot records, the start of its pool; null until the
  // block's first slot is made. Blocks are made in order, so the entries from
  // the first null one on are all null. Never moved or resized.
  Slot* blocks[CHUNK_BLOCKS];
  uint64_t slot_count;  // CHUNK_SLOTS
  // Slots [0, made) are made; the records from `made` on have never been
  // written (or lie in no block yet).
  int32_t made;
  // The generator state just before the first draw of slot `made` (while a
  // slot is left to make; unused once all are).
  uint32_t made_rng;
  // How much of the pool of the block that holds slot `made` is usable, from
  // its start (what mem_pool_grow last returned for it).
  uint64_t usable;
};

struct Lattice {
  SimContext* ctx;     // the run's: generator, allocator, math, stop flag
  SlotChunk** chunks;  // num_chunks entries, null until first touched
  int32_t num_chunks;
  int32_t instances;           // 4096 at bring-up (or as chosen), doubled by each fold
  int32_t slots_per_instance;  // 4 (or as chosen); never changes
  double omega;                // global phase accumulator
  double t;                    // simulated time, seconds
  int32_t consensus_count;     // consecutive quiet measurements
  double var;                  // phase spread of the last measurement
  double order;                // its order parameter R = |sum of e^(i phi)| / k, 0 .. 1 (0 before any)
  double mean_phase;           // its mean phase atan2(S / k, C / k), -pi .. pi (0 before any)
  int64_t start_ns;            // the context's clock at bring-up
  int32_t evo;                 // steps taken
  // The domain locks so far (a lattice once locked stays locked, so a run
  // makes at most one) and, for the latest, the t, spread and evo of the
  // measurement that locked: t and evo from before that step's advance. The
  // caller of lattice_step reports a lock by comparing `locks` before and after.
  int32_t locks;
  int32_t lock_evo;
  double lock_t;
  double lock_var;
};

// The slot count n = instances * slots_per_instance, as a 32-bit product.
inline int32_t lattice_slot_count(const Lattice* l) {
  return static_cast<int32_t>(static_cast<int64_t>(l->instances) * l->slots_per_instance);
}

// A lattice of `instances` instances of `slots_per_instance` slots (by default
// the run's 4096 of 4) with a table of as many entries as its slots need
// (at least one) and no chunk; null when the record or its table cannot be
// allocated, or when the sizes are negative or their product leaves 32 bits.
// Prints nothing.
Lattice* lattice_init(SimContext* ctx, int32_t instances = LATTICE_INSTANCES,
                      int32_t slots_per_instance = LATTICE_SLOTS_PER_INSTANCE);

// Creates chunk c and stores it; false, with nothing left allocated, when its
// record cannot be had. The context's generator moves past the seven draws
// of every slot, in position order; no slot is made yet.
bool lattice_create_chunk(Lattice* l, int32_t c);

// Makes the slots of the chunk from `made` up to (not including) `end`, in
// position order, each as it would have been made at the chunk's creation,
// from the chunk's kept generator state (the context's generator is left
// alone). A block is reserved, with its records' part usable, when its first
// slot is made; when that cannot be had the making stops there, and those
// slots stay unmade until a later call tries again. A slot whose arrays lie
// in a part of its block that cannot be made usable is made without them: it
// reports "Error: Failed to allocate mantissa." and takes no draw. True when
// every slot below `end` is made; false, making nothing, for an `end` beyond
// CHUNK_SLOTS.
bool lattice_make_slots(SlotChunk* chunk, int32_t end);

// Slot pos of a chunk, where the chunk holds it (made or not).
inline Slot* lattice_chunk_record(SlotChunk* chunk, int32_t pos) {
  return chunk->blocks[pos >> BLOCK_SHIFT] + (pos & (BLOCK_SLOTS - 1));
}

// Slot pos of an existing chunk, made if it was not yet; null when it cannot
// be made (its block cannot be had).
inline Slot* lattice_chunk_slot(SlotChunk* chunk, int32_t pos) {
  if (pos >= chunk->made && !lattice_make_slots(chunk, pos + 1)) return nullptr;
  return lattice_chunk_record(chunk, pos);
}

// The slot at index (>= 0), creating its chunk on first touch; null for an
// index beyond the table, a negative index, or a chunk or block that cannot be
// made (the next access tries again).
inline Slot* lattice_get_slot(Lattice* l, int32_t index) {
  if (index < 0) return nullptr;
  int32_t c = index >> CHUNK_SHIFT;
  if (c >= l->num_chunks) return nullptr;
  SlotChunk* chunk = l->chunks[c];
  if (!chunk) {
    if (!lattice_create_chunk(l, c)) return nullptr;
    chunk = l->chunks[c];
  }
  return lattice_chunk_slot(chunk, index & (CHUNK_SLOTS - 1));
}

// The slot at index when its chunk and its block already exist, else null;
// never creates a chunk or a block (so it allocates nothing where a block
// cannot be had), though it makes the slot when it was not yet. For
// prefetching: a null answer changes nothing.
inline Slot* lattice_peek_slot(const Lattice* l, int32_t index) {
  if (index < 0 || (index >> CHUNK_SHIFT) >= l->num_chunks) return nullptr;
  SlotChunk* chunk = l->chunks[index >> CHUNK_SHIFT];
  if (!chunk) return nullptr;
  const int32_t pos = index & (CHUNK_SLOTS - 1);
  if (pos < chunk->made) return lattice_chunk_record(chunk, pos);
  return chunk->blocks[pos >> BLOCK_SHIFT] ? lattice_chunk_slot(chunk, pos) : nullptr;
}

// True when the indices lo..hi (0 <= lo <= hi) all lie in one block of a chunk
// that exists and the slots up to hi are made (making them if they were not
// yet), so any slot of the span reaches the others by pointer offset. Never
// creates a chunk.
inline bool lattice_span_ready(const Lattice* l, int64_t lo, int64_t hi) {
  const int64_t c = lo >> CHUNK_SHIFT;
  if (lo < 0 || (lo ^ hi) >= BLOCK_SLOTS || c >= l->num_chunks) return false;  // one block
  SlotChunk* chunk = l->chunks[c];
  if (!chunk) return false;
  const int32_t end = static_cast<int32_t>(hi & (CHUNK_SLOTS - 1)) + 1;
  return end <= chunk->made || lattice_make_slots(chunk, end);
}

// The slot at index when its chunk exists and the slot has been made, else
// null. Creates no chunk, makes no slot and draws nothing: for readers that
// must leave the run exactly as it would have been without them. A slot not
// yet made has not been reached by the run.
inline const Slot* lattice_made_slot(const Lattice* l, int32_t index) {
  if (index < 0 || (index >> CHUNK_SHIFT) >= l->num_chunks) return nullptr;
  SlotChunk* chunk = l->chunks[index >> CHUNK_SHIFT];
  const int32_t pos = index & (CHUNK_SLOTS - 1);
  return chunk && pos < chunk->made ? lattice_chunk_record(chunk, pos) : nullptr;
}

// The storage that `slots` made slots (indices 0 .. slots - 1) take: the
// blocks that hold them, records and arrays, and their chunks' records. A run
// makes every slot of its ring, so this is what a ring of that size needs.
uint64_t lattice_storage_bytes(int64_t slots);

// Releases every slot of every existing chunk, the chunks, the table and the
// record. Null is ignored.
void lattice_free(Lattice* l);

// One evolution step of size dt: every slot in ascending order, in place, with
// its eight ring neighbours and a step size chosen from its amplitude; then
// detect_consensus; then evo += 1, t += dt, omega += 0.01 * dt.
void lattice_step(Lattice* l, double dt);

// Measures the circular phase spread of the unlocked slots into var (and
// their order parameter and mean phase into order and mean_phase) and locks
// the lattice after CONSENSUS_STEPS consecutive spreads below the threshold,
// recording the lock in the lattice (locks, lock_t, lock_var, lock_evo).
// Prints nothing.
void detect_consensus(Lattice* l);

// Doubles the instances (up to FOLD_MAX_INSTANCES): slot m + i becomes a copy
// of slot i, its amplitude raised by 0.01 * FOLD_FIB[i % 16] and its phi and
// base perturbed. A failed table resize prints "Failed to allocate for folding"
// and changes nothing. When the context's stop flag is set (looked at every
// FOLD_STOP_PAIRS pairs) the fold ends early and returns false: the ring is
// then doubled with only its first pairs made. True otherwise.
constexpr int64_t FOLD_STOP_PAIRS = 4096;
bool prismatic_fold(Lattice* l);
