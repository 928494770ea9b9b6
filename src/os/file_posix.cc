// The file layer on POSIX systems (file.h).
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "os/file.h"
#include "os/stop.h"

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

// Whether `name` is the temporary file of a live writer: a plain file that
// another open holds its lock on. Looked at without following a link or
// opening anything but a plain file (opening a device can act on it).
bool held_by_writer(const char* name) {
  struct stat st{};
  if (::lstat(name, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = ::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// The folder part of a name ("." for none) and its last component.
struct Split {
  char* dir;         // owned; null when refused
  const char* base;  // points into the name
};
Split split(const char* name) {
  const char* slash = std::strrchr(name, '/');
  if (!slash) return Split{concat(".", ""), name};
  char* dir = slash == name ? concat("/", "") : concat(name, "");
  if (dir && slash != name) dir[slash - name] = '\0';
  return Split{dir, slash + 1};
}

// A new temporary file for `target`, made exclusively under the first free
// candidate name (file.h) and locked against a second writer. Its name, on
// the C library's heap, in *temp. -1 with errno set otherwise: EBUSY when a
// candidate is a live writer's, EEXIST when every candidate is taken.
int create_temp(const char* target, char** temp) {
  *temp = nullptr;
  const Split parts = split(target);
  if (!parts.dir) return errno = ENOMEM, -1;
  long limit = ::pathconf(parts.dir, _PC_NAME_MAX);
  if (limit <= 0 || limit > 4096) limit = 255;  // unknown: the usual limit
  const size_t max = static_cast<size_t>(limit);
  const size_t dir_len = static_cast<size_t>(parts.base - target);  // with its slash
  if (std::strlen(parts.base) > max) {  // a target that could never take its name
    std::free(parts.dir);
    return errno = ENAMETOOLONG, -1;
  }
  char* name = static_cast<char*>(std::malloc(dir_len + max + 1));
  std::free(parts.dir);
  if (!name) return errno = ENOMEM, -1;
  std::memcpy(name, target, dir_len);
  int error = EEXIST;
  for (unsigned k = 0; k < FILE_TEMP_CANDIDATES; ++k) {
    if (!file_temp_component(parts.base, std::strlen(parts.base), k, max, name + dir_len)) {
      error = ENAMETOOLONG;
      break;
    }
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // Nobody else can hold a file made just now, unless a writer found by
      // name races us: the lock settles it.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        ::unlink(name);
        error = EBUSY;
        break;
      }
      *temp = name;
      return fd;
    }
    if (errno != EEXIST) {
      error = errno;
      break;
    }
    if (held_by_writer(name)) {
      error = EBUSY;
      break;
    }
  }
  std::free(name);
  errno = error;
  return -1;
}

// Whether the target, which exists, may be replaced by a rename in its
// folder: in a folder with the sticky bit only its owner, the folder's owner
// or a privileged process may (EPERM otherwise), which a rename would find
// out only when the run ends.
int replace_refused(const char* target, const struct stat& st) {
  if (::geteuid() == 0) return 0;  // (the privilege to override it: root's in practice)
  const Split parts = split(target);
  if (!parts.dir) return ENOMEM;
  struct stat dir{};
  const bool sticky = ::stat(parts.dir, &dir) == 0 && (dir.st_mode & S_ISVTX);
  std::free(parts.dir);
  if (sticky && st.st_uid != ::geteuid() && dir.st_uid != ::geteuid()) return EPERM;
  return 0;
}

// Where a chain of symbolic links from `path` leads, as a name on the C
// library's heap, followed even when the last link leads nowhere yet (a
// file written through a dangling link is made where it points, and the
// link stays). The path itself when it is no link; null with errno set when
// a link cannot be read or the chain does not end (ELOOP).
char* follow_links(const char* path) {
  char* at = concat(path, "");
  for (int hops = 0; at && hops < 40; ++hops) {
    struct stat st{};
    if (::lstat(at, &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    char text[PATH_MAX];
    const ssize_t n = ::readlink(at, text, sizeof text - 1);
    if (n < 0) {
      std::free(at);
      return nullptr;
    }
    text[n] = '\0';
    char* next = nullptr;
    if (text[0] == '/') {
      next = concat(text, "");
    } else {
      const Split parts = split(at);
      char* dir = parts.dir ? concat(parts.dir, "/") : nullptr;
      next = dir ? concat(dir, text) : nullptr;
      std::free(dir);
      std::free(parts.dir);
    }
    std::free(at);
    at = next;
    if (!at) errno = ENOMEM;
  }
  if (at) {
    std::free(at);
    errno = ELOOP;
  }
  return nullptr;
}

// An existing file's identity, or, for a name not made yet, its directory's
// identity and its last component (where its links lead, for a dangling
// link). kind: 0 not made yet, 1 regular, 2 other (a device, a pipe, a
// directory, or a name that cannot be looked at or made: never the same as
// another).
struct Identity {
  int kind;
  dev_t dev;
  ino_t ino;
  char* name;  // owned: the last component when kind is 0
};

Identity identity_of(const char* path) {
  struct stat st{};
  if (::stat(path, &st) == 0)
    return Identity{S_ISREG(st.st_mode) ? 1 : 2, st.st_dev, st.st_ino, nullptr};
  char* real = follow_links(path);
  if (!real) return Identity{2, 0, 0, nullptr};
  const Split parts = split(real);
  Identity id{0, 0, 0, concat(parts.base, "")};
  if (!parts.dir || !id.name || ::stat(parts.dir, &st) != 0 || !S_ISDIR(st.st_mode))
    id.kind = 2;  // no directory: nothing can be made there
  else
    id.dev = st.st_dev, id.ino = st.st_ino;
  std::free(parts.dir);
  std::free(real);
  return id;
}

}  // namespace

size_t file_folder_length(const char* path) {
  size_t len = 0;
  for (const char* p = path; *p; ++p)
    if (*p == '/') len = static_cast<size_t>(p - path);
  return len;
}

// Invariant: on false nothing is open and nothing made here is left on the
// disk; the target has not been opened for writing unless it is written in
// place, and no file this call did not make has been changed.
bool file_sys_open(FileOut* f, bool lines) {
  struct stat st{};
  const bool exists = ::stat(f->path, &st) == 0;
  int fd = -1;
  if (exists && S_ISDIR(st.st_mode)) return failed(f, EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    // A stream, written in place. A pipe without a reader is waited for, a
    // look every few milliseconds, so that a stop ends the wait (EINTR)
    // whenever it comes; then it is watched (stop.h) so that a stop never
    // waits on it either.
    const bool pipe = S_ISFIFO(st.st_mode);
    for (;;) {
      fd = ::open(f->path, O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC | (pipe ? O_NONBLOCK : 0));
      if (fd >= 0 || !pipe || errno != ENXIO) break;
      if (stop_requested(f->stop)) return failed(f, EINTR);
      const timespec pause{0, 5000000};
      ::nanosleep(&pause, nullptr);
    }
    if (fd < 0) return failed(f, errno);
    if (pipe) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    struct stat opened{};
    if (::fstat(fd, &opened) == 0 && (S_ISFIFO(opened.st_mode) || S_ISSOCK(opened.st_mode))) stop_watch_pipe(fd);
  } else {
    if (exists && ::access(f->path, W_OK) != 0) return failed(f, errno);
    errno = 0;
    char* target = follow_links(f->path);  // the file a link leads to is replaced, the link stays
    if (!target) return failed(f, errno != 0 ? errno : ENOMEM);
    const int refused = exists ? replace_refused(target, st) : 0;
    char* temp = nullptr;
    fd = refused == 0 ? create_temp(target, &temp) : (errno = refused, -1);
    if (fd < 0) {
      const int error = errno;
      std::free(target);
      return failed(f, error);
    }
    f->target = target;  // the temporary file is ours from here on: abandoning removes it
    f->temp = temp;
    f->temp_name = concat(temp, "");
    if (!f->temp_name) {
      ::close(fd);
      file_out_abandon(f);
      return failed(f, ENOMEM);
    }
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

bool file_sys_sync(FileOut* f) {
  if (::fsync(::fileno(f->stream)) != 0) {
    f->temp_at_fault = true;
    return failed(f, errno);
  }
  return true;
}

// The folder's own sync makes the new name durable; a file system that
// cannot sync a folder (EINVAL) has nothing more to do.
bool file_sys_replace(FileOut* f) {
  const char* target = static_cast<char*>(f->target);
  if (::rename(static_cast<char*>(f->temp), target) != 0) return failed(f, errno);
  const Split parts = split(target);
  const int dir = parts.dir ? ::open(parts.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  std::free(parts.dir);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

void file_sys_remove(const FileOut& f) {
  ::unlink(static_cast<char*>(f.temp));
}

void file_sys_discard(FILE* stream) {
  __fpurge(stream);
}

void file_sys_closing(FILE* stream) {
  stop_unwatch_pipe(::fileno(stream));
}

int file_sys_truncate(FILE* stream, int64_t size) {
  if (::ftruncate(::fileno(stream), static_cast<off_t>(size)) != 0) return errno;
  return ::fseeko(stream, static_cast<off_t>(size), SEEK_SET) == 0 ? 0 : errno;
}

int64_t file_sys_tell(FILE* stream) {
  const off_t at = ::ftello(stream);
  return at < 0 ? -1 : static_cast<int64_t>(at);
}

// Invariant: a name that cannot be looked at is never the same as another.
bool file_same(const char* a, const char* b) {
  const Identity x = identity_of(a), y = identity_of(b);
  const bool same = x.kind == y.kind && x.kind != 2 && x.dev == y.dev && x.ino == y.ino &&
                    (x.kind == 1 || std::strcmp(x.name, y.name) == 0);
  std::free(x.name);
  std::free(y.name);
  return same;
}

bool file_is_stream(const char* path, FILE* stream) {
  struct stat s{}, p{};
  if (!stream || ::fstat(::fileno(stream), &s) != 0 || !S_ISREG(s.st_mode)) return false;
  return ::stat(path, &p) == 0 && p.st_dev == s.st_dev && p.st_ino == s.st_ino;
}

// O_NONBLOCK keeps the open from waiting for a pipe's writer; the kind is
// then looked at on what was opened, so a name swapped in between changes
// nothing.
FILE* file_in_open(const char* path, int64_t* size, int* error) {
  const int fd = ::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? EISDIR : FILE_ERROR_NOT_REGULAR;
    ::close(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* stream = ::fdopen(fd, "rb");
  if (!stream) {
    *error = errno != 0 ? errno : ENOMEM;
    ::close(fd);
    return nullptr;
  }
  *size = static_cast<int64_t>(st.st_size);
  return stream;
}

bool file_in_seek(FILE* stream, int64_t offset) {
  return ::fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}
