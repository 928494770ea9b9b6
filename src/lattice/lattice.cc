#include "lattice/lattice.h"

#include <cassert>
#include <cstring>

#include "common/mem.h"
#include "common/rand15.h"
#include "common/rtc.h"

namespace {

// Slot p of a chunk: bits 4096 + 64 (p % 8), exp_bits 16 + 2 (p % 8), hence
// 64 + p % 8 mantissa words. A group of eight consecutive slots holds 540 words.
constexpr int32_t kGroupWords = 540;
constexpr int32_t kGroupOffset[8] = {0, 64, 129, 195, 262, 330, 399, 469};
constexpr size_t kMantissaPoolWords = size_t{CHUNK_SLOTS / 8} * kGroupWords;
constexpr size_t kWordPoolWords = size_t{3} * CHUNK_SLOTS;
constexpr uint32_t kDrawsPerSlot = 7;  // r1 .. r7 of ap_init

inline int32_t slot_bits(int32_t p) {
  return 4096 + 64 * (p % 8);
}
inline int32_t slot_exp_bits(int32_t p) {
  return 16 + 2 * (p % 8);
}

uint64_t* calloc_words(uint64_t n) {
  return static_cast<uint64_t*>(mem_calloc(n, sizeof(uint64_t)));
}

// Slot p's arrays: its places in the chunk's pools, or, for a pool the chunk
// lacks, arrays of its own allocated in ap_init's order (mantissa, exponent
// word, word-count word, aux word; null where refused). With both pools it
// allocates nothing.
ApArrays slot_arrays(const SlotChunk* chunk, int32_t p) {
  auto* mpool = static_cast<uint64_t*>(chunk->mantissa_pool);
  auto* wpool = static_cast<uint64_t*>(chunk->word_pool);
  ApArrays arrays{};
  arrays.mantissa = mpool ? mpool + size_t(p / 8) * kGroupWords + size_t(kGroupOffset[p % 8])
                          : calloc_words(ap_words_for_bits(slot_bits(p)));
  if (wpool) {
    arrays.exponent_word = wpool + p;
    arrays.words_word = wpool + CHUNK_SLOTS + p;
    arrays.aux_word = wpool + 2 * size_t{CHUNK_SLOTS} + size_t(p);
  } else {
    arrays.exponent_word = calloc_words(1);
    arrays.words_word = calloc_words(1);
    arrays.aux_word = calloc_words(1);
  }
  return arrays;
}

}  // namespace

Lattice* lattice_init(int32_t instances, int32_t slots_per_instance) {
  const int64_t n = int64_t{instances} * slots_per_instance;
  if (instances < 0 || slots_per_instance < 0 || n > INT32_MAX) return nullptr;
  const int32_t num_chunks = n > CHUNK_SLOTS ? static_cast<int32_t>((n + CHUNK_SLOTS - 1) / CHUNK_SLOTS) : 1;
  Lattice* l = static_cast<Lattice*>(mem_alloc(sizeof(Lattice)));
  if (!l) return nullptr;
  std::memset(static_cast<void*>(l), 0, sizeof(Lattice));
  l->instances = instances;
  l->slots_per_instance = slots_per_instance;
  l->var = 1000000.0;
  l->start_ns = rtc_now_ns();
  l->num_chunks = num_chunks;
  l->chunks = static_cast<SlotChunk**>(mem_calloc(size_t(num_chunks), sizeof(SlotChunk*)));
  if (!l->chunks) {
    mem_free(l);
    return nullptr;
  }
  return l;
}

/*
** A chunk's slots take their arrays from two pools when those can be had: all
** mantissas in one block (slot p's at group p / 8, offset kGroupOffset[p % 8],
** so consecutive slots are adjacent) and the one-word MpInt arrays in another
** (exponent words, then word-count words, then the aux words, which stay zero
** and so are never paged in). Fresh pool pages are zero, as ap_init requires.
**
** With both pools, making a slot allocates nothing and always finds its
** mantissa, and every slot's bits (4096 and up) give it mantissa words: each
** slot takes exactly seven draws, whatever happens elsewhere. So the draws of
** slot p are draws 7p .. 7p + 6 counted from the state at creation, and the
** process-wide generator can jump past all 7 * CHUNK_SLOTS of them at once
** while the slots are made later, in position order, from a kept copy of that
** state.
**
** Without a pool every slot allocates its own arrays, in ap_init's order, and a
** slot whose mantissa fails takes no draw, so the later slots' draws depend on
** the allocator: such a chunk makes all its slots here.
*/
bool lattice_create_chunk(Lattice* l, int32_t c) {
  SlotChunk* chunk = static_cast<SlotChunk*>(mem_alloc(sizeof(SlotChunk)));
  if (!chunk) return false;
  chunk->slot_count = CHUNK_SLOTS;
  chunk->slots = static_cast<Slot*>(mem_alloc(sizeof(Slot) * CHUNK_SLOTS));
  if (!chunk->slots) {
    mem_free(chunk);
    return false;
  }
  chunk->mantissa_pool = mem_pool_create(kMantissaPoolWords * sizeof(uint64_t));
  chunk->word_pool = mem_pool_create(kWordPoolWords * sizeof(uint64_t));
  chunk->made_rng = rand15_state();

  if (chunk->mantissa_pool && chunk->word_pool) {
    chunk->made = 0;
    rand15_advance(uint64_t{kDrawsPerSlot} * CHUNK_SLOTS);
  } else {
    for (int32_t p = 0; p < CHUNK_SLOTS; ++p)
      ap_init_with(&chunk->slots[p], slot_bits(p), slot_exp_bits(p), slot_arrays(chunk, p));
    chunk->made = CHUNK_SLOTS;
  }
  l->chunks[c] = chunk;
  return true;
}

// Only a chunk with both pools has slots left to make (see above), so every
// slot made here has its pooled arrays and takes its seven draws from the
// kept state, which then stands at the next slot's first draw.
void lattice_make_slots(SlotChunk* chunk, int32_t end) {
  assert(chunk->mantissa_pool && chunk->word_pool && end <= CHUNK_SLOTS);
  uint32_t rng = chunk->made_rng;
  for (int32_t p = chunk->made; p < end; ++p)
    ap_init_from(&chunk->slots[p], slot_bits(p), slot_exp_bits(p), slot_arrays(chunk, p), &rng);
  if (end > chunk->made) {
    chunk->made = end;
    chunk->made_rng = rng;
  }
}

void lattice_free(Lattice* l) {
  if (!l) return;
  for (int32_t c = 0; c < l->num_chunks; ++c) {
    SlotChunk* chunk = l->chunks[c];
    if (!chunk) continue;
    // Only made slots own anything; the records beyond them are never read,
    // so their pages stay untouched to the end.
    for (int32_t p = 0; p < chunk->made; ++p) ap_free(&chunk->slots[p]);
    mem_free(chunk->slots);
    mem_pool_release(chunk->mantissa_pool);  // after the slots: their pool arrays
    mem_pool_release(chunk->word_pool);      // were released as no-ops above
    mem_free(chunk);
  }
  mem_free(l->chunks);
  mem_free(l);
}
