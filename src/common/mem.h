// Heap access for the whole program.
//
// Every allocation of the system goes through these calls so that a test can
// make any chosen allocation fail (mem_set_fail_hook) and check that the
// failure is handled. A failed allocation returns null; nothing here throws or
// aborts, and errno is left as it was.
//
// Pools: one large block made by mem_pool_create serves many small arrays at
// once (a slot chunk's mantissas). mem_free of a pointer inside a live pool does
// nothing, so every record that holds such an array is released by the ordinary
// path while the pool stays the block's one owner; that owner returns the whole
// block with mem_pool_release.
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

// A zero-filled pool of the given size, backed by fresh pages (huge pages where
// the kernel offers them), so untouched parts cost no resident memory. Counts as
// one allocation attempt. Null on failure or when too many pools are live.
void* mem_pool_create(size_t bytes);
// Returns the pool that starts at base to the system; null is ignored.
void mem_pool_release(void* base);
bool mem_in_pool(const void* p);
int mem_pool_count();  // live pools

// Test seam. Every mem_alloc / mem_calloc / mem_realloc / mem_pool_create call is an
// allocation attempt with a running index from 0; when the hook returns true for
// an attempt, that attempt fails.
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
// with the kernel asked to use huge pages) or mem_pages_win.cc (VirtualAlloc),
// chosen by the build. Not an allocation attempt of its own.

// One mapping: `base` is what the pool hands out; `map`/`map_bytes` is what
// mem_pages_unmap returns to the system.
struct MemPages {
  void* base;
  void* map;
  size_t map_bytes;
};
// At least `bytes` of fresh zero-filled memory, readable and writable, whose
// pages are backed by memory only when first touched. False (and *pages
// untouched) when the system refuses.
bool mem_pages_map(size_t bytes, MemPages* pages);
void mem_pages_unmap(const MemPages& pages);
