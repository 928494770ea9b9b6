// The files the program writes: whole or absent, one writer each.
//
// Every file the program writes (the report of --output, the trace, the
// phases, the JSON) is opened, replaced and compared here, and nowhere else.
// Names are UTF-8 on every system. The layer has one implementation per
// system, chosen by the build, as a database keeps its operating-system
// layer: file_posix.cc (open, flock, fsync, rename) and file_win.cc (wide
// names with the \\?\ prefix, so any Unicode name and names longer than 260
// characters work; CreateFileW, FlushFileBuffers, MoveFileExW).
//
// Whole or absent. A file is written under a temporary name beside its
// target, the target's name followed by FILE_TEMP_SUFFIX (t.csv.part for
// t.csv, where `tail -f t.csv.part` follows it as it grows), and only
// file_out_commit puts it in the target's place, in one step (rename;
// MoveFileExW with MOVEFILE_REPLACE_EXISTING), after its bytes have reached
// the disk. A reader of the target sees what it held before or the whole new
// file, never a part. file_out_abandon removes the temporary file and leaves
// the target as it was. A process killed outright (SIGKILL, a power cut)
// leaves at most a stale .part file, which the next run with the same target
// takes over.
//
// The temporary file is this writer's own: created when absent; a leftover is
// taken over (truncated); one that another live writer holds is refused with
// EBUSY (POSIX: an advisory lock; Windows: the share mode); one that is not a
// plain file of its own (a link, a directory, a pipe) is refused with EEXIST
// and left alone.
//
// Kept as they were: a target that exists and is not a regular file (a
// terminal, a pipe, /dev/null, /dev/full, NUL) is written in place as a
// stream, since there is no file to replace; a directory is refused with
// EISDIR; an existing file this process may not write is refused with EACCES
// (replacing it would need only the directory's permission). A symbolic link
// is followed on POSIX systems (the file it leads to is replaced, the link
// stays); the new file takes the permission bits of the one it replaces.
//
// Failures are errno values (Windows' own errors are mapped to the nearest),
// recorded in the FileOut, never printed here: the caller names the file.
// The layer's own allocations (the names) come from the C library's heap,
// like the stdio buffers; a refused one is ENOMEM.
#pragma once

#include <cstdio>

constexpr char FILE_TEMP_SUFFIX[] = ".part";

// One output file. `path` belongs to the caller; `temp` and `target` belong
// to the record, from file_out_open to file_out_commit or file_out_abandon.
struct FileOut {
  const char* path = nullptr;  // the name as given, UTF-8
  FILE* stream = nullptr;      // open from file_out_open to file_out_commit or file_out_abandon
  int error = 0;               // errno of the first failed open, write, flush, close or replace; 0: all is well
  // The system's own forms of the names (UTF-8 on POSIX systems, UTF-16 on
  // Windows): the temporary file (null when the file is written in place) and
  // the file it replaces (the path, or where its link leads).
  void* temp = nullptr;
  void* target = nullptr;
};

// Opens f->path for writing, in binary mode: the temporary file, or the
// target itself when it is not a regular file. With `lines`, each line
// reaches the file as it is written (a reader following it sees whole lines,
// and a write error shows at once); otherwise the stream is fully buffered.
// True when open; false with f->error set, nothing open and nothing left on
// the disk (the target untouched).
bool file_out_open(FileOut* f, bool lines);

// Ends a file whose writing went well: flushes it, brings its bytes to the
// disk, moves it over the target and closes it. True when the target now
// holds the new bytes. False when f->error was already set or any of these
// steps fails (f->error then says why): the temporary file is removed and the
// target keeps what it had. Either way nothing is open afterwards.
bool file_out_commit(FileOut* f);

// Closes the file and removes the temporary one: the target keeps what it
// had. A no-op on a record that is not open.
void file_out_abandon(FileOut* f);

// Whether the names a and b lead to the same file, so that two writers would
// write one file: the same existing regular file (same device and inode, or
// volume and file index on Windows: through hard and symbolic links too), or,
// for a file not made yet, the same name in the same directory. Terminals,
// pipes and devices are never the same file: two writers of /dev/null harm
// nothing.
bool file_same(const char* a, const char* b);

// Whether `path` names the regular file that `stream` writes to.
bool file_is_stream(const char* path, FILE* stream);

// ---- Platform layer -----------------------------------------------------------
// file_posix.cc or file_win.cc, chosen by the build; file.cc holds what both
// share (the order of a commit, the release of the names).

// file_out_open's work on a record whose other fields are cleared.
bool file_sys_open(FileOut* f, bool lines);
// Brings the temporary file's bytes to the disk and moves it over the target
// (the stream flushed, still open). False with f->error set when either fails.
bool file_sys_replace(FileOut* f);
// Removes the temporary file (the stream closed).
void file_sys_remove(const FileOut& f);

// The layer's own reasons for a failure, beyond errno's values (which all lie
// far below): FILE_ERROR_DEVICE + n when the name's last component is one
// that Windows takes for its device FILE_DEVICES[n] (file_win.cc refuses such
// names; see there). FILE_DEVICES are the devices' names as Windows spells
// them, UTF-8.
constexpr int FILE_ERROR_DEVICE = 0x10000;
constexpr int FILE_DEVICE_COUNT = 28;
extern const char* const FILE_DEVICES[FILE_DEVICE_COUNT];

// A failure's reason as an error line shows it: strerror's text for an errno
// value, the layer's own for its own reasons ("names the Windows device AUX
// (write '\\.\AUX' to mean the device)"). Written into `text`, which it
// returns; allocates nothing.
constexpr size_t FILE_ERROR_TEXT_BYTES = 128;
const char* file_error_text(int error, char (&text)[FILE_ERROR_TEXT_BYTES]);
