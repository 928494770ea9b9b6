#include "os/rtc.h"

#include <ctime>

int64_t rtc_now_ns(const RtcClock* clock) {
  return clock && clock->now ? clock->now(clock->ctx) : rtc_system_now_ns();
}

void rtc_sleep_ms(const RtcClock* clock, uint32_t ms) {
  if (clock && clock->sleep)
    clock->sleep(ms, clock->ctx);
  else
    rtc_system_sleep_ms(ms);
}

namespace {

/*
** floor(r * 10^9 / f) for 0 <= r < f, which is below 10^9: binary long
** division of the 94-bit product, one bit at a time. The running remainder
** stays below f < 2^63, so doubling it never overflows 64 bits, and the
** quotient's bits above the 30th stay 0. (A 64-bit r * 10^9 overflows for
** counters above about 9.2 GHz.)
*/
uint64_t scaled_remainder(uint64_t r, uint64_t f) {
  __extension__ using U128 = unsigned __int128;
  const U128 product = U128{r} * 1000000000u;
  uint64_t rem = 0, quot = 0;
  for (int bit = 93; bit >= 0; --bit) {
    rem = (rem << 1) | static_cast<uint64_t>((product >> bit) & 1u);
    quot <<= 1;
    if (rem >= f) {
      rem -= f;
      quot |= 1;
    }
  }
  return quot;
}

}  // namespace

/*
** Invariant: the result is floor(count * 10^9 / counts_per_second), or
** INT64_MAX when that is larger. count = q f + r with 0 <= r < f gives
** count * 10^9 / f = q 10^9 + r 10^9 / f, whose second term is below 10^9, so
** the floor is q 10^9 + floor(r 10^9 / f). The naive count * 10^9 overflows 64
** bits after 922 s of a 10 MHz counter; q 10^9 is tested against the limit
** before it is formed.
*/
int64_t rtc_count_to_ns(int64_t count, int64_t counts_per_second) {
  if (count <= 0 || counts_per_second <= 0) return 0;
  const uint64_t f = static_cast<uint64_t>(counts_per_second);
  const uint64_t q = static_cast<uint64_t>(count) / f;
  const uint64_t frac = scaled_remainder(static_cast<uint64_t>(count) % f, f);
  constexpr uint64_t kMax = INT64_MAX;
  if (q > (kMax - frac) / 1000000000u) return INT64_MAX;
  return static_cast<int64_t>(q * 1000000000u + frac);
}

int64_t rtc_wall_s() {
  return static_cast<int64_t>(std::time(nullptr));
}

/*
** Invariant: the days become a date by counting in 400-year eras of 146,097
** days from 0000-03-01, so that each leap day falls at the end of its
** counting year; z (days from 0000-03-01) is at least -60 after the clamp,
** and era is its floor division, so doe is in [0, 146096].
*/
void rtc_utc_text(int64_t t, char (&text)[RTC_UTC_TEXT_BYTES]) {
  constexpr int64_t kFirst = INT64_C(-62167219200);  // 0000-01-01T00:00:00Z
  constexpr int64_t kLast = INT64_C(253402300799);   // 9999-12-31T23:59:59Z
  t = t < kFirst ? kFirst : t > kLast ? kLast : t;
  const int64_t shifted = t - kFirst;  // from 0000-01-01, never negative
  const int64_t secs = shifted % 86400;
  const int64_t z = shifted / 86400 - 60;  // days from 0000-03-01 (0000 is a leap year)
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                      // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // March = 0
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const int64_t fields[6] = {year, month, day, secs / 3600, secs / 60 % 60, secs % 60};
  const char* const layout = "dddd-dd-ddTdd:dd:ddZ";
  int field = 0;
  for (size_t i = 0; layout[i]; ++field) {  // each field's digits, most significant first
    size_t width = 0;
    while (layout[i + width] == 'd') ++width;
    int64_t v = fields[field];
    for (size_t k = width; k-- > 0; v /= 10) text[i + k] = static_cast<char>('0' + v % 10);
    i += width;
    text[i] = layout[i];
    if (layout[i]) ++i;
  }
  text[RTC_UTC_TEXT_BYTES - 1] = '\0';
}
