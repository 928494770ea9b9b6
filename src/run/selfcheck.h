// orvane --check: this machine, compiler and C library held against the
// reference, in about a second, without the test suite.
//
// One line per check, then "all match" (status 0), or "MISMATCH" after the
// lines, each of which names what differs (status 1):
//   math  each of sincos, exp and atan2 on every implementation of the math
//         layer this CPU runs: the checksum of its results over
//         XM_CHECK_SHORT arguments (xmath/selfcheck.h) against the
//         reference's;
//   run   the digest (events.h) of a shortened run of seed 1, RUN_CHECK_BOOT
//         boot and RUN_CHECK_EXTENDED extended steps with the math layer's
//         automatic choice, against the recorded one: the text report's bytes
//         and the final bits of every slot the run made, so any difference in
//         arithmetic, order or formatting shows, even where the printed digits
//         would hide it.
// The run prints nothing but its error lines (to err), if it has any.
#pragma once

#include <cstdint>
#include <cstdio>

#include "xmath/xmath.h"

constexpr int32_t RUN_CHECK_BOOT = 5;
constexpr int32_t RUN_CHECK_EXTENDED = 5;
// The digest of seed 1's shortened run, whose text report is
// tests/data/seed-1-boot5-ext5.out.
constexpr uint64_t RUN_CHECK_DIGEST = 0x17eb98a1a68b95e9;

// Runs the checks, writing their lines to out, with the shortened run (on the
// math implementation `math`) held
// against `run_digest` (a test passes another to see a difference reported).
// Returns 0 when all match, else 1.
int run_selfcheck(FILE* out, FILE* err, int64_t math = XM_AUTO, uint64_t run_digest = RUN_CHECK_DIGEST);
