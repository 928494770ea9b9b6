#include "run/events.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "common/file.h"
#include "common/stop.h"
#include "run/cli.h"
#include "run/run.h"

namespace {

RunFile closed_file(const char* path) {
  return RunFile{path, nullptr, 0, nullptr, nullptr};
}

// The four files in the order they are opened, written and closed.
struct Files {
  RunFile* f[4];
  RunFile** begin() { return f; }
  RunFile** end() { return f + 4; }
};
Files files_of(RunSinks* s) {
  return Files{{&s->report, &s->trace, &s->phases, &s->json}};
}

// "orvane: '<path>': <reason>", the name shown as every echoed argument is.
void report(const RunFile& f, FILE* err) {
  char shown[CLI_ECHO_BYTES];
  cli_echo(f.path, shown);
  char reason[FILE_ERROR_TEXT_BYTES];
  std::fprintf(err, "orvane: %s: %s\n", shown, file_error_text(f.error, reason));
  std::fflush(err);
}

}  // namespace

RunSinks run_sinks_text(FILE* out) {
  return RunSinks{out,     closed_file(nullptr), closed_file(nullptr), closed_file(nullptr), closed_file(nullptr),
                  nullptr, 0,                    false,                nullptr,              0};
}

// Invariant: either every asked-for file is open (and the JSON document made),
// or none is, nothing of them is left on the disk, and the one that failed
// has been reported.
bool run_sinks_open(RunSinks* sinks, const RunConfig& config, FILE* err) {
  *sinks = run_sinks_text(config.out);
  sinks->report.path = config.output_path;
  sinks->trace.path = config.trace_path;
  sinks->phases.path = config.phases_path;
  sinks->json.path = config.json_path;
  sinks->seed = config.seed;
  sinks->digest = config.digest;
  Files files = files_of(sinks);
  for (RunFile* f : files) {
    if (!f->path) continue;
    // The report's lines reach its file one by one, as they reach standard output.
    if (file_out_open(f, f == &sinks->report)) continue;
    report(*f, err);
    for (RunFile* g : files) file_out_abandon(g);
    return false;
  }
  if (sinks->json.stream && !run_json_create(sinks)) {
    sinks->json.error = ENOMEM;
    report(sinks->json, err);
    for (RunFile* g : files) file_out_abandon(g);
    return false;
  }
  if (sinks->report.stream) sinks->out = sinks->report.stream;
  sinks->wants_steps = sinks->trace.stream != nullptr;
  return true;
}

// Invariant: a failure of the report's file, or of the caller's stream, is
// recorded with the errno of the write that failed, read right after it
// (the files' writes below set errno).
bool run_emit(RunSinks* sinks, const RunEvent& event) {
  run_text_event(sinks->out, event, sinks->digest);
  if (sinks->out && !sinks->report.stream && sinks->out_errno == 0 && std::ferror(sinks->out))
    sinks->out_errno = errno != 0 ? errno : EIO;
  if (sinks->report.stream && sinks->report.error == 0 && std::ferror(sinks->report.stream))
    sinks->report.error = errno != 0 ? errno : EIO;
  if (sinks->digest) run_digest_event(sinks->digest, event);
  if (sinks->trace.stream) run_trace_event(&sinks->trace, sinks->seed, event);
  if (sinks->phases.stream) run_phases_event(&sinks->phases, sinks->seed, event);
  if (sinks->doc) run_json_event(sinks, event);
  return run_sinks_ok(sinks) && !stop_requested();
}

bool run_sinks_ok(const RunSinks* sinks) {
  return !(sinks->out && std::ferror(sinks->out)) && sinks->report.error == 0 && sinks->trace.error == 0 &&
         sinks->phases.error == 0 && sinks->json.error == 0;
}

// Invariant: the JSON document's exit status is the one the run ends with,
// the other files' replacements included, unless writing or replacing the
// JSON file itself fails. When the caller's stream failed, errno is left as
// its failed write left it: its owner reads the reason there
// (cli_output_close), after the files' writes and commits have set errno.
int run_sinks_close(RunSinks* sinks, int status, FILE* err) {
  for (RunFile* f : files_of(sinks)) {
    if (!f->stream) continue;
    if (f != &sinks->json) file_out_commit(f);
    if (f->error != 0) status = RUN_EXIT_WRITE_FAILED;
  }
  if (sinks->doc) run_json_finish(sinks, status);
  file_out_commit(&sinks->json);
  for (RunFile* f : files_of(sinks)) {
    if (f->error == 0) continue;
    file_out_abandon(f);  // a no-op unless it was never committed
    report(*f, err);
    status = RUN_EXIT_WRITE_FAILED;
  }
  if (sinks->out_errno != 0) errno = sinks->out_errno;
  return status;
}

void run_file_printf(RunFile* f, const char* format, ...) {
  if (f->error != 0) return;
  va_list args;
  va_start(args, format);
  errno = 0;
  const int n = std::vfprintf(f->stream, format, args);
  va_end(args);
  if (n < 0 || std::ferror(f->stream)) f->error = errno != 0 ? errno : EIO;
}

void run_file_write(RunFile* f, const char* data, size_t size) {
  if (f->error != 0) return;
  errno = 0;
  if (std::fwrite(data, 1, size, f->stream) != size || std::ferror(f->stream))
    f->error = errno != 0 ? errno : EIO;
}
