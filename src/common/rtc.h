// The real-time clock and the whole-millisecond sleep.
//
// rtc_now_ns reads a monotonic counter as whole nanoseconds (arbitrary zero,
// never decreasing). rtc_sleep_ms blocks for at least the given milliseconds.
// Both can be replaced by a test to drive pacing logic without waiting.
#pragma once

#include <cstdint>

int64_t rtc_now_ns();
void rtc_sleep_ms(uint32_t ms);

// Test seam: replaces the clock and/or the sleep (null restores the system one).
using RtcNowFn = int64_t (*)(void* ctx);
using RtcSleepFn = void (*)(uint32_t ms, void* ctx);
void rtc_set_hooks(RtcNowFn now, RtcSleepFn sleep, void* ctx);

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
