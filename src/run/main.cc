// orvane: options, output and exit status are those of cli.h.
#include <cstdio>

#include "run/cli.h"

int main(int argc, char** argv) {
  // Standard output's buffer lives in this record, so it lasts as long as
  // the process that may flush it.
  static CliOutput out;
  cli_output_open(&out, stdout);
  cli_stream_binary(stderr);
  return cli_main(argc, argv, &out, stderr);
}
