// The real-time clock: the system's monotonic clock and sleep, a run's clock
// whose owner replaces either, the performance-counter conversion and the
// wall clock's UTC text.
#include "os/rtc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace {

TEST(Rtc, ClockNeverDecreases) {
  int64_t prev = rtc_now_ns(nullptr);
  for (int i = 0; i < 200000; ++i) {
    int64_t now = rtc_now_ns(nullptr);
    ASSERT_GE(now, prev);
    prev = now;
  }
}

// The sleep's contract is a lower bound ("at least"), which the monotonic clock
// must see; nothing is asserted about an upper bound. A null clock is the
// system's.
TEST(Rtc, SleepLetsAtLeastThatMuchTimePass) {
  int64_t before = rtc_now_ns(nullptr);
  rtc_sleep_ms(nullptr, 2);
  EXPECT_GE(rtc_now_ns(nullptr) - before, 2000000);
}

// A performance counter's reading in whole nanoseconds, truncated, at
// frequencies from 1 Hz to 2^63 - 1 Hz and counts up to 2^63 - 1. Expected
// values worked out with exact integer arithmetic. The rows marked "naive"
// overflow a 64-bit count * 10^9 / frequency, and those marked "split"
// overflow seconds * 10^9 + (remainder * 10^9) / frequency in 64 bits.
TEST(Rtc, CountToNanosecondsTruncatesWithoutOverflow) {
  constexpr int64_t kMax = INT64_MAX;
  struct Row {
    int64_t count, per_second, ns;
    const char* what;
  };
  const Row rows[] = {
      {0, 10000000, 0, "zero"},
      {1, 3, 333333333, "truncated, not rounded"},
      {2, 3, 666666666, "truncated, not rounded"},
      {123456789, 10000000, 12345678900, "10 MHz, the usual counter"},
      {1000000000, 1000000000, 1000000000, "1 GHz: counts are nanoseconds"},
      {10000000000, 10000000, 1000000000000, "naive: 1000 s at 10 MHz"},
      {75738240000000000, 2400000000, 31557600000000000, "naive: a year at 2.4 GHz"},
      {kMax, 3000000000, 3074457345618258602, "naive: the largest count at 3 GHz"},
      {kMax, 10000000000, 922337203685477580, "naive: 10 GHz"},
      {1099511627775, 1099511627776, 999999999, "split: 2^40 Hz, one count short of a second"},
      {kMax - 1, kMax, 999999999, "split: the largest frequency"},
      {kMax, kMax, 1000000000, "the largest frequency, one second"},
      {9223372036, 1, 9223372036000000000, "1 Hz, the last second that fits"},
      {9223372037, 1, kMax, "beyond 292 years: saturates"},
      {kMax, 10000000, kMax, "the largest count at 10 MHz: saturates"},
      {-7, 3, 0, "a negative count"},
      {12345, 0, 0, "no frequency"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(rtc_count_to_ns(r.count, r.per_second), r.ns)
        << r.what << ": " << r.count << " counts at " << r.per_second << " Hz";
  }
}

// The wall clock as ISO 8601 in UTC, against the C library's calendar
// (gmtime_r) every 86,399 s from 1900 to 2200 (so through every second of the
// day, leap days and the century years 2000 and 2100 included), and the ends
// of its range.
TEST(Rtc, UtcTextIsTheCalendarDate) {
  char text[RTC_UTC_TEXT_BYTES];
  for (int64_t t = INT64_C(-2208988800); t < INT64_C(7258118400); t += 86399) {
    const time_t tt = static_cast<time_t>(t);
    tm parts{};
    ASSERT_NE(::gmtime_r(&tt, &parts), nullptr);
    char want[32];
    std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%SZ", &parts);
    rtc_utc_text(t, text);
    ASSERT_STREQ(text, want) << t;
  }
  const std::pair<int64_t, const char*> ends[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {INT64_C(-62167219200), "0000-01-01T00:00:00Z"},
      {INT64_MIN, "0000-01-01T00:00:00Z"},
      {INT64_C(253402300799), "9999-12-31T23:59:59Z"},
      {INT64_MAX, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [t, want] : ends) {
    rtc_utc_text(t, text);
    EXPECT_STREQ(text, want) << t;
  }
}

struct FakeRtc {
  int64_t now = 0;
  int now_calls = 0;
  std::vector<uint32_t> sleeps;
};

int64_t FakeNow(void* ctx) {
  auto* f = static_cast<FakeRtc*>(ctx);
  ++f->now_calls;
  return f->now;
}

void FakeSleep(uint32_t ms, void* ctx) {
  auto* f = static_cast<FakeRtc*>(ctx);
  f->sleeps.push_back(ms);
  f->now += int64_t{ms} * 1000000;  // a sleep advances the fake clock
}

TEST(RtcClock, ReplaceClockAndSleep) {
  FakeRtc fake;
  fake.now = 123456789;
  const RtcClock clock{&FakeNow, &FakeSleep, &fake};
  EXPECT_EQ(rtc_now_ns(&clock), 123456789);
  rtc_sleep_ms(&clock, 1000000);  // would block for a quarter of an hour without the hook
  rtc_sleep_ms(&clock, 7);
  EXPECT_EQ(fake.sleeps, (std::vector<uint32_t>{1000000u, 7u}));
  EXPECT_EQ(rtc_now_ns(&clock), 123456789 + 1000007 * int64_t{1000000});
  EXPECT_EQ(fake.now_calls, 2);
}

// A clock's hooks are its own: beside a replaced clock, a null clock and a
// clock without hooks (its context set or not) read and sleep on the
// system's, and never reach the replaced clock's hooks.
TEST(RtcClock, WithoutHooksTheSystemClockRuns) {
  FakeRtc fake;
  fake.now = -5;  // a value the monotonic clock cannot give after a real reading
  const RtcClock replaced{&FakeNow, &FakeSleep, &fake};
  ASSERT_EQ(rtc_now_ns(&replaced), -5);
  const RtcClock empty{};
  const RtcClock context_only{nullptr, nullptr, &fake};
  for (const RtcClock* clock : {static_cast<const RtcClock*>(nullptr), &empty, &context_only}) {
    const int64_t a = rtc_now_ns(clock);
    rtc_sleep_ms(clock, 1);
    const int64_t b = rtc_now_ns(clock);
    EXPECT_GE(b, a + 1000000);
  }
  EXPECT_EQ(fake.now_calls, 1);
  EXPECT_TRUE(fake.sleeps.empty());
}

// Only the clock is replaced; the sleep stays the system's.
TEST(RtcClock, ClockAloneCanBeReplaced) {
  FakeRtc fake;
  fake.now = 42;
  const RtcClock clock{&FakeNow, nullptr, &fake};
  const int64_t before = rtc_now_ns(nullptr);
  rtc_sleep_ms(&clock, 1);
  EXPECT_GE(rtc_now_ns(nullptr) - before, 1000000);
  EXPECT_TRUE(fake.sleeps.empty());
  EXPECT_EQ(rtc_now_ns(&clock), 42);
}

}  // namespace
