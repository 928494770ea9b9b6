#include "report/events.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "os/stop.h"
#include "os/stream.h"
#include "report/echo.h"
#include "report/options.h"

namespace {

RunFile closed_file(const char* path) {
  RunFile f;
  f.path = path;
  return f;
}

// The sinks' file of each option of RUN_FILE_OPTIONS (options.h), in its
// order: where the readers find each one.
constexpr RunFile RunSinks::*kSinkFiles[] = {&RunSinks::report, &RunSinks::trace, &RunSinks::phases,
                                             &RunSinks::json};
static_assert(sizeof kSinkFiles / sizeof kSinkFiles[0] == RUN_FILE_COUNT);

// A file's failure that is a failure: not the doing of a stop (stop.h).
bool file_failed(const RunFile& f) {
  return f.error != 0 && !stop_excuses(f.stop, f.error);
}

// The option that asked for the sinks' file f.
const char* option_of(const RunSinks* sinks, const RunFile& f) {
  for (size_t k = 0; k < RUN_FILE_COUNT; ++k)
    if (&(sinks->*kSinkFiles[k]) == &f) return RUN_FILE_OPTIONS[k].option;
  return nullptr;
}

// run_file_line of the file's failure, the temporary file named when the
// failure was its own.
void report(const RunSinks* sinks, const RunFile& f, FILE* err) {
  run_file_line(err, option_of(sinks, f), file_out_culprit(f), f.error);
}

// Whether `target` is, by name, the temporary name that a file of `path`
// would take first (path + FILE_TEMP_SUFFIX), whether or not that one took
// it: naming it is a slip, refused like two options naming one file.
bool names_temp_of(const char* target, const char* path) {
  char name[4096];
  const size_t len = std::strlen(path);
  if (len + sizeof FILE_TEMP_SUFFIX > sizeof name) return false;
  std::memcpy(name, path, len);
  std::memcpy(name + len, FILE_TEMP_SUFFIX, sizeof FILE_TEMP_SUFFIX);
  return file_same(target, name);
}

void abandon_all(RunSinks* sinks) {
  for (RunFile RunSinks::*file : kSinkFiles) file_out_abandon(&(sinks->*file));
}

// Copies the first prefix.bytes of `source` into f (and its tally, when
// kept); true when they are all there and hash to prefix.hash. Otherwise f
// is taken back to empty and false.
bool copy_prefix(RunFile* f, const char* source, const RunPrefix& prefix) {
  int64_t size = 0;
  int error = 0;
  FILE* in = file_in_open(source, &size, &error);
  if (!in) return false;
  bool ok = size >= 0 && static_cast<uint64_t>(size) >= prefix.bytes;
  uint64_t hash = HASH_FNV_START;
  char buf[1 << 16];
  for (uint64_t left = prefix.bytes; ok && left > 0;) {
    const size_t n = left < sizeof buf ? static_cast<size_t>(left) : sizeof buf;
    ok = std::fread(buf, 1, n, in) == n;
    if (ok) hash = hash_fnv1a_bytes(hash, buf, n), run_file_write(f, buf, n);
    ok = ok && f->error == 0;
    left -= n;
  }
  std::fclose(in);
  if (ok && hash == prefix.hash) return true;
  if (f->error == 0) file_out_rewind(f, 0);
  f->tally = RunTally{f->tally.on};
  return false;
}

// The option and the quoted name of a file, as the lines below show them.
void name_file(const RunFileOption& o, const RunFile& f, FILE* err) {
  std::fprintf(err, "orvane: %s ", o.option);
  echo_name(f.path, err);
}

// Each regular file of a resumed run begins with what the interrupted run
// wrote to it (run_sinks_open). False after the file's line.
bool continue_files(RunSinks* sinks, const RunPrefix* prefixes, const char* state_path, FILE* err) {
  const struct {
    size_t option;  // in RUN_FILE_OPTIONS
    RunFile RunSinks::*file;
    int prefix;
  } kContinued[] = {{0, &RunSinks::report, RUN_PREFIX_REPORT},
                    {1, &RunSinks::trace, RUN_PREFIX_TRACE},
                    {2, &RunSinks::phases, RUN_PREFIX_PHASES}};
  for (const auto& c : kContinued) {
    RunFile* f = &(sinks->*c.file);
    const RunPrefix& prefix = prefixes[c.prefix];
    const RunFileOption& o = RUN_FILE_OPTIONS[c.option];
    if (c.prefix == RUN_PREFIX_REPORT) sinks->report_tally.bytes = prefix.bytes, sinks->report_tally.hash = prefix.hash;
    if (!f->stream) continue;
    if (!prefix.written) {
      name_file(o, *f, err);
      std::fputs(" cannot be continued: the run saved in ", err);
      echo_name(state_path, err);
      std::fprintf(err, " wrote no %s\n", o.option + 2);
      std::fflush(err);
      return false;
    }
    f->tally.bytes = 0, f->tally.hash = HASH_FNV_START;
    if (!f->temp) {  // a stream: it gets what follows
      f->tally.bytes = prefix.bytes, f->tally.hash = prefix.hash;
      continue;
    }
    if (copy_prefix(f, f->path, prefix) || (prefix.temp_name[0] && copy_prefix(f, prefix.temp_name, prefix)))
      continue;
    if (f->error != 0) {
      report(sinks, *f, err);
      return false;
    }
    name_file(o, *f, err);
    std::fputs(" cannot be continued: neither it", err);
    if (prefix.temp_name[0]) {
      std::fputs(" nor ", err);
      echo_name(prefix.temp_name, err);
    }
    std::fprintf(err, " begins with the %llu bytes that the run saved in ",
                 static_cast<unsigned long long>(prefix.bytes));
    echo_name(state_path, err);
    std::fputs(" had written\n", err);
    std::fflush(err);
    return false;
  }
  return true;
}

}  // namespace

