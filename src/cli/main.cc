// orvane: options, output and exit status are those of cli.h.
#include <cstdio>

#include "os/stop.h"
#include "cli/cli.h"
#include "os/args.h"
#include "os/stream.h"

int main(int argc, char** argv) {
  // Before any file is opened, so that none can become standard output.
  stream_claim_standard();
  // Standard output's buffer lives in this record, so it lasts as long as
  // the process that may flush it.
  stream_claim_standard();
  static CliOutput out;
  cli_output_open(&out, stdout);
  stream_binary(stderr);
  // A stopped run ends as its signal would have ended it, once all is written.
  return stop_exit(cli_main(argc, args_utf8(argc, argv), &out, stderr));
}
