// Tests of the shared helpers: the rand15 generator, the real-time clock and
// its hooks, the heap layer with its failure hook and pools, and the console.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/console.h"
#include "base/mem.h"
#include "base/rand15.h"
#include "os/rtc.h"
#include "support/capture.h"

namespace {

// --- rand15 ------------------------------------------------------------------

// Restores the generator state a test changed, so tests stay independent when
// they all run in one process.
class Rand15Test : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = rand15_state(); }
  void TearDown() override { rand15_seed(saved_); }
  uint32_t saved_ = 0;
};

// Outputs worked out by hand from state' = state * 214013 + 2531011 mod 2^32,
// output = bits 16..30 of state'. Seed 1 gives the well-known sequence of this
// generator; seed 0xFFFFFFFF wraps on its first step
// (0xFFFFFFFF * 214013 + 2531011 = 2316998 mod 2^32, and 2316998 >> 16 = 35).
struct KnownSequence {
  uint32_t seed;
  std::vector<int> outputs;
};

TEST_F(Rand15Test, FirstOutputsOfKnownSeeds) {
  const KnownSequence cases[] = {
      {1u, {41, 18467, 6334, 26500, 19169, 15724}},
      {0u, {38, 7719, 21238, 2437, 8855}},
      {0xFFFFFFFFu, {35, 29739, 3374, 11141, 31308}},
  };
  for (const KnownSequence& c : cases) {
    SCOPED_TRACE(c.seed);
    rand15_seed(c.seed);
    EXPECT_EQ(rand15_state(), c.seed);
    for (int expected : c.outputs) EXPECT_EQ(rand15(), expected);
  }
}

// A long run against the definition evaluated in 64-bit arithmetic with an
// explicit reduction, so a wrong wrap (or a lost top bit of the state) shows.
TEST_F(Rand15Test, FollowsTheLcgModulo2To32) {
  uint64_t ref = 0xDEADBEEFu;
  rand15_seed(static_cast<uint32_t>(ref));
  for (int i = 0; i < 100000; ++i) {
    ref = (ref * 214013u + 2531011u) % (uint64_t{1} << 32);
    int expected = static_cast<int>((ref >> 16) % 32768u);
    int got = rand15();
    ASSERT_EQ(got, expected) << "draw " << i;
    ASSERT_EQ(rand15_state(), ref) << "draw " << i;
    ASSERT_GE(got, 0);
    ASSERT_LE(got, 32767);
  }
}

// Both ends of the output range occur: state 0 after a step gives 0, and a
// state with bits 16..30 all set gives 32767.
TEST_F(Rand15Test, ReachesBothEndsOfItsRange) {
  // Step inverse: state = (next - 2531011) * 214013^-1 mod 2^32.
  uint32_t inv = 214013u;
  for (int i = 0; i < 5; ++i) inv *= 2u - 214013u * inv;  // Newton step on 2-adic inverse
  ASSERT_EQ(214013u * inv, 1u);
  for (uint32_t next : {0x00000000u, 0x7FFF0000u, 0xFFFFFFFFu}) {
    rand15_seed((next - 2531011u) * inv);
    int got = rand15();
    EXPECT_EQ(rand15_state(), next);
    EXPECT_EQ(got, static_cast<int>((next >> 16) & 0x7FFFu));
  }
}

// Jumping ahead by n draws lands where n single draws land: checked against a
// step-by-step replay for counts around each bit of the jump's loop, the
// count of a whole slot chunk (7 * 2^20) and counts at and past the period
// 2^32, where the state comes back round. The process-wide generator moves
// only through rand15_advance, never through a skip or a private state.
TEST_F(Rand15Test, SkipLandsWhereSingleDrawsLand) {
  struct Row {
    uint32_t seed;
    uint64_t n;
  };
  const Row rows[] = {
      {1u, 0},           {1u, 1},          {1u, 2},           {0u, 3},
      {0xFFFFFFFFu, 7},  {12345u, 8},      {12345u, 255},     {0xDEADBEEFu, 256},
      {7u, 65537},       {7u, 7340032},    {0x5EED1234u, 7340039},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "seed " << row.seed << ", " << row.n << " draws");
    uint32_t replay = row.seed;
    for (uint64_t k = 0; k < row.n; ++k) replay = replay * 214013u + 2531011u;
    EXPECT_EQ(rand15_skip(row.seed, row.n), replay);

    rand15_seed(row.seed);
    rand15_advance(row.n);
    EXPECT_EQ(rand15_state(), replay);
  }
  // The period is 2^32 draws: a skip of 2^32 + k is a skip of k.
  for (uint32_t seed : {0u, 99u, 0x80000000u}) {
    EXPECT_EQ(rand15_skip(seed, uint64_t{1} << 32), seed);
    EXPECT_EQ(rand15_skip(seed, (uint64_t{1} << 32) + 5), rand15_skip(seed, 5));
    EXPECT_EQ(rand15_skip(seed, (uint64_t{3} << 32) + 1000), rand15_skip(seed, 1000));
  }
}

