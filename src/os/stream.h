// The program's standard streams, as each system needs them set up.
//
// stream_posix.cc or stream_win.cc, chosen by the build. stream_open makes
// `stream` the program's output: binary mode, so that "\n" is written as is;
// line-buffered in `buffer`, or unbuffered where the C library has no line
// buffering (Windows, whose C runtime takes _IOLBF for full buffering); a
// pipe or socket watched by the stop (os/stop.h); and when the stream is a
// Windows console, its output code page set to UTF-8, the one it had kept in
// *code_page (0: none changed). stream_restore puts that code page back.
// stream_binary puts a stream in binary mode (main does so for standard
// error, so that its lines too are the same bytes everywhere).
#pragma once

#include <cstddef>
#include <cstdio>

constexpr size_t STREAM_BUFFER_BYTES = 4096;
void stream_open(FILE* stream, char (&buffer)[STREAM_BUFFER_BYTES], unsigned* code_page);
void stream_restore(unsigned* code_page);
void stream_binary(FILE* stream);

// The reason of a failed write to a standard stream as the system gives it,
// from `err`, the errno it left: a write to a pipe whose reader has gone is
// EPIPE on every system (Windows' C runtime says EINVAL for it).
int stream_error(int err);

// First thing in main, before any file is opened: standard descriptors the
// process was started without are taken by the null device, opened so that
// writes to them fail as they would have (POSIX: /dev/null read-only), so
// that no file the program opens takes their place and receives the report.
void stream_claim_standard();

// Whether `stream` is a terminal a person watches (POSIX: a tty; Windows: a
// console), where a status line that rewrites itself can be shown. False for
// a file, a pipe, the null device.
bool stream_is_terminal(FILE* stream);

// The last flush of a stopped run: it never waits on a full pipe (the bytes
// that cannot go now are dropped).
void stream_flush_stopping(FILE* stream);
