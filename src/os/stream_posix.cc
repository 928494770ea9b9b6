// The program's standard streams on POSIX systems: already binary; standard
// output line-buffered in the record's own buffer, so that it needs no heap.
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "os/stop.h"
#include "os/stream.h"

// A descriptor 0, 1 or 2 that the process was started without is taken by
// /dev/null opened read-only: no file the program opens can get its number
// (and receive the report or the error lines), and a write to it fails with
// EBADF, as on the closed descriptor.
void stream_claim_standard() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int got = ::open("/dev/null", O_RDONLY | O_NOCTTY);
    if (got >= 0 && got != fd) {  // (the lowest free number: fd itself)
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

// A pipe or socket is watched (os/stop.h): a stop never waits on it.
void stream_open(FILE* stream, char (&buffer)[STREAM_BUFFER_BYTES], unsigned* code_page) {
  std::setvbuf(stream, buffer, _IOLBF, sizeof buffer);
  *code_page = 0;
  struct stat st{};
  const int fd = ::fileno(stream);
  if (fd >= 0 && ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) stop_watch_pipe(fd);
}

void stream_restore(unsigned*) {}

bool stream_is_terminal(FILE* stream) {
  const int fd = ::fileno(stream);
  return fd >= 0 && ::isatty(fd) == 1;
}

void stream_binary(FILE*) {}

// A pipe or socket is watched since stream_open, so the stop has made
// it non-blocking (os/stop.h): the flush cannot wait, and what it could
// not write is dropped.
void stream_flush_stopping(FILE* stream) {
  std::fflush(stream);
  __fpurge(stream);
}

// errno is the system's own reason: EPIPE for a pipe without a reader.
int stream_error(int err) {
  return err;
}
