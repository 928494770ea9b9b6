// The program's standard streams on POSIX systems: already binary; standard
// output line-buffered in the record's own buffer, so that it needs no heap.
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/stop.h"
#include "run/cli.h"

// A descriptor 0, 1 or 2 that the process was started without is taken by
// /dev/null opened read-only: no file the program opens can get its number
// (and receive the report or the error lines), and a write to it fails with
// EBADF, as on the closed descriptor.
void cli_streams_claim() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int got = ::open("/dev/null", O_RDONLY | O_NOCTTY);
    if (got >= 0 && got != fd) {  // (the lowest free number: fd itself)
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

// A pipe or socket is watched (common/stop.h): a stop never waits on it.
void cli_stream_open(CliOutput* o) {
  std::setvbuf(o->stream, o->buffer, _IOLBF, sizeof o->buffer);
  struct stat st{};
  const int fd = ::fileno(o->stream);
  if (fd >= 0 && ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) stop_watch_pipe(fd);
}

void cli_stream_restore(CliOutput*) {}

void cli_stream_binary(FILE*) {}

// A pipe or socket is watched since cli_stream_open, so the stop has made
// it non-blocking (common/stop.h): the flush cannot wait, and what it could
// not write is dropped.
void cli_stream_flush_stopping(FILE* stream) {
  std::fflush(stream);
  __fpurge(stream);
}

// errno is the system's own reason: EPIPE for a pipe without a reader.
int cli_stream_error(int err) {
  return err;
}
