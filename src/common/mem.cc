#include "common/mem.h"

#include <cerrno>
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
  MemPages pages{};          // the mapping to release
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

// Every allocation leaves errno as it was (mem.h): a failure's outcome is its
// null result alone, and errno may still hold the reason of an earlier failed
// write of standard output, which the program reports later (run/cli.h).
void* mem_alloc(size_t bytes) {
  const int saved = errno;
  void* p = attempt_fails(bytes) ? nullptr : counted(std::malloc(bytes), bytes);
  errno = saved;
  return p;
}

void* mem_calloc(size_t count, size_t size) {
  size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) bytes = SIZE_MAX;
  const int saved = errno;
  void* p = nullptr;
  if (!attempt_fails(bytes))
    p = counted(bytes == SIZE_MAX ? nullptr : std::calloc(count, size), bytes);
  errno = saved;
  return p;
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
  const int saved = errno;
  void* q = attempt_fails(bytes) ? nullptr : counted(std::realloc(p, bytes), bytes);
  errno = saved;
  return q;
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

// The block comes straight from the system as fresh pages (mem_pages_map):
// they are already zero, so no clearing pass is needed, and pages that are
// never written stay unbacked.
void* mem_pool_create(size_t bytes) {
  if (attempt_fails(bytes)) return nullptr;
  if (bytes == 0 || bytes > SIZE_MAX / 2) return counted(nullptr, bytes);
  int slot = 0;
  while (slot < g_pool_top && g_pools[slot].lo != g_pools[slot].hi) ++slot;
  if (slot == kMaxPools) return counted(nullptr, bytes);
  MemPages pages{};
  const int saved = errno;
  const bool mapped = mem_pages_map(bytes, &pages);
  errno = saved;
  if (!mapped) return counted(nullptr, bytes);
  const uintptr_t base = reinterpret_cast<uintptr_t>(pages.base);
  g_pools[slot] = Pool{base, base + bytes, pages};
  if (slot == g_pool_top) ++g_pool_top;
  return pages.base;
}

void mem_pool_release(void* base) {
  if (!base) return;
  uintptr_t lo = reinterpret_cast<uintptr_t>(base);
  for (int i = 0; i < g_pool_top; ++i) {
    if (g_pools[i].lo == lo && g_pools[i].hi != lo) {
      mem_pages_unmap(g_pools[i].pages);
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
