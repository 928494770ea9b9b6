#include "base/mem.h"
#include "base/rand15.h"
#include "sim/lattice.h"

namespace {
// Fibonacci F1..F16 in single precision, indexed by source index % 16.
constexpr float FOLD_FIB[16] = {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987};

// Pair i of the fold: slot m + i becomes the perturbed copy of slot i.
void fold_pair(Lattice* l, int64_t m, int64_t i) {
  Slot* src = lattice_get_slot(l, static_cast<int32_t>(i));
  Slot* dst = lattice_get_slot(l, static_cast<int32_t>(m + i));  // may create a chunk
  if (!src || !dst) return;
  SimContext* ctx = l->ctx;
  ap_copy(ctx, dst, src);
  const double x = static_cast<double>(FOLD_FIB[i % 16]) * 0.01;
  Slot* tmp = ap_from_double(ctx, x, dst->bits, dst->exp_bits);
  if (tmp) {
    ap_add(ctx, dst, tmp);
    ap_free(ctx, tmp);
    mem_free(&ctx->mem, tmp);
  }
  const int u = rand15_next(&ctx->rng);
  dst->phi = dst->phi + (u / 32767.0 - 0.5) * 0.1;
  const int u2 = rand15_next(&ctx->rng);
  dst->base = dst->base + static_cast<float>(u2 / 32767.0 * 0.001);
}

}  // namespace

/*
** Doubling: slot m + i (m the old slot count) becomes a deep copy of slot i,
** plus 0.01 * FOLD_FIB[i % 16] added as a high-precision magnitude, with phi
** moved by (U / 32767 - 0.5) * 0.1 and base raised by (U' / 32767) * 0.001
** narrowed to float. Draws per pair: seven for the addend, then U, then U'. A
** pair with a missing slot is passed over without draws. The table only grows:
** its entries keep their chunks, so no slot moves. The loop grows with the
** ring: every FOLD_STOP_PAIRS pairs it looks at the context's stop flag, and
** ends there when a stop is wanted, and tells the context's progress hook
** how far it has come.
*/
bool prismatic_fold(Lattice* l) {
  const int64_t old = l->instances;
  const int64_t doubled = 2 * old;
  const int64_t s = l->slots_per_instance;
  if (doubled > FOLD_MAX_INSTANCES) return true;
  if (old <= 0 || s <= 0 || s * doubled > INT32_MAX) return true;  // no slots, or indices beyond 32 bits

  const int32_t old_chunks = l->num_chunks;
  const int64_t m = s * old;
  const int64_t needed64 = (s * doubled + CHUNK_SLOTS - 1) / CHUNK_SLOTS;
  const int32_t needed = static_cast<int32_t>(needed64 > old_chunks ? needed64 : old_chunks);
  auto* table =
      static_cast<SlotChunk**>(mem_realloc(&l->ctx->mem, l->chunks, sizeof(SlotChunk*) * size_t(needed)));
  if (!table) {
    sim_error(l->ctx, "Failed to allocate for folding\n");
    return true;
  }
  for (int32_t c = old_chunks; c < needed; ++c) table[c] = nullptr;
  l->chunks = table;
  l->instances = static_cast<int32_t>(doubled);
  l->num_chunks = needed;

  // Stripes of FOLD_STOP_PAIRS pairs, the stop asked for between them: no
  // test inside the loop over pairs.
  for (int64_t stripe = 0; stripe < m; stripe += FOLD_STOP_PAIRS) {
    if (stripe > 0 && sim_stopped(l->ctx)) return false;
    if (l->ctx->progress) l->ctx->progress(l->ctx->progress_user, SIM_PROGRESS_FOLD, stripe, m);
    const int64_t end = m - stripe < FOLD_STOP_PAIRS ? m : stripe + FOLD_STOP_PAIRS;
    for (int64_t i = stripe; i < end; ++i) fold_pair(l, m, i);
  }
  return true;
}
