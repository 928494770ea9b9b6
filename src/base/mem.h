// Heap access, counted per owner.
//
// Where things are: base/ holds what every layer above the system needs
// and that knows nothing of the model: this allocator and the generator
// (rand15.h). It includes only os/. Its state is its owner's record (Mem,
// a uint32_t), never the process's.
//
// Every allocation of a run goes through these calls, on the run's own Mem
// record (its counters, its failure hook and its pools; two runs share
// nothing), so that a test can make any chosen allocation fail (the record's
// `fail` hook) and check that the failure is handled. A failed allocation returns null; nothing here throws or
// aborts, and errno is left as it was.
//
// Pools: one block of address space, reserved by mem_pool_reserve, serves many
// small arrays at once (a lattice block's slot records and their arrays). It is
// made usable from its start as it fills (mem_pool_grow), so what a pool costs
// the system follows what its owner has used. mem_free of a pointer inside a
// live pool does nothing, so every record that holds such an array is released
// by the ordinary path while the pool stays the block's one owner; that owner
// returns the whole block with mem_pool_release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "os/mem_pages.h"

using MemFailFn = bool (*)(uint64_t index, size_t bytes, void* ctx);

// One pool: [lo, hi) of address space, `usable` of it from lo on.
struct MemPool {
  uintptr_t lo, hi;
  size_t usable;
  MemPages pages;  // the mapping to release
};

/*
** An allocator's state: zero-initialised (Mem{}) it has no hook, no pools
** and counts from 0; mem_destroy returns what pools are left and the
** registry. The live pools are kept sorted by address in `pools`, an array
** that grows by doubling (its storage comes from the C library directly: it
** is bookkeeping, not an allocation of the owner's, and goes with the last
** pool). Every mem_free asks whether its pointer lies in a pool, so that is
** a binary search; a ring of millions of slots has thousands of pools.
**
** Test seam: every mem_alloc / mem_calloc / mem_realloc / mem_pool_reserve
** call, and every mem_pool_grow that must grow, is an allocation attempt
** with a running index (`attempts`) from 0; when `fail` returns true for an
** attempt, that attempt fails (`failures`). `refused` counts attempts for at
** least one byte that returned null, whatever the cause: the hook, the
** system (malloc, calloc or realloc gave null, a pool's pages could not be
** mapped) or a request that cannot be met (a size that overflows, too many
** live pools). A refused pool counts too, though its holder can still
** allocate the arrays one by one. `live` counts the heap blocks not yet
** freed: 0 again once an owner has released all it allocated.
*/
struct Mem {
  MemFailFn fail;
  void* fail_ctx;
  uint64_t attempts;
  uint64_t failures;
  uint64_t refused;
  int64_t live;  // heap blocks handed out and not yet freed (pools not counted)
  MemPool* pools;
  size_t pool_count;
  size_t pool_capacity;
};
void mem_destroy(Mem* m);

void* mem_alloc(Mem* m, size_t bytes);
void* mem_calloc(Mem* m, size_t count, size_t size);  // zero-filled; null on overflow
void* mem_realloc(Mem* m, void* p, size_t bytes);     // on failure p stays valid and unchanged
// mem_free (below, inline): null and pool interiors are ignored.

// mem_calloc for a holder that has just released `old` (whose size was
// old_bytes): when `old` lies in a live pool and has exactly the size asked
// for, that block is handed back, zero-filled, instead of a new heap block
// while the pool's block sits idle. Counts as one allocation attempt, like
// mem_calloc. `old` may be null or already freed (a heap block is never read).
void* mem_calloc_reuse(Mem* m, void* old, size_t old_bytes, size_t count, size_t size);

// A pool of `bytes` of address space, of which nothing is usable yet (see
// mem_pool_grow). Counts as one allocation attempt; null on failure.
void* mem_pool_reserve(Mem* m, size_t bytes);
// Makes at least the first `bytes` of the pool that starts at base usable:
// readable, writable and zero until written. It grows in steps of
// MEM_POOL_STEP (whole steps from the base, the last one cut at the pool's
// end). On Windows each step is committed against the system's memory now; a
// POSIX system maps the whole pool at once, its pages backed when first
// touched, so there growing only counts. Returns the pool's usable size from
// its start, at least `bytes` on success; on failure it is less and stays
// what it was, and the pool is as before. A call that must grow is one
// allocation attempt, whose size is the growth (the failure hook sees it, and
// a failure is a refusal); one that need not is none. `bytes` beyond the
// pool's size fails; a base that starts no live pool gives 0, no attempt.
size_t mem_pool_grow(Mem* m, void* base, size_t bytes);
constexpr size_t MEM_POOL_STEP = size_t{1} << 20;
// Returns the pool that starts at base to the system; null is ignored.
void mem_pool_release(Mem* m, void* base);
// Whether p lies in a live pool. The pools are kept sorted by address, so a
// pointer outside the span from the first one's start to the last one's end
// (where heap blocks mostly lie) is answered here, without a call; one inside
// it takes mem_in_pool_search, a binary search, O(log pools). Every mem_free
// asks.
bool mem_in_pool_search(const Mem* m, uintptr_t a);
inline bool mem_in_pool(const Mem* m, const void* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return m->pool_count != 0 && a >= m->pools[0].lo && a < m->pools[m->pool_count - 1].hi &&
         mem_in_pool_search(m, a);
}

// Releases a block of the heap; null and pool interiors are ignored.
inline void mem_free(Mem* m, void* p) {
  if (!p || mem_in_pool(m, p)) return;
  --m->live;
  std::free(p);
}
inline int mem_pool_count(const Mem* m) {  // live pools
  return static_cast<int>(m->pool_count);
}


