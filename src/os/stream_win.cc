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
//
// A process may be started without standard handles (by a service, a GUI
// program, or CreateProcess with null handles). The C runtime then keeps
// descriptors 0 to 2 as open ones without a handle (_get_osfhandle gives -1
// or -2), or leaves them free, and what a write to such a stand-in does is
// the runtime's own choice (wine's fails with EBADF; Microsoft's runtimes
// have let it succeed without writing anything). cli_streams_claim gives
// each such descriptor a handle of its own instead: the null device opened
// for reading only, which the system refuses to write (the runtime says
// EBADF), so that writing the report fails and the run ends with the write
// error, as it does on a POSIX system whose standard output is closed.
// Being open, the descriptor can never be handed to a file that
// _open_osfhandle wraps.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "os/stream.h"

void stream_binary(FILE* stream) {
  _setmode(_fileno(stream), _O_BINARY);
}

void stream_open(FILE* stream, char (&buffer)[STREAM_BUFFER_BYTES], unsigned* code_page) {
  (void)buffer;
  *code_page = 0;
  stream_binary(stream);
  std::setvbuf(stream, nullptr, _IONBF, 0);
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_CHAR || !GetConsoleMode(h, &mode))
    return;  // not a console (a file, a pipe, the null device)
  const UINT previous = GetConsoleOutputCP();
  if (previous != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) *code_page = previous;
}

void stream_restore(unsigned* code_page) {
  if (*code_page != 0) SetConsoleOutputCP(*code_page);
  *code_page = 0;
}

// A console only: _isatty is true for every character device, the null
// device included, which shows nothing.
bool stream_is_terminal(FILE* stream) {
  const int fd = _fileno(stream);
  if (fd < 0 || !_isatty(fd)) return false;
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// Standard output is unbuffered: nothing is held back to flush.
void stream_flush_stopping(FILE*) {}

// The C runtime maps only ERROR_BROKEN_PIPE to EPIPE. A write to a pipe whose
// reader has closed it fails with ERROR_NO_DATA ("the pipe is being closed";
// wine: ERROR_PIPE_NOT_CONNECTED), which it leaves as EINVAL. _doserrno holds
// the system's error of the runtime's last failed call, which is that write.
int stream_error(int err) {
  const unsigned long system = _doserrno;
  if ((err == EINVAL || err == EPIPE) &&
      (system == ERROR_NO_DATA || system == ERROR_PIPE_NOT_CONNECTED || system == ERROR_BROKEN_PIPE))
    return EPIPE;
  return err;
}

void stream_claim_standard() {
  for (int fd = 0; fd < 3; ++fd) {
    const intptr_t handle = _get_osfhandle(fd);
    if (handle != -1 && handle != -2) continue;
    const HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   0, nullptr);
    if (nul == INVALID_HANDLE_VALUE) continue;
    const int got = _open_osfhandle(reinterpret_cast<intptr_t>(nul), _O_RDONLY | _O_BINARY);
    if (got < 0) {
      CloseHandle(nul);
    } else if (got != fd) {
      _dup2(got, fd);  // closes the descriptor's stand-in first
      _close(got);
    }
  }
}
