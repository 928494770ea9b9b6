// The program's arguments on Windows, as UTF-8.
//
// The narrow argv that main receives went through the ANSI code page, which
// turns every character outside it into '?' ("データ.json" arrives as
// "???.json"). The C runtime's wide arguments, split by the same rules as the
// narrow ones (__wgetmainargs, msvcrt's own), keep every character; they are
// converted to UTF-8 here, the encoding the file layer takes (os/file.h).
// A manifest with a UTF-8 code page would do the same only on Windows 10
// 1903 and later; this works on every Windows and under wine.
#include <windows.h>

#include <cstdlib>

#include "os/args.h"

namespace {
struct StartupInfo {
  int new_mode;
};
}  // namespace

extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int glob, StartupInfo* info);

// Invariant: either every argument is converted, or argv comes back as it was
// (the arrays made so far are released).
char** args_utf8(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = nullptr;
  wchar_t** env = nullptr;
  StartupInfo info{0};
  if (__wgetmainargs(&n, &wide, &env, 0, &info) < 0 || n != argc || !wide) return argv;
  auto** args = static_cast<char**>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
  for (int i = 0; args && i < n; ++i) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    args[i] = bytes > 0 ? static_cast<char*>(std::malloc(static_cast<size_t>(bytes))) : nullptr;
    if (!args[i] || WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, args[i], bytes, nullptr, nullptr) != bytes) {
      for (int k = 0; k <= i; ++k) std::free(args[k]);
      std::free(args);
      return argv;
    }
  }
  return args ? args : argv;
}
