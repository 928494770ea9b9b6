// The pages behind a memory pool (base/mem.h), from the system.
//
// mem_pages_posix.cc (mmap, aligned to a huge page with the kernel asked to
// use huge pages) or mem_pages_win.cc (VirtualAlloc, reserved first and
// committed as the pool grows), chosen by the build. Not allocation attempts
// of their own: the pool that calls them counts those.
#pragma once

#include <cstddef>
#include <cstdint>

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
