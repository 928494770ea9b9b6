#include "base/mem.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/mem_pages.h"

namespace {


// The index of the first pool whose end lies above a (m->pool_count if none).
size_t pool_upper(const Mem* m, uintptr_t a) {
  size_t lo = 0, hi = m->pool_count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (m->pools[mid].hi <= a)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The pool that starts exactly at base, or null.
MemPool* pool_at(Mem* m, const void* base) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(base);
  const size_t i = pool_upper(m, a);
  return i < m->pool_count && m->pools[i].lo == a ? &m->pools[i] : nullptr;
}

// One attempt; true when the hook says it must fail.
bool attempt_fails(Mem* m, size_t bytes) {
  uint64_t index = m->attempts++;
  if (m->fail && m->fail(index, bytes, m->fail_ctx)) {
    ++m->failures;
    ++m->refused;
    return true;
  }
  return false;
}

// What the system (or an impossible size) gave for a request of `bytes`: a
// null result for at least one byte is a refusal. For zero bytes null is a
// valid answer (realloc(p, 0) frees p and may return it).
void* counted(Mem* m, void* p, size_t bytes) {
  if (!p && bytes != 0) ++m->refused;
  return p;
}

}  // namespace

void mem_destroy(Mem* m) {
  for (size_t i = m->pool_count; i > 0; --i) mem_pages_unmap(m->pools[i - 1].pages);
  std::free(m->pools);
  *m = Mem{};
}

// Every allocation leaves errno as it was (mem.h): a failure's outcome is its
// null result alone, and errno may still hold the reason of an earlier failed
// write of standard output, which the program reports later (cli/cli.h).
void* mem_alloc(Mem* m, size_t bytes) {
  const int saved = errno;
  void* p = attempt_fails(m, bytes) ? nullptr : counted(m, std::malloc(bytes), bytes);
  errno = saved;
  if (p) ++m->live;
  return p;
}

void* mem_calloc(Mem* m, size_t count, size_t size) {
  size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) bytes = SIZE_MAX;
  const int saved = errno;
  void* p = nullptr;
  if (!attempt_fails(m, bytes))
    p = counted(m, bytes == SIZE_MAX ? nullptr : std::calloc(count, size), bytes);
  errno = saved;
  if (p) ++m->live;
  return p;
}

void* mem_calloc_reuse(Mem* m, void* old, size_t old_bytes, size_t count, size_t size) {
  size_t bytes = 0;
  if (old && mem_in_pool(m, old) && !__builtin_mul_overflow(count, size, &bytes) &&
      bytes == old_bytes && bytes > 0) {
    if (attempt_fails(m, bytes)) return nullptr;
    std::memset(old, 0, bytes);
    return old;
  }
  return mem_calloc(m, count, size);
}

void* mem_realloc(Mem* m, void* p, size_t bytes) {
  const int saved = errno;
  void* q = attempt_fails(m, bytes) ? nullptr : counted(m, std::realloc(p, bytes), bytes);
  errno = saved;
  if (!p && q) ++m->live;             // a new block
  if (p && !q && bytes == 0) --m->live;  // realloc(p, 0) freed p
  return q;
}

bool mem_in_pool_search(const Mem* m, uintptr_t a) {
  const size_t i = pool_upper(m, a);
  return i < m->pool_count && a >= m->pools[i].lo;
}

// The block comes straight from the system as fresh pages (mem_pages_map), so
// whatever is committed of it is already zero, and pages that are never
// written stay unbacked.
void* mem_pool_reserve(Mem* m, size_t bytes) {
  if (attempt_fails(m, bytes)) return nullptr;
  if (bytes == 0 || bytes > SIZE_MAX / 2) return counted(m, nullptr, bytes);
  if (m->pool_count == m->pool_capacity) {
    const size_t capacity = m->pool_capacity ? 2 * m->pool_capacity : 16;
    void* grown = std::realloc(m->pools, capacity * sizeof(MemPool));
    if (!grown) return counted(m, nullptr, bytes);
    m->pools = static_cast<MemPool*>(grown);
    m->pool_capacity = capacity;
  }
  MemPages pages{};
  const int saved = errno;
  const bool mapped = mem_pages_map(bytes, &pages);
  errno = saved;
  if (!mapped) {
    if (m->pool_count == 0) {  // the registry goes with the last pool
      std::free(m->pools);
      m->pools = nullptr;
      m->pool_capacity = 0;
    }
    return counted(m, nullptr, bytes);
  }
  const uintptr_t base = reinterpret_cast<uintptr_t>(pages.base);
  const size_t at = pool_upper(m, base);  // a fresh mapping overlaps no live pool
  std::memmove(m->pools + at + 1, m->pools + at, (m->pool_count - at) * sizeof(MemPool));
  m->pools[at] = MemPool{base, base + bytes, 0, pages};
  ++m->pool_count;
  return pages.base;
}

size_t mem_pool_grow(Mem* m, void* base, size_t bytes) {
  MemPool* pool = pool_at(m, base);
  if (!pool) return 0;
  if (bytes <= pool->usable) return pool->usable;
  const size_t size = pool->hi - pool->lo;
  if (bytes > size) {  // more than the pool holds: an attempt that cannot be met
    if (!attempt_fails(m, bytes - pool->usable)) ++m->refused;
    return pool->usable;
  }
  const size_t stepped = (bytes + MEM_POOL_STEP - 1) & ~(MEM_POOL_STEP - 1);
  const size_t target = stepped < size ? stepped : size;
  if (attempt_fails(m, target - pool->usable)) return pool->usable;
  const int saved = errno;
  const bool committed = mem_pages_commit(pool->pages, pool->usable, target - pool->usable);
  errno = saved;
  if (!committed) {
    ++m->refused;
    return pool->usable;
  }
  pool->usable = target;
  return target;
}

void mem_pool_release(Mem* m, void* base) {
  if (!base) return;
  MemPool* pool = pool_at(m, base);
  if (!pool) return;
  mem_pages_unmap(pool->pages);
  const size_t at = static_cast<size_t>(pool - m->pools);
  std::memmove(m->pools + at, m->pools + at + 1, (m->pool_count - at - 1) * sizeof(MemPool));
  if (--m->pool_count == 0) {
    std::free(m->pools);
    m->pools = nullptr;
    m->pool_capacity = 0;
  }
}
