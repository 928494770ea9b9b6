// What memory the process can have now, as the system says.
#pragma once

#include <cstdint>

// What the process can have now: the least of the memory available now and
// the limits whose excess would end it, and which one that is (a ring that
// needs more is refused, cli.h). mem_limit_posix.cc or mem_limit_win.cc.
enum MemLimitKind {
  MEM_LIMIT_NONE,         // nothing known: bytes is 0
  MEM_LIMIT_PHYSICAL,     // the machine's memory (what is available now is not known)
  MEM_LIMIT_AVAILABLE,    // the memory available now (Linux: MemAvailable; Windows: the available physical memory)
  MEM_LIMIT_CGROUP_V2,    // the control group's memory.max (its own or an ancestor's)
  MEM_LIMIT_CGROUP_V1,    // the memory controller's memory.limit_in_bytes (likewise)
  MEM_LIMIT_JOB_PROCESS,  // the job object's limit for each of its processes
  MEM_LIMIT_JOB,          // the job object's limit for all of its processes together
};
struct MemLimit {
  uint64_t bytes;
  MemLimitKind kind;
};
MemLimit mem_limit();
// POSIX systems: mem_limit's reading of the files under the folder `root` (""
// for the system's own): proc/meminfo's MemAvailable (else `physical`, the
// machine's memory; 0: unknown), proc/self/cgroup and, under sys/fs/cgroup,
// the limits of the process's control group and of each folder above it.
MemLimit mem_limit_in(const char* root, uint64_t physical);
