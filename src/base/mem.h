// Heap access for the whole program.
//
// Every allocation of the system goes through these calls so that a test can
// make any chosen allocation fail (mem_set_fail_hook) and check that the
// failure is handled. A failed allocation returns null; nothing here throws or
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

void* mem_alloc(size_t bytes);
void* mem_calloc(size_t count, size_t size);  // zero-filled; null on overflow
void* mem_realloc(void* p, size_t bytes);     // on failure p stays valid and unchanged
void mem_free(void* p);                       // null and pool interiors are ignored

// mem_calloc for a holder that has just released `old` (whose size was
// old_bytes): when `old` lies in a live pool and has exactly the size asked
// for, that block is handed back, zero-filled, instead of a new heap block
// while the pool's block sits idle. Counts as one allocation attempt, like
// mem_calloc. `old` may be null or already freed (a heap block is never read).
void* mem_calloc_reuse(void* old, size_t old_bytes, size_t count, size_t size);

// A pool of `bytes` of address space, of which nothing is usable yet (see
// mem_pool_grow). Counts as one allocation attempt; null on failure.
void* mem_pool_reserve(size_t bytes);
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
size_t mem_pool_grow(void* base, size_t bytes);
constexpr size_t MEM_POOL_STEP = size_t{1} << 20;
// Returns the pool that starts at base to the system; null is ignored.
void mem_pool_release(void* base);
// Whether p lies in a live pool: O(log pools), for every mem_free.
bool mem_in_pool(const void* p);
int mem_pool_count();  // live pools

// Test seam. Every mem_alloc / mem_calloc / mem_realloc / mem_pool_reserve call,
// and every mem_pool_grow that must grow, is an allocation attempt with a
// running index from 0; when the hook returns true for an attempt, that
// attempt fails.
using MemFailFn = bool (*)(uint64_t index, size_t bytes, void* ctx);
void mem_set_fail_hook(MemFailFn fn, void* ctx);
uint64_t mem_attempts();  // attempts since start or the last reset
uint64_t mem_failures();  // attempts made to fail by the hook
// Attempts for at least one byte that returned null, whatever the cause: the
// hook, the system (malloc, calloc or realloc gave null, a pool's pages could
// not be mapped) or a request that cannot be met (a size that overflows, too
// many live pools). A refused pool counts too, though its holder can still
// allocate the arrays one by one.
uint64_t mem_refused();
void mem_reset_counters();
