// orvane: options, output and exit status are those of cli.h.
#include <cstdio>

#include "common/stop.h"
#include "run/cli.h"

int main(int argc, char** argv) {
  // Before any file is opened, so that none can become standard output.
  cli_streams_claim();
  // Standard output's buffer lives in this record, so it lasts as long as
  // the process that may flush it.
  cli_streams_claim();
  static CliOutput out;
  cli_output_open(&out, stdout);
  cli_stream_binary(stderr);
  // A stopped run ends as its signal would have ended it, once all is written.
  return stop_exit(cli_main(argc, cli_args_utf8(argc, argv), &out, stderr));
}
