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

// ---- Platform layer ---------------------------------------------------------
// The pages behind a pool: mem_pages_posix.cc (mmap, aligned to a huge page
// with the kernel asked to use huge pages) or mem_pages_win.cc (VirtualAlloc,
// reserved first and committed as the pool grows), chosen by the build. Not
// allocation attempts of their own.

// One mapping: `base` is what the pool hands out; `map`/`map_bytes` is what
// mem_pages_unmap returns to the system.
struct MemPages {
  void* base;
  void* map;
  size_t map_bytes;
};
// Reserves at least `bytes` of address space at `base`, none of it usable until
// committed. False (and *pages untouched) when the system refuses.
bool mem_pages_map(size_t bytes, MemPages* pages);
// Makes the `bytes` from base + `offset` readable and writable, zero-filled,
// with pages backed by memory only when first touched; the range lies within
// what was reserved. False when the system refuses (nothing changes then).
bool mem_pages_commit(const MemPages& pages, size_t offset, size_t bytes);
void mem_pages_unmap(const MemPages& pages);
// The machine's physical memory in bytes, 0 when the system does not say.
uint64_t mem_physical_bytes();

// What the process can have now: the least of the memory available now and
// the limits whose excess would end it, and which one that is (a ring that
// needs more is refused, cli.h). mem_limit_posix.cc or mem_limit_win.cc.
enum MemLimitKind {
  MEM_LIMIT_NONE,         // nothing known: bytes is 0
  MEM_LIMIT_PHYSICAL,     // the machine's memory (what is available now is not known)
  MEM_LIMIT_AVAILABLE,    // the memory available now (Linux: MemAvailable; Windows: the available physical memory)
  MEM_LIMIT_CGROUP_V2,    // the control group's memory.max (its own or an ancestor's)
  MEM_LIMIT_CGROUP_V1,    // the memory controller's memory.limit_in_bytes (likewise)
  MEM_LIMIT_JOB_PROCESS,  // the job object's limit for each of its processes
  MEM_LIMIT_JOB,          // the job object's limit for all of its processes together
};
struct MemLimit {
  uint64_t bytes;
  MemLimitKind kind;
};
MemLimit mem_limit();
// POSIX systems: mem_limit's reading of the files under the folder `root` (""
// for the system's own): proc/meminfo's MemAvailable (else `physical`, the
// machine's memory; 0: unknown), proc/self/cgroup and, under sys/fs/cgroup,
// the limits of the process's control group and of each folder above it.
MemLimit mem_limit_in(const char* root, uint64_t physical);
