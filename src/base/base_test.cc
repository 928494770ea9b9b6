// Tests of the shared helpers: the rand15 generator, the FNV-1a hash and the
// heap layer with its failure hook and pools, each on a state of the test's
// own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/hash.h"
#include "base/mem.h"
#include "base/rand15.h"
#include "support/capture.h"

namespace {

// --- rand15 ------------------------------------------------------------------

// Outputs worked out by hand from state' = state * 214013 + 2531011 mod 2^32,
// output = bits 16..30 of state'. Seed 1 gives the well-known sequence of this
// generator; seed 0xFFFFFFFF wraps on its first step
// (0xFFFFFFFF * 214013 + 2531011 = 2316998 mod 2^32, and 2316998 >> 16 = 35).
struct KnownSequence {
  uint32_t seed;
  std::vector<int> outputs;
};

TEST(Rand15, FirstOutputsOfKnownSeeds) {
  const KnownSequence cases[] = {
      {1u, {41, 18467, 6334, 26500, 19169, 15724}},
      {0u, {38, 7719, 21238, 2437, 8855}},
      {0xFFFFFFFFu, {35, 29739, 3374, 11141, 31308}},
  };
  for (const KnownSequence& c : cases) {
    SCOPED_TRACE(c.seed);
    uint32_t state = c.seed;
    for (int expected : c.outputs) EXPECT_EQ(rand15_next(&state), expected);
  }
}

// A long run against the definition evaluated in 64-bit arithmetic with an
// explicit reduction, so a wrong wrap (or a lost top bit of the state) shows.
TEST(Rand15, FollowsTheLcgModulo2To32) {
  uint64_t ref = 0xDEADBEEFu;
  uint32_t state = static_cast<uint32_t>(ref);
  for (int i = 0; i < 100000; ++i) {
    ref = (ref * 214013u + 2531011u) % (uint64_t{1} << 32);
    int expected = static_cast<int>((ref >> 16) % 32768u);
    int got = rand15_next(&state);
    ASSERT_EQ(got, expected) << "draw " << i;
    ASSERT_EQ(state, ref) << "draw " << i;
    ASSERT_GE(got, 0);
    ASSERT_LE(got, 32767);
  }
}

// Both ends of the output range occur: state 0 after a step gives 0, and a
// state with bits 16..30 all set gives 32767.
TEST(Rand15, ReachesBothEndsOfItsRange) {
  // Step inverse: state = (next - 2531011) * 214013^-1 mod 2^32.
  uint32_t inv = 214013u;
  for (int i = 0; i < 5; ++i) inv *= 2u - 214013u * inv;  // Newton step on 2-adic inverse
  ASSERT_EQ(214013u * inv, 1u);
  for (uint32_t next : {0x00000000u, 0x7FFF0000u, 0xFFFFFFFFu}) {
    uint32_t state = (next - 2531011u) * inv;
    int got = rand15_next(&state);
    EXPECT_EQ(state, next);
    EXPECT_EQ(got, static_cast<int>((next >> 16) & 0x7FFFu));
  }
}

// Jumping ahead by n draws lands where n single draws land: checked against a
// step-by-step replay for counts around each bit of the jump's loop, the
// count of a whole slot chunk (7 * 2^20) and counts at and past the period
// 2^32, where the state comes back round.
TEST(Rand15, SkipLandsWhereSingleDrawsLand) {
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
  }
  // The period is 2^32 draws: a skip of 2^32 + k is a skip of k.
  for (uint32_t seed : {0u, 99u, 0x80000000u}) {
    EXPECT_EQ(rand15_skip(seed, uint64_t{1} << 32), seed);
    EXPECT_EQ(rand15_skip(seed, (uint64_t{1} << 32) + 5), rand15_skip(seed, 5));
    EXPECT_EQ(rand15_skip(seed, (uint64_t{3} << 32) + 1000), rand15_skip(seed, 1000));
  }
}

// --- hash --------------------------------------------------------------------