// A private state gives the same draws as the process-wide generator from the
// same state, and leaves that generator where it was.
TEST_F(Rand15Test, PrivateStateDrawsTheSameSequence) {
  rand15_seed(0xABCDEF01u);
  uint32_t local = 0x13572468u;
  uint32_t shadow = local;
  std::vector<int> from_local;
  for (int k = 0; k < 100; ++k) from_local.push_back(rand15_next(&local));
  EXPECT_EQ(rand15_state(), 0xABCDEF01u);
  rand15_seed(shadow);
  for (int k = 0; k < 100; ++k) ASSERT_EQ(rand15(), from_local[static_cast<size_t>(k)]) << "draw " << k;
  EXPECT_EQ(rand15_state(), local);
  shadow = rand15_skip(shadow, 100);
  EXPECT_EQ(shadow, local);
}

// --- rtc ---------------------------------------------------------------------

TEST(Rtc, ClockNeverDecreases) {
  int64_t prev = rtc_now_ns();
  for (int i = 0; i < 200000; ++i) {
    int64_t now = rtc_now_ns();
    ASSERT_GE(now, prev);
    prev = now;
  }
}

// The sleep's contract is a lower bound ("at least"), which the monotonic clock
// must see; nothing is asserted about an upper bound.
TEST(Rtc, SleepLetsAtLeastThatMuchTimePass) {
  int64_t before = rtc_now_ns();
  rtc_sleep_ms(2);
  EXPECT_GE(rtc_now_ns() - before, 2000000);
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

class RtcHooks : public ::testing::Test {
 protected:
  void TearDown() override { rtc_set_hooks(nullptr, nullptr, nullptr); }
  FakeRtc fake_;
};

TEST_F(RtcHooks, ReplaceClockAndSleep) {
  fake_.now = 123456789;
  rtc_set_hooks(&FakeNow, &FakeSleep, &fake_);
  EXPECT_EQ(rtc_now_ns(), 123456789);
  rtc_sleep_ms(1000000);  // would block for a quarter of an hour without the hook
  rtc_sleep_ms(7);
  EXPECT_EQ(fake_.sleeps, (std::vector<uint32_t>{1000000u, 7u}));
  EXPECT_EQ(rtc_now_ns(), 123456789 + 1000007 * int64_t{1000000});
  EXPECT_EQ(fake_.now_calls, 2);
}

TEST_F(RtcHooks, NullHooksRestoreTheSystemClock) {
  fake_.now = -5;  // a value the monotonic clock cannot give after a real reading
  rtc_set_hooks(&FakeNow, &FakeSleep, &fake_);
  ASSERT_EQ(rtc_now_ns(), -5);
  rtc_set_hooks(nullptr, nullptr, nullptr);
  int64_t a = rtc_now_ns();
  rtc_sleep_ms(1);
  int64_t b = rtc_now_ns();
  EXPECT_GE(b, a + 1000000);
  EXPECT_EQ(fake_.now_calls, 1);
  EXPECT_TRUE(fake_.sleeps.empty());
}

// Only the clock is replaced; the sleep stays the system's.
TEST_F(RtcHooks, ClockAloneCanBeReplaced) {
  fake_.now = 42;
  rtc_set_hooks(&FakeNow, nullptr, &fake_);
  rtc_sleep_ms(1);
  EXPECT_TRUE(fake_.sleeps.empty());
  EXPECT_EQ(rtc_now_ns(), 42);
}

// --- mem ---------------------------------------------------------------------

struct Attempt {
  uint64_t index;
  size_t bytes;
  bool operator==(const Attempt&) const = default;
};

struct Recorder {
  std::vector<Attempt> seen;
  uint64_t fail_index = UINT64_MAX;
};

bool RecordAndMaybeFail(uint64_t index, size_t bytes, void* ctx) {
  auto* r = static_cast<Recorder*>(ctx);
  r->seen.push_back({index, bytes});
  return index == r->fail_index;
}

class MemHook : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_reset_counters();
    mem_set_fail_hook(&RecordAndMaybeFail, &rec_);
  }
  void TearDown() override { mem_set_fail_hook(nullptr, nullptr); }
  Recorder rec_;
};

