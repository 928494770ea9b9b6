#include <cerrno>
#include <cstdio>
#include <cstring>

#include "run/cli.h"

void cli_output_open(CliOutput* o, FILE* stream) {
  o->stream = stream;
  o->error = 0;
  o->console_code_page = 0;
  cli_stream_open(o);
}

// Invariant: o->error, once set, is never replaced, so it names the failure
// the record learnt of first, whatever fails or changes errno later.
bool cli_output_failed(CliOutput* o) {
  if (o->error == 0 && std::ferror(o->stream)) o->error = errno != 0 ? cli_stream_error(errno) : EIO;
  return o->error != 0;
}

// Invariant: the write-error line is printed exactly when some write failed.
// A failure seen only now (the flush of an unfinished line) is recorded first,
// before anything else can change errno.
int cli_output_close(CliOutput* o, int status, FILE* err) {
  std::fflush(o->stream);
  const bool failed = cli_output_failed(o);
  cli_stream_restore(o);
  if (!failed) return status;
  std::fprintf(err, "orvane: write error: %s\n", std::strerror(o->error));
  std::fflush(err);
  return CLI_EXIT_WRITE_ERROR;
}
