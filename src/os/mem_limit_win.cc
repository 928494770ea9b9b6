// What the process can have now, on Windows (mem.h): the physical memory
// available now, and the memory limits of the job object the process runs
// in, if any, whose excess makes its allocations fail (a process limit for
// each process, a job limit for all of them together).
#include <windows.h>

#include "os/mem_limit.h"
#include "os/mem_pages.h"

namespace {

void lower(MemLimit* limit, uint64_t bytes, MemLimitKind kind) {
  if (bytes != 0 && (limit->kind == MEM_LIMIT_NONE || bytes < limit->bytes)) *limit = MemLimit{bytes, kind};
}

}  // namespace

MemLimit mem_limit() {
  MemLimit limit{0, MEM_LIMIT_NONE};
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status)) lower(&limit, status.ullAvailPhys, MEM_LIMIT_AVAILABLE);
  // The process's own job (a null handle); fails when it runs in none.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job, nullptr)) {
    const DWORD flags = job.BasicLimitInformation.LimitFlags;
    if (flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) lower(&limit, job.ProcessMemoryLimit, MEM_LIMIT_JOB_PROCESS);
    if (flags & JOB_OBJECT_LIMIT_JOB_MEMORY) lower(&limit, job.JobMemoryLimit, MEM_LIMIT_JOB);
  }
  return limit;
}
