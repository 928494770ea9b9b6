#include "sim/lattice.h"

#include <cstring>

#include "base/mem.h"
#include "base/rand15.h"
#include "sim/context.h"

namespace {

/*
** A block's pool: its BLOCK_SLOTS slot records, then its slots' arrays in
** groups of eight consecutive slots. Slot p has bits 4096 + 64 (p % 8) and
** exp_bits 16 + 2 (p % 8), hence 64 + p % 8 mantissa words; a group holds the
** eight mantissas (540 words, slot k's at kGroupOffset[k]), then the eight
** exponent words, the eight word-count words and the eight aux words: 564
** words. The records' part and the arrays' part are whole pages (608 and 2256
** of them, 11.2 MiB in all), and blocks begin at multiples of 8 slots, so p % 8
** is the slot index's.
*/
constexpr int32_t kGroupOffset[8] = {0, 64, 129, 195, 262, 330, 399, 469};
constexpr size_t kGroupMantissaWords = 540;
constexpr size_t kGroupWords = kGroupMantissaWords + 3 * 8;
constexpr size_t kRecordBytes = sizeof(Slot) * size_t{BLOCK_SLOTS};
constexpr size_t kBlockBytes =
    kRecordBytes + size_t{BLOCK_SLOTS / 8} * kGroupWords * sizeof(uint64_t);
constexpr uint32_t kDrawsPerSlot = 7;  // r1 .. r7 of ap_init
static_assert(kRecordBytes % 4096 == 0 && kBlockBytes % 4096 == 0 && BLOCK_SLOTS % 8 == 0);

inline int32_t slot_bits(int32_t p) {
  return 4096 + 64 * (p % 8);
}
inline int32_t slot_exp_bits(int32_t p) {
  return 16 + 2 * (p % 8);
}

/*
** Slot p's four arrays, in the pool of its block (the one being filled): all
** of them when the pool is usable up to the last of them (growing it if need
** be), else none. A pool that cannot grow thus refuses exactly the arrays it
** would have served, and the next slot asks again.
*/
ApArrays slot_arrays(SlotChunk* chunk, int32_t p) {
  const int32_t q = p & (BLOCK_SLOTS - 1);
  const int32_t k = q % 8;
  const size_t group = kRecordBytes / sizeof(uint64_t) + size_t(q / 8) * kGroupWords;
  const size_t aux = group + kGroupMantissaWords + 16 + size_t(k);  // its highest word
  const size_t need = (aux + 1) * sizeof(uint64_t);
  Slot* block = chunk->blocks[p >> BLOCK_SHIFT];
  if (need > chunk->usable) {
    chunk->usable = mem_pool_grow(&chunk->ctx->mem, block, need);
    if (need > chunk->usable) return ApArrays{};
  }
  uint64_t* words = reinterpret_cast<uint64_t*>(block) + group;
  ApArrays arrays{};
  arrays.mantissa = words + kGroupOffset[k];
  arrays.exponent_word = words + kGroupMantissaWords + k;
  arrays.words_word = words + kGroupMantissaWords + 8 + k;
  arrays.aux_word = words + kGroupMantissaWords + 16 + k;
  return arrays;
}

// Reserves block b's pool and makes its records' part usable; false, with
// nothing kept, when either cannot be had.
bool make_block(SlotChunk* chunk, int32_t b) {
  Mem* mem = &chunk->ctx->mem;
  void* pool = mem_pool_reserve(mem, kBlockBytes);
  if (!pool) return false;
  const size_t usable = mem_pool_grow(mem, pool, kRecordBytes);
  if (usable < kRecordBytes) {
    mem_pool_release(mem, pool);
    return false;
  }
  chunk->blocks[b] = static_cast<Slot*>(pool);
  chunk->usable = usable;
  return true;
}

}  // namespace

Lattice* lattice_init(SimContext* ctx, int32_t instances, int32_t slots_per_instance) {
  const int64_t n = int64_t{instances} * slots_per_instance;
  if (instances < 0 || slots_per_instance < 0 || n > INT32_MAX) return nullptr;
  const int32_t num_chunks = n > CHUNK_SLOTS ? static_cast<int32_t>((n + CHUNK_SLOTS - 1) / CHUNK_SLOTS) : 1;
  Lattice* l = static_cast<Lattice*>(mem_alloc(&ctx->mem, sizeof(Lattice)));
  if (!l) return nullptr;
  std::memset(static_cast<void*>(l), 0, sizeof(Lattice));
  l->ctx = ctx;
  l->instances = instances;
  l->slots_per_instance = slots_per_instance;
  l->var = 1000000.0;
  l->start_ns = rtc_now_ns(&ctx->clock);
  l->num_chunks = num_chunks;
  l->chunks = static_cast<SlotChunk**>(mem_calloc(&ctx->mem, size_t(num_chunks), sizeof(SlotChunk*)));
  if (!l->chunks) {
    mem_free(&ctx->mem, l);
    return nullptr;
  }
  return l;
}

