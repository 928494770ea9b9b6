#!/bin/sh
# slurm_check.sh ORVANE SOURCE_DIR: the ensemble workflow through a real Slurm
# with its profile (workflow/profiles/slurm), as on a cluster, with 4 seeds of
# runs of 2000 boot and 20 extended steps on a ring of 1024 instances (about
# 3 s each), their state saved every 100 steps; two of their jobs are
# stopped by SIGTERM and the same command run again resumes them.
#
# The test brings up a one-node Slurm of its own on this machine from
# Debian's slurm-wlm and munge: munged with a fresh key and its own socket,
# slurmctld and slurmd on 127.0.0.1 on two free ports, with a slurm.conf that
# keeps every state, spool, log and pid file in one temporary folder. Nothing
# is written outside that folder, and the clients find the cluster through
# SLURM_CONF. At the end, whatever happened, the jobs are cancelled, the three
# daemons are stopped (by the process ids the test started) and the folder is
# removed; on a failure the daemons' logs are printed first.
#
# Then: once two runs have saved their state, one job is sent SIGTERM as
# the profile's --signal=B:TERM@60 sends it before the time limit, to the
# batch shell alone (scancel --batch --signal=TERM), which jobscript.sh
# passes on; the other is cancelled (scancel), which signals every process
# as the time limit itself does. Snakemake must fail with the other two runs
# made, and each stopped run must have saved its state and its files (the
# program ends its files only when one SIGTERM stops it: a second kills it
# at once). The same command again must succeed, resuming those two runs
# (their logs say so); Slurm must have completed one batch job per seed
# (named orvane-SEED); summary.csv, ensemble.png and ensemble.nc (made where
# Snakemake runs) must say what the runs' files say (check_summary.py,
# check_dataset.py); and the summary, traces, logs and JSON
# documents must be those of the same study made on this machine without a
# stop (same_runs.py).
#
# slurmd starts a job as the user who submitted it, which it can only do as
# root: the test runs as root. Exits 77 (skipped) when not root or when
# something is not installed, unless ORVANE_ENSEMBLE_REQUIRED=1 (the ensemble
# preset), which makes that a failure.
set -eu
# Debian's Python, where scripts/install-deps puts NumPy and xarray (and the
# one Debian's snakemake runs): a python3 earlier on the PATH (pyenv, a
# virtual environment) may not see them.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
orvane=$1 src=$2
here=$(cd "$(dirname "$0")" && pwd)

skip() {
  echo "$1"
  [ "${ORVANE_ENSEMBLE_REQUIRED:-}" = 1 ] && exit 1
  exit 77
}
for tool in snakemake gnuplot python3 munged mungekey slurmctld slurmd sbatch scontrol squeue scancel; do
  command -v "$tool" >/dev/null 2>&1 ||
    skip "$tool is not installed (scripts/install-deps --ensemble installs it)"
done
[ "$(id -u)" -eq 0 ] || skip "slurmd runs jobs as their user only when it runs as root; this is $(id -un)"

# A short path: munge's socket must fit in a socket address (108 bytes).
tmp=$(mktemp -d /tmp/orvane-slurm.XXXXXX)
chmod 755 "$tmp"  # munged wants its socket's folder reachable by all
pids=""
ok=0
smk=""
stop() {
  set +e
  # A Snakemake still running ends when its jobs have (SIGTERM).
  [ -z "$smk" ] || kill -TERM "$smk" 2>/dev/null
  if [ -n "${SLURM_CONF:-}" ] && [ -f "$SLURM_CONF" ]; then
    scancel --quiet --user="$(id -un)" 2>/dev/null
    i=0
    while [ -n "$(squeue -h -o %i 2>/dev/null)" ] && [ "$i" -lt 30 ]; do
      sleep 1
      i=$((i + 1))
    done
  fi
  [ -z "$smk" ] || wait "$smk" 2>/dev/null
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null; done
  for pid in $pids; do wait "$pid" 2>/dev/null; done
  if [ "$ok" != 1 ]; then
    for log in munged.out slurmctld.log slurmd.log work/snakemake.log work/snakemake-2.log; do
      [ -f "$tmp/$log" ] && { echo "---- $log"; tail -n 40 "$tmp/$log"; }
    done
    for log in "$tmp"/work/.snakemake/log/slurm-*.out; do
      [ -f "$log" ] && { echo "---- $log"; tail -n 20 "$log"; }
    done
  fi
  rm -rf "$tmp"
}
trap stop EXIT
trap 'exit 1' INT TERM HUP
fail() {
  echo "FAIL: $*"
  exit 1
}

# munge: a fresh key, and the daemon on a socket of its own.
mungekey --create --keyfile="$tmp/munge.key"
munged --foreground --socket="$tmp/munge.socket" --key-file="$tmp/munge.key" \
  --pid-file="$tmp/munged.pid" --log-file="$tmp/munged.log" --seed-file="$tmp/munged.seed" \
  > "$tmp/munged.out" 2>&1 &
pids="$pids $!"

