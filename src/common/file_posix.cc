// The file layer on POSIX systems (file.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/file.h"

namespace {

bool failed(FileOut* f, int error) {
  if (f->error == 0) f->error = error != 0 ? error : EIO;
  return false;
}

// a followed by b, on the C library's heap; null when refused.
char* concat(const char* a, const char* b) {
  const size_t na = std::strlen(a), nb = std::strlen(b);
  auto* s = static_cast<char*>(std::malloc(na + nb + 1));
  if (!s) return nullptr;
  std::memcpy(s, a, na);
  std::memcpy(s + na, b, nb + 1);
  return s;
}

// The temporary file's descriptor, made ours: opened without following a
// link and without blocking on a pipe, then required to be a plain file with
// one name (else EEXIST: not ours to truncate), locked against another live
// writer (EBUSY) and only then truncated. -1 with errno set otherwise.
int open_temp(const char* temp) {
  const int fd = ::open(temp, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return errno == ELOOP ? (errno = EEXIST, -1) : -1;
  struct stat st{};
  int error = 0;
  if (::fstat(fd, &st) != 0)
    error = errno;
  else if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    error = EEXIST;
  else if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    error = EBUSY;  // (a file system without locks has no live writer to find)
  else if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, 0) != 0)
    error = errno;
  if (error == 0) return fd;
  ::close(fd);
  errno = error;
  return -1;
}

// An existing file's identity, or, for a name not made yet, its directory's
// identity and its last component. kind: 0 not made yet, 1 regular, 2 other
// (a device, a pipe, a directory, or a name that cannot be looked at or made:
// never the same as another).
struct Identity {
  int kind;
  dev_t dev;
  ino_t ino;
  const char* name;  // the last component when kind is 0 (points into the path)
};

Identity identity_of(const char* path) {
  struct stat st{};
  if (::stat(path, &st) == 0)
    return Identity{S_ISREG(st.st_mode) ? 1 : 2, st.st_dev, st.st_ino, nullptr};
  Identity id{0, 0, 0, path};
  const char* slash = std::strrchr(path, '/');
  if (!slash) {
    if (::stat(".", &st) == 0) id.dev = st.st_dev, id.ino = st.st_ino;
    return id;
  }
  id.name = slash + 1;
  char* dir = slash == path ? concat("/", "") : concat(path, "");
  if (!dir) return Identity{2, 0, 0, nullptr};  // unknown: counts as no file
  if (slash != path) dir[slash - path] = '\0';
  if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode))
    id.dev = st.st_dev, id.ino = st.st_ino;
  else
    id.kind = 2;  // no directory: nothing can be made there
  std::free(dir);
  return id;
}

}  // namespace

// Invariant: on false nothing is open and nothing made here is left on the
// disk; the target has not been opened for writing unless it is written in
// place.
bool file_sys_open(FileOut* f, bool lines) {
  struct stat st{};
  const bool exists = ::stat(f->path, &st) == 0;
  int fd = -1;
  if (exists && S_ISDIR(st.st_mode)) return failed(f, EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    fd = ::open(f->path, O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);  // a stream: written in place
    if (fd < 0) return failed(f, errno);
  } else {
    if (exists && ::access(f->path, W_OK) != 0) return failed(f, errno);
    struct stat link{};
    const bool is_link = exists && ::lstat(f->path, &link) == 0 && S_ISLNK(link.st_mode);
    errno = 0;
    char* target = is_link ? ::realpath(f->path, nullptr) : concat(f->path, "");
    char* temp = target ? concat(target, FILE_TEMP_SUFFIX) : nullptr;
    fd = temp ? open_temp(temp) : -1;
    if (fd < 0) {
      const int error = temp ? errno : errno != 0 ? errno : ENOMEM;
      std::free(temp);
      std::free(target);
      return failed(f, error);
    }
    f->target = target;  // the temporary file is ours from here on: abandoning removes it
    f->temp = temp;
    if (exists) ::fchmod(fd, st.st_mode & 0777);  // as the file it replaces; best effort
  }
  f->stream = ::fdopen(fd, "wb");
  if (!f->stream) {
    const int error = errno != 0 ? errno : ENOMEM;
    ::close(fd);
    file_out_abandon(f);
    return failed(f, error);
  }
  if (lines) std::setvbuf(f->stream, nullptr, _IOLBF, BUFSIZ);
  return true;
}

bool file_sys_replace(FileOut* f) {
  if (::fsync(::fileno(f->stream)) != 0 ||
      ::rename(static_cast<char*>(f->temp), static_cast<char*>(f->target)) != 0)
    return failed(f, errno);
  return true;
}

void file_sys_remove(const FileOut& f) {
  ::unlink(static_cast<char*>(f.temp));
}

// Invariant: a name that cannot be looked at is never the same as another.
bool file_same(const char* a, const char* b) {
  const Identity x = identity_of(a), y = identity_of(b);
  if (x.kind != y.kind || x.kind == 2) return false;
  if (x.dev != y.dev || x.ino != y.ino) return false;
  return x.kind == 1 || std::strcmp(x.name, y.name) == 0;
}

bool file_is_stream(const char* path, FILE* stream) {
  struct stat s{}, p{};
  if (!stream || ::fstat(::fileno(stream), &s) != 0 || !S_ISREG(s.st_mode)) return false;
  return ::stat(path, &p) == 0 && p.st_dev == s.st_dev && p.st_ino == s.st_ino;
}
