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
