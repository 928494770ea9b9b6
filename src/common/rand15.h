// The process-wide pseudo-random generator.
//
// A linear congruential generator: state = state * 214013 + 2531011 (mod 2^32),
// output (state >> 16) & 0x7FFF, so every draw lies in 0..32767. The run seeds it
// once; the order of draws is part of the program's observable behaviour.
#pragma once

#include <cstdint>

extern uint32_t g_rand15_state;

inline void rand15_seed(uint32_t seed) {
  g_rand15_state = seed;
}

inline int rand15() {
  g_rand15_state = g_rand15_state * 214013u + 2531011u;  // wraps mod 2^32
  return static_cast<int>((g_rand15_state >> 16) & 0x7FFFu);
}

// The raw state, for tests that count or replay draws.
inline uint32_t rand15_state() {
  return g_rand15_state;
}