// Every kind of request is one attempt with a running index; the hook sees the
// byte size of each (calloc as count * size, a pool as its size, a pool's
// growth as what it adds).
TEST_F(MemHook, EveryRequestIsOneIndexedAttempt) {
  rec_.fail_index = 2;
  void* a = mem_alloc(24);
  void* b = mem_calloc(3, 8);
  void* c = mem_realloc(nullptr, 40);  // index 2: made to fail
  void* p = mem_pool_reserve(4096);
  const size_t usable = mem_pool_grow(p, 100);
  void* d = mem_realloc(a, 48);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(usable, 4096u);  // the whole pool: less than a step
  ASSERT_NE(d, nullptr);
  const std::vector<Attempt> expected = {{0, 24}, {1, 24}, {2, 40}, {3, 4096}, {4, 4096}, {5, 48}};
  EXPECT_EQ(rec_.seen, expected);
  EXPECT_EQ(mem_attempts(), 6u);
  EXPECT_EQ(mem_failures(), 1u);
  EXPECT_EQ(mem_refused(), 1u);
  // Releases are no attempts, nor is a growth within what is usable already.
  EXPECT_EQ(mem_pool_grow(p, 4096), 4096u);
  mem_free(b);
  mem_free(d);
  mem_pool_release(p);
  EXPECT_EQ(mem_attempts(), 6u);
  mem_reset_counters();
  EXPECT_EQ(mem_attempts(), 0u);
  EXPECT_EQ(mem_failures(), 0u);
  void* e = mem_alloc(1);
  EXPECT_EQ(rec_.seen.back(), (Attempt{0, 1}));
  mem_free(e);
}

TEST(Mem, FailAllocsCountsFromItsConstructionAndFiltersBySize) {
  void* warmup = mem_alloc(8);  // earlier attempts do not shift the window
  mem_free(warmup);
  {
    FailAllocs fail(1, 2);
    void* a = mem_alloc(8);
    void* b = mem_alloc(8);
    void* c = mem_calloc(1, 8);
    void* d = mem_alloc(8);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    mem_free(a);
    mem_free(d);
  }
  {
    FailAllocs fail = FailAllocs::of_size(16);
    void* a = mem_alloc(16);
    void* b = mem_alloc(17);
    void* c = mem_calloc(2, 8);  // 16 bytes in all
    EXPECT_EQ(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    mem_free(b);
  }
  void* after = mem_alloc(16);  // the hook is gone again
  EXPECT_NE(after, nullptr);
  mem_free(after);
}

TEST(Mem, FailedReallocLeavesTheOldBlockIntact) {
  auto* p = static_cast<unsigned char*>(mem_alloc(64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) p[i] = static_cast<unsigned char>(i * 7 + 1);
  {
    FailAllocs fail(0, 0);
    EXPECT_EQ(mem_realloc(p, 1 << 20), nullptr);
  }
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], static_cast<unsigned char>(i * 7 + 1)) << i;
  auto* q = static_cast<unsigned char*>(mem_realloc(p, 128));  // still a valid block
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(q[i], static_cast<unsigned char>(i * 7 + 1)) << i;
  mem_free(q);
}

TEST(Mem, CallocZeroFillsAndRejectsOverflow) {
  auto* p = static_cast<uint64_t*>(mem_calloc(100, sizeof(uint64_t)));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0u);
  mem_free(p);

  mem_reset_counters();
  const size_t huge = SIZE_MAX / 4 + 1;  // huge * 8 wraps
  EXPECT_EQ(mem_calloc(huge, 8), nullptr);
  EXPECT_EQ(mem_calloc(8, huge), nullptr);
  EXPECT_EQ(mem_calloc(SIZE_MAX, SIZE_MAX), nullptr);
  EXPECT_EQ(mem_attempts(), 3u);  // still counted as attempts
  EXPECT_EQ(mem_failures(), 0u);  // but not as hook failures
  EXPECT_EQ(mem_refused(), 3u);   // and as refusals
}

