// The file layer on Windows (file.h).
//
// Names: the UTF-8 name is converted to UTF-16 and made absolute with the
// \\?\ prefix (\\?\UNC\ for a share), which the wide calls take for any
// Unicode name and up to 32,767 characters, whatever the system's ANSI code
// page and whether or not long paths are enabled in its registry. NUL and
// names in the device namespace (\\.\...) are left as they are; a name that
// Windows would read as a device by accident (aux.json) is refused.
//
// Whole or absent: the temporary file is created with a share mode that lets
// others read it (to follow it) and rename it, but not write it, so a second
// writer's open fails with a sharing violation (EBUSY). It is moved over the
// target with MoveFileExW (MOVEFILE_REPLACE_EXISTING) while still open, after
// FlushFileBuffers, so no other writer can take it over in between; with
// MOVEFILE_WRITE_THROUGH the call returns only once the rename itself has
// reached the disk, as the bytes before it have (a power cut after a run
// that ended well cannot bring back the old file).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "os/file.h"

namespace {

int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
      return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NO_UNICODE_TRANSLATION:
      return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    default:
      return EIO;
  }
}

bool failed(FileOut* f, int error) {
  if (f->error == 0) f->error = error != 0 ? error : EIO;
  return false;
}

bool starts_with(const wchar_t* s, const wchar_t* prefix) {
  return std::wcsncmp(s, prefix, std::wcslen(prefix)) == 0;
}

// a followed by b, on the C library's heap; null when refused.
wchar_t* concat(const wchar_t* a, const wchar_t* b) {
  const size_t na = std::wcslen(a), nb = std::wcslen(b);
  auto* s = static_cast<wchar_t*>(std::malloc((na + nb + 1) * sizeof(wchar_t)));
  if (!s) return nullptr;
  std::wmemcpy(s, a, na);
  std::wmemcpy(s + na, b, nb + 1);
  return s;
}

bool is_slash(char c) {
  return c == '/' || c == '\\';
}

// The device of FILE_DEVICES that Windows takes the UTF-8 name for, or -1.
// Windows reads a last component whose stem (what comes before its first dot
// or colon, without the spaces at its end) is a device name, in any case, as
// that device, in whatever folder: "aux.json", "dir/NUL.txt", "com1 .csv" and
// "LPT9." write to no file, and whether a name with an extension counts has
// changed between Windows versions. Such a name is refused, so that the same
// command line means the same on every Windows: a file of that name can be
// given in the \\?\ form, and the device itself in the device namespace
// (\\.\AUX), which is taken as it is. The name NUL alone, the usual way to
// send a file nowhere, stays the null device.
int device_of(const char* utf8) {
  if (is_slash(utf8[0]) && is_slash(utf8[1]) && (utf8[2] == '.' || utf8[2] == '?') && is_slash(utf8[3])) return -1;
  const char* name = utf8;  // the last component: after a slash, or a drive's colon ("C:aux")
  for (const char* p = utf8; *p; ++p)
    if (is_slash(*p) || (*p == ':' && p == utf8 + 1)) name = p + 1;
  size_t stem = std::strcspn(name, ".:");
  while (stem > 0 && name[stem - 1] == ' ') --stem;
  for (int i = 0; i < FILE_DEVICE_COUNT; ++i) {
    const char* device = FILE_DEVICES[i];
    if (std::strlen(device) != stem) continue;
    size_t k = 0;
    while (k < stem && (name[k] == device[k] || (name[k] >= 'a' && name[k] <= 'z' && name[k] - 'a' + 'A' == device[k])))
      ++k;
    if (k < stem) continue;
    const bool null_device = name == utf8 && name[stem] == '\0' && std::strcmp(device, "NUL") == 0;
    return null_device ? -1 : i;
  }
  return -1;
}

