// The file layer's shared part (file.h): how a file ends, whatever the system.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/file.h"

// Windows' device names, the superscript digits' forms last (Windows reads
// them as 1, 2 and 3).
const char* const FILE_DEVICES[FILE_DEVICE_COUNT] = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6",
    "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7",
    "LPT8", "LPT9", "COM\u00B9", "COM\u00B2", "COM\u00B3", "LPT\u00B9", "LPT\u00B2", "LPT\u00B3"};

namespace {

void release_names(FileOut* f) {
  std::free(f->temp);
  std::free(f->target);
  std::free(f->temp_name);
  f->temp = nullptr;
  f->target = nullptr;
  f->temp_name = nullptr;
}

void fail(FileOut* f, int error, bool temp) {
  if (f->error != 0) return;
  f->error = error != 0 ? error : EIO;
  f->temp_at_fault = temp && f->temp;
}

// FNV-1a 32 of the name's bytes: enough to tell apart the shortened names of
// targets that share a long head.
uint32_t name_hash(const char* s, size_t len) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < len; ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 16777619u;
  return h;
}

}  // namespace

bool file_out_open(FileOut* f, bool lines) {
  f->stream = nullptr;
  f->error = 0;
  f->temp_at_fault = false;
  f->temp = nullptr;
  f->target = nullptr;
  f->temp_name = nullptr;
  return file_sys_open(f, lines);
}

bool file_out_prepare(FileOut* f) {
  if (!f->stream) return f->error == 0;
  errno = 0;
  if (f->error == 0 && (std::fflush(f->stream) != 0 || std::ferror(f->stream))) fail(f, errno, true);
  if (f->error == 0 && f->temp) file_sys_sync(f);
  return f->error == 0;
}

// Invariant: the move comes after the bytes are on the disk and while the
// file, with its lock or share mode, is still open, so no other writer can
// take the temporary file over between the two; the close after it finds the
// target whole.
bool file_out_publish(FileOut* f) {
  if (!f->stream) return f->error == 0;
  if (f->error == 0 && f->temp) file_sys_replace(f);
  if (f->error != 0) {
    file_out_abandon(f);
    return false;
  }
  errno = 0;
  file_sys_closing(f->stream);
  if (std::fclose(f->stream) != 0) fail(f, errno, false);
  f->stream = nullptr;
  release_names(f);
  return f->error == 0;
}

bool file_out_commit(FileOut* f) {
  file_out_prepare(f);
  return file_out_publish(f);  // (which abandons a file that failed)
}

void file_out_abandon(FileOut* f) {
  if (f->stream) {
    file_sys_discard(f->stream);
    file_sys_closing(f->stream);
    std::fclose(f->stream);
  }
  f->stream = nullptr;
  if (f->temp) file_sys_remove(*f);
  release_names(f);
}

void file_out_failed(FileOut* f, int error) {
  fail(f, error, true);
}

const char* file_out_culprit(const FileOut& f) {
  return f.temp_at_fault && f.temp_name ? f.temp_name : f.path;
}

bool file_out_is_temp(const FileOut& f, const char* path) {
  return f.stream && f.temp && file_is_stream(path, f.stream);
}

int64_t file_out_mark(FileOut* f) {
  if (!f->stream || f->error != 0) return -1;
  errno = 0;
  if (std::fflush(f->stream) != 0) {
    fail(f, errno, true);
    return -1;
  }
  return file_sys_tell(f->stream);
}

bool file_out_rewind(FileOut* f, int64_t mark) {
  if (!f->stream || !f->temp || f->error != 0 || mark < 0) return false;
  errno = 0;
  if (std::fflush(f->stream) != 0) {
    fail(f, errno, true);
    return false;
  }
  const int error = file_sys_truncate(f->stream, mark);
  if (error != 0) {
    fail(f, error, true);
    return false;
  }
  return true;
}

// Invariant: the result never ends inside a UTF-8 sequence of the name (a
// cut name is still valid text) and is at most max bytes; the hash tells two
// long names with one head apart.
bool file_temp_component(const char* name, size_t len, unsigned k, size_t max, char* out) {
  char tail[32];
  if (k == 0)
    std::snprintf(tail, sizeof tail, "%s", FILE_TEMP_SUFFIX);
  else
    std::snprintf(tail, sizeof tail, ".%u%s", k, FILE_TEMP_SUFFIX);
  const size_t tail_len = std::strlen(tail);
  if (len + tail_len <= max) {
    std::memcpy(out, name, len);
    std::memcpy(out + len, tail, tail_len + 1);
    return true;
  }
  char hash[16];
  std::snprintf(hash, sizeof hash, "~%08x", static_cast<unsigned>(name_hash(name, len)));
  const size_t hash_len = std::strlen(hash);
  if (max < 24 || hash_len + tail_len + 1 > max) return false;
  size_t head = max - hash_len - tail_len;
  if (head > len) head = len;
  while (head > 0 && (static_cast<unsigned char>(name[head]) & 0xC0) == 0x80) --head;  // a character's start
  std::memcpy(out, name, head);
  std::memcpy(out + head, hash, hash_len);
  std::memcpy(out + head + hash_len, tail, tail_len + 1);
  return true;
}

const char* file_error_text(int error, char (&text)[FILE_ERROR_TEXT_BYTES]) {
  if (error >= FILE_ERROR_DEVICE && error < FILE_ERROR_DEVICE + FILE_DEVICE_COUNT) {
    const char* device = FILE_DEVICES[error - FILE_ERROR_DEVICE];
    std::snprintf(text, sizeof text, "names the Windows device %s (write '\\\\.\\%s' to mean the device)", device,
                  device);
  } else if (error == FILE_ERROR_NOT_REGULAR) {
    std::snprintf(text, sizeof text, "not a regular file");
  } else {
    std::snprintf(text, sizeof text, "%s", std::strerror(error));
  }
  return text;
}
