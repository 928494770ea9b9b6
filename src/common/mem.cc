#include "common/mem.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace {

MemFailFn g_fail = nullptr;
void* g_fail_ctx = nullptr;
uint64_t g_attempts = 0;
uint64_t g_failures = 0;
uint64_t g_refused = 0;

struct Pool {
  uintptr_t lo = 0, hi = 0;  // [lo, hi), empty when lo == hi
  void* map = nullptr;       // the mapping to release
  size_t map_bytes = 0;
};
constexpr int kMaxPools = 64;
Pool g_pools[kMaxPools];
int g_pool_top = 0;  // pools live in [0, g_pool_top)

// One attempt; true when the hook says it must fail.
bool attempt_fails(size_t bytes) {
  uint64_t index = g_attempts++;
  if (g_fail && g_fail(index, bytes, g_fail_ctx)) {
    ++g_failures;
    ++g_refused;
    return true;
  }
  return false;
}

// What the system (or an impossible size) gave for a request of `bytes`: a
// null result for at least one byte is a refusal. For zero bytes null is a
// valid answer (realloc(p, 0) frees p and may return it).
void* counted(void* p, size_t bytes) {
  if (!p && bytes != 0) ++g_refused;
  return p;
}

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

void mem_set_fail_hook(MemFailFn fn, void* ctx) {
  g_fail = fn;
  g_fail_ctx = ctx;
}
uint64_t mem_attempts() {
  return g_attempts;
}
uint64_t mem_failures() {
  return g_failures;
}
uint64_t mem_refused() {
  return g_refused;
}
void mem_reset_counters() {
  g_attempts = g_failures = g_refused = 0;
}

void* mem_alloc(size_t bytes) {
  if (attempt_fails(bytes)) return nullptr;
  return counted(std::malloc(bytes), bytes);
}

void* mem_calloc(size_t count, size_t size) {
  size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) bytes = SIZE_MAX;
  if (attempt_fails(bytes)) return nullptr;
  if (bytes == SIZE_MAX) return counted(nullptr, bytes);
  return counted(std::calloc(count, size), bytes);
}

void* mem_calloc_reuse(void* old, size_t old_bytes, size_t count, size_t size) {
  size_t bytes = 0;
  if (old && mem_in_pool(old) && !__builtin_mul_overflow(count, size, &bytes) &&
      bytes == old_bytes && bytes > 0) {
    if (attempt_fails(bytes)) return nullptr;
    std::memset(old, 0, bytes);
    return old;
  }
  return mem_calloc(count, size);
}

void* mem_realloc(void* p, size_t bytes) {
  if (attempt_fails(bytes)) return nullptr;
  return counted(std::realloc(p, bytes), bytes);
}

bool mem_in_pool(const void* p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  for (int i = 0; i < g_pool_top; ++i)
    if (a >= g_pools[i].lo && a < g_pools[i].hi) return true;
  return false;
}

void mem_free(void* p) {
  if (!p || mem_in_pool(p)) return;
  std::free(p);
}

// The block is mapped directly: fresh anonymous pages are already zero, so no
// clearing pass is needed, and pages that are never written stay unbacked.
// Aligning it to a huge page lets the kernel back it with 2 MiB pages, which
// cuts the page faults of making a chunk by a factor of 512.
void* mem_pool_create(size_t bytes) {
  if (attempt_fails(bytes)) return nullptr;
  if (bytes == 0 || bytes > SIZE_MAX / 2) return counted(nullptr, bytes);
  int slot = 0;
  while (slot < g_pool_top && g_pools[slot].lo != g_pools[slot].hi) ++slot;
  if (slot == kMaxPools) return counted(nullptr, bytes);
  size_t len = (bytes + 4095) & ~size_t{4095};
  size_t span = len + kHugePage;
  void* map = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return counted(nullptr, bytes);
  uintptr_t start = reinterpret_cast<uintptr_t>(map);
  uintptr_t base = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  if (base > start) munmap(map, base - start);  // trim the unaligned head
  size_t tail = span - (base - start) - len;
  if (tail) munmap(reinterpret_cast<void*>(base + len), tail);  // and the unused tail
  madvise(reinterpret_cast<void*>(base), len, MADV_HUGEPAGE);
  g_pools[slot] = Pool{base, base + bytes, reinterpret_cast<void*>(base), len};
  if (slot == g_pool_top) ++g_pool_top;
  return reinterpret_cast<void*>(base);
}

void mem_pool_release(void* base) {
  if (!base) return;
  uintptr_t lo = reinterpret_cast<uintptr_t>(base);
  for (int i = 0; i < g_pool_top; ++i) {
    if (g_pools[i].lo == lo && g_pools[i].hi != lo) {
      munmap(g_pools[i].map, g_pools[i].map_bytes);
      g_pools[i] = Pool{};
      while (g_pool_top > 0 && g_pools[g_pool_top - 1].lo == g_pools[g_pool_top - 1].hi)
        --g_pool_top;
      return;
    }
  }
}

int mem_pool_count() {
  int n = 0;
  for (int i = 0; i < g_pool_top; ++i) n += g_pools[i].lo != g_pools[i].hi;
  return n;
}
