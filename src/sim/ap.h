// Slot numbers: the slot record and its high-precision amplitude ("APA").
//
// A slot's first amplitude component is 2^exponent * M, where M is the fraction
// whose base-2^64 digits are the mantissa words (word 0 most significant,
// weight 2^-64). It is normalised when the top bit of word 0 is set. Every
// reader takes word 0 alone (ap_to_double) and reads a magnitude: the sign bit
// AP_NEGATIVE is carried but never applied.
//
// Ownership: a Slot owns `mantissa` and the `words` array of each of its three
// MpInt fields; ap_free releases them, never the record's own storage, which
// belongs to its holder (a chunk's slot array, a program-wide constant, or a
// heap record from ap_from_double). A record holds no pointer into itself, so a
// plain byte copy moves its ownership; ap_copy is the deep copy.
//
// Every call takes the run's context (sim/context.h): its allocator, its
// generator and its error lines. Failures write at most one line to the
// context's error sink and leave the record in
// a stated state; nothing here aborts on a failed allocation.
#pragma once

#include <bit>
#include <cstdint>

struct SimContext;

// A small multiword integer. Every MpInt the system makes has size 1.
struct MpInt {
  uint64_t* words;  // owned; null when size is 0 or the allocation failed
  uint64_t size;    // number of words
  uint8_t sign;     // 1 when negative
};

// Flag bits of Slot::flags.
constexpr uint32_t AP_NEGATIVE = 0x01;   // the last written real part was negative
constexpr uint32_t SLOT_FROZEN = 0x02;   // never advanced
constexpr uint32_t AP_OVERFLOW = 0x04;   // a carry met the exponent's upper bound
constexpr uint32_t AP_UNDERFLOW = 0x08;  // normalisation met the lower bound
constexpr uint32_t SLOT_LOCKED = 0x10;   // set by the domain lock
constexpr uint32_t SLOT_QUANTUM = 0x20;  // shown as "[Q]" in the slot report
constexpr uint32_t SLOT_SKIP_MASK = SLOT_FROZEN | AP_OVERFLOW | SLOT_LOCKED;  // 0x16

struct Slot {
  uint64_t* mantissa;     // num_words words, owned
  MpInt words_mp;         // holds num_words
  MpInt exponent_mp;      // |exponent| and its sign, kept in step with exponent
  int16_t precision_tag;  // 4096; copied, never interpreted
  uint32_t flags;
  MpInt aux_mp;  // holds zero
  uint64_t num_words;
  int64_t exponent;
  float base;  // near the golden ratio; perturbed by the fold
  int32_t bits;
  int32_t exp_bits;  // exponent bounds of ap_add are +-2^(exp_bits-1)
  double phi;        // phase, radians
  double phase_vel;  // rate of change of phi
  double w;          // natural frequency
  double amp_im;     // second amplitude component
};

// (bits + 63) / 64 with truncating division; negative results count as 0.
uint64_t ap_words_for_bits(int32_t bits);

// Initialises fresh storage (its old contents are overwritten, not released):
// allocates the four arrays, then draws seven values of the context's generator for the random
// fill. exp_bits must lie in 1..62. On a failed mantissa allocation it writes
// "Error: Failed to allocate mantissa." and makes no draw. Returns rec.
Slot* ap_init(SimContext* ctx, Slot* rec, int32_t bits, int32_t exp_bits);

// The four arrays of one record, all zero-filled; any may be null, which is
// treated exactly like a failed allocation of that array in ap_init.
struct ApArrays {
  uint64_t* mantissa;  // ap_words_for_bits(bits) words
  uint64_t* exponent_word;
  uint64_t* words_word;
  uint64_t* aux_word;
};
// ap_init with arrays that the caller provides (a chunk serves them from a pool).
Slot* ap_init_with(SimContext* ctx, Slot* rec, int32_t bits, int32_t exp_bits, ApArrays arrays);
// ap_init_with drawing from the generator state *rng (see rand15_next), which it
// advances, instead of the context's generator: seven draws when the record
// has its mantissa, none without.
Slot* ap_init_from(SimContext* ctx, Slot* rec, int32_t bits, int32_t exp_bits, ApArrays arrays,
                   uint32_t* rng);

// Deep copy of every field: releases dst's arrays first, then allocates its own.
// A failed mantissa allocation writes "Error: ap_copy alloc failed." and leaves
// dst with the source's scalar fields, no arrays and num_words 0. A source
// without a mantissa array gives a destination without one. dst == src is a no-op.
void ap_copy(SimContext* ctx, Slot* dst, const Slot* src);

// Deep copy of one MpInt; a failed allocation leaves dst empty (size 0) with the
// source's sign, silently. Words missing from the source copy as zeros.
void mp_copy(SimContext* ctx, MpInt* dst, const MpInt* src);

// Releases the four arrays; null and repeated calls are harmless. Every other
// field keeps its value.
void ap_free(SimContext* ctx, Slot* rec);

// Writes |e| into word 0 of an exponent mirror (when it has its word) and the
// sign of e into its sign (always).
inline void ap_set_exponent_mirror(MpInt* m, int64_t e) {
  if (m->words && m->size > 0)
    m->words[0] = e < 0 ? uint64_t{0} - static_cast<uint64_t>(e) : static_cast<uint64_t>(e);
  m->sign = e < 0 ? 1 : 0;
}

// pow(2.0, e) for an integral exponent, bit for bit: exact powers of two down to
// the smallest subnormal, 0 below it, infinity above the largest finite power.
inline double ap_pow2(int64_t e) {
  if (e >= -1022 && e <= 1023) return std::bit_cast<double>(static_cast<uint64_t>(e + 1023) << 52);
  if (e >= -1074 && e < -1022) return std::bit_cast<double>(uint64_t{1} << (e + 1074));
  return e > 0 ? __builtin_inf() : 0.0;
}

// The record's value as a double magnitude: 2^exponent * (word 0 / 2^64), 0.0
// for a null record or one without mantissa words. Computed as the product of
// the exact power of two and the scaled word, which is exactly what
// pow(2.0, exponent) * (word0 * 2^-64) gives.
inline double ap_to_double(const Slot* rec) {
  if (!rec || rec->num_words == 0 || !rec->mantissa) return 0.0;
  double q = static_cast<double>(rec->mantissa[0]) * 0x1p-64;
  return ap_pow2(rec->exponent) * q;
}

// --- Mantissa arithmetic ---------------------------------------------------

// Logical right shift of a word array by `shift` bits toward its less
// significant end; zeros enter at the top, bits leaving the last word are lost.
// shift <= 0 or count == 0 changes nothing.
void ap_shift_right(uint64_t* words, uint64_t count, int64_t shift);

// a += |b| as magnitudes: exponent alignment, carry, normalisation, and the
// flags AP_OVERFLOW / AP_UNDERFLOW at the bounds +-2^(a.exp_bits-1). Unequal
// word counts write "Error: Unaligned word counts." and leave a unchanged.
// a and b may be the same record. Signs play no part.
void ap_add(SimContext* ctx, Slot* a, const Slot* b);

// A new heap record holding x at the given precision (seven draws through its
// ap_init), or null when its storage, its mantissa or a finite value is missing
// (x NaN or infinite). Zero keeps the random initial word 0 and exponent. The
// caller releases the result with ap_free and then mem_free.
Slot* ap_from_double(SimContext* ctx, double x, int32_t bits, int32_t exp_bits);
