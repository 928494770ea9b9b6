#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/stop.h"
#include "cli/cli.h"
#include "os/stream.h"

void cli_output_open(CliOutput* o, FILE* stream) {
  o->stream = stream;
  o->error = 0;
  o->console_code_page = 0;
  stream_open(o->stream, o->buffer, &o->console_code_page);
}

// Invariant: o->error, once set, is never replaced, so it names the failure
// the record learnt of first, whatever fails or changes errno later.
bool cli_output_failed(CliOutput* o) {
  if (o->error == 0 && std::ferror(o->stream)) o->error = errno != 0 ? stream_error(errno) : EIO;
  return o->error != 0;
}

// Invariant: the write-error line is printed exactly when some write failed
// for a reason of its own, not a stop's (stop_excuses). A failure seen only
// now (the flush of an unfinished line) is recorded first, before anything
// else can change errno. After a stop the last flush never waits: what a
// full pipe cannot take now is dropped (stream_flush_stopping).
int cli_output_close(CliOutput* o, int status, FILE* err) {
  if (stop_requested(stop_signals())) {
    cli_output_failed(o);
    stream_flush_stopping(o->stream);
    std::clearerr(o->stream);
    stop_release_pipes();
  } else if (!cli_output_failed(o)) {  // (a failure already shown is recorded with its own errno)
    errno = 0;
    std::fflush(o->stream);
  }
  const bool failed = cli_output_failed(o) && !stop_excuses(stop_signals(), o->error);
  stream_restore(&o->console_code_page);
  if (!failed) return status;
  std::fprintf(err, "orvane: write error: %s\n", std::strerror(o->error));
  std::fflush(err);
  return CLI_EXIT_WRITE_ERROR;
}
