// What the process can have now, on POSIX systems (mem.h): Linux's estimate
// of the memory available without swapping (MemAvailable in /proc/meminfo;
// the machine's memory where the kernel does not give it), and the limits of
// the process's control group, whose excess has the kernel end the process
// (its OOM killer) rather than refuse an allocation: memory.max (cgroup v2)
// or the memory controller's memory.limit_in_bytes (v1). A group is bound by
// its own limit and every ancestor's, so each folder from the group's up to
// the hierarchy's root is read. In a container the hierarchy's mount starts
// at the container's own group, and the path names a folder that is not
// there, or none ("/"): the root folder's limit is then the container's.
// "max", and v1's huge "unlimited" value, set no limit.
//
// Read with open and read into buffers on the stack: this runs before the
// run, and needs no heap (the program runs, and says why it fails, when
// every allocation is refused).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "os/mem_limit.h"
#include "os/mem_pages.h"

namespace {

// No real limit comes near 2^62 bytes; v1 writes "none" as 2^63 - 4096 (rounded down to its page).
constexpr uint64_t kNoLimit = uint64_t{1} << 62;

// The start of the file root/path (NUL-terminated, cut to the buffer), or
// false when it cannot be read.
bool read_file(const char* root, const char* path, char* text, size_t size) {
  char name[4096];
  const int n = std::snprintf(name, sizeof name, "%s/%s", root, path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof name) return false;
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t got = 0;
  while (got + 1 < size) {
    const ssize_t r = ::read(fd, text + got, size - 1 - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  text[got] = '\0';
  return true;
}

// The decimal number at the start of text; false when there is none or it
// does not fit.
bool number(const char* text, uint64_t* value) {
  uint64_t v = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return p != text;
}

void lower(MemLimit* limit, uint64_t bytes, MemLimitKind kind) {
  if (bytes != 0 && (limit->kind == MEM_LIMIT_NONE || bytes < limit->bytes)) *limit = MemLimit{bytes, kind};
}

// The least limit in `file` of the folder hierarchy/group and each folder
// above it, up to hierarchy itself (paths below root).
void lower_by_group(MemLimit* limit, const char* root, const char* hierarchy, const char* group, size_t group_len,
                    const char* file, MemLimitKind kind) {
  for (size_t len = group_len;;) {
    char path[4096];
    const int n = std::snprintf(path, sizeof path, "%s%.*s/%s", hierarchy, static_cast<int>(len), group, file);
    char text[64];
    uint64_t bytes = 0;
    if (n > 0 && static_cast<size_t>(n) < sizeof path && read_file(root, path, text, sizeof text) &&
        number(text, &bytes) && bytes < kNoLimit)
      lower(limit, bytes, kind);
    if (len == 0) break;
    while (len > 0 && group[len - 1] != '/') --len;  // up one folder
    if (len > 0) --len;                                // and its slash
  }
}

// Whether the comma-separated list [list, end) holds `name`.
bool lists(const char* list, const char* end, const char* name) {
  const size_t n = std::strlen(name);
  for (const char* p = list; p < end;) {
    const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
    const char* item_end = comma ? comma : end;
    if (static_cast<size_t>(item_end - p) == n && std::memcmp(p, name, n) == 0) return true;
    p = item_end + 1;
  }
  return false;
}

}  // namespace

MemLimit mem_limit_in(const char* root, uint64_t physical) {
  MemLimit limit{0, MEM_LIMIT_NONE};
  char text[8192];
  const char* available = nullptr;
  if (read_file(root, "proc/meminfo", text, sizeof text)) {
    available = std::strncmp(text, "MemAvailable:", 13) == 0 ? text : std::strstr(text, "\nMemAvailable:");
    uint64_t kib = 0;
    if (available) {
      available += available[0] == '\n' ? 14 : 13;
      while (*available == ' ' || *available == '\t') ++available;
      if (number(available, &kib) && kib < kNoLimit / 1024) lower(&limit, kib * 1024, MEM_LIMIT_AVAILABLE);
      else available = nullptr;
    }
  }
  if (!available) lower(&limit, physical, MEM_LIMIT_PHYSICAL);

  // Lines "ID:controllers:path": "0::path" for v2; v1's memory controller
  // mounted at sys/fs/cgroup/<its controllers> ("memory", or a list that
  // holds it, as "cpu,memory").
  if (!read_file(root, "proc/self/cgroup", text, sizeof text)) return limit;
  for (char* line = text; *line;) {
    char* end = std::strchr(line, '\n');
    if (!end) end = line + std::strlen(line);
    char* first = static_cast<char*>(std::memchr(line, ':', static_cast<size_t>(end - line)));
    char* second = first ? static_cast<char*>(std::memchr(first + 1, ':', static_cast<size_t>(end - first - 1))) : nullptr;
    if (second) {
      const char* group = second + 1;
      // The root group is "/": no folder below the hierarchy's.
      size_t group_len = static_cast<size_t>(end - group);
      while (group_len > 0 && group[group_len - 1] == '/') --group_len;
      if (first == line + 1 && line[0] == '0' && second == first + 1) {
        lower_by_group(&limit, root, "sys/fs/cgroup", group, group_len, "memory.max", MEM_LIMIT_CGROUP_V2);
      } else if (lists(first + 1, second, "memory")) {
        char hierarchy[512];
        const int n = std::snprintf(hierarchy, sizeof hierarchy, "sys/fs/cgroup/%.*s",
                                    static_cast<int>(second - first - 1), first + 1);
        if (n > 0 && static_cast<size_t>(n) < sizeof hierarchy)
          lower_by_group(&limit, root, hierarchy, group, group_len, "memory.limit_in_bytes", MEM_LIMIT_CGROUP_V1);
      }
    }
    line = *end ? end + 1 : end;
  }
  return limit;
}

MemLimit mem_limit() {
  return mem_limit_in("", mem_physical_bytes());
}