// The name as the wide calls take it (see the top); null with *error set
// when it is not UTF-8 (EINVAL), memory is refused (ENOMEM) or it names a
// device by accident (FILE_ERROR_DEVICE + its number; see device_of).
wchar_t* system_name(const char* utf8, int* error) {
  if (const int device = device_of(utf8); device >= 0) {
    *error = FILE_ERROR_DEVICE + device;
    return nullptr;
  }
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
  if (n <= 0) {
    *error = errno_of(GetLastError());
    return nullptr;
  }
  auto* wide = static_cast<wchar_t*>(std::malloc(static_cast<size_t>(n) * sizeof(wchar_t)));
  if (!wide) {
    *error = ENOMEM;
    return nullptr;
  }
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide, n);
  if (starts_with(wide, L"\\\\?\\") || starts_with(wide, L"\\\\.\\")) return wide;
  const DWORD need = GetFullPathNameW(wide, 0, nullptr, nullptr);
  auto* full = need ? static_cast<wchar_t*>(std::malloc(need * sizeof(wchar_t))) : nullptr;
  const DWORD got = full ? GetFullPathNameW(wide, need, full, nullptr) : 0;
  const DWORD last = GetLastError();
  std::free(wide);
  if (got == 0 || got >= need) {
    std::free(full);
    *error = !full && need ? ENOMEM : errno_of(last);
    return nullptr;
  }
  if (starts_with(full, L"\\\\.\\")) return full;  // a device: NUL, CON, ...
  wchar_t* named = starts_with(full, L"\\\\") ? concat(L"\\\\?\\UNC", full + 1) : concat(L"\\\\?\\", full);
  std::free(full);
  if (!named) *error = ENOMEM;
  return named;
}

// What a name leads to. kind: 0 nothing (not found), 1 a regular file,
// 2 something else (a device, a pipe, or a name that cannot be looked at),
// 3 a directory. A file is its volume and its index on the volume.
struct Probe {
  int kind;
  uint64_t volume;
  bool volume_known;
  uint64_t index;
  DWORD attributes;
};

constexpr Probe kOther{2, 0, false, 0, 0};

int kind_of(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 3 : 1;
}

Probe probe_handle(HANDLE h) {
  if (GetFileType(h) != FILE_TYPE_DISK) return kOther;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(h, &info))
    return Probe{kind_of(info.dwFileAttributes), info.dwVolumeSerialNumber, true,
                 (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, info.dwFileAttributes};
  // Wine's handles of a Unix file that the process was given (its standard
  // streams, redirected by a Unix shell) answer only the newer query, and
  // without their volume: the index alone then tells the file.
  FILE_ID_INFO id{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id) ||
      !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
    return kOther;
  uint64_t index = 0;
  std::memcpy(&index, id.FileId.Identifier, sizeof index);
  return Probe{kind_of(basic.FileAttributes), id.VolumeSerialNumber, id.VolumeSerialNumber != 0, index,
               basic.FileAttributes};
}

// Whether two probes found one file.
bool same_file(const Probe& p, const Probe& q) {
  return p.index == q.index && (!p.volume_known || !q.volume_known || p.volume == q.volume);
}

Probe probe(const wchar_t* name) {
  const HANDLE h = CreateFileW(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? Probe{0, 0, false, 0, 0} : kOther;
  }
  const Probe p = probe_handle(h);
  CloseHandle(h);
  return p;
}

