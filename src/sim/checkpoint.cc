/*
 * Keeps a bounded history of two lattice values, with all upkeep done inside the save: make room,
 * append, then decay the older weights. No later pass is needed, so the entries are consistent
 * whenever a save returns.
 */
#include "sim/checkpoint.h"

#include "base/mem.h"
#include "os/rtc.h"
#include "sim/context.h"

CheckpointStore* checkpoint_store_create(SimContext* ctx, int32_t capacity) {
  // Must precede the size_t cast below, which would turn a negative capacity into a huge element
  // count.
  if (capacity < 1) return nullptr;
  auto* store = static_cast<CheckpointStore*>(mem_alloc(&ctx->mem, sizeof(CheckpointStore)));
  if (!store) return nullptr;
  store->entries = static_cast<Checkpoint*>(mem_calloc(&ctx->mem, size_t(capacity), sizeof(Checkpoint)));
  if (!store->entries) {
    mem_free(&ctx->mem, store);
    return nullptr;
  }
  store->count = 0;
  store->capacity = capacity;
  return store;
}

// Invariant: entries stay oldest first; the new one has weight 1.0 and each
// older one has been multiplied by 0.95 once more.
CheckpointSaved checkpoint_save(CheckpointStore* store, int32_t evo, const Lattice* lattice) {
  CheckpointSaved result{};
  if (!store) return result;
  if (store->count >= store->capacity) {
    int32_t least = 0;
    for (int32_t i = 1; i < store->count; ++i)
      if (store->entries[i].weight < store->entries[least].weight) least = i;  // earliest wins ties
    result.pruned = true;
    // Copied out before the shift, which overwrites this place unless it is the last.
    result.dropped = store->entries[least];
    for (int32_t i = least + 1; i < store->count; ++i) store->entries[i - 1] = store->entries[i];
    store->count -= 1;
  }
  // The pruning above guarantees count < capacity here, so the write stays inside the array.
  store->entries[store->count] = Checkpoint{evo, rtc_now_ns(&lattice->ctx->clock), lattice->var, lattice->omega, 1.0};
  store->count += 1;
  // Stops short of the entry just added; three saves give 0.9025, 0.95, 1.0.
  for (int32_t i = 0; i < store->count - 1; ++i)
    store->entries[i].weight = store->entries[i].weight * 0.95;
  result.saved = true;
  result.count = store->count;
  return result;
}

void checkpoint_store_free(SimContext* ctx, CheckpointStore* store) {
  if (!store) return;
  // The array goes first because its pointer is read from the record.
  mem_free(&ctx->mem, store->entries);
  mem_free(&ctx->mem, store);
}
