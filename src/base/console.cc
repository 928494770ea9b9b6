/*
 * Redirects output through two process-wide pointers, looked up afresh on each call.
 */
#include "base/console.h"

namespace {
FILE* g_out = nullptr;  // null means stdout / stderr
FILE* g_err = nullptr;
}  // namespace

FILE* con_out() {
  return g_out ? g_out : stdout;
}
FILE* con_err() {
  return g_err ? g_err : stderr;
}

// Null restores the default; the previous stream is neither flushed nor closed.
void con_set(FILE* out, FILE* err) {
  g_out = out;
  g_err = err;
}

void con_error(const char* line) {
  std::fflush(con_out());
  std::fputs(line, con_err());
  std::fflush(con_err());
}
