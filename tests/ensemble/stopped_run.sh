#!/bin/sh
# stopped_run.sh ARGS...: $ORVANE_PROGRAM ARGS, as the workflow calls the
# program, except for the seeds that $STOP_SEEDS lists as SEED:HOW (for
# example "11:DONE 22:TERM 33:KILL"), as a scheduler, a user or a lost node
# stops a job:
#   TERM, KILL, ...  the run is sent that signal once it has saved its
#                    state (--save-state FILE) for the first time, a
#                    periodic save (the study's runs must go on for a while
#                    after it). SIGTERM lets the program save its state and
#                    end its files; SIGKILL leaves that save and its files'
#                    .part.
#   DONE             the run goes to its end, and then its caller (the
#                    job's run_seed.sh) is killed outright, before the
#                    run's files reach runs/.
# The seeds that $LATE_SEEDS lists (for example "22") start three seconds
# late, and later still while the file hold-SEED is in the current folder;
# they leave the file late-SEED there when they begin to wait, so that a
# test can interrupt Snakemake while such a run is under way. Exits with the
# program's status.
seed= state= prev=
for a; do
  [ "$prev" = --seed ] && seed=$a
  [ "$prev" = --save-state ] && state=$a
  prev=$a
done
for s in ${LATE_SEEDS:-}; do
  if [ "$s" = "$seed" ]; then
    : > "late-$seed"
    sleep 3
    while [ -e "hold-$seed" ]; do sleep 0.1; done
  fi
done
how=
for s in ${STOP_SEEDS:-}; do
  [ "${s%%:*}" = "$seed" ] && how=${s#*:}
done
[ -n "$how" ] || exec "$ORVANE_PROGRAM" "$@"

if [ "$how" = DONE ]; then
  status=0
  "$ORVANE_PROGRAM" "$@" || status=$?
  kill -s KILL "$PPID"
  exit "$status"
fi
"$ORVANE_PROGRAM" "$@" &
pid=$!
i=0
while [ ! -e "$state" ] && [ "$i" -lt 1500 ]; do
  i=$((i + 1))
  sleep 0.02
done
kill -s "$how" "$pid"
wait "$pid"
