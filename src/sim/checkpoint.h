// The checkpoint store: a bounded list of weighted snapshots of the lattice's
// global values. Each save gives the new snapshot weight 1.0 and multiplies
// every older one by 0.95; a full store first drops its least-weight entry
// (the earliest among equals), which is always the oldest.
//
// Ownership: the store owns its entry array; the run owns the store, made
// and released with its context's allocator.
#pragma once

#include <cstdint>

#include "sim/lattice.h"

struct Checkpoint {
  int32_t evo;           // step number given by the caller
  int64_t timestamp_ns;  // the lattice context's clock at the save
  double var;            // lattice var at the save
  double omega;          // lattice omega at the save
  double weight;         // 1.0 at the save, * 0.95 per later save
};

struct CheckpointStore {
  Checkpoint* entries;  // capacity entries, owned; the first count in use, oldest first
  int32_t count;
  int32_t capacity;  // at least 1
};

constexpr int32_t CHECKPOINT_CAPACITY = 10;

// An empty store with room for `capacity` entries; null when it cannot be
// allocated, or when capacity is below 1 (a save always needs a place: the
// bound holds in every build, not by an assertion).
CheckpointStore* checkpoint_store_create(SimContext* ctx, int32_t capacity = CHECKPOINT_CAPACITY);

// What a save did, for its caller to report (the store prints nothing).
struct CheckpointSaved {
  bool saved;          // false only for a null store, which is ignored
  bool pruned;         // a full store dropped `dropped` first
  Checkpoint dropped;  // the entry dropped, as it was (weight before the decay)
  int32_t count;       // entries after the save
};

// Saves a snapshot of lattice var and omega under `evo`, pruning first when the
// store is full. A null store is ignored: the run goes on without checkpoints
// when none could be made.
CheckpointSaved checkpoint_save(CheckpointStore* store, int32_t evo, const Lattice* lattice);

// Releases the entry array, then the record; null is ignored.
void checkpoint_store_free(SimContext* ctx, CheckpointStore* store);
