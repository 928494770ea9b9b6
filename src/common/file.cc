// The file layer's shared part (file.h): how a file ends, whatever the system.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/file.h"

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
