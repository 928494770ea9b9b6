#!/bin/sh
# Makes the seed corpus of state_fuzz: real states of tiny rings (a few KB
# each), saved by the program at the places where a run stops or ends, so
# that the fuzzer starts from every shape the reader accepts.
#
#   tests/fuzz/make_corpus.sh [ORVANE [DIR]]
#
# ORVANE: the program (default build/release/orvane); DIR: where the states
# go (default tests/fuzz/corpus). The states hold the writing build and the
# run's clock times, so they differ from one making to the next; any
# accepted state serves. The state that stands before the fold is made by
# stopping the run there under gdb (skipped without gdb): no signal can be
# timed into that moment from outside. The corpus's other files, inputs
# that once broke the reader (made by craft_state.py, which says how), are
# left as they are.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
orvane=$(realpath "${1:-$here/../../build/release/orvane}")
dir=$(mkdir -p "${2:-$here/corpus}" && cd "${2:-$here/corpus}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A run from start to end, its state saved at the end, with its files
# (relative names: the state records the temporary files' names).
save() {
  name=$1
  shift
  "$orvane" "$@" --save-state "$name.bin" >/dev/null
  cp "$name.bin" "$dir/$name.bin"
}

# A run stopped by SIGTERM after `delay` seconds: it saves where it stands.
stopped() {
  name=$1 delay=$2
  shift 2
  "$orvane" "$@" --save-state "$name.bin" >/dev/null &
  pid=$!
  sleep "$delay"
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  cp "$name.bin" "$dir/$name.bin"
}

ring="--instances 2 --slots-per-instance 4"
# Every step done: the doubled ring, the trace, the phases and the record.
save end_fold --seed 1 --boot-steps 5 --extended-steps 5 $ring --trace t.csv --phases p.csv --json r.json
# No fold: the ring keeps its size; no file but the report.
save end_no_fold --seed 2 --boot-steps 5 --extended-steps 5 $ring --no-fold
# One slot, which locks after about 100 steps; twelve checkpoints, so the
# store is full and has dropped its oldest.
save locked --seed 3 --boot-steps 1200 --extended-steps 10 --instances 1 --slots-per-instance 1 --trace t1.csv
# Stopped in the middle of the boot run (paced: 32,768 steps a second).
stopped boot_stopped 0.1 --seed 4 --boot-steps 100000 --extended-steps 5 $ring --trace t2.csv
# Stopped in the middle of the extended evolution (not paced).
stopped extended_stopped 0.05 --seed 5 --boot-steps 3 --extended-steps 100000000 $ring --phases p3.csv
if command -v gdb >/dev/null 2>&1; then
  # Stopped at the fold: the stop comes as the run reaches it.
  gdb -q -batch -ex 'handle SIGTERM nostop noprint pass' -ex 'break run_at if stage == 2' -ex run \
      -ex 'signal SIGTERM' -ex continue \
      --args "$orvane" --seed 6 --boot-steps 120 --extended-steps 20 $ring --trace t4.csv \
      --save-state before_fold.bin >/dev/null 2>&1 || true
  cp before_fold.bin "$dir/before_fold.bin"
fi
for f in "$dir"/*.bin; do
  "$orvane" --state-info "$f" | sed -n 's/^position: *//p' | sed "s|^|$(basename "$f"): |"
done
