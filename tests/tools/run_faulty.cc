// Test driver: one whole run sequence with chosen allocation attempts made to
// fail, so that a test can run each fault in a process of its own (a crash, a
// sanitizer report or a leak then belongs to that one run).
//
//   run_faulty [OPTIONS] SEED BOOT_STEPS EXTENDED_STEPS
//
//   --fail-at=I       attempt number I fails (repeatable)
//   --fail-from=K     every attempt from number K on fails
//   --fail-size=B     every attempt of exactly B bytes fails (repeatable); used
//                     to refuse a chunk's pools so that its slots allocate
//                     their own arrays
//   --trace=FILE      writes "index bytes out_bytes failed" for every attempt,
//                     where out_bytes is how much standard output the run had
//                     written when the attempt was made (it tells which phase
//                     made the attempt)
//   --trace-window=A:B  traces only attempts A..B (inclusive; repeatable)
//   --stats=FILE      writes "attempts N failures F refused R" when the run
//                     returns: F attempts failed by the hook, R in all
//                     (the run's allocator's counts, RunStats)
//   --strict          ends the run as the program's --strict does
//                     (run_strict_end)
//
// Attempts are numbered from 0, counted from the start of the run sequence.
// The run's two streams are this process's standard output and error, so
// everything on them was written by the system under test.
#include <sys/types.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>  // fopencookie (glibc)
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "run/run.h"

namespace {

struct Faults {
  std::set<uint64_t> at;
  uint64_t from = UINT64_MAX;
  std::set<size_t> sizes;
  FILE* trace = nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> windows;  // empty: trace all
  uint64_t out_bytes = 0;                               // written to standard output so far
};
Faults g_faults;

bool traced(uint64_t index) {
  if (g_faults.windows.empty()) return true;
  for (const auto& w : g_faults.windows)
    if (index >= w.first && index <= w.second) return true;
  return false;
}

bool fail_hook(uint64_t index, size_t bytes, void*) {
  const bool fail = index >= g_faults.from || g_faults.at.count(index) != 0 ||
                    g_faults.sizes.count(bytes) != 0;
  if (g_faults.trace && traced(index))
    std::fprintf(g_faults.trace, "%" PRIu64 " %zu %" PRIu64 " %d\n", index, bytes,
                 g_faults.out_bytes, fail ? 1 : 0);
  return fail;
}

// Standard output for a traced run: unbuffered and counted, so the count at
// an attempt is exactly what the run had printed before it.
ssize_t counting_write(void*, const char* buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(STDOUT_FILENO, buf + done, size - done);
    if (n <= 0) return done ? static_cast<ssize_t>(done) : -1;
    done += static_cast<size_t>(n);
  }
  g_faults.out_bytes += size;
  return static_cast<ssize_t>(size);
}

bool parse_u64(const char* s, uint64_t* v) {
  char* end = nullptr;
  *v = std::strtoull(s, &end, 10);
  return end != s && *end == '\0';
}

int usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--fail-at=I]... [--fail-from=K] [--fail-size=B]... [--trace=FILE]\n"
               "       [--trace-window=A:B]... [--stats=FILE] [--strict] SEED BOOT_STEPS EXTENDED_STEPS\n",
               argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* stats_path = nullptr;
  bool strict = false;
  std::vector<const char*> positional;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    uint64_t v = 0;
    if (std::strncmp(a, "--fail-at=", 10) == 0 && parse_u64(a + 10, &v)) {
      g_faults.at.insert(v);
    } else if (std::strncmp(a, "--fail-from=", 12) == 0 && parse_u64(a + 12, &v)) {
      g_faults.from = v;
    } else if (std::strncmp(a, "--fail-size=", 12) == 0 && parse_u64(a + 12, &v)) {
      g_faults.sizes.insert(static_cast<size_t>(v));
    } else if (std::strncmp(a, "--trace=", 8) == 0) {
      g_faults.trace = std::fopen(a + 8, "w");
      if (!g_faults.trace) return usage(argv[0]);
    } else if (std::strncmp(a, "--trace-window=", 15) == 0) {
      uint64_t lo = 0, hi = 0;
      if (std::sscanf(a + 15, "%" SCNu64 ":%" SCNu64, &lo, &hi) != 2) return usage(argv[0]);
      g_faults.windows.emplace_back(lo, hi);
    } else if (std::strncmp(a, "--stats=", 8) == 0) {
      stats_path = a + 8;
    } else if (std::strcmp(a, "--strict") == 0) {
      strict = true;
    } else if (a[0] == '-' && a[1] == '-') {
      return usage(argv[0]);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 3) return usage(argv[0]);
  uint64_t seed = 0, boot = 0, ext = 0;
  if (!parse_u64(positional[0], &seed) || !parse_u64(positional[1], &boot) ||
      !parse_u64(positional[2], &ext))
    return usage(argv[0]);

  FILE* out = stdout;
  if (g_faults.trace) {
    out = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, counting_write, nullptr, nullptr});
    if (!out) return usage(argv[0]);
    std::setvbuf(out, nullptr, _IONBF, 0);
  }

  RunConfig config{static_cast<uint32_t>(seed), out, stderr};
  config.boot_steps = static_cast<int32_t>(boot);
  config.extended_steps = static_cast<int32_t>(ext);
  config.strict = strict;

  config.mem_fail = &fail_hook;
  RunStats stats{};
  config.stats = &stats;
  const int status = run_sequence_config(config);

  if (stats_path) {
    FILE* s = std::fopen(stats_path, "w");
    if (s) {
      std::fprintf(s, "attempts %" PRIu64 " failures %" PRIu64 " refused %" PRIu64 "\n", stats.attempts,
                   stats.failures, stats.refused);
      std::fclose(s);
    }
  }
  if (g_faults.trace) std::fclose(g_faults.trace);
  if (out != stdout) std::fclose(out);
  std::fflush(stdout);
  return status;
}
