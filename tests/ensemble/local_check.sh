#!/bin/sh
# local_check.sh ORVANE SOURCE_DIR DIR: the ensemble workflow on this machine
# (snakemake --profile workflow/profiles/local --cores 2) with three seeds,
# in DIR. Rounds 1 to 4 make runs of 600 boot and 20 extended steps on a
# ring of 1024 instances (under a second each) with a state saved every 100
# steps; the others short runs (20 boot and 20 extended steps):
#
#   0. bad values (a negative step count, a ring too large, an output folder
#      that is a file) stop Snakemake before any job, with one line naming
#      the key, the value and its range, and no Python traceback;
#   1. each job is stopped (through stopped_run.sh): run 11 ends and then
#      its job is killed outright, run 22 gets SIGTERM and run 33 SIGKILL
#      after their first save: Snakemake reports all three, runs/ stays empty, the
#      temporary folder too, and no summary is made; each run's state stays
#      in state/SEED/ (with the files that a finished, a stopped and a
#      killed run leave);
#   2. again, without the stops: the three runs resume from their states
#      (their logs say so), then the summary, the picture and ensemble.nc,
#      which check_summary.py and check_dataset.py check against the runs'
#      files, and which Snakemake's last lines name (as in rounds 3 and 4);
#      and same_runs.py
#      finds the summary, the traces and the JSON documents (but for their
#      times and the list of resumptions) those of the same study made
#      without a stop, and state/ gone;
#   3. one run's files removed: only that run is made again; ensemble.nc
#      removed: it is made again from the runs' files, the same bytes, and no
#      run is made;
#   4. once more, with another save_every: nothing is left to do;
#   5. an output folder whose name holds backquotes, $(...), ${...}, both
#      quotes, spaces, a newline and a non-ASCII letter: the workflow makes
#      it as any other, and nothing in the name is run;
#   6. Snakemake alone is interrupted: by SIGINT while a run is under way
#      (the run then ends, and Snakemake leaves its files marked
#      incomplete), and by SIGINT and by SIGTERM at a random moment; each
#      time the same command finishes the study, and then Snakemake without
#      the profile finds nothing to do (it stops on a file marked
#      incomplete);
#   7. a second Snakemake, from another folder, on the same output folder
#      while a run is under way: its job for that seed is refused (the seed's
#      folder in state/ is locked), and the first one finishes the study.
#
# Exits 77 (skipped) when snakemake, gnuplot or xarray is missing, unless
# ORVANE_ENSEMBLE_REQUIRED=1 (the ensemble preset), which makes it a failure.
set -eu
# Debian's Python, where scripts/install-deps puts NumPy and xarray (and the
# one Debian's snakemake runs): a python3 earlier on the PATH (pyenv, a
# virtual environment) may not see them.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
orvane=$1 src=$2 dir=$3
here=$(cd "$(dirname "$0")" && pwd)
for tool in snakemake gnuplot python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is not installed (scripts/install-deps --ensemble installs it)"
    [ "${ORVANE_ENSEMBLE_REQUIRED:-}" = 1 ] && exit 1
    exit 77
  fi
done
if ! "$py" -c 'import xarray, netCDF4, h5netcdf' 2>/dev/null; then
  echo "xarray, netCDF4 or h5netcdf is missing (scripts/install-deps --ensemble installs them)"
  [ "${ORVANE_ENSEMBLE_REQUIRED:-}" = 1 ] && exit 1
  exit 77
fi
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
# Snakemake's cache folder, and the runs' temporary folders, in DIR too.
XDG_CACHE_HOME=$dir/cache TMPDIR=$dir/tmp
export XDG_CACHE_HOME TMPDIR
mkdir tmp
# The program that stopped_run.sh calls.
ORVANE_PROGRAM=$orvane
export ORVANE_PROGRAM

