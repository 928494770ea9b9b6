/*
 * Keeps a bounded list of lattice snapshots in the order they were saved, each with a weight that
 * fades as newer ones arrive. A save into a full list first drops the lightest entry, then appends
 * the new one at weight 1.0 and fades the rest. The caller owns the store between create and free.
 */
#include "checkpoint/checkpoint.h"

#include <cassert>
#include <cstdio>

#include "common/console.h"
#include "common/mem.h"
#include "common/rtc.h"

CheckpointStore* checkpoint_store_create(int32_t capacity) {
  assert(capacity >= 1);
  auto* store = static_cast<CheckpointStore*>(mem_alloc(sizeof(CheckpointStore)));
  if (!store) return nullptr;
  store->entries = static_cast<Checkpoint*>(mem_calloc(size_t(capacity), sizeof(Checkpoint)));
  if (!store->entries) {
    mem_free(store);
    return nullptr;
  }
  store->count = 0;
  store->capacity = capacity;
  return store;
}

void checkpoint_save(CheckpointStore* store, int32_t evo, const Lattice* lattice) {
  if (!store) return;
  FILE* out = con_out();
  if (store->count >= store->capacity) {
    // While weights are set only here, they never rise with age, so the scan picks index 0: at
    // capacity 3, weights 0.9025, 0.95, 1.0 lose the 0.9025.
    int32_t least = 0;
    for (int32_t i = 1; i < store->count; ++i)
      if (store->entries[i].weight < store->entries[least].weight) least = i;  // earliest wins ties
    // Copied because the shift below overwrites this slot before the message prints it.
    const Checkpoint gone = store->entries[least];
    for (int32_t i = least + 1; i < store->count; ++i) store->entries[i - 1] = store->entries[i];
    store->count -= 1;
    std::fprintf(out, "[Checkpoint] Pruned evo %d (weight=%.4f)\n", gone.evo, gone.weight);
  }
  store->entries[store->count] = Checkpoint{evo, rtc_now_ns(), lattice->var, lattice->omega, 1.0};
  store->count += 1;
  // Stops short of the new entry, which stays at 1.0.
  for (int32_t i = 0; i < store->count - 1; ++i)
    store->entries[i].weight = store->entries[i].weight * 0.95;
  std::fprintf(out, "[Checkpoint] Saved evo %d (total: %d, var=%.6f)\n", evo, store->count,
               lattice->var);
}

void checkpoint_store_free(CheckpointStore* store) {
  if (!store) return;
  mem_free(store->entries);
  mem_free(store);
}

void checkpoint_report(const CheckpointStore* store) {
  FILE* out = con_out();
  // A null store reports zero snapshots, and the loop never touches it.
  const int32_t count = store ? store->count : 0;
  std::fprintf(out, "\nCheckpoints: %d snapshots\n", count);
  for (int32_t i = 0; i < count; ++i) {
    const Checkpoint& c = store->entries[i];
    std::fprintf(out, "  evo=%d  weight=%.4f  var=%.6f\n", c.evo, c.weight, c.var);
  }
}
