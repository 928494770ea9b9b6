// Interposes the math functions for the benchmark program only: the core
// library is linked statically into it, so its calls bind to these shims,
// which forward to the C library's functions found with dlsym(RTLD_NEXT).
#include "math_record.h"

#include <dlfcn.h>

namespace {
// Null means not recording: the shims then only forward. It is read and written without a lock.
MathCalls* g_into = nullptr;

// RTLD_NEXT starts the search after the object holding this code, so the lookup cannot return the
// shim itself and recurse. The cast is unchecked: F must match the C signature.
template <typename F>
F next_symbol(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

const RealMath& real_math() {
  // Looked up once, on the first call; the initialisers must follow RealMath's field order.
  static const RealMath m{
      next_symbol<void (*)(double, double*, double*)>("sincos"),
      next_symbol<double (*)(double)>("exp"),
      next_symbol<double (*)(double, double)>("fmod"),
      next_symbol<double (*)(double, int*)>("frexp"),
      next_symbol<double (*)(double, double)>("atan2"),
  };
  return m;
}

void math_record_begin(MathCalls* into) {
  // Borrowed and not cleared: `into` must outlive the recording, and a second recording appends to
  // the first.
  g_into = into;
}
void math_record_end() {
  g_into = nullptr;
}

extern "C" {
void sincos(double x, double* s, double* c) {
  if (g_into) {
    g_into->sincos_args.push_back(x);
    g_into->order.push_back(MathCalls::kSincos);
    g_into->order_args.push_back(x);
  }
  real_math().sincos(x, s, c);
}
double exp(double x) {
  if (g_into) {
    g_into->exp_args.push_back(x);
    g_into->order.push_back(MathCalls::kExp);
    g_into->order_args.push_back(x);
  }
  return real_math().exp(x);
}
double fmod(double x, double y) {
  if (g_into) {
    // The divisor y is not kept; the replay supplies its own constant.
    g_into->fmod_args.push_back(x);
    g_into->order.push_back(MathCalls::kFmod);
    g_into->order_args.push_back(x);
  }
  return real_math().fmod(x, y);
}
double frexp(double x, int* e) {
  if (g_into) {
    g_into->frexp_args.push_back(x);
    g_into->order.push_back(MathCalls::kFrexp);
    g_into->order_args.push_back(x);
  }
  return real_math().frexp(x, e);
}
double atan2(double y, double x) {
  if (g_into) {
    g_into->atan2_y.push_back(y);
    g_into->atan2_x.push_back(x);
    g_into->order.push_back(MathCalls::kAtan2);
    // y goes before x, as the replay reads them: exp(a) then atan2(b, c) leaves two kinds but
    // three arguments a, b, c.
    g_into->order_args.push_back(y);
    g_into->order_args.push_back(x);
  }
  return real_math().atan2(y, x);
}
}
