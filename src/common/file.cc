// The file layer's shared part (file.h): how a file ends, whatever the system.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/file.h"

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
  f->temp = nullptr;
  f->target = nullptr;
}

}  // namespace

bool file_out_open(FileOut* f, bool lines) {
  f->stream = nullptr;
  f->error = 0;
  f->temp = nullptr;
  f->target = nullptr;
  return file_sys_open(f, lines);
}

// Invariant: the move comes after the bytes are on the disk and while the
// file, with its lock or share mode, is still open, so no other writer can
// take the temporary file over between the two; the close after it finds the
// target whole.
bool file_out_commit(FileOut* f) {
  if (!f->stream) return f->error == 0;
  errno = 0;
  if (f->error == 0 && (std::fflush(f->stream) != 0 || std::ferror(f->stream)))
    f->error = errno != 0 ? errno : EIO;
  if (f->error == 0 && f->temp) file_sys_replace(f);
  if (f->error != 0) {
    file_out_abandon(f);
    return false;
  }
  errno = 0;
  if (std::fclose(f->stream) != 0) f->error = errno != 0 ? errno : EIO;
  f->stream = nullptr;
  release_names(f);
  return f->error == 0;
}

void file_out_abandon(FileOut* f) {
  if (f->stream) std::fclose(f->stream);
  f->stream = nullptr;
  if (f->temp) file_sys_remove(*f);
  release_names(f);
}

const char* file_error_text(int error, char (&text)[FILE_ERROR_TEXT_BYTES]) {
  if (error >= FILE_ERROR_DEVICE && error < FILE_ERROR_DEVICE + FILE_DEVICE_COUNT) {
    const char* device = FILE_DEVICES[error - FILE_ERROR_DEVICE];
    std::snprintf(text, sizeof text, "names the Windows device %s (write '\\\\.\\%s' to mean the device)", device,
                  device);
  } else {
    std::snprintf(text, sizeof text, "%s", std::strerror(error));
  }
  return text;
}
