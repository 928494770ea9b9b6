#!/bin/sh
# slurm_check.sh ORVANE SOURCE_DIR: the ensemble workflow through a real Slurm
# with its profile (workflow/profiles/slurm), as on a cluster, with 4 seeds of
# short runs (20 boot and 20 extended steps).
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
# Then: Snakemake must succeed; Slurm must have run one batch job per seed
# (COMPLETED, named orvane-SEED); and summary.csv and ensemble.png must say
# what the runs' files say (check_summary.py).
#
# slurmd starts a job as the user who submitted it, which it can only do as
# root: the test runs as root. Exits 77 (skipped) when not root or when
# something is not installed, unless ORVANE_ENSEMBLE_REQUIRED=1 (the ensemble
# preset), which makes that a failure.
set -eu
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
stop() {
  set +e
  if [ -n "${SLURM_CONF:-}" ] && [ -f "$SLURM_CONF" ]; then
    scancel --quiet --user="$(id -un)" 2>/dev/null
    i=0
    while [ -n "$(squeue -h -o %i 2>/dev/null)" ] && [ "$i" -lt 30 ]; do
      sleep 1
      i=$((i + 1))
    done
  fi
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null; done
  for pid in $pids; do wait "$pid" 2>/dev/null; done
  if [ "$ok" != 1 ]; then
    for log in munged.out slurmctld.log slurmd.log work/snakemake.log; do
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
ports=$(python3 -c '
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
seeds=$(python3 "$src/workflow/ensemble.py" seeds 4)
start=$(date +%s)
snakemake -s "$src/workflow/Snakefile" --profile "$src/workflow/profiles/slurm" \
  --config seeds=4 boot_steps=20 extended_steps=20 out=ens orvane="$orvane" \
  > snakemake.log 2>&1 || fail "Snakemake failed"
echo "the workflow took $(($(date +%s) - start)) s through Slurm"

# One completed batch job per seed.
jobs=$(scontrol -o show job | sed -n 's/.*JobName=orvane-\([0-9]*\) .*JobState=COMPLETED .*/\1/p' | sort -n)
[ "$jobs" = "$(echo "$seeds" | sort -n)" ] ||
  fail "Slurm ran completed jobs for seeds $(echo $jobs), not for $(echo $seeds)"
echo "Slurm ran the 4 runs as batch jobs: $(echo $jobs)"
python3 "$here/check_summary.py" ens $seeds
ok=1
