// The run's pseudo-random generator.
//
// A linear congruential generator: state = state * 214013 + 2531011 (mod 2^32),
// output (state >> 16) & 0x7FFF, so every draw lies in 0..32767. The run seeds it
// once; the order of draws is part of the program's observable behaviour.
//
// The state is a plain uint32_t that its owner keeps: the run's context
// (sim/context.h), or a copy, from which a chunk replays the draws of its
// slots when it makes them.
#pragma once

#include <cstdint>

constexpr uint32_t RAND15_MUL = 214013u;
constexpr uint32_t RAND15_INC = 2531011u;

// One draw from the generator whose state is *state, which it advances.
inline int rand15_next(uint32_t* state) {
  *state = *state * RAND15_MUL + RAND15_INC;  // wraps mod 2^32
  return static_cast<int>((*state >> 16) & 0x7FFFu);
}

/*
** The state n draws after `state`, in O(log n) steps. One draw is the affine
** map x -> a x + c (mod 2^32); doing (a2, c2) after (a1, c1) is
** x -> a2 a1 x + (a2 c1 + c2). The map of n draws is built from the maps of
** 1, 2, 4, ... draws (each the previous one done twice) for the set bits of n.
** The period is 2^32, so n counts modulo 2^32.
*/
constexpr uint32_t rand15_skip(uint32_t state, uint64_t n) {
  uint32_t acc_a = 1, acc_c = 0;                 // the map of the bits taken so far
  uint32_t pow_a = RAND15_MUL, pow_c = RAND15_INC;  // the map of 2^k draws
  for (; n != 0; n >>= 1) {
    if (n & 1u) {
      acc_a = pow_a * acc_a;
      acc_c = pow_a * acc_c + pow_c;
    }
    pow_c = pow_a * pow_c + pow_c;
    pow_a = pow_a * pow_a;
  }
  return acc_a * state + acc_c;
}
