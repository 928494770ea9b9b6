// What this CPU runs: the dispatch's one question to the platform.
//
// A target's requirements are the features its code was compiled for, named
// as in the compilers' target attribute and Highway's target strings
// ("sse2,ssse3,sse4.1,sse4.2,avx,avx2,bmi,bmi2,fma,f16c"), so the dispatch
// asks about exactly the string each target was built with and the two
// cannot drift apart. On x86-64 (cpu_x86.cc) every name is checked against
// the CPU's feature bits and, for the wider registers, against the operating
// system's saved-state mask; elsewhere (cpu_other.cc) every compiled target
// runs: ARM64 has NEON and fused multiply-add in its base architecture, and
// other architectures compile only the scalar code.
//
// Internal to src/xmath.
#pragma once

namespace xm {

// Whether code compiled for every feature in the comma-separated list runs
// here. The empty list is the baseline, which always runs. A name this file
// does not know counts as missing.
bool cpu_has_features(const char* features);

// Whether every name in the list is one cpu_has_features knows (a test holds
// each compiled target's string against it).
bool cpu_knows_features(const char* features);

}  // namespace xm
