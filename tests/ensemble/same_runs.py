#!/usr/bin/env python3
"""same_runs.py OUT REF [RESUMED...]: the study in the folder OUT against the
study REF of the same seeds and parameters, made without a stop. summary.csv
must be the same bytes, and so must each run's trace; each run's log must
begin with the whole of REF's (the report; the notes of the resumptions
follow it); each run's JSON document must be the same but for the times
(started_at, finished_at, elapsed_s) and the list "resumed", which must name
at least one resumption for the seeds RESUMED and none for the others. No
run may be left in OUT's state/. Prints what differs and exits 1, or exits
0."""

import filecmp
import json
import os
import sys

TIMES = ("started_at", "finished_at", "elapsed_s", "resumed")


def main(out, ref, resumed):
    faults = []
    if not filecmp.cmp(os.path.join(out, "summary.csv"), os.path.join(ref, "summary.csv"),
                       shallow=False):
        faults.append("summary.csv differs")
    seeds = sorted(f[:-len(".json")] for f in os.listdir(os.path.join(ref, "runs"))
                   if f.endswith(".json"))
    for seed in seeds:
        trace = f"runs/{seed}.trace.csv"
        if not filecmp.cmp(os.path.join(out, trace), os.path.join(ref, trace), shallow=False):
            faults.append(f"{trace} differs")
        logs = []
        for folder in (out, ref):
            with open(os.path.join(folder, "logs", f"{seed}.log"), "rb") as f:
                logs.append(f.read())
        if not logs[1] or not logs[0].startswith(logs[1]):
            faults.append(f"logs/{seed}.log does not begin with the report of {ref}'s")
        docs = []
        for folder in (out, ref):
            with open(os.path.join(folder, "runs", f"{seed}.json")) as f:
                docs.append(json.load(f))
        got, want = ({k: v for k, v in d.items() if k not in TIMES} for d in docs)
        if got != want:
            keys = sorted(k for k in set(got) | set(want) if got.get(k) != want.get(k))
            faults.append(f"runs/{seed}.json differs in {keys}")
        if bool(docs[0].get("resumed")) != (seed in resumed):
            faults.append(f"runs/{seed}.json: resumed is {docs[0].get('resumed')!r}")
        if docs[1].get("resumed"):
            faults.append(f"{ref}/runs/{seed}.json: resumed is {docs[1].get('resumed')!r}")
    if os.path.exists(os.path.join(out, "state")):
        faults.append(f"state/ is left: {sorted(os.listdir(os.path.join(out, 'state')))}")
    for fault in faults:
        print(f"same_runs: {fault}")
    if not faults:
        print(f"same_runs: the {len(seeds)} runs of {out} are those of {ref}, "
              f"{len(resumed)} of them resumed")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], set(sys.argv[3:])))