// Whether the temporary file `name` is held by a live writer: its share
// mode lets nobody else open it for writing. The open asks for writing
// without truncating or creating anything, so it changes nothing.
bool held_by_writer(const wchar_t* name) {
  const HANDLE h = CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

// A new temporary file for the target named `path` (UTF-8), made exclusively
// (CREATE_NEW) under the first free candidate name (file.h). Its share mode
// lets others read it (to follow it) and rename it, but no second writer open
// it. 0 with *out, *temp (the system name) and *temp_name (UTF-8) set, or the
// errno of the failure (nothing open or made then): EBUSY when a candidate is
// a live writer's, EEXIST when every candidate is taken. The candidates are
// counted in UTF-8 bytes, never fewer than the UTF-16 units Windows counts.
int create_temp(const char* path, HANDLE* out, wchar_t** temp, char** temp_name) {
  const char* slash = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') slash = p + 1;
  const size_t dir_len = static_cast<size_t>(slash - path);
  constexpr size_t kMax = 255;  // a component's limit, in UTF-16 units
  char* name = static_cast<char*>(std::malloc(dir_len + kMax + 1));
  if (!name) return ENOMEM;
  std::memcpy(name, path, dir_len);
  int error = EEXIST;
  for (unsigned k = 0; k < FILE_TEMP_CANDIDATES; ++k) {
    if (!file_temp_component(slash, std::strlen(slash), k, kMax, name + dir_len)) {
      error = ENAMETOOLONG;
      break;
    }
    int name_error = 0;
    wchar_t* wide = system_name(name, &name_error);
    if (!wide) {
      error = name_error;
      break;
    }
    const HANDLE h = CreateFileW(wide, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      *out = h;
      *temp = wide;
      *temp_name = name;
      return 0;
    }
    const DWORD last = GetLastError();
    const bool taken = last == ERROR_FILE_EXISTS || last == ERROR_ALREADY_EXISTS;
    const bool busy = taken && held_by_writer(wide);
    std::free(wide);
    if (!taken || busy) {
      error = busy ? EBUSY : errno_of(last);
      break;
    }
  }
  std::free(name);
  return error;
}

// The directory part of a system name, and its last component.
struct Split {
  wchar_t* dir;  // owned; null when refused
  const wchar_t* name;
};
Split split(const wchar_t* name) {
  const wchar_t* slash = std::wcsrchr(name, L'\\');
  if (!slash) return Split{nullptr, name};
  wchar_t* dir = concat(name, L"");
  if (dir) dir[slash - name] = L'\0';
  return Split{dir, slash + 1};
}

}  // namespace

size_t file_folder_length(const char* path) {
  size_t len = 0;
  for (const char* p = path; *p; ++p)
    if (is_slash(*p)) len = static_cast<size_t>(p - path);
  return len;
}

// Invariant: on false nothing is open and nothing made here is left on the
// disk; the target has not been opened for writing unless it is written in
// place.
bool file_sys_open(FileOut* f, bool lines) {
  int error = 0;
  wchar_t* target = system_name(f->path, &error);
  if (!target) return failed(f, error);
  const Probe p = probe(target);
  HANDLE h = INVALID_HANDLE_VALUE;
  if (p.kind == 3) {
    std::free(target);
    return failed(f, EISDIR);
  }
  if (p.kind == 2) {  // a stream (NUL, CON, a pipe): written in place
    h = CreateFileW(target, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    const DWORD last = GetLastError();
    std::free(target);
    if (h == INVALID_HANDLE_VALUE) return failed(f, errno_of(last));
  } else {
    if (p.kind == 1 && (p.attributes & FILE_ATTRIBUTE_READONLY)) {
      std::free(target);
      return failed(f, EACCES);
    }
    wchar_t* temp = nullptr;
    char* temp_name = nullptr;
    error = create_temp(f->path, &h, &temp, &temp_name);
    if (error != 0) {
      std::free(target);
      return failed(f, error);
    }
    f->target = target;  // the temporary file is ours from here on: abandoning removes it
    f->temp = temp;
    f->temp_name = temp_name;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  f->stream = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
  if (!f->stream) {
    if (fd >= 0)
      _close(fd);
    else
      CloseHandle(h);
    file_out_abandon(f);
    return failed(f, ENOMEM);
  }
  // The C runtime has no line buffering (it takes _IOLBF for full): each
  // write goes to the file at once instead.
  if (lines) std::setvbuf(f->stream, nullptr, _IONBF, 0);
  return true;
}

bool file_sys_sync(FileOut* f) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f->stream)));
  if (!FlushFileBuffers(h)) {
    f->temp_at_fault = true;
    return failed(f, errno_of(GetLastError()));
  }
  return true;
}

