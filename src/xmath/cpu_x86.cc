// CPU features on x86-64 (cpu.h): CPUID's feature bits, and XGETBV's mask of
// the register state the operating system saves, which the AVX and AVX-512
// registers need before their instructions may run (without it they fault
// even on a CPU that has them).
#include <cpuid.h>

#include <cstdint>
#include <cstring>

#include "xmath/cpu.h"

namespace xm {
namespace {

enum Word { kLeaf1Ecx, kLeaf1Edx, kLeaf7Ebx, kWords };
enum State : uint64_t {
  kBaseState = 0,
  kYmmState = 0x6,   // XMM and the upper halves of YMM
  kZmmState = 0xe6,  // and the mask registers, the upper halves of ZMM0-15, ZMM16-31
};

struct Feature {
  const char* name;
  Word word;
  int bit;
  State state;
};

// Every feature a target here may be compiled for.
constexpr Feature kFeatures[] = {
    {"sse2", kLeaf1Edx, 26, kBaseState},     {"ssse3", kLeaf1Ecx, 9, kBaseState},
    {"sse4.1", kLeaf1Ecx, 19, kBaseState},   {"sse4.2", kLeaf1Ecx, 20, kBaseState},
    {"pclmul", kLeaf1Ecx, 1, kBaseState},    {"aes", kLeaf1Ecx, 25, kBaseState},
    {"avx", kLeaf1Ecx, 28, kYmmState},       {"fma", kLeaf1Ecx, 12, kYmmState},
    {"f16c", kLeaf1Ecx, 29, kYmmState},      {"avx2", kLeaf7Ebx, 5, kYmmState},
    {"bmi", kLeaf7Ebx, 3, kBaseState},       {"bmi2", kLeaf7Ebx, 8, kBaseState},
    {"avx512f", kLeaf7Ebx, 16, kZmmState},   {"avx512dq", kLeaf7Ebx, 17, kZmmState},
    {"avx512bw", kLeaf7Ebx, 30, kZmmState},  {"avx512vl", kLeaf7Ebx, 31, kZmmState},
};

struct Cpu {
  uint32_t words[kWords] = {};
  uint64_t os_state = 0;  // XCR0, or 0 where the OS does not use XSAVE
};

Cpu read_cpu() {
  Cpu cpu;
  unsigned a, b, c, d;
  if (__get_cpuid_count(1, 0, &a, &b, &c, &d)) {
    cpu.words[kLeaf1Ecx] = c;
    cpu.words[kLeaf1Edx] = d;
    if (c & (1u << 27)) {  // OSXSAVE: XGETBV is available
      uint32_t lo, hi;
      __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
      cpu.os_state = (uint64_t{hi} << 32) | lo;
    }
  }
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) cpu.words[kLeaf7Ebx] = b;
  return cpu;
}

const Feature* find(const char* name, size_t len) {
  for (const Feature& f : kFeatures)
    if (std::strlen(f.name) == len && std::memcmp(f.name, name, len) == 0) return &f;
  return nullptr;
}

// Calls each(name, length) for every name in the list; false if one says so.
template <class F>
bool every_name(const char* features, F each) {
  for (const char* p = features; *p != '\0';) {
    const char* end = std::strchr(p, ',');
    const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (len > 0 && !each(p, len)) return false;
    p += len;
    if (*p == ',') ++p;
  }
  return true;
}

}  // namespace

bool cpu_has_features(const char* features) {
  static const Cpu cpu = read_cpu();
  return every_name(features, [](const char* name, size_t len) {
    const Feature* f = find(name, len);
    return f != nullptr && (cpu.words[f->word] >> f->bit & 1) != 0 &&
           (cpu.os_state & f->state) == f->state;
  });
}

bool cpu_knows_features(const char* features) {
  return every_name(features, [](const char* name, size_t len) { return find(name, len) != nullptr; });
}

}  // namespace xm