RunSinks run_sinks_text(FILE* out) {
  return RunSinks{out,     closed_file(nullptr), closed_file(nullptr), closed_file(nullptr), closed_file(nullptr),
                  nullptr, 0,                    false,                nullptr,              0,
                  nullptr, nullptr,              nullptr,              RunTally{},           nullptr,
                  nullptr};
}

// Invariant: the folder is named only when the name has one and the system
// said that something on the way to the file is missing (ENOENT on a file
// being created, which itself need not exist; a file read may be the one
// missing). It is copied to the stack: the line allocates nothing.
void run_file_line(FILE* err, const char* option, const char* name, int error, bool creating) {
  char reason[FILE_ERROR_TEXT_BYTES];
  char folder[4096];
  const size_t len = name ? file_folder_length(name) : 0;
  std::fputs("orvane: ", err);
  if (option && creating && error == ENOENT && len > 0 && len < sizeof folder) {
    std::memcpy(folder, name, len);
    folder[len] = '\0';
    std::fprintf(err, "%s: folder ", option);
    echo_name(folder, err);
    std::fputs(" does not exist\n", err);
  } else {
    if (option) std::fprintf(err, "%s ", option);
    echo_name(name ? name : "", err);
    std::fprintf(err, ": %s\n", file_error_text(error, reason));
  }
  std::fflush(err);
}

// Invariant: either every asked-for file is open (and the JSON document made),
// or none is, nothing of them is left on the disk, and the one that failed
// has been reported (unless a signal interrupted the open: the run then
// stops, saying nothing).
RunOpen run_sinks_open(RunSinks* sinks, const RunConfig& config, FILE* err, const RunPrefix* prefixes,
                       const char* state_path) {
  *sinks = run_sinks_text(config.out);
  sinks->seed = config.seed;
  sinks->digest = config.digest;
  sinks->stop = config.stop;
  sinks->cut = config.stop;
  sinks->readers = config.readers;
  sinks->progress = config.progress;
  sinks->progress_user = config.progress_user;
  const bool saves = config.save_state_path != nullptr;
  sinks->report_tally.on = saves;
  for (size_t k = 0; k < RUN_FILE_COUNT; ++k) {
    RunFile* f = &(sinks->*kSinkFiles[k]);
    f->path = config.*RUN_FILE_OPTIONS[k].path;
    f->stop = config.stop;
    f->cut = config.stop;
    f->tally.on = saves;
  }
  for (RunFile RunSinks::*file : kSinkFiles) {
    RunFile* f = &(sinks->*file);
    if (!f->path) continue;
    // The report's lines reach its file one by one, as they reach standard output.
    if (file_out_open(f, f == &sinks->report)) continue;
    const bool stopped = stop_excuses(f->stop, f->error);
    if (!stopped) report(sinks, *f, err);
    abandon_all(sinks);
    return stopped ? RUN_OPEN_STOPPED : RUN_OPEN_FAILED;
  }
  // One writer per file, temporary files included: a target that is another
  // option's temporary file would replace it before it takes its own name.
  for (size_t a = 0; a < RUN_FILE_COUNT; ++a) {
    for (size_t b = 0; b < RUN_FILE_COUNT; ++b) {
      const RunFile& target = sinks->*kSinkFiles[a];
      const RunFile& temp = sinks->*kSinkFiles[b];
      if (!target.path || !temp.temp || &target == &temp) continue;  // (one written in place has none)
      if (!file_out_is_temp(temp, target.path) && !names_temp_of(target.path, temp.path)) continue;
      std::fprintf(err, "orvane: %s names the temporary file of %s, ", RUN_FILE_OPTIONS[a].option,
                   RUN_FILE_OPTIONS[b].option);
      echo_name(target.path, err);
      std::fputs("\n", err);
      std::fflush(err);
      abandon_all(sinks);
      return RUN_OPEN_FAILED;
    }
  }
  if (prefixes && !continue_files(sinks, prefixes, state_path, err)) {
    abandon_all(sinks);
    return RUN_OPEN_FAILED;
  }
  const bool record = config.readers && config.readers->record;
  if ((sinks->json.stream || record || saves) && !run_json_create(sinks)) {
    sinks->json.error = ENOMEM;
    report(sinks, sinks->json, err);
    abandon_all(sinks);
    return RUN_OPEN_FAILED;
  }
  if (sinks->report.stream) sinks->out = sinks->report.stream;
  sinks->wants_steps = sinks->trace.stream != nullptr || (config.readers && config.readers->trace);
  return RUN_OPEN_OK;
}

