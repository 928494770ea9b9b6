// The program's arguments on POSIX systems: the bytes the system passes,
// which are the names the file calls take.
#include "os/args.h"

char** args_utf8(int, char** argv) {
  return argv;
}
