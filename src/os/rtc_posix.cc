// The clock and sleep on POSIX systems.
#include <cerrno>
#include <ctime>

#include "os/rtc.h"

// CLOCK_MONOTONIC already counts nanoseconds, so the count / frequency
// conversion of a performance counter reduces to seconds * 1e9 + nanoseconds.
int64_t rtc_system_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + static_cast<int64_t>(ts.tv_nsec);
}

void rtc_system_sleep_ms(uint32_t ms) {
  timespec req{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;  // resume after a signal
}
