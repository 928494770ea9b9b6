// What the process can have now, as mem_limit_in reads it from a tree of
// small files laid out as Linux's /proc and /sys/fs/cgroup: the memory
// available now, and the least limit of the control group and the folders
// above it, in either version of the hierarchy.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "os/mem_limit.h"
#include "os/mem_pages.h"
#include "support/temp_dir.h"

namespace {

// Limits are written in MiB and turned into bytes by this factor, so 512 * kMiB becomes 536870912
// in a memory.max file and in the expected result alike.
constexpr uint64_t kMiB = uint64_t{1} << 20;
// Equals the MemTotal of the sample meminfo text (4194304 kB / 1024 = 4096 MiB), and lies above
// the 3000 MiB most rows give as available, so a wrong fall back to the machine's memory changes
// the bytes as well as the kind.
constexpr uint64_t kPhysical = 4096 * kMiB;

// proc/meminfo with MemAvailable of `mib` MiB among its other lines.
std::string meminfo(uint64_t mib) {
  // MemAvailable stands on the third line, so it is found only by the search for a newline
  // followed by the name. The value is in kB: 3000 MiB is written as 3072000, which mem_limit_in
  // multiplies by 1024 again.
  return "MemTotal:        4194304 kB\nMemFree:          100000 kB\nMemAvailable:   " + std::to_string(mib * 1024) +
         " kB\nBuffers:           1000 kB\n";
}

// Writes each file (a path below root, its text), making its folders.
void lay_out(const std::string& root, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [path, text] : files) {
    const std::string full = root + "/" + path;
    // The search starts behind the slash that follows root, so root itself must exist already.
    // Folders are made from the outermost in: proc/self/cgroup makes root/proc, then
    // root/proc/self. The result of mkdir is not looked at, because files of one row share folders
    // and a second attempt then finds them there; a folder that is really missing shows when the
    // file is opened.
    for (size_t slash = full.find('/', root.size() + 1); slash != std::string::npos; slash = full.find('/', slash + 1))
      ::mkdir(full.substr(0, slash).c_str(), 0755);
    FILE* f = std::fopen(full.c_str(), "w");
    // ASSERT_NE returns from the function it stands in, so lay_out has to return void.
    ASSERT_NE(f, nullptr) << full;
    std::fputs(text.c_str(), f);
    // Closing writes out the stream's buffer, which must happen before mem_limit_in reads the
    // tree.
    std::fclose(f);
  }
}

