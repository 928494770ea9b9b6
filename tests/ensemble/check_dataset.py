#!/usr/bin/env python3
"""check_dataset.py OUT SEED...: OUT/ensemble.nc against the runs' own files.
It must open with both of xarray's netCDF 4 engines (netcdf4 and h5netcdf)
and hold the same in each: the seeds along `seed`, in the order given; for
each seed, each column of its trace (phase, phase_step, t, var, omega,
consensus, locked, order, mean_phase) with the very values that the trace's
text stands for, NaN where it says nan (phase and phase_step may be
coordinates along the steps alone, as every run of an ensemble has the same;
steps past a run's trace are padding, not looked at); and each variable
along seed alone that summary.csv has a column of, with that column's values
(an empty cell where the dataset has NaN, or -1 for a whole number; true and
false as 1 and 0), at least one of them. Prints what differs and exits 1, or
exits 0."""

import csv
import math
import os
import sys

import numpy as np
import xarray as xr

# The dataset's trace variables and the trace's columns that they hold.
TRACE = {"phase": "phase", "phase_step": "step", "t": "t", "var": "var", "omega": "omega",
         "consensus": "consensus", "locked": "locked", "order": "order",
         "mean_phase": "mean_phase"}
ENGINES = ("netcdf4", "h5netcdf")


def same(got, text):
    """Whether a value of the dataset (a Python scalar) is the one the CSV's
    text stands for."""
    if isinstance(got, bytes):
        got = got.decode()
    if isinstance(got, str):
        return got == text
    whole = isinstance(got, (bool, int))
    if text in ("true", "false"):
        return whole and got == (text == "true")
    if text == "":
        return got == -1 if whole else math.isnan(got)
    want = float(text)
    if math.isnan(want):
        return not whole and math.isnan(got)
    return got == want and (not whole or want.is_integer())


def check(ds, out, seeds, summary, faults):
    got_seeds = [str(int(s)) for s in ds["seed"].values]
    if got_seeds != seeds:
        faults.append(f"seeds {got_seeds}, not {seeds}")
        return
    for seed in seeds:
        with open(os.path.join(out, "runs", f"{seed}.trace.csv"), newline="") as f:
            trace = list(csv.DictReader(f))
        for name, column in TRACE.items():
            if name not in ds.variables or ds[name].ndim != ("seed" in ds[name].dims) + 1:
                faults.append(f"no trace variable {name} along the steps (and seed)")
                continue
            values = ds[name]
            values = (values.sel(seed=int(seed)) if "seed" in values.dims else values).values
            if len(values) < len(trace):
                faults.append(f"seed {seed}: {name} holds {len(values)} steps, not {len(trace)}")
                continue
            for k, row in enumerate(trace):
                if not same(values[k].item() if hasattr(values[k], "item") else values[k],
                            row[column]):
                    faults.append(f"seed {seed}, step {k}: {name} is {values[k]!r}, the trace "
                                  f"says {row[column]!r}")
                    break
    matched = 0
    for column in summary[0] if summary else []:
        if column == "seed" or column not in ds or ds[column].dims != ("seed",):
            continue
        matched += 1
        for row, value in zip(summary, ds[column].values):
            if not same(value.item(), row[column]):
                faults.append(f"seed {row['seed']}: {column} is {value!r}, summary.csv says "
                              f"{row[column]!r}")
    if not matched:
        faults.append("no variable along seed of a column of summary.csv")


def main(out, seeds):
    faults = []
    with open(os.path.join(out, "summary.csv"), newline="") as f:
        summary = list(csv.DictReader(f))
    path = os.path.join(out, "ensemble.nc")
    for engine in ENGINES:
        try:
            with xr.open_dataset(path, engine=engine) as ds:
                before = len(faults)
                check(ds, out, seeds, summary, faults)
                faults[before:] = [f"{engine}: {fault}" for fault in faults[before:]]
        except (OSError, ValueError) as e:
            faults.append(f"{engine}: {path} does not open: {e}")
    for fault in faults[:20]:
        print(f"check_dataset: {fault}")
    if not faults:
        print(f"check_dataset: ensemble.nc of {out} holds its {len(seeds)} runs as their "
              f"files say ({' and '.join(ENGINES)})")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
