// The real-time clock and the whole-millisecond sleep.
//
// rtc_now_ns reads a monotonic counter as whole nanoseconds (arbitrary zero,
// never decreasing). rtc_sleep_ms blocks for at least the given milliseconds.
// Both go through a run's RtcClock, whose owner may replace either (a test
// drives the pacing without waiting); a null clock, or a null member, is the
// system's.
#pragma once

#include <cstddef>
#include <cstdint>

using RtcNowFn = int64_t (*)(void* ctx);
using RtcSleepFn = void (*)(uint32_t ms, void* ctx);
struct RtcClock {
  RtcNowFn now = nullptr;
  RtcSleepFn sleep = nullptr;
  void* ctx = nullptr;
};

int64_t rtc_now_ns(const RtcClock* clock);
void rtc_sleep_ms(const RtcClock* clock, uint32_t ms);

// The wall clock, read for records only (never for pacing): whole seconds
// since 1970-01-01 00:00 UTC, as the C library's time() gives them.
int64_t rtc_wall_s();

// A wall-clock time t (seconds since 1970-01-01 00:00 UTC) as ISO 8601 in
// UTC, "YYYY-MM-DDThh:mm:ssZ" (proleptic Gregorian calendar), with the NUL;
// a time before year 0 or after year 9999 is shown as that range's first or
// last second. Allocates nothing; the same on every system.
constexpr size_t RTC_UTC_TEXT_BYTES = 21;
void rtc_utc_text(int64_t t, char (&text)[RTC_UTC_TEXT_BYTES]);

// A performance-counter reading in whole nanoseconds: count / counts_per_second
// seconds, truncated, for every 64-bit count and every positive frequency
// (nothing overflows on the way). A result beyond 64 bits (a counter that has
// run for more than 292 years) saturates at INT64_MAX, so readings still never
// decrease. A count or frequency that is not positive (which no counter
// gives) reads as 0.
int64_t rtc_count_to_ns(int64_t count, int64_t counts_per_second);

// ---- Platform layer ---------------------------------------------------------
// The system's own clock and sleep, under the hooks: rtc_posix.cc
// (CLOCK_MONOTONIC, nanosleep) or rtc_win.cc (QueryPerformanceCounter and
// QueryPerformanceFrequency, Sleep), chosen by the build.

int64_t rtc_system_now_ns();
void rtc_system_sleep_ms(uint32_t ms);
