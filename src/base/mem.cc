#include "base/mem.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/mem_pages.h"

namespace {

MemFailFn g_fail = nullptr;
void* g_fail_ctx = nullptr;
uint64_t g_attempts = 0;
uint64_t g_failures = 0;
uint64_t g_refused = 0;

/*
** The live pools, sorted by address, in an array that grows by doubling (its
** own storage comes from the C library directly: it is bookkeeping, not an
** allocation of the program's, and is released with the last pool). Every
** mem_free asks whether its pointer lies in a pool, so that is a binary
** search; a ring of millions of slots has thousands of pools.
*/
struct Pool {
  uintptr_t lo = 0, hi = 0;  // [lo, hi)
  size_t usable = 0;         // committed from lo on
  MemPages pages{};          // the mapping to release
};
Pool* g_pools = nullptr;
size_t g_pool_count = 0;
size_t g_pool_capacity = 0;

// The index of the first pool whose end lies above a (g_pool_count if none).
size_t pool_upper(uintptr_t a) {
  size_t lo = 0, hi = g_pool_count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (g_pools[mid].hi <= a)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The pool that starts exactly at base, or null.
Pool* pool_at(const void* base) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(base);
  const size_t i = pool_upper(a);
  return i < g_pool_count && g_pools[i].lo == a ? &g_pools[i] : nullptr;
}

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
// write of standard output, which the program reports later (cli/cli.h).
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
  if (g_pool_count == 0) return false;
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  if (a < g_pools[0].lo || a >= g_pools[g_pool_count - 1].hi) return false;
  const size_t i = pool_upper(a);
  return i < g_pool_count && a >= g_pools[i].lo;
}

void mem_free(void* p) {
  if (!p || mem_in_pool(p)) return;
  std::free(p);
}

// The block comes straight from the system as fresh pages (mem_pages_map), so
// whatever is committed of it is already zero, and pages that are never
// written stay unbacked.
void* mem_pool_reserve(size_t bytes) {
  if (attempt_fails(bytes)) return nullptr;
  if (bytes == 0 || bytes > SIZE_MAX / 2) return counted(nullptr, bytes);
  if (g_pool_count == g_pool_capacity) {
    const size_t capacity = g_pool_capacity ? 2 * g_pool_capacity : 16;
    void* grown = std::realloc(g_pools, capacity * sizeof(Pool));
    if (!grown) return counted(nullptr, bytes);
    g_pools = static_cast<Pool*>(grown);
    g_pool_capacity = capacity;
  }
  MemPages pages{};
  const int saved = errno;
  const bool mapped = mem_pages_map(bytes, &pages);
  errno = saved;
  if (!mapped) {
    if (g_pool_count == 0) {  // the registry goes with the last pool
      std::free(g_pools);
      g_pools = nullptr;
      g_pool_capacity = 0;
    }
    return counted(nullptr, bytes);
  }
  const uintptr_t base = reinterpret_cast<uintptr_t>(pages.base);
  const size_t at = pool_upper(base);  // a fresh mapping overlaps no live pool
  std::memmove(g_pools + at + 1, g_pools + at, (g_pool_count - at) * sizeof(Pool));
  g_pools[at] = Pool{base, base + bytes, 0, pages};
  ++g_pool_count;
  return pages.base;
}

size_t mem_pool_grow(void* base, size_t bytes) {
  Pool* pool = pool_at(base);
  if (!pool) return 0;
  if (bytes <= pool->usable) return pool->usable;
  const size_t size = pool->hi - pool->lo;
  if (bytes > size) {  // more than the pool holds: an attempt that cannot be met
    if (!attempt_fails(bytes - pool->usable)) ++g_refused;
    return pool->usable;
  }
  const size_t stepped = (bytes + MEM_POOL_STEP - 1) & ~(MEM_POOL_STEP - 1);
  const size_t target = stepped < size ? stepped : size;
  if (attempt_fails(target - pool->usable)) return pool->usable;
  const int saved = errno;
  const bool committed = mem_pages_commit(pool->pages, pool->usable, target - pool->usable);
  errno = saved;
  if (!committed) {
    ++g_refused;
    return pool->usable;
  }
  pool->usable = target;
  return target;
}

void mem_pool_release(void* base) {
  if (!base) return;
  Pool* pool = pool_at(base);
  if (!pool) return;
  mem_pages_unmap(pool->pages);
  const size_t at = static_cast<size_t>(pool - g_pools);
  std::memmove(g_pools + at, g_pools + at + 1, (g_pool_count - at - 1) * sizeof(Pool));
  if (--g_pool_count == 0) {
    std::free(g_pools);
    g_pools = nullptr;
    g_pool_capacity = 0;
  }
}

int mem_pool_count() {
  return static_cast<int>(g_pool_count);
}
