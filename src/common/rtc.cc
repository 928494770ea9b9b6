#include "common/rtc.h"

#include <cerrno>
#include <ctime>

namespace {
RtcNowFn g_now = nullptr;
RtcSleepFn g_sleep = nullptr;
void* g_ctx = nullptr;
}  // namespace

void rtc_set_hooks(RtcNowFn now, RtcSleepFn sleep, void* ctx) {
  g_now = now;
  g_sleep = sleep;
  g_ctx = ctx;
}

// CLOCK_MONOTONIC already counts nanoseconds, so the count / frequency
// conversion of a performance counter reduces to seconds * 1e9 + nanoseconds.
int64_t rtc_now_ns() {
  if (g_now) return g_now(g_ctx);
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + static_cast<int64_t>(ts.tv_nsec);
}

void rtc_sleep_ms(uint32_t ms) {
  if (g_sleep) {
    g_sleep(ms, g_ctx);
    return;
  }
  timespec req{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;  // resume after a signal
}