// MOVEFILE_WRITE_THROUGH: the call returns once the move is on the disk.
bool file_sys_replace(FileOut* f) {
  if (!MoveFileExW(static_cast<wchar_t*>(f->temp), static_cast<wchar_t*>(f->target),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return failed(f, errno_of(GetLastError()));
  return true;
}

void file_sys_remove(const FileOut& f) {
  DeleteFileW(static_cast<wchar_t*>(f.temp));
}

// The C runtime offers no way to drop a stream's buffer: what it holds is
// written when the stream closes (a temporary file is removed right after).
void file_sys_discard(FILE*) {}

void file_sys_closing(FILE*) {}

int file_sys_truncate(FILE* stream, int64_t size) {
  const int error = _chsize_s(_fileno(stream), size);
  if (error != 0) return error;
  return _fseeki64(stream, size, SEEK_SET) == 0 ? 0 : errno;
}

// (long, which ftell returns, has 32 bits on Windows.)
int64_t file_sys_tell(FILE* stream) {
  const int64_t at = _ftelli64(stream);
  return at < 0 ? -1 : at;
}

// Invariant: a name that cannot be looked at is never the same as another.
bool file_same(const char* a, const char* b) {
  int error = 0;
  wchar_t* x = system_name(a, &error);
  wchar_t* y = x ? system_name(b, &error) : nullptr;
  bool same = false;
  if (x && y) {
    const Probe p = probe(x), q = probe(y);
    if (p.kind == 1 && q.kind == 1) {
      same = same_file(p, q);
    } else if (p.kind == 0 && q.kind == 0) {
      // Not made yet: the same name (as Windows compares names, ignoring
      // case) in the same directory.
      const Split s = split(x), t = split(y);
      if (s.dir && t.dir && CompareStringOrdinal(s.name, -1, t.name, -1, TRUE) == CSTR_EQUAL) {
        const Probe d = probe(s.dir), e = probe(t.dir);
        same = d.kind == 3 && e.kind == 3 && same_file(d, e);
      }
      std::free(s.dir);
      std::free(t.dir);
    }
  }
  std::free(x);
  std::free(y);
  return same;
}

bool file_is_stream(const char* path, FILE* stream) {
  if (!stream) return false;
  const Probe s = probe_handle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))));
  if (s.kind != 1) return false;
  int error = 0;
  wchar_t* name = system_name(path, &error);
  if (!name) return false;
  const Probe p = probe(name);
  std::free(name);
  return p.kind == 1 && same_file(p, s);
}

// Shared for reading, writing and deletion, so that a reader never keeps
// another writer from replacing the file.
FILE* file_in_open(const char* path, int64_t* size, int* error) {
  wchar_t* name = system_name(path, error);
  if (!name) return nullptr;
  if (probe(name).kind == 3) {
    std::free(name);
    *error = EISDIR;
    return nullptr;
  }
  const HANDLE h = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD last = GetLastError();
  std::free(name);
  if (h == INVALID_HANDLE_VALUE) {
    *error = errno_of(last);
    return nullptr;
  }
  LARGE_INTEGER bytes{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &bytes)) {
    CloseHandle(h);
    *error = FILE_ERROR_NOT_REGULAR;
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  FILE* stream = fd >= 0 ? _fdopen(fd, "rb") : nullptr;
  if (!stream) {
    if (fd >= 0)
      _close(fd);
    else
      CloseHandle(h);
    *error = ENOMEM;
    return nullptr;
  }
  *size = static_cast<int64_t>(bytes.QuadPart);
  return stream;
}

bool file_in_seek(FILE* stream, int64_t offset) {
  return _fseeki64(stream, offset, SEEK_SET) == 0;
}
