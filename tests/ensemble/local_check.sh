#!/bin/sh
# local_check.sh ORVANE SOURCE_DIR DIR: the ensemble workflow on this machine
# (snakemake --cores 2) with three seeds of short runs (20 boot and 20
# extended steps), in DIR:
#
#   1. two runs are stopped, one by SIGTERM and one by SIGKILL (through
#      stopped_run.sh): Snakemake reports both, the third run finishes, and
#      neither stopped run leaves a file in runs/ (only its log) or in the
#      temporary folder, nor is a summary made;
#   2. again, without the stops: only the two missing runs are made, then the
#      summary and the picture, which check_summary.py checks against the
#      runs' files;
#   3. one run's files removed: only that run is made again;
#   4. once more: nothing is left to do.
#
# Exits 77 (skipped) when snakemake or gnuplot is missing, unless
# ORVANE_ENSEMBLE_REQUIRED=1 (the ensemble preset), which makes it a failure.
set -eu
orvane=$1 src=$2 dir=$3
here=$(cd "$(dirname "$0")" && pwd)
for tool in snakemake gnuplot python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is not installed (scripts/install-deps --ensemble installs it)"
    [ "${ORVANE_ENSEMBLE_REQUIRED:-}" = 1 ] && exit 1
    exit 77
  fi
done
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
# Snakemake's cache folder, and the runs' temporary folders, in DIR too.
XDG_CACHE_HOME=$dir/cache TMPDIR=$dir/tmp
export XDG_CACHE_HOME TMPDIR
mkdir tmp

fail() {
  echo "FAIL: $*"
  exit 1
}
# Runs the workflow with the config's other values given; its output goes to
# snakemake-N.log. $status is Snakemake's exit status.
round=0
ensemble() {
  round=$((round + 1))
  status=0
  ORVANE_PROGRAM=$orvane snakemake -s "$src/workflow/Snakefile" --cores 2 --keep-going \
    --config 'seeds=[11,22,33]' boot_steps=20 extended_steps=20 out=ens \
    orvane="$here/stopped_run.sh" > "snakemake-$round.log" 2>&1 || status=$?
}
# The runs that Snakemake started in the last round, as "11 22".
made() {
  sed -n 's/^ *wildcards: seed=\([0-9]*\)$/\1/p' "snakemake-$round.log" | sort -n | tr '\n' ' ' | sed 's/ $//'
}
# Inode and modification time of each of a run's files.
stamps() {
  for seed; do stat -c '%n %i %y' "ens/runs/$seed.json" "ens/runs/$seed.trace.csv"; done
}

STOP_SEEDS="22:TERM 33:KILL"
export STOP_SEEDS
ensemble
[ "$status" -ne 0 ] || fail "round 1: Snakemake succeeded with two runs stopped"
for seed in 22 33; do
  grep -q "ens/logs/$seed.log" "snakemake-1.log" || fail "round 1: run $seed not reported"
  [ -f "ens/logs/$seed.log" ] || fail "round 1: no log of the stopped run $seed"
done
left=$(ls -A ens/runs | tr '\n' ' ')
[ "$left" = "11.json 11.trace.csv " ] || fail "round 1: runs/ holds $left"
[ ! -e ens/summary.csv ] || fail "round 1: a summary of unfinished runs"
[ -z "$(ls -A tmp)" ] || fail "round 1: temporary files left: $(ls -A tmp)"
echo "round 1: runs 22 and 33 stopped and reported, their files gone; run 11 made"

# Runs the workflow again: it must succeed, make just the runs $1, leave the
# runs named after it as they were, and make a summary that says what the
# runs' files say.
again() {
  want=$1
  shift
  before=$(stamps "$@")
  ensemble
  [ "$status" -eq 0 ] || fail "round $round: Snakemake failed (snakemake-$round.log)"
  [ "$(made)" = "$want" ] || fail "round $round: made runs $(made), not $want"
  [ "$(stamps "$@")" = "$before" ] || fail "round $round: runs $* were made again"
  python3 "$here/check_summary.py" ens 11 22 33
}

STOP_SEEDS=
again "22 33" 11
echo "round 2: only runs 22 and 33 made"

rm ens/runs/22.json ens/runs/22.trace.csv
again 22 11 33
echo "round 3: only run 22 made again"

ensemble
[ "$status" -eq 0 ] || fail "round 4: Snakemake failed (snakemake-4.log)"
grep -q "Nothing to be done" snakemake-4.log || fail "round 4: Snakemake found work left"
echo "round 4: nothing left to do"