// The published FNV-1a 64 vectors, and a value folded in least significant
// byte first: the order the recorded digests and checksums were made in, on
// machines of either byte order.
TEST(Hash, Fnv1aKnownVectorsAndLittleEndianWords) {
  const struct {
    const char* text;
    uint64_t want;
  } vectors[] = {
      {"", 0xcbf29ce484222325},
      {"a", 0xaf63dc4c8601ec8c},
      {"foobar", 0x85944171f73967e8},
  };
  for (const auto& v : vectors)
    EXPECT_EQ(hash_fnv1a_bytes(HASH_FNV_START, v.text, std::strlen(v.text)), v.want) << '"' << v.text << '"';
  const unsigned char le[] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(hash_fnv1a_u64_le(HASH_FNV_START, 0x0102030405060708), 0x0c6d4496e17859d5u);
  EXPECT_EQ(hash_fnv1a_bytes(HASH_FNV_START, le, sizeof le), 0x0c6d4496e17859d5u);
  // Folding in parts is folding in the whole.
  EXPECT_EQ(hash_fnv1a_bytes(hash_fnv1a_bytes(HASH_FNV_START, "foo", 3), "bar", 3), 0x85944171f73967e8u);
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

// Every kind of request is one attempt with a running index; the hook sees the
// byte size of each (calloc as count * size, a pool as its size, a pool's
// growth as what it adds). The index, the counters and the hook are the
// allocator's own: another allocator's requests count from 0 on their own
// and never reach this one's hook.
TEST(MemHook, EveryRequestIsOneIndexedAttemptOfItsOwnAllocator) {
  Recorder rec;
  rec.fail_index = 2;
  Mem m{};
  m.fail = &RecordAndMaybeFail;
  m.fail_ctx = &rec;
  void* a = mem_alloc(&m, 24);
  void* b = mem_calloc(&m, 3, 8);
  void* c = mem_realloc(&m, nullptr, 40);  // index 2: made to fail
  void* p = mem_pool_reserve(&m, 4096);
  const size_t usable = mem_pool_grow(&m, p, 100);
  void* d = mem_realloc(&m, a, 48);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(usable, 4096u);  // the whole pool: less than a step
  ASSERT_NE(d, nullptr);
  const std::vector<Attempt> expected = {{0, 24}, {1, 24}, {2, 40}, {3, 4096}, {4, 4096}, {5, 48}};
  EXPECT_EQ(rec.seen, expected);
  EXPECT_EQ(m.attempts, 6u);
  EXPECT_EQ(m.failures, 1u);
  EXPECT_EQ(m.refused, 1u);

  Mem other{};
  void* e = mem_alloc(&other, 1);
  void* q = mem_pool_reserve(&other, 4096);
  EXPECT_NE(e, nullptr);
  EXPECT_NE(q, nullptr);
  EXPECT_EQ(other.attempts, 2u);
  EXPECT_EQ(mem_pool_count(&other), 1);
  EXPECT_EQ(mem_pool_count(&m), 1);
  EXPECT_FALSE(mem_in_pool(&m, q));
  EXPECT_EQ(rec.seen.size(), expected.size());
  mem_free(&other, e);
  mem_destroy(&other);

  // Releases are no attempts, nor is a growth within what is usable already.
  EXPECT_EQ(mem_pool_grow(&m, p, 4096), 4096u);
  mem_free(&m, b);
  mem_free(&m, d);
  mem_pool_release(&m, p);
  EXPECT_EQ(m.attempts, 6u);
  mem_destroy(&m);
}

TEST(Mem, FailAllocsCountsFromItsConstructionAndFiltersBySize) {
  Mem m{};
  void* warmup = mem_alloc(&m, 8);  // earlier attempts do not shift the window
  mem_free(&m, warmup);
  {
    FailAllocs fail(&m, 1, 2);
    void* a = mem_alloc(&m, 8);
    void* b = mem_alloc(&m, 8);
    void* c = mem_calloc(&m, 1, 8);
    void* d = mem_alloc(&m, 8);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    mem_free(&m, a);
    mem_free(&m, d);
  }
  {
    FailAllocs fail = FailAllocs::of_size(&m, 16);
    void* a = mem_alloc(&m, 16);
    void* b = mem_alloc(&m, 17);
    void* c = mem_calloc(&m, 2, 8);  // 16 bytes in all
    EXPECT_EQ(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    mem_free(&m, b);
  }
  void* after = mem_alloc(&m, 16);  // the hook is gone again
  EXPECT_NE(after, nullptr);
  mem_free(&m, after);
  mem_destroy(&m);
}

TEST(Mem, FailedReallocLeavesTheOldBlockIntact) {
  Mem m{};
  auto* p = static_cast<unsigned char*>(mem_alloc(&m, 64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) p[i] = static_cast<unsigned char>(i * 7 + 1);
  {
    FailAllocs fail(&m, 0, 0);
    EXPECT_EQ(mem_realloc(&m, p, 1 << 20), nullptr);
  }
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], static_cast<unsigned char>(i * 7 + 1)) << i;
  auto* q = static_cast<unsigned char*>(mem_realloc(&m, p, 128));  // still a valid block
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(q[i], static_cast<unsigned char>(i * 7 + 1)) << i;
  mem_free(&m, q);
  mem_destroy(&m);
}

TEST(Mem, CallocZeroFillsAndRejectsOverflow) {
  Mem m{};
  auto* p = static_cast<uint64_t*>(mem_calloc(&m, 100, sizeof(uint64_t)));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0u);
  mem_free(&m, p);

  const size_t huge = SIZE_MAX / 4 + 1;  // huge * 8 wraps
  EXPECT_EQ(mem_calloc(&m, huge, 8), nullptr);
  EXPECT_EQ(mem_calloc(&m, 8, huge), nullptr);
  EXPECT_EQ(mem_calloc(&m, SIZE_MAX, SIZE_MAX), nullptr);
  EXPECT_EQ(m.attempts, 4u);       // the first calloc and these three: still attempts
  EXPECT_EQ(m.failures, 0u);       // but not as hook failures
  EXPECT_EQ(m.refused, 3u);        // and as refusals
  mem_destroy(&m);
}

