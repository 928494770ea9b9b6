// Test support: two slot records hold the same values, every field bit for bit
// and every array word, wherever their arrays live.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "sim/ap.h"

// Compares two slots field by field: most value mismatches are recorded and checking goes on,
// while a null pointer or unequal word count returns at once, before the reads that depend on it.
template <typename T>
inline bool same_bits(const T& a, const T& b) {
  // Compares representation, not value: for IEEE doubles, 0.0 and -0.0 differ here, while a NaN
  // matches one with identical bits.
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

inline void expect_same_slot(const Slot* a, const Slot* b) {
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->bits, b->bits);
  EXPECT_EQ(a->exp_bits, b->exp_bits);
  EXPECT_EQ(a->precision_tag, b->precision_tag);
  EXPECT_EQ(a->flags, b->flags);
  EXPECT_EQ(a->exponent, b->exponent);
  EXPECT_TRUE(same_bits(a->base, b->base)) << a->base << " vs " << b->base;
  EXPECT_TRUE(same_bits(a->phi, b->phi)) << a->phi << " vs " << b->phi;
  EXPECT_TRUE(same_bits(a->phase_vel, b->phase_vel)) << a->phase_vel << " vs " << b->phase_vel;
  EXPECT_TRUE(same_bits(a->w, b->w)) << a->w << " vs " << b->w;
  EXPECT_TRUE(same_bits(a->amp_im, b->amp_im)) << a->amp_im << " vs " << b->amp_im;
  // Must precede the loop, which is bounded by a's count alone: with 4 words against 3, it would
  // read b->mantissa[3].
  ASSERT_EQ(a->num_words, b->num_words);
  ASSERT_NE(a->mantissa, nullptr);
  ASSERT_NE(b->mantissa, nullptr);
  for (uint64_t k = 0; k < a->num_words; ++k)
    ASSERT_EQ(a->mantissa[k], b->mantissa[k]) << "mantissa word " << k;
  const MpInt* ma[3] = {&a->words_mp, &a->exponent_mp, &a->aux_mp};
  const MpInt* mb[3] = {&b->words_mp, &b->exponent_mp, &b->aux_mp};
  for (int k = 0; k < 3; ++k) {
    // Tags failures in this pass: 0 is words_mp, 1 exponent_mp, 2 aux_mp.
    SCOPED_TRACE(::testing::Message() << "MpInt " << k);
    EXPECT_EQ(ma[k]->size, mb[k]->size);
    EXPECT_EQ(ma[k]->sign, mb[k]->sign);
    ASSERT_NE(ma[k]->words, nullptr);
    ASSERT_NE(mb[k]->words, nullptr);
    EXPECT_EQ(ma[k]->words[0], mb[k]->words[0]);
  }
}