// Requests that the system itself refuses (no hook is set) count as refused,
// beside the hook's own failures; a zero-byte request never does, whatever it
// returns.
TEST(Mem, RefusedCountsWhatTheSystemRefuses) {
  const size_t beyond_any_heap = size_t{1} << 62;  // more than the address space
  auto* p = static_cast<unsigned char*>(mem_alloc(64));
  ASSERT_NE(p, nullptr);
  p[0] = 42;
  mem_reset_counters();
  EXPECT_EQ(mem_alloc(beyond_any_heap), nullptr);
  EXPECT_EQ(mem_calloc(beyond_any_heap / 8, 8), nullptr);
  EXPECT_EQ(mem_realloc(p, beyond_any_heap), nullptr);
  EXPECT_EQ(p[0], 42);
  const int pools = mem_pool_count();
  EXPECT_EQ(mem_pool_reserve(size_t{1} << 60), nullptr);  // its pages cannot be mapped
  EXPECT_EQ(mem_pool_count(), pools);
  EXPECT_EQ(mem_refused(), 4u);
  EXPECT_EQ(mem_failures(), 0u);
  mem_free(mem_alloc(0));
  mem_free(mem_realloc(p, 0));  // frees p
  EXPECT_EQ(mem_refused(), 4u);
  {
    FailAllocs fail(0, 0);  // resets the counters
    EXPECT_EQ(mem_alloc(8), nullptr);
  }
  EXPECT_EQ(mem_refused(), 1u);
}

// A failed allocation, refused by the hook or by the C library, leaves errno
// as it was: it may hold the reason of an earlier failed write.
TEST(Mem, FailuresLeaveErrnoAlone) {
  {
    FailAllocs fail(0, FailAllocs::kForever);
    errno = ENOSPC;
    EXPECT_EQ(mem_alloc(64), nullptr);
    EXPECT_EQ(mem_calloc(8, 8), nullptr);
    EXPECT_EQ(mem_realloc(nullptr, 64), nullptr);
    EXPECT_EQ(mem_pool_reserve(1 << 20), nullptr);
    EXPECT_EQ(errno, ENOSPC);
  }
  errno = EPIPE;
  EXPECT_EQ(mem_alloc(SIZE_MAX / 2), nullptr);  // more than any address space
  EXPECT_EQ(mem_realloc(nullptr, SIZE_MAX / 2), nullptr);
  EXPECT_EQ(errno, EPIPE);
}

TEST(Mem, FreeIgnoresNull) {
  mem_free(nullptr);
  mem_pool_release(nullptr);
  SUCCEED();
}

class MemPool : public ::testing::Test {
 protected:
  void SetUp() override { pools_before_ = mem_pool_count(); }
  void TearDown() override { EXPECT_EQ(mem_pool_count(), pools_before_); }
  int pools_before_ = 0;
};

TEST_F(MemPool, ReserveAndReleaseAreCounted) {
  void* a = mem_pool_reserve(1000);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(mem_pool_count(), pools_before_ + 1);
  void* b = mem_pool_reserve(size_t{3} << 20);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(mem_pool_count(), pools_before_ + 2);
  mem_pool_release(a);
  EXPECT_EQ(mem_pool_count(), pools_before_ + 1);
  mem_pool_release(a);  // a second release of the same base is ignored
  EXPECT_EQ(mem_pool_count(), pools_before_ + 1);
  void* c = mem_pool_reserve(64);  // the freed place can be reused
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(mem_pool_count(), pools_before_ + 2);
  mem_pool_release(b);
  mem_pool_release(c);
}

// A pool grows from its start in whole steps, the last one cut at its end;
// what has grown is zero-filled and writable, and keeps what was written.
TEST_F(MemPool, GrowsInStepsAndIsZeroFilledAndWritable) {
  const size_t bytes = (size_t{5} << 20) + 12345;  // crosses huge-page boundaries
  auto* p = static_cast<unsigned char*>(mem_pool_reserve(bytes));
  ASSERT_NE(p, nullptr);
  struct Row {
    size_t ask, usable;
    uint64_t attempts;  // made by this call
  };
  const Row rows[] = {
      {1, MEM_POOL_STEP, 1},              // the first step
      {MEM_POOL_STEP, MEM_POOL_STEP, 0},  // already usable: no attempt
      {MEM_POOL_STEP + 1, 2 * MEM_POOL_STEP, 1},
      {4 * MEM_POOL_STEP + 7, 5 * MEM_POOL_STEP, 1},  // over two steps at once
      {5 * MEM_POOL_STEP + 1, bytes, 1},              // the last step, cut at the end
      {bytes, bytes, 0},
  };
  size_t usable = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ask);
    mem_reset_counters();
    const size_t now = mem_pool_grow(p, row.ask);
    EXPECT_EQ(now, row.usable);
    EXPECT_EQ(mem_attempts(), row.attempts);
    for (size_t i = usable; i < now; i += 4093) ASSERT_EQ(p[i], 0) << i;
    if (now > usable) {
      EXPECT_EQ(p[now - 1], 0);
    }
    std::memset(p + usable, 0xA5, now - usable);
    EXPECT_EQ(p[0], 0xA5);  // what was written before is kept
    usable = now;
  }
  EXPECT_EQ(p[bytes - 1], 0xA5);
  mem_pool_release(p);
}

