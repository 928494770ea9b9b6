// A full disk for one kind of file, where no small file system can be
// mounted: preloaded into the program, it makes the streams it opens on
// regular files whose names end in $ORVANE_ENOSPC_SUFFIX fail with ENOSPC
// once $ORVANE_ENOSPC_AFTER bytes have been written to them.
//
// The C library's stdio writes through its own internal write, which a
// preloaded write() never sees, so the shim takes the stream instead: fdopen
// on such a descriptor gives a stream of its own (fopencookie) whose writes
// count the bytes and pass them on with write(2), and fileno gives that
// stream's descriptor back, so fsync and fstat on it work as on any other.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Counted {
  int fd;
  size_t written;
  size_t limit;
};

constexpr int kMax = 16;
FILE* g_streams[kMax];
Counted g_counted[kMax];

bool chosen(int fd, size_t* limit) {
  const char* suffix = std::getenv("ORVANE_ENOSPC_SUFFIX");
  const char* after = std::getenv("ORVANE_ENOSPC_AFTER");
  struct stat st{};
  if (!suffix || !after || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char link[64], name[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, name, sizeof name - 1);
  if (n < 0) return false;
  name[n] = '\0';
  const size_t ns = std::strlen(suffix);
  if (static_cast<size_t>(n) < ns || std::strcmp(name + n - ns, suffix) != 0) return false;
  *limit = std::strtoull(after, nullptr, 10);
  return true;
}

ssize_t counted_write(void* cookie, const char* buf, size_t size) {
  auto* c = static_cast<Counted*>(cookie);
  if (c->written + size > c->limit) {
    size = c->limit - c->written;
    if (size == 0) {
      errno = ENOSPC;
      return -1;
    }
  }
  const ssize_t n = ::write(c->fd, buf, size);
  if (n > 0) c->written += static_cast<size_t>(n);
  return n;
}

int counted_close(void* cookie) {
  auto* c = static_cast<Counted*>(cookie);
  const int r = ::close(c->fd);
  for (int i = 0; i < kMax; ++i)
    if (&g_counted[i] == c) g_streams[i] = nullptr;
  return r;
}

}  // namespace

extern "C" FILE* fdopen(int fd, const char* mode) {
  using Fn = FILE* (*)(int, const char*);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fdopen"));
  size_t limit = 0;
  if (chosen(fd, &limit)) {
    for (int i = 0; i < kMax; ++i) {
      if (g_streams[i]) continue;
      g_counted[i] = Counted{fd, 0, limit};
      cookie_io_functions_t io{};
      io.write = counted_write;
      io.close = counted_close;
      g_streams[i] = ::fopencookie(&g_counted[i], mode, io);
      if (g_streams[i]) return g_streams[i];
    }
  }
  return real(fd, mode);
}

extern "C" int fileno(FILE* stream) {
  using Fn = int (*)(FILE*);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fileno"));
  for (int i = 0; i < kMax; ++i)
    if (stream && g_streams[i] == stream) return g_counted[i].fd;
  return real(stream);
}
