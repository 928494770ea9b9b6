#!/usr/bin/env python3
"""check_summary.py OUT SEED...: the ensemble in the folder OUT against the
runs' own files. summary.csv must have the columns in order and one row per
seed, in the order given; runs/ must hold the JSON document and the trace of
each seed and nothing else; and each row must say what its run's files say:
the seed, the parameters, complete and exit_status of the JSON document, the
first, last and least var of the trace (as its text, at the step counted over
the whole run), the step of the JSON document's lock, and the last and the
greatest order parameter R of the trace (as its text). ensemble.png must be
a PNG of 1000 x 1250 pixels. Prints what differs and exits 1, or exits 0."""

import csv
import json
import os
import sys

COLUMNS = ["seed", "boot_steps", "extended_steps", "instances", "slots_per_instance", "fold",
           "var_first", "var_last", "var_min", "var_min_step", "lock_step", "complete",
           "exit_status", "order_last", "order_max"]


def text(value):
    """A JSON value as the summary writes it."""
    return ("true" if value else "false") if isinstance(value, bool) else str(value)


def expected_row(out, seed):
    with open(os.path.join(out, "runs", f"{seed}.json")) as f:
        doc = json.load(f)
    with open(os.path.join(out, "runs", f"{seed}.trace.csv"), newline="") as f:
        trace = list(csv.DictReader(f))
    p = doc["parameters"]
    row = {"seed": str(doc["seed"]), "complete": text(doc["complete"]),
           "exit_status": text(doc["exit_status"])}
    for key in COLUMNS[1:6]:
        row[key] = text(p[key])
    if len(trace) != p["boot_steps"] + p["extended_steps"]:
        raise AssertionError(f"seed {seed}: {len(trace)} trace rows")
    var = [r["var"] for r in trace]
    least = min(range(len(var)), key=lambda k: (float(var[k]), k))
    row.update(var_first=var[0], var_last=var[-1], var_min=var[least], var_min_step=str(least))
    order = [r["order"] for r in trace]
    greatest = max(range(len(order)), key=lambda k: (float(order[k]), -k))
    row.update(order_last=order[-1], order_max=order[greatest])
    lock = doc["locks"][0] if doc["locks"] else None
    row["lock_step"] = "" if lock is None else str(
        lock["step"] + (p["boot_steps"] if lock["phase"] == "extended" else 0))
    return row


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def main(out, seeds):
    faults = []
    with open(os.path.join(out, "summary.csv"), newline="") as f:
        reader = csv.DictReader(f)
        if reader.fieldnames != COLUMNS:
            faults.append(f"columns {reader.fieldnames}")
        rows = list(reader)
    if [r["seed"] for r in rows] != seeds:
        faults.append(f"rows of seeds {[r['seed'] for r in rows]}, not {seeds}")
    files = sorted(os.listdir(os.path.join(out, "runs")))
    wanted = sorted(f"{s}{ext}" for s in seeds for ext in (".json", ".trace.csv"))
    if files != wanted:
        faults.append(f"runs/ holds {files}, not {wanted}")
    for row in rows:
        try:
            want = expected_row(out, row["seed"])
        except (OSError, KeyError, ValueError, AssertionError) as e:
            faults.append(f"seed {row['seed']}: {e!r}")
            continue
        for key in COLUMNS:
            if row[key] != want[key]:
                faults.append(f"seed {row['seed']}: {key} is {row[key]!r}, its run says {want[key]!r}")
    size = png_size(os.path.join(out, "ensemble.png"))
    if size != (1000, 1250):
        faults.append(f"ensemble.png: {size}, not a PNG of 1000 x 1250 pixels")
    for fault in faults:
        print(f"check_summary: {fault}")
    if not faults:
        print(f"check_summary: {len(rows)} runs of {out} as their files say")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
