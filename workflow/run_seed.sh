#!/bin/sh
# run_seed.sh PROGRAM SEED FOLDER SAVE_EVERY LOG TRACE JSON [OPTION...]: one
# run of the ensemble, as the Snakefile's rule run calls it: PROGRAM --strict
# --seed SEED OPTION..., with its state, report, trace and JSON document in
# FOLDER (OUT/state/SEED, beside runs/ on the file system that the nodes
# share) and its error lines in LOG. When it succeeds, its trace and
# document take the names TRACE and JSON (runs/), LOG becomes its report
# followed by those lines, and FOLDER goes.
#
# A run stopped by a signal (the time limit of a batch job, scancel, Ctrl-C)
# ends the step under way, saves its whole state in FOLDER/state.bin and
# ends by that signal; one killed outright (SIGKILL, a node lost) leaves the
# state it saved last (every SAVE_EVERY steps; 0: only when stopped and at
# its end) and its files' .part. Either way FOLDER stays, and the next job
# for SEED, on any node, resumes the run from it: the resumed run's report,
# trace and document are those of a run never stopped (the document but for
# its times and its list "resumed"). Only a state saved with the same
# options (FOLDER/options) is resumed: one of other parameters, or one the
# program refuses (status 2), is dropped and the run starts again. So is the
# folder of a run that failed (status 1, 2 or 3: its files are gone, or its
# numbers are not its seed's).
#
# One job per seed at a time: FOLDER/lock is held (flock) from the first
# look at FOLDER to the last, and by the program while it runs; a second
# job for the same seed (a second Snakemake on the same output folder, or
# one started while the jobs of a Snakemake killed outright still run)
# stops with status 1 and a line in LOG.
#
# Exits with the program's status.
set -u
program=$1 seed=$2 dir=$3 every=$4 log=$5 trace=$6 json=$7
shift 7

# The program stops at a signal after the step under way and then writes
# its state and its files. This shell, waiting for it, would end at once,
# and with it the batch job, whose end kills what is left: it stays until
# the program has ended.
trap : TERM INT HUP

note() {
  echo "run_seed.sh: $*" >> "$log"
}

# A job that empties state/ (below) between the two steps of another's
# mkdir -p makes the second step fail: the second try makes both.
mkdir -p -- "$dir" 2>/dev/null || mkdir -p -- "$dir" || exit 1
exec 9>> "$dir/lock"
if command -v flock > /dev/null 2>&1; then
  flock -n -E 75 9
  if [ $? -eq 75 ]; then
    note "seed $seed is being run by another job ($dir is locked)"
    exit 1
  fi
  # Another failure: a file system without locks, where keeping to one job
  # per seed is the user's part.
fi

options=$(printf '%s\n' "$seed" "$@")
save=
[ "$every" -eq 0 ] || save="--save-every $every"

# The program, with the run's options and files after the first arguments.
run() {
  status=0
  # shellcheck disable=SC2086 # $save is an option and a number, or nothing
  "$program" --strict "$@" --save-state "$dir/state.bin" $save -o "$dir/report.txt" \
    --trace "$dir/trace.csv" --json "$dir/run.json" >> "$log" 2>&1 || status=$?
}
# A run from its first step, in FOLDER emptied of what an earlier run left
# (the program would write beside an earlier run's .part files).
fresh() {
  rm -f -- "$dir/options" "$dir"/state.bin* "$dir"/report.txt* "$dir"/trace.csv* \
    "$dir"/run.json*
  printf '%s\n' "$options" > "$dir/options"
  run --seed "$seed" "$@"
}

if [ -f "$dir/state.bin" ] && [ "$(cat -- "$dir/options" 2>/dev/null)" = "$options" ]; then
  note "seed $seed resumes from $dir/state.bin:"
  "$program" --state-info "$dir/state.bin" >> "$log" 2>&1
  run --resume "$dir/state.bin" --seed "$seed" "$@"
  if [ "$status" -eq 2 ]; then
    note "the state cannot be resumed (status 2); seed $seed starts again"
    fresh "$@"
  fi
else
  if [ -f "$dir/state.bin" ]; then
    note "the state in $dir is of other options; seed $seed starts again"
  fi
  fresh "$@"
fi

if [ "$status" -eq 0 ]; then
  # Linked, so that a job that ends here leaves FOLDER whole for the next
  # one (which finishes the complete run again); copied where the file
  # system has no links. runs/ is made again if it went (Snakemake removes
  # the empty folder of a failed job's files).
  for f in trace.csv run.json; do
    if [ "$f" = trace.csv ]; then to=$trace; else to=$json; fi
    mkdir -p -- "$(dirname -- "$to")" || exit 1
    ln -f -- "$dir/$f" "$to" 2>/dev/null || cp -f -- "$dir/$f" "$to" || exit 1
  done
  cat -- "$dir/report.txt" "$log" > "$dir/log" && cat -- "$dir/log" > "$log"
  rm -f -- "$dir/state.bin"
  rm -rf -- "$dir"
  rmdir -- "$(dirname -- "$dir")" 2>/dev/null
  exit 0
elif [ "$status" -gt 128 ]; then
  note "seed $seed stopped (status $status); its state stays in $dir for the next job"
else
  rm -rf -- "$dir"
  rmdir -- "$(dirname -- "$dir")" 2>/dev/null
fi
exit "$status"