fail() {
  echo "FAIL: $*"
  exit 1
}
# Runs the workflow as the README does, with the arguments; its output goes
# to snakemake-N.log ($log). $status is Snakemake's exit status.
n=0
workflow() {
  n=$((n + 1))
  log=snakemake-$n.log
  status=0
  snakemake -s "$src/workflow/Snakefile" \
    --profile "$src/workflow/profiles/local" --cores 2 "$@" > "$log" 2>&1 || status=$?
}
# The workflow with the config's values given, and then those of the
# arguments.
ensemble() {
  workflow --keep-going --config 'seeds=[11,22,33]' boot_steps=20 extended_steps=20 out=ens \
    orvane="$here/stopped_run.sh" "$@"
}
# The runs that Snakemake started in the last round, as "11 22".
made() {
  sed -n 's/^ *wildcards: seed=\([0-9]*\)$/\1/p' "$log" | sort -n | tr '\n' ' ' | sed 's/ $//'
}
# Inode and modification time of each of a run's files.
stamps() {
  for seed; do stat -c '%n %i %y' "ens/runs/$seed.json" "ens/runs/$seed.trace.csv"; done
}

# Each bad value, and the line that must name it.
touch afile
while IFS='|' read -r values line; do
  # shellcheck disable=SC2086 # the values are words
  ensemble $values
  [ "$status" -ne 0 ] || fail "round 0: $values accepted"
  grep -qxF "workflow/config.yaml or --config: $line" "$log" ||
    fail "round 0: $values: no line '$line' in $log"
  if grep -q "^rule run:\|Traceback" "$log"; then
    fail "round 0: $values: a job or a traceback ($log)"
  fi
done <<'END'
boot_steps=-1|boot_steps: -1 is not a whole number from 0 to 2147483647
instances=4194304 slots_per_instance=1000|instances x slots_per_instance: 4194304 x 1000 is more than 2147483647
out=afile|out: 'afile' exists and is not a folder
END
[ ! -e ens ] || fail "round 0: the output folder was made"
echo "round 0: bad values stopped before any job, each named on one line"

# The study of rounds 1 to 4: runs that go on for a while after a save.
LONG="boot_steps=600 extended_steps=20 instances=1024 save_every=100"
STOP_SEEDS="11:DONE 22:TERM 33:KILL"
export STOP_SEEDS
# shellcheck disable=SC2086 # the values are words
ensemble $LONG
[ "$status" -ne 0 ] || fail "round 1: Snakemake succeeded with three runs stopped"
for seed in 11 22 33; do
  grep -q "ens/logs/$seed.log" "$log" || fail "round 1: run $seed not reported"
  [ -f "ens/logs/$seed.log" ] || fail "round 1: no log of the stopped run $seed"
done
[ -z "$(ls -A ens/runs 2>/dev/null)" ] || fail "round 1: runs/ holds $(ls -A ens/runs)"
[ ! -e ens/summary.csv ] || fail "round 1: a summary of unfinished runs"
[ -z "$(ls -A tmp)" ] || fail "round 1: temporary files left: $(ls -A tmp)"
# What each leaves: a finished run its files, a stopped one its files up to
# the stop, a killed one the .part of its files (and of its state, when the
# kill came during a save).
while read -r seed files; do
  left=$(cd "ens/state/$seed" 2>/dev/null &&
    for f in *; do [ "$f" = state.bin.part ] || printf '%s ' "$f"; done)
  [ "$left" = "$files " ] || fail "round 1: state/$seed holds '$left', not '$files '"
done <<'END'
11 lock options report.txt run.json state.bin trace.csv
22 lock options report.txt run.json state.bin trace.csv
33 lock options report.txt.part run.json.part state.bin trace.csv.part
END
grep -q '"stopped_by": "SIGTERM"' ens/state/22/run.json || fail "round 1: run 22 not stopped by SIGTERM"
echo "round 1: runs 11 (its job killed at the end), 22 (SIGTERM) and 33 (SIGKILL) stopped and reported, runs/ empty, their states kept"

# The lines that end the output of a study of ens that succeeded.
printf '%s\n' "orvane ensemble: 3 runs done" "  summary:  ens/summary.csv" \
  "  picture:  ens/ensemble.png" "  dataset:  ens/ensemble.nc" > done.txt
# Whether the last lines of $log are those.
said_done() {
  tail -n 4 "$log" | cmp -s - done.txt
}