TEST(MemLimit, TheLeastOfAvailableMemoryAndTheControlGroupsLimits) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    // The kind is expected along with the bytes, as it tells which source set the least value.
    MemLimit want;
  };
  // This is 2^63 - 4096: it fits 64 bits, so number accepts it, and only the comparison with
  // kNoLimit (2^62) drops it. The word max is dropped earlier, for having no digit.
  const std::string v1_unlimited = "9223372036854771712\n";
  // For the group /a/b/c the walk reads c (max, skipped), b (700 MiB, below the 3000 available,
  // taken), a (900, not less, ignored), then the hierarchy's root, which has no file. For
  // /docker/4f2a both folders are missing and the root's 300 MiB is what remains. Where v1 and v2
  // both limit, the lines are taken in file order: 200 MiB first, then 100 replaces it and brings
  // its own kind.
  const Row rows[] = {
      {"nothing to read: the machine's memory", {}, {kPhysical, MEM_LIMIT_PHYSICAL}},
      {"no MemAvailable (before Linux 3.14): the machine's memory",
       {{"proc/meminfo", "MemTotal:        4194304 kB\nMemFree:          100000 kB\n"}},
       {kPhysical, MEM_LIMIT_PHYSICAL}},
      {"MemAvailable, no control group file", {{"proc/meminfo", meminfo(3000)}}, {3000 * kMiB, MEM_LIMIT_AVAILABLE}},
      {"MemAvailable on the first line", {{"proc/meminfo", "MemAvailable: 1024 kB\n"}}, {kMiB, MEM_LIMIT_AVAILABLE}},
      {"v2: the group's own memory.max",
       {{"proc/meminfo", meminfo(3000)},
        {"proc/self/cgroup", "0::/user.slice/run.scope\n"},
        {"sys/fs/cgroup/user.slice/run.scope/memory.max", std::to_string(512 * kMiB) + "\n"}},
       {512 * kMiB, MEM_LIMIT_CGROUP_V2}},
      {"v2: max here, a parent's limit lower down the path",
       {{"proc/meminfo", meminfo(3000)},
        {"proc/self/cgroup", "0::/a/b/c\n"},
        {"sys/fs/cgroup/a/b/c/memory.max", "max\n"},
        {"sys/fs/cgroup/a/b/memory.max", std::to_string(700 * kMiB) + "\n"},
        {"sys/fs/cgroup/a/memory.max", std::to_string(900 * kMiB) + "\n"}},
       {700 * kMiB, MEM_LIMIT_CGROUP_V2}},
      {"v2: the least of nested limits, deepest not least",
       {{"proc/meminfo", meminfo(3000)},
        {"proc/self/cgroup", "0::/a/b\n"},
        {"sys/fs/cgroup/a/b/memory.max", std::to_string(800 * kMiB) + "\n"},
        {"sys/fs/cgroup/a/memory.max", std::to_string(600 * kMiB) + "\n"}},
       {600 * kMiB, MEM_LIMIT_CGROUP_V2}},
      {"v2: every level max",
       {{"proc/meminfo", meminfo(3000)},
        {"proc/self/cgroup", "0::/a/b\n"},
        {"sys/fs/cgroup/a/b/memory.max", "max\n"},
        {"sys/fs/cgroup/a/memory.max", "max\n"}},
       {3000 * kMiB, MEM_LIMIT_AVAILABLE}},
      {"v2: a limit above the memory available",
       {{"proc/meminfo", meminfo(3000)},
        {"proc/self/cgroup", "0::/a\n"},
        {"sys/fs/cgroup/a/memory.max", std::to_string(8000 * kMiB) + "\n"}},
       {3000 * kMiB, MEM_LIMIT_AVAILABLE}},
      {"v2 in a container's namespace: the root folder's limit",
       {{"proc/meminfo", meminfo(3000)},
        {"proc/self/cgroup", "0::/\n"},
        {"sys/fs/cgroup/memory.max", std::to_string(256 * kMiB) + "\n"}},
       {256 * kMiB, MEM_LIMIT_CGROUP_V2}},
      {"v2: the group's folder is not there (another mount)",
       {{"proc/meminfo", meminfo(3000)},
        {"proc/self/cgroup", "0::/docker/4f2a\n"},
        {"sys/fs/cgroup/memory.max", std::to_string(300 * kMiB) + "\n"}},
       {300 * kMiB, MEM_LIMIT_CGROUP_V2}},
      {"v2: an unreadable memory.max is no limit",
       {{"proc/meminfo", meminfo(3000)},
        {"proc/self/cgroup", "0::/a\n"},
        {"sys/fs/cgroup/a/memory.max", "\n"}},
       {3000 * kMiB, MEM_LIMIT_AVAILABLE}},
      {"v1: the memory controller's limit, among other controllers",
       {{"proc/meminfo", meminfo(3000)},
        {"proc/self/cgroup", "9:name=systemd:/\n5:devices:/x\n4:memory:/job/42\n1:cpu:/\n0::/\n"},
        {"sys/fs/cgroup/memory/job/42/memory.limit_in_bytes", std::to_string(400 * kMiB) + "\n"},
        {"sys/fs/cgroup/memory/job/memory.limit_in_bytes", v1_unlimited},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", v1_unlimited}},
       {400 * kMiB, MEM_LIMIT_CGROUP_V1}},
      {"v1: unlimited at every level",
       {{"proc/meminfo", meminfo(3000)},
        {"proc/self/cgroup", "4:memory:/job/42\n"},
        {"sys/fs/cgroup/memory/job/42/memory.limit_in_bytes", v1_unlimited},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", v1_unlimited}},
       {3000 * kMiB, MEM_LIMIT_AVAILABLE}},
      {"v1: the controller mounted with another, a parent's limit",
       {{"proc/meminfo", meminfo(3000)},
        {"proc/self/cgroup", "3:cpuacct,memory:/a/b\n"},
        {"sys/fs/cgroup/cpuacct,memory/a/memory.limit_in_bytes", std::to_string(200 * kMiB) + "\n"}},
       {200 * kMiB, MEM_LIMIT_CGROUP_V1}},
      {"v1 and v2 both limit: the lesser",
       {{"proc/meminfo", meminfo(3000)},
        {"proc/self/cgroup", "4:memory:/j\n0::/j\n"},
        {"sys/fs/cgroup/memory/j/memory.limit_in_bytes", std::to_string(200 * kMiB) + "\n"},
        {"sys/fs/cgroup/j/memory.max", std::to_string(100 * kMiB) + "\n"}},
       {100 * kMiB, MEM_LIMIT_CGROUP_V2}},
      {"a controller whose name only contains memory's is not it",
       {{"proc/meminfo", meminfo(3000)},
        {"proc/self/cgroup", "4:memory_x:/j\n"},
        {"sys/fs/cgroup/memory_x/j/memory.limit_in_bytes", std::to_string(100 * kMiB) + "\n"}},
       {3000 * kMiB, MEM_LIMIT_AVAILABLE}},
      {"a limit below the memory available, without MemAvailable",
       {{"proc/self/cgroup", "0::/a\n"}, {"sys/fs/cgroup/a/memory.max", std::to_string(100 * kMiB) + "\n"}},
       {100 * kMiB, MEM_LIMIT_CGROUP_V2}},
  };
  for (const Row& row : rows) {
    // The checks are the same lines for every row, so the row's name in the failure message is
    // what tells them apart.
    SCOPED_TRACE(row.name);
    // Made anew for each row: several rows rely on a file being absent, and one left by an earlier
    // row would count as a limit.
    TestDir root;
    lay_out(root.path(), row.files);
    // The physical size is passed in rather than asked of the system, so the expected values hold
    // on any machine.
    const MemLimit got = mem_limit_in(root.path().c_str(), kPhysical);
    EXPECT_EQ(got.bytes, row.want.bytes);
    EXPECT_EQ(got.kind, row.want.kind);
  }
}

// The system's own: a limit is known, and no more than the machine has.
TEST(MemLimit, TheSystemsOwnIsKnownAndWithinTheMachine) {
  // The real values differ between machines and moments, so only bounds are checked here.
  const MemLimit limit = mem_limit();
  EXPECT_NE(limit.kind, MEM_LIMIT_NONE);
  // Follows from how lower works: it ignores 0 bytes, so a known kind comes with a positive
  // amount.
  EXPECT_GT(limit.bytes, 0u);
  // A control group may be given more than the machine has, but lower replaces a value only by a
  // smaller one, so such a limit cannot raise the result.
  EXPECT_LE(limit.bytes, mem_physical_bytes());
}

}  // namespace