// Invariant: a failure of the output stream or of the report's file is
// recorded with the errno of the write that failed, read right after it.
bool run_emit(RunSinks* sinks, const RunEvent& event) {
  if (sinks->progress && event.kind != RUN_EV_STEP)
    sinks->progress(sinks->progress_user, RUN_PROGRESS_LINE, 0, 0);
  errno = 0;
  run_text_event(sinks->out, event, sinks->digest, sinks->readers, &sinks->report_tally);
  run_sinks_note_out(sinks);
  if (sinks->report.stream && sinks->report.error == 0 && std::ferror(sinks->report.stream))
    file_out_failed(&sinks->report, errno);
  if (sinks->digest) run_digest_event(sinks->digest, event);
  if (sinks->trace.stream) run_trace_event(&sinks->trace, sinks->seed, event);
  if (sinks->phases.stream) run_phases_event(&sinks->phases, sinks->seed, event);
  if (sinks->readers) run_readers_event(sinks->readers, sinks->cut, event);
  if (sinks->doc) run_json_event(sinks, event);
  return run_sinks_ok(sinks) && !stop_requested(sinks->cut);
}

void run_sinks_note_out(RunSinks* sinks) {
  if (sinks->out && sinks->out != sinks->report.stream && sinks->out_error == 0 && std::ferror(sinks->out))
    sinks->out_error = errno != 0 ? stream_error(errno) : EIO;
}

bool run_sinks_ok(const RunSinks* sinks) {
  if (sinks->out_error != 0 && !stop_excuses(sinks->stop, sinks->out_error)) return false;
  for (RunFile RunSinks::*file : kSinkFiles)
    if (file_failed(sinks->*file)) return false;
  return true;
}

// Invariant: a run that failed (status 1 or 2, or a file that cannot be
// written or brought to the disk) changes no target: every file is prepared
// (its bytes on the disk) before any takes its name, and all are abandoned
// when one fails. The JSON document's exit status is the one the run ends
// with. A file that a stop cut short (a pipe's write interrupted) is closed
// without an error line.
int run_sinks_close(RunSinks* sinks, int status, FILE* err) {
  bool failed = status == RUN_EXIT_NO_LATTICE || status == RUN_EXIT_WRITE_FAILED;
  for (RunFile RunSinks::*file : kSinkFiles) {
    RunFile* f = &(sinks->*file);
    if (!f->stream || f == &sinks->json || failed) continue;
    if (f->error == 0) file_out_prepare(f);
    if (file_failed(*f)) failed = true;
  }
  if (failed && status != RUN_EXIT_NO_LATTICE) status = RUN_EXIT_WRITE_FAILED;
  if (sinks->doc) run_json_finish(sinks, status, !failed);
  if (!failed && sinks->json.stream) {
    file_out_prepare(&sinks->json);
    if (file_failed(sinks->json)) failed = true, status = RUN_EXIT_WRITE_FAILED;
  }
  for (RunFile RunSinks::*file : kSinkFiles) {
    RunFile* f = &(sinks->*file);
    const bool failed_before = file_failed(*f);
    if (failed_before) report(sinks, *f, err);  // (while its temporary file's name is known)
    if (failed || f->error != 0)
      file_out_abandon(f);
    else
      file_out_publish(f);
    if (!failed_before && file_failed(*f)) report(sinks, *f, err);
    if (file_failed(*f)) status = RUN_EXIT_WRITE_FAILED;
  }
  return status;
}

void run_file_printf(RunFile* f, const char* format, ...) {
  if (f->error != 0) return;
  va_list args;
  va_start(args, format);
  if (f->tally.on) {  // the bytes are needed: formatted here, then written
    char row[512];
    const int n = std::vsnprintf(row, sizeof row, format, args);
    va_end(args);
    if (n >= 0 && static_cast<size_t>(n) < sizeof row) {
      run_file_write(f, row, static_cast<size_t>(n));
      return;
    }
    va_start(args, format);  // a row no run makes, longer than the buffer: from the heap
    char* big = n > 0 ? static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1)) : nullptr;
    if (big) std::vsnprintf(big, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    if (big) run_file_write(f, big, static_cast<size_t>(n));
    else file_out_failed(f, n < 0 ? EILSEQ : ENOMEM);
    std::free(big);
    return;
  }
  errno = 0;
  const int n = std::vfprintf(f->stream, format, args);
  va_end(args);
  if (n < 0 || std::ferror(f->stream)) file_out_failed(f, errno);
}

void run_file_write(RunFile* f, const char* data, size_t size) {
  if (f->error != 0) return;
  errno = 0;
  if (std::fwrite(data, 1, size, f->stream) != size || std::ferror(f->stream)) file_out_failed(f, errno);
  run_tally(&f->tally, data, size);
}