# Runs the workflow again: it must succeed, make just the runs $1, leave the
# runs named after it as they were, end by saying where the files are, and
# make a summary that says what the runs' files say.
again() {
  want=$1
  shift
  before=$(stamps "$@")
  # shellcheck disable=SC2086
  ensemble $LONG
  [ "$status" -eq 0 ] || fail "$log: Snakemake failed"
  [ "$(made)" = "$want" ] || fail "$log: made runs $(made), not $want"
  [ "$(stamps "$@")" = "$before" ] || fail "$log: runs $* were made again"
  said_done || fail "$log: its last lines are not those of done.txt"
  "$py" "$here/check_summary.py" ens 11 22 33
  "$py" "$here/check_dataset.py" ens 11 22 33
}

STOP_SEEDS=
again "11 22 33"
for seed in 11 22 33; do
  grep -q "^run_seed.sh: seed $seed resumes from ens/state/$seed/state.bin:" "ens/logs/$seed.log" ||
    fail "round 2: run $seed did not resume (ens/logs/$seed.log)"
done
# The same study, never stopped.
# shellcheck disable=SC2086
ensemble $LONG out=ref
[ "$status" -eq 0 ] || fail "round 2: the study without stops failed ($log)"
"$py" "$here/same_runs.py" ens ref 11 22 33
echo "round 2: runs 11, 22 and 33 resumed, the same as never stopped"

rm ens/runs/22.json ens/runs/22.trace.csv
again 22 11 33
echo "round 3: only run 22 made again"
mv ens/ensemble.nc made-before.nc
again "" 11 22 33
grep -q "^localrule dataset:" "$log" || fail "round 3: ensemble.nc not made again ($log)"
cmp -s ens/ensemble.nc made-before.nc || fail "round 3: ensemble.nc made again differs"
echo "round 3: ensemble.nc made again from the runs' files, the same bytes, no run made"

# Another save_every makes the same runs: none is made again.
# shellcheck disable=SC2086
ensemble $LONG save_every=7
[ "$status" -eq 0 ] || fail "round 4: Snakemake failed ($log)"
grep -q "Nothing to be done" "$log" || fail "round 4: Snakemake found work left"
said_done || fail "round 4: the last lines of $log are not those of done.txt"
echo "round 4: nothing left to do, with another save_every too"

