#!/usr/bin/python3
"""The order parameter R(t) of an ensemble: the median over the seeds and
the band between their 10th and 90th percentiles, drawn into a PNG.

    examples/order.py [--seeds 16] [--extended-steps 20000] [--instances 64] [--jobs N] [--out order.png]

Each seed is one run of the program (orvane.run) with the given sizes, on
`jobs` threads at once (all cores by default). A smaller ring shows more of
R: k phases at random have R of the order of 1/sqrt(k), so the standard
ring's 32,768 slots sit near 0.0025 while 256 slots wander about 0.06, and
the coupling's slow pull on neighbouring phases shows over a longer run.
Needs the orvane module (cmake --workflow --preset python; PYTHONPATH as the
README says, or the python3-orvane package), NumPy and matplotlib.
"""
import argparse
import os
import sys

import numpy as np


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", type=int, default=16, help="seeds 1 .. N (default 16)")
    parser.add_argument("--boot-steps", type=int, default=500)
    parser.add_argument("--extended-steps", type=int, default=20000)
    parser.add_argument("--instances", type=int, default=64, help="instances at bring-up (4 slots each)")
    parser.add_argument("--jobs", type=int, default=None, help="threads (default: the cores)")
    parser.add_argument("--out", default="order.png")
    args = parser.parse_args(argv)
    if args.seeds < 2:
        parser.error("--seeds: at least 2, for a median and a band")

    import matplotlib

    matplotlib.use("Agg")  # a file, no window
    import matplotlib.pyplot as plt

    import orvane

    study = orvane.ensemble(range(1, args.seeds + 1), jobs=args.jobs, boot_steps=args.boot_steps,
                            extended_steps=args.extended_steps, instances=args.instances)
    if not bool(study["complete"].all()):
        print("order.py: a run did not complete", file=sys.stderr)
        return 1
    t = study["t"].isel(seed=0).values * 1e3  # the same steps in every run: ms of simulated time
    order = study["order"].values  # seed x step
    low, median, high = np.percentile(order, [10, 50, 90], axis=0)
    fold_at = t[args.boot_steps - 1] if 0 < args.boot_steps < len(t) else None

    fig, ax = plt.subplots(figsize=(8, 4.5), dpi=100)
    ax.fill_between(t, low, high, color="tab:blue", alpha=0.25, linewidth=0,
                    label=f"10–90 % of {args.seeds} seeds")
    for i, one in enumerate(order):  # each seed's own R(t), faint, under the median
        ax.plot(t, one, color="grey", linewidth=0.5, alpha=0.5, label="single seeds" if i == 0 else None)
    ax.plot(t, median, color="tab:blue", linewidth=1.5, label="median")
    if fold_at is not None:
        ax.axvline(fold_at, color="grey", linestyle="--", linewidth=1)
        ax.annotate("fold", (fold_at, 1), xycoords=("data", "axes fraction"), xytext=(4, -14),
                    textcoords="offset points", color="grey")
    slots = args.instances * 4
    ax.set_title(f"Order parameter R, {args.instances} instances ({slots} slots, {2 * slots} after the fold)")
    ax.set_xlabel("simulated time t (ms)")
    ax.set_ylabel("R = |mean of exp(i phi)|")
    ax.set_ylim(bottom=0)
    ax.grid(True, alpha=0.3)
    ax.legend(loc="lower right")
    fig.tight_layout()
    # Written beside its final name and renamed: the PNG is whole or absent.
    part = args.out + ".part"
    fig.savefig(part, format="png", metadata={"Software": None})
    os.replace(part, args.out)
    print(f"{args.out}: R of {args.seeds} seeds over {order.shape[1]} steps "
          f"(median {median[0]:.4f} at the start, {median[-1]:.4f} at the end)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
