// A preloadable library (LD_PRELOAD) that makes the C library's allocator
// refuse chosen calls, so that a whole program meets a real heap failure:
// every malloc, calloc and realloc of the process (the program's, the C
// library's own, stdio's) counts as one call, numbered from 0 from the
// library's start.
//
//   ORVANE_FAIL_MALLOC=first   only call 0 fails
//   ORVANE_FAIL_MALLOC=all     every call fails
//
// A refused call returns null with errno ENOMEM, as the C library does; the
// others go to the C library's own allocator (__libc_malloc and friends, so
// that no symbol lookup, which may itself allocate, is needed).
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t bytes);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t bytes);
}

namespace {

enum Mode { kNone, kFirst, kAll };
Mode g_mode = kNone;
unsigned long g_calls = 0;

// Reads the mode once the environment is there; calls made before (by the
// dynamic loader) are neither counted nor refused.
__attribute__((constructor)) void read_mode() {
  const char* v = std::getenv("ORVANE_FAIL_MALLOC");
  if (v && std::strcmp(v, "first") == 0) g_mode = kFirst;
  if (v && std::strcmp(v, "all") == 0) g_mode = kAll;
}

bool refuse() {
  if (g_mode == kNone) return false;
  const unsigned long call = g_calls++;
  if (g_mode == kAll || call == 0) {
    errno = ENOMEM;
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

void* malloc(size_t bytes) noexcept {
  return refuse() ? nullptr : __libc_malloc(bytes);
}

void* calloc(size_t count, size_t size) noexcept {
  return refuse() ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* p, size_t bytes) noexcept {
  return refuse() ? nullptr : __libc_realloc(p, bytes);
}

}  // extern "C"
