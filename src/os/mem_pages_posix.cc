// Pool pages on POSIX systems: an anonymous private mapping.
#include <sys/mman.h>
#include <unistd.h>

#include "os/mem_pages.h"

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}  // namespace

// Fresh anonymous pages are zero and unbacked until written, so the whole
// block is mapped at once and committing is left to the kernel, page by page
// as they are touched. Aligning the block to a huge page lets the kernel back
// it with 2 MiB pages, which cuts the page faults of making slots by a factor
// of 512: a huge page more than needed is mapped, and the unaligned head and
// the unused tail are returned.
bool mem_pages_map(size_t bytes, MemPages* pages) {
  const size_t len = (bytes + 4095) & ~size_t{4095};
  const size_t span = len + kHugePage;
  void* map = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return false;
  const uintptr_t start = reinterpret_cast<uintptr_t>(map);
  const uintptr_t base = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  if (base > start) munmap(map, base - start);  // trim the unaligned head
  const size_t tail = span - (base - start) - len;
  if (tail) munmap(reinterpret_cast<void*>(base + len), tail);  // and the unused tail
  madvise(reinterpret_cast<void*>(base), len, MADV_HUGEPAGE);
  *pages = MemPages{reinterpret_cast<void*>(base), reinterpret_cast<void*>(base), len};
  return true;
}

// Already readable and writable since mem_pages_map: nothing to do.
bool mem_pages_commit(const MemPages&, size_t, size_t) {
  return true;
}

void mem_pages_unmap(const MemPages& pages) {
  munmap(pages.map, pages.map_bytes);
}

uint64_t mem_physical_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
}