/*
** Making a slot draws only when it has its mantissa, and every slot's bits
** (4096 and up) give it mantissa words: when every allocation succeeds each
** slot takes exactly seven draws. So the draws of slot p are draws 7p .. 7p + 6
** counted from the state at creation, and the context's generator can jump
** past all 7 * CHUNK_SLOTS of them at once while the slots are made later, in
** position order, from a kept copy of that state. A slot made without its
** arrays takes no draw, and the slots after it take the draws it left, as
** they would have at creation.
*/
bool lattice_create_chunk(Lattice* l, int32_t c) {
  SimContext* ctx = l->ctx;
  SlotChunk* chunk = static_cast<SlotChunk*>(mem_alloc(&ctx->mem, sizeof(SlotChunk)));
  if (!chunk) return false;
  std::memset(static_cast<void*>(chunk), 0, sizeof(SlotChunk));
  chunk->slot_count = CHUNK_SLOTS;
  chunk->made = 0;
  chunk->ctx = ctx;
  chunk->made_rng = ctx->rng;
  ctx->rng = rand15_skip(ctx->rng, uint64_t{kDrawsPerSlot} * CHUNK_SLOTS);
  l->chunks[c] = chunk;
  return true;
}

// Blocks are made in order, when the first of their slots is: every block
// below the one holding slot `made` is full, and none above it exists.
bool lattice_make_slots(SlotChunk* chunk, int32_t end) {
  if (end > CHUNK_SLOTS) return false;  // no block beyond the table, in any build
  uint32_t rng = chunk->made_rng;
  int32_t p = chunk->made;
  while (p < end) {
    const int32_t b = p >> BLOCK_SHIFT;
    if (!chunk->blocks[b] && !make_block(chunk, b)) break;
    Slot* records = chunk->blocks[b];
    const int32_t stop = end < (b + 1) * BLOCK_SLOTS ? end : (b + 1) * BLOCK_SLOTS;
    for (; p < stop; ++p)
      ap_init_from(chunk->ctx, &records[p & (BLOCK_SLOTS - 1)], slot_bits(p), slot_exp_bits(p),
                   slot_arrays(chunk, p), &rng);
  }
  // The owner hears of every SIM_PROGRESS_SLOT_UNIT slots made: a ring's
  // first step makes all of it, which takes seconds for a large one.
  SimContext* ctx = chunk->ctx;
  if (ctx->progress && p / SIM_PROGRESS_SLOT_UNIT != chunk->made / SIM_PROGRESS_SLOT_UNIT)
    ctx->progress(ctx->progress_user, SIM_PROGRESS_SLOTS,
                  int64_t{p / SIM_PROGRESS_SLOT_UNIT - chunk->made / SIM_PROGRESS_SLOT_UNIT} * SIM_PROGRESS_SLOT_UNIT,
                  0);
  chunk->made = p;
  chunk->made_rng = rng;
  return p >= end;
}

uint64_t lattice_storage_bytes(int64_t slots) {
  if (slots <= 0) return 0;
  const uint64_t blocks = (uint64_t(slots) + BLOCK_SLOTS - 1) / BLOCK_SLOTS;
  const uint64_t chunks = (uint64_t(slots) + CHUNK_SLOTS - 1) / CHUNK_SLOTS;
  return blocks * kBlockBytes + chunks * (sizeof(SlotChunk) + sizeof(SlotChunk*));
}

void lattice_free(Lattice* l) {
  if (!l) return;
  SimContext* ctx = l->ctx;
  for (int32_t c = 0; c < l->num_chunks; ++c) {
    SlotChunk* chunk = l->chunks[c];
    if (!chunk) continue;
    // Only made slots own anything (arrays in their block are released as
    // no-ops, before the block); the records beyond them are never read.
    for (int32_t p = 0; p < chunk->made; ++p) ap_free(ctx, lattice_chunk_record(chunk, p));
    for (Slot* block : chunk->blocks) mem_pool_release(&ctx->mem, block);
    mem_free(&ctx->mem, chunk);
  }
  mem_free(&ctx->mem, l->chunks);
  mem_free(&ctx->mem, l);
}
