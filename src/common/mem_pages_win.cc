// Pool pages on Windows: VirtualAlloc.
#include <windows.h>

#include "common/mem.h"

// Reserved and committed in one call: committed pages are zero-filled and get
// physical memory only when first touched, so an untouched part of a pool costs
// commit charge but no resident memory. The block is aligned to the system's
// allocation granularity (64 KiB), which is all a pool needs.
bool mem_pages_map(size_t bytes, MemPages* pages) {
  void* map = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!map) return false;
  *pages = MemPages{map, map, bytes};
  return true;
}

// MEM_RELEASE frees the whole reservation and wants a size of 0.
void mem_pages_unmap(const MemPages& pages) {
  VirtualFree(pages.map, 0, MEM_RELEASE);
}
