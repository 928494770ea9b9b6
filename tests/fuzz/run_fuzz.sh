#!/bin/sh
# Fuzzes the state reader for a bounded time, as CI does:
#
#   tests/fuzz/run_fuzz.sh [SECONDS [FUZZER]]
#
# SECONDS: how long (default 90); FUZZER: the target (default
# build/fuzz/tests/fuzz/state_fuzz, cmake --workflow --preset fuzz). The
# fuzzer starts from a copy of tests/fuzz/corpus, in a temporary folder
# (nothing is written into the source tree). A crash, a leak, a sanitizer's
# report, an input slower than 10 s or a process beyond 2 GiB fails it:
# status 1, with the input kept as build/fuzz/artifacts/crash-<sha1> (or
# leak-, timeout-, oom-), to be replayed with `state_fuzz FILE` and, once
# fixed, added to the corpus when it is small.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-90}
fuzzer=${2:-$here/../../build/fuzz/tests/fuzz/state_fuzz}
artifacts=$(dirname "$fuzzer")/../../artifacts
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here"/corpus/* "$work/"
# A 1 MB stack instead of 8: a recursion that the input drives (the JSON
# library's, one call per level of the record) then overflows at inputs of
# the size the fuzzer makes, a few KB, not only at a megabyte.
ulimit -s 1024
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
            -print_final_stats=1 -artifact_prefix="$(cd "$artifacts" && pwd)/" "$work"
