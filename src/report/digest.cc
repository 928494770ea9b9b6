// The run's digest: what the self-check holds against the recorded one.
#include <bit>

#include "base/hash.h"
#include "report/events.h"

static_assert(RUN_DIGEST_START == HASH_FNV_START, "the digest is FNV-1a 64 from its offset basis");

namespace {

void add_u64(uint64_t* digest, uint64_t v) {
  *digest = hash_fnv1a_u64_le(*digest, v);
}

void add_double(uint64_t* digest, double v) {
  add_u64(digest, std::bit_cast<uint64_t>(v));
}

// Everything of a slot that a later step, report or fold reads, and the
// mantissa words the fold's additions write.
void add_slot(uint64_t* digest, const Slot& s) {
  add_double(digest, s.phi);
  add_double(digest, s.phase_vel);
  add_double(digest, s.w);
  add_double(digest, s.amp_im);
  add_u64(digest, std::bit_cast<uint32_t>(s.base));
  add_u64(digest, s.flags);
  add_u64(digest, static_cast<uint64_t>(s.exponent));
  add_u64(digest, s.num_words);
  add_u64(digest, static_cast<uint64_t>(static_cast<int64_t>(s.precision_tag)));
  add_u64(digest, static_cast<uint64_t>(static_cast<int64_t>(s.bits)));
  add_u64(digest, static_cast<uint64_t>(static_cast<int64_t>(s.exp_bits)));
  if (s.mantissa)
    for (uint64_t w = 0; w < s.num_words; ++w) add_u64(digest, s.mantissa[w]);
}

}  // namespace

void run_digest_bytes(uint64_t* digest, const char* data, size_t size) {
  *digest = hash_fnv1a_bytes(*digest, data, size);
}

// Reads slots through lattice_made_slot alone, like every reader: the digest
// makes nothing and draws nothing.
void run_digest_event(uint64_t* digest, const RunEvent& e) {
  if (e.kind != RUN_EV_FINAL) return;
  const Lattice* l = e.lattice;
  add_double(digest, l->t);
  add_double(digest, l->omega);
  add_double(digest, l->var);
  add_u64(digest, static_cast<uint64_t>(l->evo));
  add_u64(digest, static_cast<uint64_t>(l->consensus_count));
  const int32_t n = lattice_slot_count(l);
  for (int32_t i = 0; i < n; ++i)
    if (const Slot* s = lattice_made_slot(l, i)) add_slot(digest, *s);
}
