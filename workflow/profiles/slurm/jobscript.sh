#!/bin/sh
# properties = {properties}
#
# The batch script of each job (the profile's jobscript), Snakemake 7's own
# with one change: a SIGTERM that Slurm sends to this shell alone reaches
# the run too, so that the program saves its state and the next job resumes
# it (workflow/run_seed.sh).
#
# Slurm signals a batch job in two ways. At the time limit, on scancel and
# on scancel --full it signals every process of the job; then each shell on
# the way (this one, the job's own, run_seed.sh) only has to outlive the
# signal until the program has saved and ended, since the end of this
# script ends the job and kills what is left. The profile's
# --signal=B:TERM@60, and scancel --batch, signal this shell alone, and a
# shell that waits for a command does not pass a signal on. So the job runs
# in the background here, and when this shell gets a signal it sends
# SIGTERM to the job's process group, once, but only when the signal did
# not already reach every process: the program takes a second signal for
# an order to end at once, without saving. A sleep started beside the job
# tells the two apart: a signal sent to every process ends it too.
#
# Braces are doubled in this file: Snakemake fills in its fields with
# Python's str.format.
if [ "${{1:-}}" = job ]; then
  trap : TERM INT HUP
  {exec_job}
  exit
fi
# A command started in the background has SIGINT and SIGQUIT ignored, and
# would pass that on to the program; env gives them back their default
# action where it can (coreutils 8.31 and later).
reset=
if env --default-signal=INT true 2>/dev/null; then
  reset=--default-signal=INT,QUIT
fi
env $reset /bin/sh "$0" job &
job=$!
sleep 2147483647 &
witness=$!
passed=
pass_on() {{
  [ -z "$passed" ] || return 0
  passed=1
  sleep 1
  state=
  [ -r "/proc/$witness/stat" ] && read -r _ _ state _ < "/proc/$witness/stat"
  case $state in
    ''|Z|X) echo "jobscript.sh: the signal reached every process of the job" ;;
    *)
      echo "jobscript.sh: passing SIGTERM on to the job's processes"
      kill -s TERM 0
      ;;
  esac
}}
trap pass_on TERM INT HUP
# wait returns when the job ends, or when a signal came (the job then goes on).
while :; do
  status=0
  wait "$job" || status=$?
  kill -0 "$job" 2>/dev/null || break
done
kill "$witness" 2>/dev/null
exit "$status"
