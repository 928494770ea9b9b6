"""One run: orvane.run and what it gives back."""

from __future__ import annotations

import json
import os
from typing import Any

import numpy as np
import xarray as xr

from . import _core, _options, dataset

# The trace's columns as the --trace file has them (after its seed).
TRACE_COLUMNS = ("phase", "step", "t", "var", "omega", "consensus", "locked", "order", "mean_phase")
_PHASE_NAMES = np.array(["boot", "extended"])

# Why the library did not start a run (OrvRefusal).
_BAD_OPTIONS, _TOO_LARGE = 1, 2


class Interrupted(KeyboardInterrupt):
    """A run, or an ensemble, stopped by Ctrl+C (KeyboardInterrupt) after
    the step under way. `run` is what the run made until then (its
    `complete` is False); for an ensemble, `runs` are its runs that ended,
    in seed order, the stopped ones among them."""

    def __init__(self, message: str = "the run was interrupted", run: Run | None = None,
                 runs: list[Run] | None = None) -> None:
        super().__init__(message)
        self.run = run
        self.runs = runs if runs is not None else ([run] if run is not None else [])


class Run:
    """The results of one run.

    report      the text report, bytes exactly as the command line's standard output
    trace       dict of numpy arrays, the --trace columns (phase, step, t, var, omega,
                consensus, locked, order, mean_phase), a row a step; None without trace
    phases      float64 array snapshot x slot x (phi, amp), NaN for a slot the snapshot
                has not reached; None without phases
    snapshots   each snapshot's (at, step): ("checkpoint", 100) ... ("end", 1500)
    record      the run record (the --json document) as a dict
    complete    True when the run went through every phase
    status      the command line's exit status for the run (0; 130 after a stop)
    seed        the run's seed
    """

    __slots__ = ("report", "trace", "phases", "snapshots", "record", "complete", "status", "seed",
                 "_phase_rows")

    def __init__(self, seed: int, out: dict[str, Any]) -> None:
        self.seed = seed
        self.report: bytes = out["report"]
        self.record: dict[str, Any] = json.loads(out["record"]) if out["record"] is not None else {}
        self.complete: bool = bool(out["complete"])
        self.status: int = int(out["status"])
        self.trace: dict[str, np.ndarray] | None = None
        if out["trace"] is not None:
            columns = out["trace"]
            self.trace = {name: columns[name] for name in TRACE_COLUMNS}
            self.trace["phase"] = _PHASE_NAMES[columns["phase"]]
        self.phases: np.ndarray | None = None
        self.snapshots: list[tuple[str, int]] | None = None
        self._phase_rows: dict[str, np.ndarray] | None = None
        if out["phases"] is not None:
            rows = out["phases"]
            at = np.array([s[0] for s in rows["snapshots"]] or [""], dtype=object)
            step = np.array([s[1] for s in rows["snapshots"]] or [0], dtype=np.int32)
            # Rows whose snapshot never ended (the library ends even a cut one) are left out.
            kept = rows["snapshot"] < len(rows["snapshots"])
            index = rows["snapshot"][kept]
            self._phase_rows = {"at": at[index].astype(str), "step": step[index], "slot": rows["slot"][kept],
                                "phi": rows["phi"][kept], "amp": rows["amp"][kept]}
            self.phases, at_of, step_of = dataset.phases_array(self._phase_rows)
            self.snapshots = [(str(a), int(s)) for a, s in zip(at_of, step_of)]

    def __repr__(self) -> str:
        state = "complete" if self.complete else "incomplete"
        steps = len(self.trace["step"]) if self.trace is not None else None
        return f"<orvane.Run seed={self.seed} {state} status={self.status} steps={steps}>"

    def dataset_trace(self) -> dict[str, np.ndarray]:
        """The trace as dataset.run_dataset takes it (`step` as `phase_step`)."""
        if self.trace is None:
            raise ValueError("the run kept no trace (run with trace=True)")
        columns = {name: value for name, value in self.trace.items() if name != "step"}
        columns["phase_step"] = self.trace["step"]
        return columns

    def to_xarray(self) -> xr.Dataset:
        """The run as an xarray dataset (orvane.dataset.run_dataset)."""
        return dataset.run_dataset(self.dataset_trace(), self.record, self._phase_rows)

    def to_netcdf(self, path: str | os.PathLike[str]) -> None:
        """The run's dataset as a NetCDF-4 file, whole or not at all (orvane.dataset.write_netcdf)."""
        dataset.write_netcdf(self.to_xarray(), path)


def execute(options: _options.Options, trace: bool, phases: bool, stop: _core.Stop | None) -> Run:
    """Runs checked options; a stop by a signal handler's exception raises it
    (Interrupted for KeyboardInterrupt) with the run it stopped."""
    out = _core.run(*options, trace, phases, stop)
    if out["refused"] == _BAD_OPTIONS:
        raise ValueError(out["error"])
    if out["refused"] == _TOO_LARGE:
        raise MemoryError(out["error"])
    result = Run(options.seed, out)
    if out["lost"]:
        raise MemoryError("the run's results did not fit in memory: the run was stopped")
    raised = out["raised"]
    if isinstance(raised, KeyboardInterrupt):
        raise Interrupted(run=result) from raised
    if raised is not None:
        raise raised
    return result


def run(*, seed: int = 1, boot_steps: int = 500, extended_steps: int = 1000, instances: int = 4096,
        slots_per_instance: int = 4, fold: bool = True, trace: bool = True, phases: bool = False) -> Run:
    """Runs the simulation once, as `orvane --seed SEED ...` does, and returns its Run.

    The keywords are the command line's options, with its ranges and defaults:

    seed                whole number 0 .. 4294967295, default 1 (--seed): the run is a
                        function of it
    boot_steps          0 .. 2147483647, default 500 (--boot-steps): steps of the boot run
    extended_steps      0 .. 2147483647, default 1000 (--extended-steps): steps after the
                        fold; boot_steps + extended_steps at most 2147483647
    instances           1 .. 8388608, default 4096 (--instances): instances on the ring
    slots_per_instance  1 .. 2147483647, default 4 (--slots-per-instance): slots of each
                        instance; the ring at most 2147483647 slots
    fold                bool, default True (False: --no-fold): fold the ring after the boot
    trace               bool, default True: keep each step's row (Run.trace, as --trace)
    phases              bool, default False: keep each snapshot's slots (Run.phases, as
                        --phases; about 0.5 MB a snapshot of the standard ring)

    A value of the wrong type raises TypeError; a value out of its range
    ValueError, with the command line's words; a ring that needs more memory
    than the process can have MemoryError, with the program's words. The run
    goes on without the GIL, so that runs on several threads go on at once,
    each giving the bytes it gives alone. Ctrl+C stops it after the step under
    way and raises orvane.Interrupted, a KeyboardInterrupt, whose `run` holds
    what it made until then.
    """
    options = _options.check(seed, boot_steps, extended_steps, instances, slots_per_instance, fold)
    return execute(options, _options.flag("trace", trace), _options.flag("phases", phases), None)
