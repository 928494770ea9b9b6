#include "common/rtc.h"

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

int64_t rtc_now_ns() {
  return g_now ? g_now(g_ctx) : rtc_system_now_ns();
}

void rtc_sleep_ms(uint32_t ms) {
  if (g_sleep)
    g_sleep(ms, g_ctx);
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