// A growth that fails (the hook, or more than the pool holds) is a refusal and
// leaves the pool as it was; a later one may succeed. Neither a pointer that
// starts no pool nor a released pool grows, and asking makes no attempt.
TEST_F(MemPool, FailedGrowthChangesNothing) {
  const size_t bytes = 3 * MEM_POOL_STEP;
  auto* p = static_cast<unsigned char*>(mem_pool_reserve(bytes));
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(mem_pool_grow(p, 10), MEM_POOL_STEP);
  p[5] = 9;
  {
    FailAllocs fail(0, 0);
    EXPECT_EQ(mem_pool_grow(p, MEM_POOL_STEP + 1), MEM_POOL_STEP);
    EXPECT_EQ(mem_failures(), 1u);
    EXPECT_EQ(mem_refused(), 1u);
  }
  mem_reset_counters();
  EXPECT_EQ(mem_pool_grow(p, bytes + 1), MEM_POOL_STEP);
  EXPECT_EQ(mem_attempts(), 1u);
  EXPECT_EQ(mem_refused(), 1u);
  EXPECT_EQ(mem_pool_grow(p, MEM_POOL_STEP + 1), 2 * MEM_POOL_STEP);  // the next try succeeds
  EXPECT_EQ(p[5], 9);
  EXPECT_EQ(p[MEM_POOL_STEP], 0);

  mem_reset_counters();
  EXPECT_EQ(mem_pool_grow(p + 4096, 1), 0u);
  mem_pool_release(p);
  EXPECT_EQ(mem_pool_grow(p, 1), 0u);
  EXPECT_EQ(mem_attempts(), 0u);
}

// Records whose arrays come from a pool are released through mem_free like any
// other; for a pool interior that must do nothing (the pool still owns the
// block, and a real free of an interior pointer would corrupt the heap).
TEST_F(MemPool, FreeIgnoresPoolInteriors) {
  const size_t bytes = 8192;
  auto* p = static_cast<unsigned char*>(mem_pool_reserve(bytes));
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(mem_pool_grow(p, bytes), bytes);
  EXPECT_TRUE(mem_in_pool(p));
  EXPECT_TRUE(mem_in_pool(p + 16));
  EXPECT_TRUE(mem_in_pool(p + bytes - 1));
  EXPECT_FALSE(mem_in_pool(p + bytes));
  EXPECT_FALSE(mem_in_pool(p - 1));
  p[16] = 7;
  mem_free(p);
  mem_free(p + 16);
  mem_free(p + bytes - 8);
  EXPECT_EQ(p[16], 7);  // still mapped and untouched
  EXPECT_EQ(mem_pool_count(), pools_before_ + 1);
  mem_pool_release(p + 16);  // not a pool's base: ignored
  EXPECT_EQ(mem_pool_count(), pools_before_ + 1);
  mem_pool_release(p);
  EXPECT_FALSE(mem_in_pool(p + 16));

  void* heap = mem_alloc(32);  // an ordinary block is no pool interior
  EXPECT_FALSE(mem_in_pool(heap));
  mem_free(heap);
}