// Requests that the system itself refuses (no hook is set) count as refused,
// beside the hook's own failures; a zero-byte request never does, whatever it
// returns.
TEST(Mem, RefusedCountsWhatTheSystemRefuses) {
  Mem m{};
  const size_t beyond_any_heap = size_t{1} << 62;  // more than the address space
  auto* p = static_cast<unsigned char*>(mem_alloc(&m, 64));
  ASSERT_NE(p, nullptr);
  p[0] = 42;
  EXPECT_EQ(mem_alloc(&m, beyond_any_heap), nullptr);
  EXPECT_EQ(mem_calloc(&m, beyond_any_heap / 8, 8), nullptr);
  EXPECT_EQ(mem_realloc(&m, p, beyond_any_heap), nullptr);
  EXPECT_EQ(p[0], 42);
  EXPECT_EQ(mem_pool_reserve(&m, size_t{1} << 60), nullptr);  // its pages cannot be mapped
  EXPECT_EQ(mem_pool_count(&m), 0);
  EXPECT_EQ(m.refused, 4u);
  EXPECT_EQ(m.failures, 0u);
  mem_free(&m, mem_alloc(&m, 0));
  mem_free(&m, mem_realloc(&m, p, 0));  // frees p
  EXPECT_EQ(m.refused, 4u);
  {
    FailAllocs fail(&m, 0, 0);  // resets the counters
    EXPECT_EQ(mem_alloc(&m, 8), nullptr);
  }
  EXPECT_EQ(m.refused, 1u);
  mem_destroy(&m);
}

