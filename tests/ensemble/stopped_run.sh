#!/bin/sh
# stopped_run.sh ARGS...: $ORVANE_PROGRAM ARGS, as the workflow calls the
# program, except for the seeds that $STOP_SEEDS lists as SEED:SIGNAL (for
# example "22:TERM 33:KILL"): such a run is made long (100000 boot steps, some
# minutes) and sent SIGNAL a second after it starts, as a scheduler or a user
# stops a job. SIGTERM lets the program end its files; SIGKILL leaves them as
# they are. The seeds that $LATE_SEEDS lists (for example "22") start three
# seconds late, and leave the file late-SEED in the current folder when they
# begin to wait, so that a test can interrupt Snakemake while such a run is
# under way. Exits with the program's status.
seed= prev=
for a; do
  [ "$prev" = --seed ] && seed=$a
  prev=$a
done
for s in ${LATE_SEEDS:-}; do
  if [ "$s" = "$seed" ]; then
    : > "late-$seed"
    sleep 3
  fi
done
signal=
for s in ${STOP_SEEDS:-}; do
  [ "${s%%:*}" = "$seed" ] && signal=${s#*:}
done
[ -n "$signal" ] || exec "$ORVANE_PROGRAM" "$@"

n=$# prev=
for a; do
  [ "$prev" = --boot-steps ] && a=100000
  set -- "$@" "$a"
  prev=$a
done
shift "$n"
"$ORVANE_PROGRAM" "$@" &
pid=$!
sleep 1
kill -s "$signal" "$pid"
wait "$pid"
