// The program's standard streams on Windows.
//
// Binary mode: in text mode the C runtime writes every "\n" as "\r\n", and a
// run's bytes, or a file redirected from it, would differ from other systems'.
// No buffering: the C runtime has no line buffering (it takes _IOLBF for full
// buffering), and a fully buffered stream would hold lines back from a pipe's
// reader; unbuffered, each print reaches the descriptor when it is made.
// A console shows the output in its output code page, so that is set to UTF-8
// (the encoding of the fold line's arrow) while the program runs, and put back
// afterwards, as the console outlives the program.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "run/cli.h"

void cli_stream_binary(FILE* stream) {
  _setmode(_fileno(stream), _O_BINARY);
}

void cli_stream_open(CliOutput* o) {
  cli_stream_binary(o->stream);
  std::setvbuf(o->stream, nullptr, _IONBF, 0);
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(o->stream)));
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_CHAR || !GetConsoleMode(h, &mode))
    return;  // not a console (a file, a pipe, the null device)
  const UINT previous = GetConsoleOutputCP();
  if (previous != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) o->console_code_page = previous;
}

void cli_stream_restore(CliOutput* o) {
  if (o->console_code_page != 0) SetConsoleOutputCP(o->console_code_page);
  o->console_code_page = 0;
}

// The C runtime maps only ERROR_BROKEN_PIPE to EPIPE. A write to a pipe whose
// reader has closed it fails with ERROR_NO_DATA ("the pipe is being closed";
// wine: ERROR_PIPE_NOT_CONNECTED), which it leaves as EINVAL. _doserrno holds
// the system's error of the runtime's last failed call, which is that write.
int cli_stream_error(int err) {
  const unsigned long system = _doserrno;
  if ((err == EINVAL || err == EPIPE) &&
      (system == ERROR_NO_DATA || system == ERROR_PIPE_NOT_CONNECTED || system == ERROR_BROKEN_PIPE))
    return EPIPE;
  return err;
}
