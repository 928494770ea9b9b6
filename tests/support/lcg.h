// Test support: an independent replay of the run's generator (base/rand15.h),
// state' = state * 214013 + 2531011 (mod 2^32), output bits 16..30 of the new
// state, so tests can predict draws and count how many an operation made.
#pragma once

#include <cstdint>

inline uint32_t lcg_next(uint32_t s) {
  return s * 214013u + 2531011u;
}
inline int lcg_out(uint32_t s) {
  return static_cast<int>((s >> 16) & 0x7FFFu);
}

// A state whose next draw is exactly r: the state after that draw is taken as
// r << 16 and the recurrence is run backwards with the inverse multiplier
// modulo 2^32 (Newton's iteration x <- x (2 - a x) doubles the correct bits).
inline uint32_t lcg_seed_for_draw(int r) {
  uint32_t inv = 214013u;
  for (int i = 0; i < 5; ++i) inv *= 2u - 214013u * inv;
  return ((static_cast<uint32_t>(r) << 16) - 2531011u) * inv;
}

struct Lcg {
  uint32_t state;
  int next() {
    state = lcg_next(state);
    return lcg_out(state);
  }
  void skip(uint64_t n) {
    for (uint64_t k = 0; k < n; ++k) next();
  }
};
