// The files the program writes: whole or absent, one writer each.
//
// Where things are: os/ is the operating system, the lowest room. Each
// concern has its header here and one small file per system
// (file_posix.cc / file_win.cc, mem_pages_*, mem_limit_*, rtc_*, stop_*,
// stream_*, args_*), chosen by the build; nothing above this room names a
// system call. It includes no other room.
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
// target and only file_out_publish puts it in the target's place, in one step
// (rename; MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH), after file_out_prepare has brought its bytes to
// the disk; on POSIX systems the folder is synced after the rename, so that
// the new name survives a power cut too. A reader of the target sees what it
// held before or the whole new file, never a part. file_out_abandon removes
// the temporary file and leaves the target as it was. A run with several
// files prepares them all before it publishes any, so one that fails to
// reach the disk leaves every target as it was.
//
// The temporary file is this writer's own, never another's: it is created
// exclusively (O_EXCL, CREATE_NEW), never opened when it exists. Its name is
// the target's followed by FILE_TEMP_SUFFIX (t.csv.part for t.csv, where
// `tail -F t.csv.part` follows it as it grows). When that name is taken by
// something this writer did not make (a leftover of a run killed outright, a
// link, a directory), it is left alone and the next free name of t.csv.1.part,
// t.csv.2.part, ... is used; when it is the temporary file of another live
// writer of the same target, the open is refused with EBUSY (POSIX: an
// advisory lock; Windows: the share mode). A name that would pass the file
// system's limit on a name's length once the suffix is added is shortened
// (its head kept, a hash of the whole name added), so every valid target has
// a temporary name. Nothing this writer did not create is ever removed or
// replaced, but the target itself.
//
// Kept as they were: a target that exists and is not a regular file (a
// terminal, a pipe, /dev/null, /dev/full, NUL) is written in place as a
// stream, since there is no file to replace; a directory is refused with
// EISDIR; an existing file this process may not write is refused with EACCES,
// and one it may not replace (another user's file in a folder with the
// sticky bit, such as /tmp) with EPERM, before anything is written. A
// symbolic link is followed on POSIX systems (the file it leads to is
// replaced, the link stays); the new file takes the permission bits of the
// one it replaces.
//
// Failures are errno values (Windows' own errors are mapped to the nearest),
// recorded in the FileOut with the name at fault (file_out_culprit: the
// temporary file's when the failure was its own), never printed here: the
// caller names the file. The first failure is kept. The layer's own
// allocations (the names) come from the C library's heap, like the stdio
// buffers; a refused one is ENOMEM.
#pragma once

struct StopFlag;

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr char FILE_TEMP_SUFFIX[] = ".part";

// One output file. `path` belongs to the caller; `temp`, `target` and
// `temp_name` belong to the record, from file_out_open to file_out_publish or
// file_out_abandon.
struct FileOut {
  const char* path = nullptr;  // the name as given, UTF-8
  FILE* stream = nullptr;      // open from file_out_open to file_out_publish or file_out_abandon
  int error = 0;               // errno of the first failed open, write, flush, sync or replace; 0: all is well
  bool temp_at_fault = false;  // the first failure was the temporary file's own (its creation, a write, its sync)
  // The system's own forms of the names (UTF-8 on POSIX systems, UTF-16 on
  // Windows): the temporary file (null when the file is written in place) and
  // the file it replaces (the path, or where its link leads); and the
  // temporary file's name in UTF-8, for messages.
  void* temp = nullptr;
  void* target = nullptr;
  char* temp_name = nullptr;
  // The run's stop flag (os/stop.h), which ends a wait of file_out_open for
  // a pipe's reader; null: none.
  const StopFlag* stop = nullptr;
};

// Opens f->path for writing, in binary mode: a new temporary file, or the
// target itself when it is not a regular file. With `lines`, each line
// reaches the file as it is written (a reader following it sees whole lines,
// and a write error shows at once); otherwise the stream is fully buffered.
// True when open; false with f->error set, nothing open and nothing left on
// the disk (the target untouched). EINTR: a signal came while the open
// waited (for a pipe's reader).
bool file_out_open(FileOut* f, bool lines);

// The first half of ending a file whose writing went well: flushes it and
// brings its bytes to the disk. False, with f->error set, when f->error was
// already set or either step fails. The file stays open and its target as it
// was: file_out_publish or file_out_abandon follows.
bool file_out_prepare(FileOut* f);

// The second half: moves the prepared temporary file over the target, syncs
// the folder and closes the file (a stream written in place is closed).
// True when the target now holds the new bytes; false when f->error was
// already set or the move fails (the temporary file is then removed and the
// target keeps what it had). Either way nothing is open afterwards.
bool file_out_publish(FileOut* f);

// file_out_prepare, then file_out_publish: a single file's ending.
bool file_out_commit(FileOut* f);

// Drops what is still buffered, closes the file and removes the temporary
// one: the target keeps what it had. A no-op on a record that is not open.
void file_out_abandon(FileOut* f);

// Records a failed write of f's stream (the first failure is kept; errno 0
// counts as EIO): the temporary file's when there is one.
void file_out_failed(FileOut* f, int error);