// A failed allocation, refused by the hook or by the C library, leaves errno
// as it was: it may hold the reason of an earlier failed write.
TEST(Mem, FailuresLeaveErrnoAlone) {
  Mem m{};
  {
    FailAllocs fail(&m, 0, FailAllocs::kForever);
    errno = ENOSPC;
    EXPECT_EQ(mem_alloc(&m, 64), nullptr);
    EXPECT_EQ(mem_calloc(&m, 8, 8), nullptr);
    EXPECT_EQ(mem_realloc(&m, nullptr, 64), nullptr);
    EXPECT_EQ(mem_pool_reserve(&m, 1 << 20), nullptr);
    EXPECT_EQ(errno, ENOSPC);
  }
  errno = EPIPE;
  EXPECT_EQ(mem_alloc(&m, SIZE_MAX / 2), nullptr);  // more than any address space
  EXPECT_EQ(mem_realloc(&m, nullptr, SIZE_MAX / 2), nullptr);
  EXPECT_EQ(errno, EPIPE);
  mem_destroy(&m);
}

TEST(Mem, FreeIgnoresNull) {
  Mem m{};
  mem_free(&m, nullptr);
  mem_pool_release(&m, nullptr);
  mem_destroy(&m);
  SUCCEED();
}

// An allocator's own pools, none left when a test ends.
class MemPool : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(mem_pool_count(&m_), 0);
    mem_destroy(&m_);
  }
  Mem m_{};
};

TEST_F(MemPool, ReserveAndReleaseAreCounted) {
  void* a = mem_pool_reserve(&m_, 1000);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(mem_pool_count(&m_), 1);
  void* b = mem_pool_reserve(&m_, size_t{3} << 20);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(mem_pool_count(&m_), 2);
  mem_pool_release(&m_, a);
  EXPECT_EQ(mem_pool_count(&m_), 1);
  mem_pool_release(&m_, a);  // a second release of the same base is ignored
  EXPECT_EQ(mem_pool_count(&m_), 1);
  void* c = mem_pool_reserve(&m_, 64);  // the freed place can be reused
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(mem_pool_count(&m_), 2);
  mem_pool_release(&m_, b);
  mem_pool_release(&m_, c);
}

// A pool grows from its start in whole steps, the last one cut at its end;
// what has grown is zero-filled and writable, and keeps what was written.
TEST_F(MemPool, GrowsInStepsAndIsZeroFilledAndWritable) {
  const size_t bytes = (size_t{5} << 20) + 12345;  // crosses huge-page boundaries
  auto* p = static_cast<unsigned char*>(mem_pool_reserve(&m_, bytes));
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
    const uint64_t attempts_before = m_.attempts;
    const size_t now = mem_pool_grow(&m_, p, row.ask);
    EXPECT_EQ(now, row.usable);
    EXPECT_EQ(m_.attempts - attempts_before, row.attempts);
    for (size_t i = usable; i < now; i += 4093) ASSERT_EQ(p[i], 0) << i;
    if (now > usable) {
      EXPECT_EQ(p[now - 1], 0);
    }
    std::memset(p + usable, 0xA5, now - usable);
    EXPECT_EQ(p[0], 0xA5);  // what was written before is kept
    usable = now;
  }
  EXPECT_EQ(p[bytes - 1], 0xA5);
  mem_pool_release(&m_, p);
}

// A growth that fails (the hook, or more than the pool holds) is a refusal and
// leaves the pool as it was; a later one may succeed. Neither a pointer that
// starts no pool nor a released pool grows, and asking makes no attempt.
TEST_F(MemPool, FailedGrowthChangesNothing) {
  const size_t bytes = 3 * MEM_POOL_STEP;
  auto* p = static_cast<unsigned char*>(mem_pool_reserve(&m_, bytes));
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(mem_pool_grow(&m_, p, 10), MEM_POOL_STEP);
  p[5] = 9;
  {
    FailAllocs fail(&m_, 0, 0);
    EXPECT_EQ(mem_pool_grow(&m_, p, MEM_POOL_STEP + 1), MEM_POOL_STEP);
    EXPECT_EQ(m_.failures, 1u);
    EXPECT_EQ(m_.refused, 1u);
  }
  const uint64_t attempts = m_.attempts, refused = m_.refused;
  EXPECT_EQ(mem_pool_grow(&m_, p, bytes + 1), MEM_POOL_STEP);
  EXPECT_EQ(m_.attempts, attempts + 1);
  EXPECT_EQ(m_.refused, refused + 1);
  EXPECT_EQ(mem_pool_grow(&m_, p, MEM_POOL_STEP + 1), 2 * MEM_POOL_STEP);  // the next try succeeds
  EXPECT_EQ(p[5], 9);
  EXPECT_EQ(p[MEM_POOL_STEP], 0);

  const uint64_t attempts_after = m_.attempts;
  EXPECT_EQ(mem_pool_grow(&m_, p + 4096, 1), 0u);
  mem_pool_release(&m_, p);
  EXPECT_EQ(mem_pool_grow(&m_, p, 1), 0u);
  EXPECT_EQ(m_.attempts, attempts_after);
}

