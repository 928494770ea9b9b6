// FNV-1a, 64 bits: the run's digest (report/digest.cc) and the math layer's
// checksums (xmath/selfcheck.h).
//
// Each byte b is folded in as h = (h xor b) * p, from the offset basis
// 0xcbf29ce484222325 = 14695981039346656037, with the prime
// p = 2^40 + 2^8 + 0xb3 = 1099511628211, modulo 2^64. A 64-bit value is taken
// least significant byte first, whatever the machine's byte order, so a
// digest of values is the same on machines of either order. Not a
// cryptographic hash: it tells apart results that differ, it does not
// withstand one made to collide.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint64_t HASH_FNV_START = 0xcbf29ce484222325;  // the offset basis
constexpr uint64_t HASH_FNV_PRIME = 0x100000001b3;

// h with `size` bytes from `data` folded in, in order.
inline uint64_t hash_fnv1a_bytes(uint64_t h, const void* data, size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * HASH_FNV_PRIME;
  return h;
}

// h with the eight bytes of v folded in, least significant first.
constexpr uint64_t hash_fnv1a_u64_le(uint64_t h, uint64_t v) {
  for (int i = 0; i < 8; ++i) h = (h ^ ((v >> (8 * i)) & 0xff)) * HASH_FNV_PRIME;
  return h;
}
