// Where a run came from (run.h): the build's version and source revision,
// made by the build, and what compiled it for which system, from the
// compiler's own macros.
#include "report/build_info.h"
#include "report/version.h"

extern const char RUN_REVISION[];  // the build's revision.cc (cmake/revision.cmake)

namespace {

#define ORVANE_TEXT_(x) #x
#define ORVANE_TEXT(x) ORVANE_TEXT_(x)

#if defined(__clang__)
constexpr char kCompiler[] =
    "clang " ORVANE_TEXT(__clang_major__) "." ORVANE_TEXT(__clang_minor__) "." ORVANE_TEXT(__clang_patchlevel__);
#elif defined(__GNUC__)
constexpr char kCompiler[] = "gcc " ORVANE_TEXT(__GNUC__) "." ORVANE_TEXT(__GNUC_MINOR__) "." ORVANE_TEXT(
    __GNUC_PATCHLEVEL__);
#else
constexpr char kCompiler[] = "unknown";
#endif

#if defined(_WIN32)
constexpr char kOs[] = "windows";
#elif defined(__linux__)
constexpr char kOs[] = "linux";
#elif defined(__APPLE__)
constexpr char kOs[] = "macos";
#elif defined(__FreeBSD__)
constexpr char kOs[] = "freebsd";
#else
constexpr char kOs[] = "unknown";
#endif

#if defined(__x86_64__)
constexpr char kArch[] = "x86_64";
#elif defined(__aarch64__)
constexpr char kArch[] = "aarch64";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr char kArch[] = "riscv64";
#elif defined(__s390x__)
constexpr char kArch[] = "s390x";
#else
constexpr char kArch[] = "unknown";
#endif

}  // namespace

RunBuild run_build() {
  return RunBuild{ORVANE_VERSION, RUN_REVISION, kCompiler, kOs, kArch};
}
