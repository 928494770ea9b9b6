// Starts a program as a parent outside a shell can: without some of its
// standard handles. Used by the Windows checks (run under wine):
//
//   launch [--without in,out,err | --invalid in,out,err] PROGRAM ARGS...
//
// --without: the named standard handles reach the program as none at all
// (null, as a service or a GUI program passes them); --invalid: as
// INVALID_HANDLE_VALUE; the others are the launcher's own. Ends with the
// program's exit status; 125 when it cannot be started.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// One argument as CommandLineToArgvW reads it back: quoted, with the
// backslashes before a quote (and before the closing one) doubled.
std::wstring quoted(const wchar_t* arg) {
  std::wstring q = L"\"";
  size_t slashes = 0;
  for (const wchar_t* p = arg;; ++p) {
    if (*p == L'\\') {
      ++slashes;
      continue;
    }
    q.append(*p == L'\0' || *p == L'"' ? 2 * slashes : slashes, L'\\');
    slashes = 0;
    if (*p == L'\0') break;
    if (*p == L'"') q += L'\\';
    q += *p;
  }
  return q + L"\"";
}

HANDLE inherited(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  if (h && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return h;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  bool without[3] = {false, false, false};
  HANDLE missing = nullptr;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == L'-'; i += 2) {
    if (std::wcscmp(argv[i], L"--without") == 0 || std::wcscmp(argv[i], L"--invalid") == 0) {
      missing = argv[i][2] == L'i' ? INVALID_HANDLE_VALUE : nullptr;
      without[0] = std::wcsstr(argv[i + 1], L"in") != nullptr;
      without[1] = std::wcsstr(argv[i + 1], L"out") != nullptr;
      without[2] = std::wcsstr(argv[i + 1], L"err") != nullptr;
    } else {
      break;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: launch [--without in,out,err | --invalid in,out,err] PROGRAM ARGS...\n");
    return 125;
  }
  std::wstring line;
  for (int k = i; k < argc; ++k) line += (k > i ? L" " : L"") + quoted(argv[k]);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = without[0] ? missing : inherited(STD_INPUT_HANDLE);
  si.hStdOutput = without[1] ? missing : inherited(STD_OUTPUT_HANDLE);
  si.hStdError = without[2] ? missing : inherited(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "launch: cannot start the program (error %lu)\n", GetLastError());
    return 125;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = 125;
  GetExitCodeProcess(pi.hProcess, &status);
  return static_cast<int>(status);
}