// Records whose arrays come from a pool are released through mem_free like any
// other; for a pool interior that must do nothing (the pool still owns the
// block, and a real free of an interior pointer would corrupt the heap).
TEST_F(MemPool, FreeIgnoresPoolInteriors) {
  const size_t bytes = 8192;
  auto* p = static_cast<unsigned char*>(mem_pool_reserve(&m_, bytes));
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(mem_pool_grow(&m_, p, bytes), bytes);
  EXPECT_TRUE(mem_in_pool(&m_, p));
  EXPECT_TRUE(mem_in_pool(&m_, p + 16));
  EXPECT_TRUE(mem_in_pool(&m_, p + bytes - 1));
  EXPECT_FALSE(mem_in_pool(&m_, p + bytes));
  EXPECT_FALSE(mem_in_pool(&m_, p - 1));
  p[16] = 7;
  mem_free(&m_, p);
  mem_free(&m_, p + 16);
  mem_free(&m_, p + bytes - 8);
  EXPECT_EQ(p[16], 7);  // still mapped and untouched
  EXPECT_EQ(mem_pool_count(&m_), 1);
  mem_pool_release(&m_, p + 16);  // not a pool's base: ignored
  EXPECT_EQ(mem_pool_count(&m_), 1);
  mem_pool_release(&m_, p);
  EXPECT_FALSE(mem_in_pool(&m_, p + 16));

  void* heap = mem_alloc(&m_, 32);  // an ordinary block is no pool interior
  EXPECT_FALSE(mem_in_pool(&m_, heap));
  mem_free(&m_, heap);
}

// Many pools at once (a long ring has thousands of blocks): every one is
// found by its first and last byte and no address just outside any is, while
// pools come and go in an order unrelated to their addresses.
TEST_F(MemPool, ManyPoolsAreEachFoundUntilReleased) {
  constexpr int kPools = 300;
  constexpr size_t kBytes = 3 * 4096;
  std::vector<unsigned char*> pools;
  for (int k = 0; k < kPools; ++k) {
    pools.push_back(static_cast<unsigned char*>(mem_pool_reserve(&m_, kBytes)));
    ASSERT_NE(pools.back(), nullptr) << k;
  }
  EXPECT_EQ(mem_pool_count(&m_), kPools);
  auto found = [&](const std::vector<bool>& live) {
    for (int k = 0; k < kPools; ++k) {
      unsigned char* p = pools[size_t(k)];
      if (mem_in_pool(&m_, p) != live[size_t(k)] || mem_in_pool(&m_, p + kBytes - 1) != live[size_t(k)])
        return k;
      // The byte after each pool: another pool's first byte at most.
      if (mem_in_pool(&m_, p + kBytes) &&
          std::find(pools.begin(), pools.end(), p + kBytes) == pools.end())
        return k;
    }
    return -1;
  };
  std::vector<bool> live(kPools, true);
  EXPECT_EQ(found(live), -1);
  for (int k = 0; k < kPools; k += 3) {  // every third, then the rest from the top
    mem_pool_release(&m_, pools[size_t(k)]);
    live[size_t(k)] = false;
  }
  EXPECT_EQ(found(live), -1);
  for (int k = kPools - 1; k >= 0; --k) {
    if (!live[size_t(k)]) continue;
    mem_pool_release(&m_, pools[size_t(k)]);
    live[size_t(k)] = false;
  }
  EXPECT_EQ(found(live), -1);
}

