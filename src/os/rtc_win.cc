// The clock and sleep on Windows: the performance counter and Sleep.
#include <windows.h>

#include "os/rtc.h"

// Both the count and the counts per second are read at every reading, as the
// frequency is the system's to report; the conversion truncates to whole
// nanoseconds without overflow (rtc_count_to_ns). Neither call fails on any
// Windows since XP.
int64_t rtc_system_now_ns() {
  LARGE_INTEGER count{}, per_second{};
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&per_second);
  return rtc_count_to_ns(count.QuadPart, per_second.QuadPart);
}

// Sleep's one special value, INFINITE (0xFFFFFFFF), is kept out of reach: the
// longest sleep asked for is a millisecond shorter, about 49.7 days.
void rtc_system_sleep_ms(uint32_t ms) {
  Sleep(ms < INFINITE ? static_cast<DWORD>(ms) : INFINITE - 1);
}
