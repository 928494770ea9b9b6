#!/usr/bin/env python3
"""Snakemake's --cluster-status command for Slurm: prints the state of the
batch job JOBID (as sbatch --parsable printed it) as one of running, success
or failed.

    status.py JOBID

It asks sacct, which keeps finished jobs where the cluster keeps accounts,
and else scontrol, which knows a job until a few minutes (MinJobAge) after
its end. A job that neither knows ended long ago: the answer is success, and
Snakemake then checks that the job's files are there. Slurm's commands that
fail (a busy controller) are tried again for about half a minute before the
status is given up as an error, which stops Snakemake."""

import re
import subprocess
import sys
import time

# Every state of a job that may still end well (squeue(1), JOB STATE CODES).
RUNNING = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "SUSPENDED", "REQUEUED",
           "REQUEUE_FED", "REQUEUE_HOLD", "RESIZING", "SIGNALING", "STAGE_OUT", "STOPPED",
           "RESV_DEL_HOLD", "SPECIAL_EXIT"}


def ask(command):
    """The command's standard output, or None when it failed."""
    try:
        return subprocess.run(command, capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None


def state(jobid):
    """The job's state (COMPLETED, FAILED, ...), "" when Slurm no longer knows
    the job, None when neither command answered."""
    out = ask(["sacct", "-j", jobid, "-X", "-n", "-P", "-o", "State"])
    if out and out.split():
        return out.split()[0]  # "CANCELLED by 1000" -> CANCELLED
    try:
        done = subprocess.run(["scontrol", "-o", "show", "job", jobid], capture_output=True,
                              text=True)
    except OSError:
        return None
    if done.returncode == 0:
        m = re.search(r"\bJobState=(\S+)", done.stdout)
        return m.group(1) if m else None
    if "Invalid job id" in done.stderr:
        return ""
    return None


def main(argv):
    if len(argv) != 2:
        print("usage: status.py JOBID", file=sys.stderr)
        return 2
    jobid = argv[1].split(";")[0]  # sbatch --parsable prints JOBID[;CLUSTER]
    for attempt in range(6):
        s = state(jobid)
        if s is not None:
            break
        time.sleep(5)
    else:
        print(f"status.py: neither sacct nor scontrol knows the state of job {jobid}",
              file=sys.stderr)
        return 1
    print("running" if s in RUNNING else "success" if s in ("COMPLETED", "") else "failed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
