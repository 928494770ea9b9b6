// The program's two output streams.
//
// Error lines (con_error: a failed allocation's line, the lower layers' only
// output) go to con_err(). Status and report lines are the run's alone
// (report/events.h), on con_out(): the run points both at the streams it was
// given, so that a test can capture a whole run and an error line follows the
// status lines printed before it.
#pragma once

#include <cstdio>

FILE* con_out();
FILE* con_err();
void con_set(FILE* out, FILE* err);

// Writes one whole error line to con_err(). Standard output is flushed first so
// that, on a shared terminal, the error appears after the lines that preceded it.
void con_error(const char* line);