TEST_F(MemPool, FailuresGiveNullAndNoPool) {
  {
    FailAllocs fail(&m_, 0, 0);
    EXPECT_EQ(mem_pool_reserve(&m_, 4096), nullptr);
    EXPECT_EQ(m_.failures, 1u);
  }
  EXPECT_EQ(mem_pool_count(&m_), 0);
  const uint64_t attempts = m_.attempts;
  EXPECT_EQ(mem_pool_reserve(&m_, 0), nullptr);
  EXPECT_EQ(mem_pool_reserve(&m_, SIZE_MAX), nullptr);
  EXPECT_EQ(m_.attempts, attempts + 2);  // each request is one attempt
  EXPECT_EQ(mem_pool_count(&m_), 0);
}

// A holder that releases a pool block and asks for one of the same size gets
// that block back, zeroed; any other request is an ordinary calloc. Either way
// it is one allocation attempt, so failure injection still reaches it.
TEST_F(MemPool, CallocReuseHandsBackOnlyASameSizePoolBlock) {
  auto* pool = static_cast<uint64_t*>(mem_pool_reserve(&m_, 64 * sizeof(uint64_t)));
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(mem_pool_grow(&m_, pool, 64 * sizeof(uint64_t)), 64 * sizeof(uint64_t));
  uint64_t* block = pool + 8;  // a 16-word block inside the pool
  block[3] = 42;

  const uint64_t attempts = m_.attempts;
  auto* same = static_cast<uint64_t*>(mem_calloc_reuse(&m_, block, 16 * 8, 16, 8));
  EXPECT_EQ(same, block);
  EXPECT_EQ(same[3], 0u);
  EXPECT_EQ(m_.attempts, attempts + 1);

  auto* other = static_cast<uint64_t*>(mem_calloc_reuse(&m_, block, 16 * 8, 17, 8));  // other size
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(mem_in_pool(&m_, other));
  mem_free(&m_, other);

  uint64_t* heap = static_cast<uint64_t*>(mem_alloc(&m_, 16 * 8));
  mem_free(&m_, heap);  // a released heap block is never touched again
  auto* fresh = static_cast<uint64_t*>(mem_calloc_reuse(&m_, heap, 16 * 8, 16, 8));
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(mem_in_pool(&m_, fresh));
  mem_free(&m_, fresh);

  {
    FailAllocs fail(&m_, 0, 0);
    EXPECT_EQ(mem_calloc_reuse(&m_, block, 16 * 8, 16, 8), nullptr);
  }
  void* empty = mem_calloc_reuse(&m_, nullptr, 0, 0, 8);  // like calloc(0, 8)
  mem_free(&m_, empty);
  mem_pool_release(&m_, pool);
}

// An allocator that goes with pools still live (a run that ends without
// releasing its blocks) gives them all back, and is then a fresh allocator:
// no pool, no hook, counting from 0.
TEST(MemDestroy, ReturnsEveryPoolAndLeavesAFreshAllocator) {
  Recorder rec;
  Mem m{};
  m.fail = &RecordAndMaybeFail;
  m.fail_ctx = &rec;
  unsigned char* pools[3];
  for (unsigned char*& p : pools) {
    p = static_cast<unsigned char*>(mem_pool_reserve(&m, 2 * MEM_POOL_STEP));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(mem_pool_grow(&m, p, 1), MEM_POOL_STEP);
  }
  ASSERT_EQ(mem_pool_count(&m), 3);
  mem_destroy(&m);
  EXPECT_EQ(mem_pool_count(&m), 0);
  for (unsigned char* p : pools) EXPECT_FALSE(mem_in_pool(&m, p));
  EXPECT_EQ(m.attempts, 0u);
  EXPECT_EQ(m.fail, nullptr);
  const size_t seen = rec.seen.size();
  void* again = mem_pool_reserve(&m, 4096);  // usable again, without the old hook
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(rec.seen.size(), seen);
  mem_pool_release(&m, again);
  mem_destroy(&m);
}

}  // namespace
