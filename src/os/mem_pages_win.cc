// Pool pages on Windows: VirtualAlloc, reserved first and committed in parts.
#include <windows.h>

#include "os/mem_pages.h"

// Only reserved: address space, no commit charge. The block is aligned to the
// system's allocation granularity (64 KiB), which is all a pool needs.
bool mem_pages_map(size_t bytes, MemPages* pages) {
  void* map = VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
  if (!map) return false;
  *pages = MemPages{map, map, bytes};
  return true;
}

// Committed pages are zero-filled and charged against the system's commit
// limit now, but get physical memory only when first touched. The commit
// covers every page that the range touches; committing a page twice is
// harmless.
bool mem_pages_commit(const MemPages& pages, size_t offset, size_t bytes) {
  if (bytes == 0) return true;
  char* at = static_cast<char*>(pages.base) + offset;
  return VirtualAlloc(at, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

// MEM_RELEASE frees the whole reservation, committed or not, and wants a size of 0.
void mem_pages_unmap(const MemPages& pages) {
  VirtualFree(pages.map, 0, MEM_RELEASE);
}

uint64_t mem_physical_bytes() {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}