// The name a failure of f is about: the temporary file's when f->temp_at_fault
// (UTF-8), else the path as given.
const char* file_out_culprit(const FileOut& f);

// Where the file stands now (flushed), and a return to such a mark: the
// bytes written since are dropped from the file, so that a piece of output
// cut short (a snapshot that a stop interrupted) leaves nothing behind.
// file_out_rewind is false, changing nothing, for a stream written in place
// (what reached a pipe cannot be taken back) and when the file has failed;
// a failure to truncate is the file's failure.
int64_t file_out_mark(FileOut* f);
bool file_out_rewind(FileOut* f, int64_t mark);

// Whether `path` names f's temporary file, by identity (through links too):
// a second option whose target is the first one's temporary file would
// replace that file before it takes its own name.
bool file_out_is_temp(const FileOut& f, const char* path);

// Whether the names a and b lead to the same file, so that two writers would
// write one file: the same existing regular file (same device and inode, or
// volume and file index on Windows: through hard and symbolic links too), or,
// for a file not made yet, the same name in the same directory. Terminals,
// pipes and devices are never the same file: two writers of /dev/null harm
// nothing.
bool file_same(const char* a, const char* b);

// Whether `path` names the regular file that `stream` writes to.
bool file_is_stream(const char* path, FILE* stream);

// ---- Reading -------------------------------------------------------------------

// Opens `path` (UTF-8) for reading, in binary mode: a regular file only (a
// directory is EISDIR, a pipe, device or socket FILE_ERROR_NOT_REGULAR, found
// without waiting for a pipe's writer). Null with *error set otherwise; on
// success *size is the file's size in bytes. The caller closes the stream
// with fclose. Used for the files a run reads back: a saved state, and the
// file a resumed run continues.
FILE* file_in_open(const char* path, int64_t* size, int* error);
// Moves a stream of file_in_open to byte `offset`; false when it cannot.
bool file_in_seek(FILE* stream, int64_t offset);

// ---- Platform layer -----------------------------------------------------------
// file_posix.cc or file_win.cc, chosen by the build; file.cc holds what both
// share (the order of an ending, the release of the names, the temporary
// name's form).

// file_out_open's work on a record whose other fields are cleared.
bool file_sys_open(FileOut* f, bool lines);
// Brings the temporary file's bytes to the disk (the stream flushed, still
// open). False with f->error set when it fails.
bool file_sys_sync(FileOut* f);
// Moves the temporary file over the target and makes the move durable (the
// stream flushed and synced, still open). False with f->error set when it
// fails.
bool file_sys_replace(FileOut* f);
// Removes the temporary file (the stream closed).
void file_sys_remove(const FileOut& f);
// Drops the bytes still buffered in the stream, without writing them.
void file_sys_discard(FILE* stream);
// Just before the stream is closed (a watched pipe is let go, stop.h).
void file_sys_closing(FILE* stream);
// Cuts the open file at `size` bytes and writes on from there (the stream
// flushed). 0 or an errno.
int file_sys_truncate(FILE* stream, int64_t size);
// Where the stream stands, in 64 bits on every system; -1 when unknown.
int64_t file_sys_tell(FILE* stream);

// The temporary name's last component for a target whose last component is
// `name` (UTF-8 bytes, `len` of them), as the k-th candidate (k = 0: the
// name and FILE_TEMP_SUFFIX; k > 0: the name, "." k and the suffix), in at
// most `max` bytes: a name too long for that keeps its head (cut at a
// character's start) and adds "~" and eight hexadecimal digits of a hash of
// the whole name. Written with its NUL into out, which holds max + 1 bytes;
// false when max is too small for any such name (below 24).
bool file_temp_component(const char* name, size_t len, unsigned k, size_t max, char* out);
constexpr unsigned FILE_TEMP_CANDIDATES = 100;

// The length of the folder part of `path`, before its last separator ('/',
// and on Windows '\\' too), or 0 when the name has none ("r.json") or the
// folder is the root ("/r.json"): what an error line names as the folder
// that is missing.
size_t file_folder_length(const char* path);

// The layer's own reasons for a failure, beyond errno's values (which all lie
// far below): FILE_ERROR_DEVICE + n when the name's last component is one
// that Windows takes for its device FILE_DEVICES[n] (file_win.cc refuses such
// names; see there). FILE_DEVICES are the devices' names as Windows spells
// them, UTF-8.
constexpr int FILE_ERROR_DEVICE = 0x10000;
constexpr int FILE_ERROR_NOT_REGULAR = 0x10100;  // "not a regular file" (file_in_open)
constexpr int FILE_DEVICE_COUNT = 28;
extern const char* const FILE_DEVICES[FILE_DEVICE_COUNT];

// A failure's reason as an error line shows it: strerror's text for an errno
// value, the layer's own for its own reasons ("names the Windows device AUX
// (write '\\.\AUX' to mean the device)"). Written into `text`, which it
// returns; allocates nothing.
constexpr size_t FILE_ERROR_TEXT_BYTES = 128;
const char* file_error_text(int error, char (&text)[FILE_ERROR_TEXT_BYTES]);
