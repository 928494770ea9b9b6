// What a run of a config is refused for before it starts: two options that
// name one file, and a ring larger than the memory the process can have.
#include <cstdio>

#include "os/file.h"
#include "report/echo.h"
#include "run/run.h"

// Invariant: a pair is reported once, in the order of the options' list
// (the files, then the state's two), the first problem found ending the
// check. A state read and saved again under one name is no pair: the state
// is read whole before the first save replaces it.
bool run_check_writers(const RunConfig& config, FILE* out, FILE* err) {
  struct Named {
    const char* option;
    const char* path;
  };
  Named files[RUN_FILE_COUNT + 2];
  size_t count = 0;
  for (const RunFileOption& o : RUN_FILE_OPTIONS) files[count++] = Named{o.option, config.*o.path};
  files[count++] = Named{"--save-state", config.save_state_path};
  files[count++] = Named{"--resume", config.resume_path};
  for (size_t i = 0; i < count; ++i) {
    const char* path = files[i].path;
    if (!path) continue;
    for (size_t j = i + 1; j < count; ++j) {
      // (The same device twice, --trace /dev/null --json /dev/null, is no
      // file that two writers could spoil: file_same says so.)
      const char* other = files[j].path;
      if (!other || i == RUN_FILE_COUNT || !file_same(path, other)) continue;
      std::fprintf(err, "orvane: %s and %s name the same file ", files[i].option, files[j].option);
      echo_name(other, err);
      std::fputs("\n", err);
      std::fflush(err);
      return false;
    }
    if (file_is_stream(path, out)) {
      std::fprintf(err, "orvane: %s names the file standard output goes to, ", files[i].option);
      echo_name(path, err);
      std::fputs("\n", err);
      std::fflush(err);
      return false;
    }
  }
  return true;
}

bool run_check_memory(const RunConfig& config, MemLimit limit, FILE* err) {
  const uint64_t need = run_memory_bytes(config);
  if (limit.kind == MEM_LIMIT_NONE || need <= limit.bytes) return true;
  const int64_t first = int64_t{config.instances} * config.slots_per_instance;
  const int64_t last = run_final_slots(config);
  char after[64] = "";
  if (last != first) std::snprintf(after, sizeof after, " (%lld after the fold)", static_cast<long long>(last));
  const char* who = "this machine has";
  const char* what = "";
  switch (limit.kind) {
    case MEM_LIMIT_NONE:
    case MEM_LIMIT_PHYSICAL:
      break;
    case MEM_LIMIT_AVAILABLE:
      what = " available";
      break;
    case MEM_LIMIT_CGROUP_V2:
      who = "the control group allows";
      what = " (memory.max)";
      break;
    case MEM_LIMIT_CGROUP_V1:
      who = "the control group allows";
      what = " (memory.limit_in_bytes)";
      break;
    case MEM_LIMIT_JOB_PROCESS:
      who = "the job object allows";
      what = " (its process memory limit)";
      break;
    case MEM_LIMIT_JOB:
      who = "the job object allows";
      what = " (its job memory limit)";
      break;
  }
  std::fprintf(err, "orvane: a ring of %lld slots%s needs about %llu MiB of memory; %s %llu MiB%s\n",
               static_cast<long long>(first), after, static_cast<unsigned long long>((need + (1 << 20) - 1) >> 20),
               who, static_cast<unsigned long long>(limit.bytes >> 20), what);
  std::fflush(err);
  return false;
}
