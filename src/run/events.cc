#include "run/events.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <initializer_list>

#include "run/run.h"

namespace {

RunFile closed_file(const char* path) {
  return RunFile{path, nullptr, 0};
}

// The three files in the order they are opened, written and closed.
struct Files {
  RunFile* f[3];
  RunFile** begin() { return f; }
  RunFile** end() { return f + 3; }
};
Files files_of(RunSinks* s) {
  return Files{{&s->trace, &s->phases, &s->json}};
}

void report(const RunFile& f, FILE* err) {
  std::fprintf(err, "orvane: %s: %s\n", f.path, std::strerror(f.error));
  std::fflush(err);
}

// Closes f's stream; a failed flush at the close is f's failure when it had none.
void close_file(RunFile* f) {
  if (!f->stream) return;
  errno = 0;
  if (std::fclose(f->stream) != 0 && f->error == 0) f->error = errno != 0 ? errno : EIO;
  f->stream = nullptr;
}

}  // namespace

RunSinks run_sinks_text(FILE* out) {
  return RunSinks{out,     closed_file(nullptr), closed_file(nullptr), closed_file(nullptr),
                  nullptr, 0,                    false,                nullptr};
}

// Invariant: either every asked-for file is open (and the JSON document made),
// or none is and the one that failed has been reported.
bool run_sinks_open(RunSinks* sinks, const RunConfig& config, FILE* err) {
  *sinks = run_sinks_text(config.out);
  sinks->trace.path = config.trace_path;
  sinks->phases.path = config.phases_path;
  sinks->json.path = config.json_path;
  sinks->seed = config.seed;
  sinks->digest = config.digest;
  Files files = files_of(sinks);
  for (RunFile* f : files) {
    if (!f->path) continue;
    errno = 0;
    f->stream = std::fopen(f->path, "wb");  // binary: the same bytes on every system
    if (f->stream) continue;
    f->error = errno != 0 ? errno : EIO;
    report(*f, err);
    for (RunFile* g : files) close_file(g);
    return false;
  }
  if (sinks->json.stream && !run_json_create(sinks)) {
    sinks->json.error = ENOMEM;
    report(sinks->json, err);
    for (RunFile* g : files) close_file(g);
    return false;
  }
  sinks->wants_steps = sinks->trace.stream != nullptr;
  return true;
}

bool run_emit(RunSinks* sinks, const RunEvent& event) {
  run_text_event(sinks->out, event, sinks->digest);
  if (sinks->digest) run_digest_event(sinks->digest, event);
  if (sinks->trace.stream) run_trace_event(&sinks->trace, sinks->seed, event);
  if (sinks->phases.stream) run_phases_event(&sinks->phases, sinks->seed, event);
  if (sinks->doc) run_json_event(sinks, event);
  return run_sinks_ok(sinks);
}

bool run_sinks_ok(const RunSinks* sinks) {
  return !(sinks->out && std::ferror(sinks->out)) && sinks->trace.error == 0 && sinks->phases.error == 0 &&
         sinks->json.error == 0;
}

// Invariant: the JSON document's exit status is the one the run ends with,
// unless writing or closing the JSON file itself fails.
int run_sinks_close(RunSinks* sinks, int status, FILE* err) {
  for (RunFile* f : {&sinks->trace, &sinks->phases}) {
    if (!f->stream || f->error != 0) continue;
    errno = 0;
    if (std::fflush(f->stream) != 0) f->error = errno != 0 ? errno : EIO;
  }
  if (sinks->trace.error != 0 || sinks->phases.error != 0) status = RUN_EXIT_WRITE_FAILED;
  if (sinks->doc) run_json_finish(sinks, status);
  for (RunFile* f : files_of(sinks)) {
    close_file(f);
    if (f->error == 0) continue;
    report(*f, err);
    status = RUN_EXIT_WRITE_FAILED;
  }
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
