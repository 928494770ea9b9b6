/*
 * Sets up and releases a run's context and memoises its step constants.
 */
#include "sim/context.h"

#include <bit>

void sim_context_init(SimContext* ctx, uint32_t seed, const XmMath* math) {
  *ctx = SimContext{};
  ctx->rng = seed;
  ctx->math = math ? math : xm_math(XM_AUTO);
}

void sim_context_destroy(SimContext* ctx) {
  mem_destroy(&ctx->mem);
}

const SimStepConstants& sim_step_constants(SimContext* ctx, double dt) {
  SimStepMemo& m = ctx->step_memo;
  const uint64_t key = std::bit_cast<uint64_t>(dt);
  const size_t i = (key ^ (key >> 29) ^ (key >> 41)) & 7;
  // Key 0 is also dt 0.0, so without valid a zeroed entry would give decay 0, not 1.
  if (!m.valid[i] || m.key[i] != key) {
    m.key[i] = key;
    m.value[i] = SimStepConstants{dt / 6.0, xm_exp(ctx->math, -0.05 * dt)};
    m.valid[i] = true;
  }
  // A later dt hashing to this entry overwrites the referenced values.
  return m.value[i];
}
