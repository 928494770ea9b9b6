// The program's two output streams.
//
// Status and report lines go to con_out(), error lines to con_err(). The run
// points them at the streams it was given so that a test can capture a whole run.
#pragma once

#include <cstdio>

FILE* con_out();
FILE* con_err();
void con_set(FILE* out, FILE* err);

// Writes one whole error line to con_err(). Standard output is flushed first so
// that, on a shared terminal, the error appears after the lines that preceded it.
void con_error(const char* line);
