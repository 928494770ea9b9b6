// orvane: options, output and exit status are those of cli.h.
#include <unistd.h>

#include <cstdio>

#include "run/cli.h"

int main(int argc, char** argv) {
  return cli_main(argc, argv, STDOUT_FILENO, stderr);
}
