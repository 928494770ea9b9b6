// The math layer held against the reference, on the machine it runs on.
//
// Each function has a fixed stream of arguments, made from a 64-bit seed by
// integer and exact floating-point operations alone, so every machine makes
// the same stream. A checksum (FNV-1a over the results' bits, every NaN as
// one value, since NaN signs and payloads vary by CPU) of the results over
// the stream's first n arguments is compared with the checksum of the
// reference library's results (glibc's FMA build), recorded here for the
// lengths the program and the checker use. A match means every one of those
// results has the reference's bits, on whatever CPU, compiler and C library
// this build runs with.
//
// The streams: for sincos and exp, seven arguments in eight uniform over the
// range a run uses, the rest with a random sign, significand and an exponent
// over every path of the function; for atan2, five pairs in eight uniform in
// [-1, 1]^2 (the run's means of sines and cosines), one with random bits, one
// with exponents at most 60 apart, one from a list of special values.
//
// Allocates nothing: the arguments are made and checked a block at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/hash.h"

enum XmCheckFunction { XM_CHECK_SINCOS, XM_CHECK_EXP, XM_CHECK_ATAN2 };

// The lengths with recorded reference checksums: the program's own check
// (orvane --check, about a tenth of a second per implementation) and the
// test suite's checker.
constexpr size_t XM_CHECK_SHORT = size_t{1} << 18;
constexpr size_t XM_CHECK_LONG = size_t{1} << 20;

// The reference's checksum of f over the first n arguments of its stream (n
// one of the two lengths above; 0 for any other).
uint64_t xm_check_reference(XmCheckFunction f, size_t n);

// The checksum of f over the first n arguments, computed by the math
// implementation m (xmath.h).
struct XmMath;
uint64_t xm_check_checksum(const XmMath* m, XmCheckFunction f, size_t n);

// The stream itself, for a checker that also holds another library against
// the reference: xm_check_start gives f's stream at its first argument, and
// xm_check_next writes its next n arguments to a (and the x of each atan2
// pair, whose y goes to a, to b; b is unused otherwise).
struct XmCheckStream {
  XmCheckFunction f;
  uint64_t state;
};
XmCheckStream xm_check_start(XmCheckFunction f);
void xm_check_next(XmCheckStream* s, double* a, double* b, size_t n);

// FNV-1a 64 (base/hash.h) over results, as the checksums above take it:
// each result's bits least significant byte first, a NaN as the one value
// 0x7ff8000000000000.
struct XmCheckHash {
  uint64_t h = HASH_FNV_START;
};
void xm_check_add(XmCheckHash* h, double v);

// Every implementation of the math layer that this build has and this CPU
// runs (the values xm_math takes), best first, up to max of them.
// Returns their number.
size_t xm_runnable_targets(int64_t* out, size_t max);

// SplitMix64: the streams' source of 64-bit words, one word per call.
inline uint64_t xm_splitmix64(uint64_t* s) {
  uint64_t z = (*s += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}