// Many pools at once (a long ring has thousands of blocks): every one is
// found by its first and last byte and no address just outside any is, while
// pools come and go in an order unrelated to their addresses.
TEST_F(MemPool, ManyPoolsAreEachFoundUntilReleased) {
  constexpr int kPools = 300;
  constexpr size_t kBytes = 3 * 4096;
  std::vector<unsigned char*> pools;
  for (int k = 0; k < kPools; ++k) {
    pools.push_back(static_cast<unsigned char*>(mem_pool_reserve(kBytes)));
    ASSERT_NE(pools.back(), nullptr) << k;
  }
  EXPECT_EQ(mem_pool_count(), pools_before_ + kPools);
  auto found = [&](const std::vector<bool>& live) {
    for (int k = 0; k < kPools; ++k) {
      unsigned char* p = pools[size_t(k)];
      if (mem_in_pool(p) != live[size_t(k)] || mem_in_pool(p + kBytes - 1) != live[size_t(k)])
        return k;
      // The byte after each pool: another pool's first byte at most.
      if (mem_in_pool(p + kBytes) &&
          std::find(pools.begin(), pools.end(), p + kBytes) == pools.end())
        return k;
    }
    return -1;
  };
  std::vector<bool> live(kPools, true);
  EXPECT_EQ(found(live), -1);
  for (int k = 0; k < kPools; k += 3) {  // every third, then the rest from the top
    mem_pool_release(pools[size_t(k)]);
    live[size_t(k)] = false;
  }
  EXPECT_EQ(found(live), -1);
  for (int k = kPools - 1; k >= 0; --k) {
    if (!live[size_t(k)]) continue;
    mem_pool_release(pools[size_t(k)]);
    live[size_t(k)] = false;
  }
  EXPECT_EQ(found(live), -1);
}

TEST_F(MemPool, FailuresGiveNullAndNoPool) {
  {
    FailAllocs fail(0, 0);
    EXPECT_EQ(mem_pool_reserve(4096), nullptr);
    EXPECT_EQ(mem_failures(), 1u);
  }
  EXPECT_EQ(mem_pool_count(), pools_before_);
  mem_reset_counters();
  EXPECT_EQ(mem_pool_reserve(0), nullptr);
  EXPECT_EQ(mem_pool_reserve(SIZE_MAX), nullptr);
  EXPECT_EQ(mem_attempts(), 2u);  // each request is one attempt
  EXPECT_EQ(mem_pool_count(), pools_before_);
}

// A holder that releases a pool block and asks for one of the same size gets
// that block back, zeroed; any other request is an ordinary calloc. Either way
// it is one allocation attempt, so failure injection still reaches it.
TEST_F(MemPool, CallocReuseHandsBackOnlyASameSizePoolBlock) {
  auto* pool = static_cast<uint64_t*>(mem_pool_reserve(64 * sizeof(uint64_t)));
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(mem_pool_grow(pool, 64 * sizeof(uint64_t)), 64 * sizeof(uint64_t));
  uint64_t* block = pool + 8;  // a 16-word block inside the pool
  block[3] = 42;

  mem_reset_counters();
  auto* same = static_cast<uint64_t*>(mem_calloc_reuse(block, 16 * 8, 16, 8));
  EXPECT_EQ(same, block);
  EXPECT_EQ(same[3], 0u);
  EXPECT_EQ(mem_attempts(), 1u);

  auto* other = static_cast<uint64_t*>(mem_calloc_reuse(block, 16 * 8, 17, 8));  // other size
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(mem_in_pool(other));
  mem_free(other);

  uint64_t* heap = static_cast<uint64_t*>(mem_alloc(16 * 8));
  mem_free(heap);  // a released heap block is never touched again
  auto* fresh = static_cast<uint64_t*>(mem_calloc_reuse(heap, 16 * 8, 16, 8));
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(mem_in_pool(fresh));
  mem_free(fresh);

  {
    FailAllocs fail(0, 0);
    EXPECT_EQ(mem_calloc_reuse(block, 16 * 8, 16, 8), nullptr);
  }
  void* empty = mem_calloc_reuse(nullptr, 0, 0, 8);  // like calloc(0, 8)
  mem_free(empty);
  mem_pool_release(pool);
}

// --- console -----------------------------------------------------------------

TEST(Console, ErrorLinesGoToTheErrorStreamOnly) {
  Capture cap;
  EXPECT_EQ(con_out(), cap.out_file());
  EXPECT_EQ(con_err(), cap.err_file());
  std::fputs("status\n", con_out());
  con_error("Error: something.\n");
  EXPECT_EQ(cap.out(), "status\n");
  EXPECT_EQ(cap.err(), "Error: something.\n");
}

TEST(Console, NullRestoresTheStandardStreams) {
  { Capture cap; }
  EXPECT_EQ(con_out(), stdout);
  EXPECT_EQ(con_err(), stderr);
}

}  // namespace
