#include "sim/ap.h"

#include <cassert>
#include <cstring>

#include "base/mem.h"
#include "base/rand15.h"
#include "sim/constants.h"
#include "sim/context.h"

namespace {

void mp_release(SimContext* ctx, MpInt* m) {
  mem_free(&ctx->mem, m->words);
  m->words = nullptr;
  m->size = 0;
}

}  // namespace

uint64_t ap_words_for_bits(int32_t bits) {
  int64_t n = (static_cast<int64_t>(bits) + 63) / 64;
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

Slot* ap_init(SimContext* ctx, Slot* rec, int32_t bits, int32_t exp_bits) {
  uint64_t n = ap_words_for_bits(bits);
  ApArrays arrays{};
  arrays.mantissa = static_cast<uint64_t*>(mem_calloc(&ctx->mem, n, sizeof(uint64_t)));
  arrays.exponent_word = static_cast<uint64_t*>(mem_calloc(&ctx->mem, 1, sizeof(uint64_t)));
  arrays.words_word = static_cast<uint64_t*>(mem_calloc(&ctx->mem, 1, sizeof(uint64_t)));
  arrays.aux_word = static_cast<uint64_t*>(mem_calloc(&ctx->mem, 1, sizeof(uint64_t)));
  return ap_init_with(ctx, rec, bits, exp_bits, arrays);
}

/*
** Random fill, seven draws r1..r7 in this order: word 0 = 2^63 + r1*2^32 + r2
** (normalised, r1 in bits 32..46, r2 in bits 0..14); exponent = (r3 mod
** 2^exp_bits) - 2^(exp_bits-1); then base, phi, w and amp_im from r4..r7.
** Without a mantissa array the record keeps all-zero state and draws nothing.
*/
Slot* ap_init_from(SimContext* ctx, Slot* rec, int32_t bits, int32_t exp_bits, ApArrays arrays,
                   uint32_t* rng) {
  assert(rec && rng && exp_bits >= 1 && exp_bits <= 62);
  std::memset(static_cast<void*>(rec), 0, sizeof(Slot));
  rec->bits = bits;
  rec->exp_bits = exp_bits;
  rec->num_words = ap_words_for_bits(bits);
  rec->mantissa = arrays.mantissa;
  rec->exponent_mp = MpInt{arrays.exponent_word, 1, 0};  // size 1 even without its word
  rec->words_mp = MpInt{arrays.words_word, 1, 0};
  rec->aux_mp = MpInt{arrays.aux_word, 1, 0};
  if (!rec->mantissa) {
    sim_error(ctx, "Error: Failed to allocate mantissa.\n");
    return rec;
  }
  if (rec->num_words > 0) {
    uint64_t r1 = static_cast<uint64_t>(rand15_next(rng));
    uint64_t r2 = static_cast<uint64_t>(rand15_next(rng));
    rec->mantissa[0] = (uint64_t{1} << 63) + (r1 << 32) + r2;
  }
  int64_t span = int64_t{1} << exp_bits;
  rec->exponent = static_cast<int64_t>(rand15_next(rng)) % span - (span >> 1);
  rec->precision_tag = 4096;
  rec->base = static_cast<float>((rand15_next(rng) / 32767.0) * 0.01 + SIM_PHI);
  rec->phase_vel = 0.0;
  rec->phi = (rand15_next(rng) / 32767.0) * SIM_TWO_PI;
  rec->w = (rand15_next(rng) / 32767.0) * 0.5 + 1.0;
  rec->amp_im = (rand15_next(rng) / 32767.0) * 0.1;
  ap_set_exponent_mirror(&rec->exponent_mp, rec->exponent);
  if (rec->words_mp.words) rec->words_mp.words[0] = rec->num_words;
  rec->words_mp.sign = 0;
  return rec;
}

Slot* ap_init_with(SimContext* ctx, Slot* rec, int32_t bits, int32_t exp_bits, ApArrays arrays) {
  return ap_init_from(ctx, rec, bits, exp_bits, arrays, &ctx->rng);
}

namespace {

// mp_copy into dst, whose former words (`old`, `old_size` of them) have just
// been released: a word of a chunk's pool comes back to the record that
// released it.
void mp_copy_after_release(SimContext* ctx, MpInt* dst, const MpInt* src, uint64_t* old, uint64_t old_size) {
  dst->words = nullptr;
  dst->size = src->size;
  dst->sign = src->sign;
  if (dst->size == 0) return;
  dst->words = static_cast<uint64_t*>(
      mem_calloc_reuse(&ctx->mem, old, old_size * sizeof(uint64_t), dst->size, sizeof(uint64_t)));
  if (!dst->words) {
    dst->size = 0;
    return;
  }
  if (src->words) std::memcpy(dst->words, src->words, dst->size * sizeof(uint64_t));
}

}  // namespace

void mp_copy(SimContext* ctx, MpInt* dst, const MpInt* src) {
  if (dst == src) return;
  uint64_t* old = dst->words;
  mem_free(&ctx->mem, old);
  mp_copy_after_release(ctx, dst, src, old, dst->size);
}

void ap_copy(SimContext* ctx, Slot* dst, const Slot* src) {
  if (dst == src) return;
  // What dst held, for the blocks of a chunk's pool that it may take back.
  uint64_t* old = dst->mantissa;
  const uint64_t old_words = dst->num_words;
  const MpInt old_exp = dst->exponent_mp, old_num = dst->words_mp, old_aux = dst->aux_mp;
  ap_free(ctx, dst);
  dst->precision_tag = src->precision_tag;
  dst->flags = src->flags;
  dst->num_words = src->num_words;
  dst->exponent = src->exponent;
  dst->base = src->base;
  dst->bits = src->bits;
  dst->exp_bits = src->exp_bits;
  dst->phi = src->phi;
  dst->phase_vel = src->phase_vel;
  dst->w = src->w;
  dst->amp_im = src->amp_im;
  if (src->mantissa) {  // a source without its array (failed init) copies as one
    // A mantissa of a chunk's pool comes back to the record that released it
    // (the fold copies into slots of the chunk): it would otherwise stay
    // resident, unused, until the chunk is released.
    dst->mantissa = static_cast<uint64_t*>(
        mem_calloc_reuse(&ctx->mem, old, old_words * sizeof(uint64_t), src->num_words, sizeof(uint64_t)));
    if (!dst->mantissa) {
      sim_error(ctx, "Error: ap_copy alloc failed.\n");
      dst->num_words = 0;
      return;
    }
    if (src->num_words)
      std::memcpy(dst->mantissa, src->mantissa, src->num_words * sizeof(uint64_t));
  }
  mp_copy_after_release(ctx, &dst->exponent_mp, &src->exponent_mp, old_exp.words, old_exp.size);
  mp_copy_after_release(ctx, &dst->words_mp, &src->words_mp, old_num.words, old_num.size);
  mp_copy_after_release(ctx, &dst->aux_mp, &src->aux_mp, old_aux.words, old_aux.size);
}

void ap_free(SimContext* ctx, Slot* rec) {
  if (!rec) return;
  mem_free(&ctx->mem, rec->mantissa);
  rec->mantissa = nullptr;
  mp_release(ctx, &rec->exponent_mp);
  mp_release(ctx, &rec->words_mp);
  mp_release(ctx, &rec->aux_mp);
  rec->num_words = 0;
}
