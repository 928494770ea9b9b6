// The program's standard streams on POSIX systems: already binary; standard
// output line-buffered in the record's own buffer, so that it needs no heap.
#include <cstdio>

#include "run/cli.h"

void cli_stream_open(CliOutput* o) {
  std::setvbuf(o->stream, o->buffer, _IOLBF, sizeof o->buffer);
}

void cli_stream_restore(CliOutput*) {}

void cli_stream_binary(FILE*) {}

// errno is the system's own reason: EPIPE for a pipe without a reader.
int cli_stream_error(int err) {
  return err;
}

// Nothing to do yet: a descriptor 0 to 2 that the process was started
// without stays closed.
void cli_streams_claim() {}
