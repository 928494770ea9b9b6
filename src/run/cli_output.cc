#include <unistd.h>

#include <cerrno>
#include <cstdio>  // fopencookie (glibc)
#include <cstring>

#include "run/cli.h"

namespace {

// The stream's write: hands all of buf to the descriptor, resuming after a
// partial write or an interrupted call. Invariant: o->error holds the errno of
// the first write(2) that failed, read at once, before any other call can
// change errno; later failures leave it alone. Returns the bytes written, -1
// when none were (either way short of size marks the stream's error flag).
ssize_t cli_output_write(void* cookie, const char* buf, size_t size) {
  auto* o = static_cast<CliOutput*>(cookie);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(o->fd, buf + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (o->error == 0) o->error = n < 0 ? errno : EIO;
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

}  // namespace

bool cli_output_open(CliOutput* o, int fd) {
  o->fd = fd;
  o->error = 0;
  errno = 0;
  o->stream = fopencookie(o, "w", cookie_io_functions_t{nullptr, cli_output_write, nullptr, nullptr});
  if (!o->stream) {
    o->error = errno != 0 ? errno : ENOMEM;
    return false;
  }
  std::setvbuf(o->stream, o->buffer, _IOLBF, sizeof o->buffer);
  return true;
}

// Invariant: the stream is closed once, and the write-error line is printed
// exactly when some write (or the stream's creation) failed.
int cli_output_close(CliOutput* o, int status, FILE* err) {
  if (o->stream) {
    std::fclose(o->stream);  // flushes; a failure there is recorded by the write
    o->stream = nullptr;
  }
  if (o->error == 0) return status;
  std::fprintf(err, "orvane: write error: %s\n", std::strerror(o->error));
  std::fflush(err);
  return CLI_EXIT_WRITE_ERROR;
}
