// Checks that the compiler fuses no multiply and add that the code writes as
// two operations. The build compiles everything with -ffp-contract=off, since
// the printed report depends on the last bit of every intermediate result;
// this program, built with the same flags, fails on a build where that flag
// is missing or has no effect (clang, for one, fuses within an expression by
// default, and g++ across statements too).
//
// The operands are read from volatile variables, so nothing is folded at
// compile time, and chosen so that the two roundings of a * b + c and the
// single rounding of a fused multiply-add differ: (1 + 2^-30)(1 - 2^-30) is
// 1 - 2^-60, which rounds to 1, so a * b - 1 is 0 unfused and -2^-60 fused.
// Each expression is compiled where the CPU's fused instruction is available
// to the compiler: in plain functions (ARM64, RISC-V and s390x always have
// one), and on x86-64 in functions compiled for FMA and AVX2, as the vector
// code is; those run only on a CPU with FMA.
//
// Exit status 0 when every expression gives its unfused result.
#include <cstdio>

namespace {

volatile double g_a = 1.0 + 0x1p-30;
volatile double g_b = 1.0 - 0x1p-30;
volatile double g_one = 1.0;

using Fn = double (*)(double a, double b, double c);

// The shapes a compiler fuses: in one expression, across statements, with the
// product subtracted or subtracted from.
__attribute__((noinline)) double expression(double a, double b, double c) { return a * b - c; }
__attribute__((noinline)) double statements(double a, double b, double c) {
  const double p = a * b;
  return p - c;
}
__attribute__((noinline)) double negated(double a, double b, double c) { return c - a * b; }

#if defined(__x86_64__)
#define ORVANE_FMA_ISA __attribute__((noinline, target("fma,avx2")))
ORVANE_FMA_ISA double expression_fma(double a, double b, double c) { return a * b - c; }
ORVANE_FMA_ISA double statements_fma(double a, double b, double c) {
  const double p = a * b;
  return p - c;
}
ORVANE_FMA_ISA double negated_fma(double a, double b, double c) { return c - a * b; }
// Four lanes at once, as the vector code computes.
typedef double V4 __attribute__((vector_size(32)));
ORVANE_FMA_ISA double vector_fma(double a, double b, double c) {
  const V4 va = {a, a, a, a}, vb = {b, b, b, b}, vc = {c, c, c, c};
  const V4 r = va * vb - vc;
  return r[0] + r[1] + r[2] + r[3];
}
#endif

struct Case {
  const char* name;
  Fn fn;
  bool needs_fma_cpu;
};

const Case kCases[] = {
    {"a * b - c", expression, false},
    {"p = a * b; p - c", statements, false},
    {"c - a * b", negated, false},
#if defined(__x86_64__)
    {"a * b - c (FMA, AVX2)", expression_fma, true},
    {"p = a * b; p - c (FMA, AVX2)", statements_fma, true},
    {"c - a * b (FMA, AVX2)", negated_fma, true},
    {"4 lanes of a * b - c (FMA, AVX2)", vector_fma, true},
#endif
};

bool cpu_has_fma() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
#else
  return true;
#endif
}

}  // namespace

int main() {
  const bool fma_cpu = cpu_has_fma();
  bool ok = true;
  for (const Case& c : kCases) {
    if (c.needs_fma_cpu && !fma_cpu) {
      std::printf("%-34s skipped: this CPU has no FMA\n", c.name);
      continue;
    }
    const double got = c.fn(g_a, g_b, g_one);
    const bool unfused = got == 0.0;
    ok &= unfused;
    std::printf("%-34s %-10a %s\n", c.name, got, unfused ? "not fused" : "FUSED by the compiler");
  }
  std::printf("%s\n", ok ? "no contraction" : "CONTRACTED: the build fuses multiply-adds");
  return ok ? 0 : 1;
}