# Each command in the name would leave a file pwned-N in DIR if it ran
# (wherever it ran: $PWNED is DIR/pwned). The name reaches the workflow
# through a config file, as --config would fold its newline into a space.
PWNED=$dir/pwned
export PWNED
name=$(printf 'x`touch $PWNED-1`$(touch $PWNED-2);touch $PWNED-3 "dq" '\''sq'\''\n\303\274ber -a')
"$py" -c 'import json, sys; print("out: " + json.dumps(sys.argv[1]))' "$name" > hostile.yaml
workflow --configfile hostile.yaml --config 'seeds=[11,22]' boot_steps=20 extended_steps=20 \
  orvane="$orvane"
[ -z "$(ls -d pwned-* 2>/dev/null)" ] || fail "round 5: the name was run: $(ls -d pwned-*)"
[ "$status" -eq 0 ] || fail "round 5: Snakemake failed ($log)"
"$py" "$here/check_summary.py" "$name" 11 22
"$py" "$here/check_dataset.py" "$name" 11 22
[ "$(ls -A "$name" | tr '\n' ' ')" = "ensemble.nc ensemble.png logs runs summary.csv " ] ||
  fail "round 5: the output folder holds $(ls -A "$name")"
echo "round 5: an output folder named with quotes, commands, a newline and non-ASCII made"

# Runs the workflow for the folder res in the background, as from a terminal
# (where SIGINT is not ignored, as it is for a script's background job),
# sends Snakemake alone the signal $1 when the command $2 succeeds, and
# waits for it to end. $then: the files in res/runs then.
interrupted() {
  n=$((n + 1))
  env --default-signal=INT snakemake -s "$src/workflow/Snakefile" \
    --profile "$src/workflow/profiles/local" --cores 2 --config 'seeds=[11,22,33]' \
    boot_steps=20 extended_steps=20 out=res orvane="$here/stopped_run.sh" \
    > "snakemake-$n.log" 2>&1 &
  pid=$!
  i=0
  until eval "$2"; do
    i=$((i + 1))
    [ "$i" -le 600 ] || fail "round 6: never $2 (snakemake-$n.log)"
    sleep 0.05
  done
  # (A study may be done before a late signal: then there is nobody to stop,
  # and the same command must still find the study whole.)
  kill -s "$1" "$pid" 2>/dev/null || true
  wait "$pid" || true
  then=$(ls res/runs 2>/dev/null | wc -l)
}
# Snakemake without the profile, for the folder res.
plain() {
  n=$((n + 1))
  log=snakemake-$n.log
  snakemake -s "$src/workflow/Snakefile" --cores 2 --config 'seeds=[11,22,33]' \
    boot_steps=20 extended_steps=20 out=res orvane="$here/stopped_run.sh" "$@" > "$log" 2>&1
}
# After an interruption: the same command must finish the study, and then
# Snakemake without the profile must find nothing to do.
resumed() {
  ensemble out=res
  [ "$status" -eq 0 ] || fail "round 6: the same command failed after the interruption ($log)"
  "$py" "$here/check_summary.py" res 11 22 33
  plain || fail "round 6: Snakemake without the profile failed ($log)"
  grep -q "Nothing to be done" "$log" || fail "round 6: Snakemake found work left ($log)"
}

# Run 22 starts late: SIGINT comes while Snakemake waits for that run alone,
# which then goes on to its end and leaves its files marked incomplete (the
# very case: Snakemake without the profile stops on them).
LATE_SEEDS=22
export LATE_SEEDS
interrupted INT '[ -e late-22 ] && sleep 2'
if plain -n || ! grep -q IncompleteFilesException "$log"; then
  fail "round 6: run 22 is not marked incomplete after SIGINT ($log)"
fi
resumed
echo "round 6: Snakemake stopped by SIGINT during run 22 ($then files in runs/); the same command went on"
LATE_SEEDS=
for signal in INT TERM; do
  rm -rf res late-22
  wait=$("$py" -c 'import random; print(round(random.uniform(0, 4), 2))')
  interrupted "$signal" "sleep $wait"
  resumed
  echo "round 6: Snakemake stopped by SIG$signal after $wait s ($then files in runs/); the same command went on"
done

# Two Snakemakes, one output folder: run 22 of the first waits (held), and
# a second Snakemake, from a folder of its own (where Snakemake's lock does
# not see the first), starts the same seed.
LATE_SEEDS=22
rm -f late-22
: > hold-22
n=$((n + 1))
first=snakemake-$n.log
snakemake -s "$src/workflow/Snakefile" --profile "$src/workflow/profiles/local" --cores 2 \
  --config 'seeds=[22]' boot_steps=20 extended_steps=20 out=two orvane="$here/stopped_run.sh" \
  > "$first" 2>&1 &
pid=$!
i=0
until [ -e late-22 ]; do
  i=$((i + 1))
  [ "$i" -le 600 ] || fail "round 7: run 22 never started ($first)"
  sleep 0.05
done
mkdir other
n=$((n + 1))
log=snakemake-$n.log
status=0
(cd other && exec snakemake -s "$src/workflow/Snakefile" --profile "$src/workflow/profiles/local" \
  --cores 2 --config 'seeds=[22]' boot_steps=20 extended_steps=20 out="$dir/two" \
  orvane="$here/stopped_run.sh") > "$log" 2>&1 || status=$?
rm hold-22
[ "$status" -ne 0 ] || fail "round 7: the second Snakemake ran seed 22 too ($log)"
grep -q "^run_seed.sh: seed 22 is being run by another job" two/logs/22.log ||
  fail "round 7: no refusal in two/logs/22.log"
wait "$pid" || fail "round 7: the first Snakemake failed ($first)"
"$py" "$here/check_summary.py" two 22
echo "round 7: a second Snakemake on the same output folder was refused seed 22; the first finished"
