#include <cmath>
#include <cstring>

#include "sim/ap.h"
#include "base/mem.h"
#include "sim/context.h"

namespace {

// Shift left by s bits (s < 64 * count) toward word 0; bits leaving word 0 are
// lost, zeros enter at the end. Used by normalisation only where the top s bits
// are known to be zero.
void shift_left(uint64_t* words, uint64_t count, uint64_t s) {
  uint64_t q = s / 64, r = s % 64;
  if (q > 0) {
    for (uint64_t i = 0; i + q < count; ++i) words[i] = words[i + q];
    for (uint64_t i = count - q; i < count; ++i) words[i] = 0;
  }
  if (r > 0) {
    for (uint64_t i = 0; i + 1 < count; ++i)
      words[i] = (words[i] << r) | (words[i + 1] >> (64 - r));
    words[count - 1] <<= r;
  }
}

// Leading zero bits of the whole mantissa; 64 * count when it is all zero.
uint64_t leading_zeros(const uint64_t* words, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i)
    if (words[i]) return 64 * i + static_cast<uint64_t>(__builtin_clzll(words[i]));
  return 64 * count;
}

}  // namespace

void ap_shift_right(uint64_t* words, uint64_t count, int64_t shift) {
  if (shift <= 0 || count == 0) return;
  uint64_t q = static_cast<uint64_t>(shift) / 64, r = static_cast<uint64_t>(shift) % 64;
  if (q >= count) {  // shift >= 64 * count, written so it cannot overflow
    std::memset(words, 0, count * sizeof(uint64_t));
    return;
  }
  if (q > 0) {
    for (uint64_t i = count - 1; i >= q; --i) words[i] = words[i - q];
    for (uint64_t i = 0; i < q; ++i) words[i] = 0;
  }
  if (r > 0) {
    for (uint64_t i = count - 1; i >= 1; --i)
      words[i] = (words[i - 1] << (64 - r)) | (words[i] >> r);
    words[0] >>= r;
  }
}

/*
** a += |b|. With H = 2^(exp_bits-1) of a: align to the larger exponent
** (truncating the smaller operand), add word by word from the least
** significant, absorb a carry out of word 0 by one right shift unless the
** exponent is already at H (then AP_OVERFLOW), and normalise by left shifts
** while the exponent is above -H (else AP_UNDERFLOW). A zero word 0 at the end
** sets the exponent to 0. Normalisation is done as one shift of the counted
** leading zeros, which ends in the same state as shifting one bit per pass.
*/
void ap_add(SimContext* ctx, Slot* a, const Slot* b) {
  if (a->num_words != b->num_words) {
    sim_error(ctx, "Error: Unaligned word counts.\n");
    return;
  }
  Slot t{};
  ap_copy(ctx, &t, b);  // private copy: b may be a itself, and must stay unchanged
  const uint64_t n = a->num_words;
  if (n > 0 && (!a->mantissa || !t.mantissa || t.num_words != n)) {
    ap_free(ctx, &t);  // no words to add: a stays as it was
    return;
  }
  // exp_bits is 1..62 for every record ap_init makes; a zeroed record is read as 1.
  const int32_t eb = a->exp_bits < 1 ? 1 : (a->exp_bits > 62 ? 62 : a->exp_bits);
  const int64_t H = int64_t{1} << (eb - 1);

  int64_t d;
  if (__builtin_sub_overflow(a->exponent, b->exponent, &d))
    d = a->exponent > 0 ? INT64_MAX : INT64_MIN;
  if (d > 0) {
    ap_shift_right(t.mantissa, n, d);
  } else if (d < 0) {
    ap_shift_right(a->mantissa, n, d == INT64_MIN ? INT64_MAX : -d);
    a->exponent = b->exponent;
  }

  uint64_t carry = 0;
  for (uint64_t i = n; i-- > 0;) {
    uint64_t old = a->mantissa[i];
    uint64_t s = old + t.mantissa[i] + carry;
    carry = (s < old || (s == old && carry)) ? 1 : 0;
    a->mantissa[i] = s;
  }
  if (carry) {
    if (a->exponent < H) {
      a->exponent += 1;
      ap_shift_right(a->mantissa, n, 1);
      a->mantissa[0] |= uint64_t{1} << 63;
    } else {
      a->flags |= AP_OVERFLOW;  // the sum keeps its wrapped words
    }
  }

  if (n > 0) {
    uint64_t z = leading_zeros(a->mantissa, n);
    if (z > 0) {
      // Passes allowed before the exponent reaches -H.
      uint64_t room =
          a->exponent > -H ? static_cast<uint64_t>(a->exponent) + static_cast<uint64_t>(H) : 0;
      if (z < 64 * n && z <= room) {
        shift_left(a->mantissa, n, z);
        a->exponent -= static_cast<int64_t>(z);
      } else {
        if (room >= 64 * n) room = 64 * n;  // beyond that only zeros move
        if (room > 0) shift_left(a->mantissa, n, room);
        a->exponent = a->exponent > -H ? -H : a->exponent;
        a->flags |= AP_UNDERFLOW;
      }
    }
    if (a->mantissa[0] == 0) a->exponent = 0;
  }
  ap_set_exponent_mirror(&a->exponent_mp, a->exponent);
  ap_free(ctx, &t);
}

Slot* ap_from_double(SimContext* ctx, double x, int32_t bits, int32_t exp_bits) {
  Slot* rec = static_cast<Slot*>(mem_alloc(&ctx->mem, sizeof(Slot)));
  if (!rec) return nullptr;
  Slot tmp;
  ap_init(ctx, &tmp, bits, exp_bits);
  std::memcpy(static_cast<void*>(rec), &tmp, sizeof(Slot));  // the move: tmp is now dead
  if (!rec->mantissa || !std::isfinite(x)) {
    ap_free(ctx, rec);
    mem_free(&ctx->mem, rec);
    return nullptr;
  }
  if (x == 0.0) return rec;
  int e = 0;
  double f = std::frexp(x, &e);
  if (rec->num_words > 0) rec->mantissa[0] = static_cast<uint64_t>(std::fabs(f) * 0x1p64);
  rec->exponent = e;
  if (x < 0) rec->flags |= AP_NEGATIVE;
  ap_set_exponent_mirror(&rec->exponent_mp, rec->exponent);
  return rec;
}