# Slurm: this machine as its one node, as slurmd -C describes it.
ports=$("$py" -c '
import socket
held = [socket.socket() for _ in range(2)]
for s in held:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in held))')
set -- $ports
node=$(slurmd -C | sed -n 1p)
host=$(hostname -s)
mkdir "$tmp/state" "$tmp/spool" "$tmp/work"
: > "$tmp/plugstack.conf"
cat > "$tmp/slurm.conf" <<EOF
ClusterName=orvanetest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$1
SlurmdPort=$2
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$tmp/munge.socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/slurmctld.log
SlurmdLogFile=$tmp/slurmd.log
PlugStackConfig=$tmp/plugstack.conf
MailProg=/bin/true
ProctrackType=proctrack/pgid
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
MpiDefault=none
ReturnToService=2
MinJobAge=600
$node NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
SLURM_CONF=$tmp/slurm.conf
export SLURM_CONF
i=0
until [ -S "$tmp/munge.socket" ]; do
  i=$((i + 1))
  [ "$i" -le 20 ] || fail "munged did not start"
  sleep 0.5
done
slurmctld -D -f "$SLURM_CONF" > "$tmp/slurmctld.out" 2>&1 &
pids="$pids $!"
slurmd -D -f "$SLURM_CONF" > "$tmp/slurmd.out" 2>&1 &
pids="$pids $!"
i=0
until [ "$(sinfo -h -o %T 2>/dev/null)" = idle ]; do
  i=$((i + 1))
  [ "$i" -le 60 ] || fail "the node did not come up: $(sinfo 2>&1)"
  sleep 0.5
done
echo "Slurm up: $(sinfo -h -o '%P %D node(s) %c CPUs %m MB %T')"

# The workflow through Slurm, from its working folder as a user would run it.
cd "$tmp/work"
XDG_CACHE_HOME=$tmp/cache  # Snakemake's cache folder, here too
export XDG_CACHE_HOME
seeds=$("$py" "$src/workflow/ensemble.py" seeds 4)
study="seeds=4 boot_steps=2000 extended_steps=20 instances=1024 save_every=100"
# The workflow as a user runs it.
start=$(date +%s)
# shellcheck disable=SC2086 # the values are words
snakemake -s "$src/workflow/Snakefile" --profile "$src/workflow/profiles/slurm" \
  --config $study out=ens orvane="$orvane" > snakemake.log 2>&1 &
smk=$!
# The first two runs to save their state, as they start on the node's two
# cores.
i=0
while [ "$(ls ens/state/*/state.bin 2>/dev/null | wc -l)" -lt 2 ]; do
  i=$((i + 1))
  [ "$i" -le 1200 ] || fail "no two runs saved their state"
  sleep 0.05
done
set -- $(ls ens/state/*/state.bin | sed 's|^ens/state/\([0-9]*\)/.*|\1|')
job() {
  squeue -h -n "orvane-$1" -o %i
}
termed=$1 cancelled=$2
termed_job=$(job "$termed") cancelled_job=$(job "$cancelled")
scancel --batch --signal=TERM "$termed_job"
scancel "$cancelled_job"
status=0
wait "$smk" || status=$?
smk=
[ "$status" -ne 0 ] || fail "Snakemake succeeded with two jobs stopped"
for seed in $termed $cancelled; do
  [ -f "ens/state/$seed/state.bin" ] || fail "run $seed left no state"
  grep -q '"stopped_by": "SIGTERM"' "ens/state/$seed/run.json" ||
    fail "run $seed was not stopped by one SIGTERM"
  [ ! -e "ens/runs/$seed.json" ] || fail "run $seed has files in runs/"
done
grep -q "^jobscript.sh: passing SIGTERM on" ".snakemake/log/slurm-$termed_job.out" ||
  fail "the batch shell of job $termed_job did not pass the signal on"
grep -q "^jobscript.sh: the signal reached every process" \
  ".snakemake/log/slurm-$cancelled_job.out" || fail "job $cancelled_job: no note of scancel's signal"
echo "runs $termed (scancel --batch --signal=TERM) and $cancelled (scancel) stopped," \
  "each by one SIGTERM, with their states saved, in $(($(date +%s) - start)) s"

start=$(date +%s)
# shellcheck disable=SC2086
snakemake -s "$src/workflow/Snakefile" --profile "$src/workflow/profiles/slurm" \
  --config $study out=ens orvane="$orvane" > snakemake-2.log 2>&1 ||
  fail "Snakemake failed on the second time"
for seed in $termed $cancelled; do
  grep -q "^run_seed.sh: seed $seed resumes from ens/state/$seed/state.bin:" "ens/logs/$seed.log" ||
    fail "run $seed did not resume (ens/logs/$seed.log)"
done
echo "the same command resumed runs $termed and $cancelled in $(($(date +%s) - start)) s"

# One completed batch job per seed.
jobs=$(scontrol -o show job | sed -n 's/.*JobName=orvane-\([0-9]*\) .*JobState=COMPLETED .*/\1/p' | sort -n)
[ "$jobs" = "$(echo "$seeds" | sort -n)" ] ||
  fail "Slurm ran completed jobs for seeds $(echo $jobs), not for $(echo $seeds)"
echo "Slurm ran the 4 runs as batch jobs: $(echo $jobs)"
"$py" "$here/check_summary.py" ens $seeds
"$py" "$here/check_dataset.py" ens $seeds
# shellcheck disable=SC2086
snakemake -s "$src/workflow/Snakefile" --profile "$src/workflow/profiles/local" --cores 2 \
  --config $study out=ref orvane="$orvane" > snakemake-ref.log 2>&1 ||
  fail "the study on this machine failed"
"$py" "$here/same_runs.py" ens ref $termed $cancelled
ok=1
