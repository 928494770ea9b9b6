// The build a run came from.
#pragma once

// Where a run came from, as the JSON's "build" object records it: the
// program's version (ORVANE_VERSION, report/version.h, made by the build from
// CMakeLists.txt), the source's revision (`git describe --always --dirty` at
// build time; "unknown" in a build from a source tree without git), the
// compiler's name and version, and the operating system and architecture the
// program was built for.
struct RunBuild {
  const char* version;
  const char* revision;
  const char* compiler;  // "gcc 12.2.0", "clang 14.0.6"
  const char* os;        // "linux", "windows", ...
  const char* arch;      // "x86_64", "aarch64", "riscv64", "s390x", ...
};
RunBuild run_build();
