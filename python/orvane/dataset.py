"""Runs of orvane as xarray datasets, and NetCDF files of them.

Pure Python (numpy and xarray): this file imports nothing of the package, so
that a workflow may load it by its path alone and build the same datasets
from a run's files (--trace, --json, --phases) as orvane.run builds from the
library.

The inputs:

trace
    a dict of 1-D numpy arrays, one row a step in the run's order (boot steps
    first): ``phase`` (str, "boot" or "extended"), ``phase_step`` (int32, the
    step within its phase), ``t``, ``var``, ``omega`` (float64), ``consensus``
    (int32), ``locked`` (int8, 0 or 1), ``order``, ``mean_phase`` (float64).
record
    the run's record, the --json document, as a dict.
phases
    the snapshots' slot rows, as the --phases file has them: a dict of 1-D
    arrays ``at`` (str, "checkpoint" or "end"), ``step`` (int32), ``slot``
    (int32), ``phi``, ``amp`` (float64).

A file's bytes depend on the runs alone: the record's clock fields
(started_at, finished_at, elapsed_s) are left out, and write_netcdf writes
the same bytes for the same dataset every time.
"""

from __future__ import annotations

import errno
import os
import stat
import tempfile
from typing import Any, Mapping, Sequence

import numpy as np
import xarray as xr

__all__ = ["TRACE_VARIABLES", "run_dataset", "ensemble_dataset", "phases_array", "write_netcdf"]

# name: (dtype, padding of a run that ended early, units, long_name)
TRACE_VARIABLES: dict[str, tuple[str, Any, str, str]] = {
    "t": ("float64", np.nan, "s", "ring clock after the step"),
    "var": ("float64", np.nan, "rad", "spread of the unlocked slot phases about their circular mean"),
    "omega": ("float64", np.nan, "rad", "global phase accumulator of the ring after the step"),
    "consensus": ("int32", -1, "1", "consecutive quiet steps (var below 1e-6)"),
    "locked": ("int8", -1, "1", "1 from the step whose measurement locked the ring, else 0"),
    "order": ("float64", np.nan, "1", "Kuramoto order parameter R of the unlocked slots"),
    "mean_phase": ("float64", np.nan, "rad", "circular mean phase of the unlocked slots"),
}

# The ensemble's summary of each run: name: (dtype, units, long_name).
SUMMARY_VARIABLES: dict[str, tuple[str, str, str]] = {
    "var_first": ("float64", "rad", "var after the first step"),
    "var_last": ("float64", "rad", "var after the last step"),
    "var_min": ("float64", "rad", "least var of the run"),
    "var_min_step": ("int32", "1", "step of the least var (-1: no step)"),
    "lock_step": ("int32", "1", "step whose measurement locked the ring (-1: never)"),
    "order_last": ("float64", "1", "order parameter R after the last step"),
    "order_max": ("float64", "1", "greatest order parameter R of the run"),
    "complete": ("int8", "1", "1 when the run went through every phase"),
    "exit_status": ("int32", "1", "exit status of the run"),
}

_PARAMETERS = ("boot_steps", "extended_steps", "instances", "slots_per_instance", "fold")
_BUILD = ("version", "revision", "compiler", "os", "arch", "math")


def _attrs(record: Mapping[str, Any]) -> dict[str, Any]:
    """The run's parameters and its build, as global attributes (no clock fields)."""
    attrs: dict[str, Any] = {"program": str(record.get("program", "orvane")),
                             "version": str(record.get("version", ""))}
    parameters = record.get("parameters", {})
    for name in _PARAMETERS:
        value = parameters.get(name, record.get(name))
        if value is None:
            raise ValueError(f"the record has no parameter {name}")
        attrs[name] = np.int32(1 if value else 0) if name == "fold" else np.int32(value)
    build = record.get("build", {})
    for name in _BUILD:
        attrs[f"build_{name}"] = str(build.get(name, "unknown"))
    return attrs


def _steps(boot_steps: int, count: int) -> dict[str, tuple[str, np.ndarray]]:
    """The coordinates of `count` steps of a run with `boot_steps` boot steps."""
    step = np.arange(count, dtype=np.int32)
    boot = step < boot_steps
    return {
        "step": ("step", step),
        "phase": ("step", np.where(boot, "boot", "extended").astype(object)),
        "phase_step": ("step", np.where(boot, step, step - boot_steps).astype(np.int32)),
    }


def _step_attrs(ds: xr.Dataset) -> None:
    ds["step"].attrs.update(long_name="step of the run, from 0, boot steps first", units="1")
    ds["phase"].attrs.update(long_name="phase of the run the step belongs to (boot or extended)")
    ds["phase_step"].attrs.update(long_name="step within its phase, from 0", units="1")


def _column(trace: Mapping[str, Any], name: str, count: int) -> np.ndarray:
    dtype = TRACE_VARIABLES[name][0]
    values = np.asarray(trace[name]).astype(dtype, copy=False)
    if values.shape != (count,):
        raise ValueError(f"trace column {name} has shape {values.shape}, expected ({count},)")
    return values


def _encode(ds: xr.Dataset) -> xr.Dataset:
    """Encodings fixed here, so that every write lays the file out alike:
    contiguous storage, NaN as the floats' fill value, none for the rest,
    and each variable's `coordinates` attribute in sorted order (xarray
    would list them in the order of a set, which changes with the process's
    string hashing)."""
    others = [name for name in ds.coords if name not in ds.dims]
    for name, variable in ds.variables.items():
        kind = variable.dtype.kind
        variable.encoding = {"_FillValue": np.nan} if kind == "f" and name not in ds.dims else {"_FillValue": None}
        if kind == "O":
            variable.encoding["dtype"] = str
        variable.encoding["contiguous"] = True
        if name in ds.data_vars:
            names = sorted(c for c in others if set(ds[c].dims) <= set(variable.dims))
            variable.encoding["coordinates"] = " ".join(names) if names else None
    return ds


def phases_array(phases: Mapping[str, Any]) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The slot rows as an array snapshot x slot x (phi, amp), NaN where a
    snapshot has no row for a slot, with each snapshot's `at` and `step`."""
    at = np.asarray(phases["at"]).astype(str)
    step = np.asarray(phases["step"]).astype(np.int32)
    slot = np.asarray(phases["slot"]).astype(np.int64)
    # The snapshots in the order of their first rows.
    keys = np.char.add(np.char.add(at, ":"), step.astype(str)) if at.size else np.zeros(0, dtype=str)
    _, first, index = np.unique(keys, return_index=True, return_inverse=True)
    order = np.argsort(first, kind="stable")
    rank = np.empty_like(order)
    rank[order] = np.arange(order.size)
    snapshot = rank[index.reshape(-1)] if at.size else np.zeros(0, dtype=np.int64)
    slots = int(slot.max()) + 1 if slot.size else 0
    values = np.full((order.size, slots, 2), np.nan)
    values[snapshot, slot, 0] = np.asarray(phases["phi"], dtype=np.float64)
    values[snapshot, slot, 1] = np.asarray(phases["amp"], dtype=np.float64)
    firsts = first[order]
    return values, at[firsts], step[firsts]


def run_dataset(trace: Mapping[str, Any], record: Mapping[str, Any],
                phases: Mapping[str, Any] | None = None) -> xr.Dataset:
    """One run's trace as a dataset over `step`, its parameters and build as
    attributes, its snapshots (if `phases`) over `snapshot` x `slot`."""
    count = len(trace["phase"])
    attrs = _attrs(record)
    coords = _steps(int(attrs["boot_steps"]), count)
    phase = np.asarray(trace["phase"]).astype(str)
    if count and (not np.array_equal(phase, coords["phase"][1].astype(str)) or
                  not np.array_equal(np.asarray(trace["phase_step"]), coords["phase_step"][1])):
        raise ValueError("the trace's phases and steps are not those of the run's boot_steps")
    data = {name: ("step", _column(trace, name, count)) for name in TRACE_VARIABLES}
    if phases is not None:
        values, at, step = phases_array(phases)
        data["phi"] = (("snapshot", "slot"), values[:, :, 0])
        data["amp"] = (("snapshot", "slot"), values[:, :, 1])
        coords["snapshot_at"] = ("snapshot", at.astype(object))
        coords["snapshot_step"] = ("snapshot", step)
    ds = xr.Dataset(data, coords=coords)
    _step_attrs(ds)
    for name, (_, _, units, long_name) in TRACE_VARIABLES.items():
        ds[name].attrs.update(long_name=long_name, units=units)
    if phases is not None:
        ds["phi"].attrs.update(long_name="slot phase, not reduced to a turn", units="rad")
        ds["amp"].attrs.update(long_name="slot amplitude |A|", units="1")
        ds["snapshot_at"].attrs.update(long_name="where the snapshot was taken (checkpoint or end)")
        ds["snapshot_step"].attrs.update(long_name="step of the snapshot", units="1")
    attrs["seed"] = np.int64(record["seed"])
    attrs["complete"] = np.int8(1 if record.get("complete") else 0)
    attrs["exit_status"] = np.int32(record.get("exit_status", -1))
    ds.attrs.update(attrs)
    return _encode(ds)


def _summary(trace: Mapping[str, Any], record: Mapping[str, Any]) -> dict[str, Any]:
    var = np.asarray(trace["var"], dtype=np.float64)
    order = np.asarray(trace["order"], dtype=np.float64)
    locked = np.flatnonzero(np.asarray(trace["locked"]) != 0)
    some = var.size > 0
    # The least spread and the greatest R leave out steps whose value is not
    # a number, as summary.csv does: one such step must not hide the others.
    var_known = some and not np.isnan(var).all()
    order_known = some and not np.isnan(order).all()
    return {
        "var_first": var[0] if some else np.nan,
        "var_last": var[-1] if some else np.nan,
        "var_min": np.nanmin(var) if var_known else np.nan,
        "var_min_step": int(np.nanargmin(var)) if var_known else -1,
        "lock_step": int(locked[0]) if locked.size else -1,
        "order_last": order[-1] if some else np.nan,
        "order_max": np.nanmax(order) if order_known else np.nan,
        "complete": 1 if record.get("complete") else 0,
        "exit_status": int(record.get("exit_status", -1)),
    }


def ensemble_dataset(runs: Sequence[tuple[Mapping[str, Any], Mapping[str, Any]]]) -> xr.Dataset:
    """Runs of one set of parameters, (trace, record) in seed order, as one
    dataset over `seed` x `step`; a run that ended early is padded (NaN for
    the floats, -1 for the integers). The parameters and the build must be
    the same for every run."""
    if not runs:
        raise ValueError("an ensemble needs at least one run")
    every = [_attrs(record) for _, record in runs]
    attrs = every[0]
    for (_, record), other in zip(runs[1:], every[1:]):
        for name in _PARAMETERS:
            if other[name] != attrs[name]:
                raise ValueError(f"the run of seed {record.get('seed')} has {name} {other[name]}, "
                                 f"the first run {attrs[name]}")
    # Runs made on several machines may come from builds with another math
    # layer (the same bits) or another revision: every one is named, in order.
    for name in attrs:
        if name.startswith("build_") or name == "version":
            attrs[name] = ", ".join(sorted({str(a[name]) for a in every}))
    count = int(attrs["boot_steps"]) + int(attrs["extended_steps"])
    count = max([count] + [len(trace["phase"]) for trace, _ in runs])
    data: dict[str, Any] = {}
    for name, (dtype, pad, _, _) in TRACE_VARIABLES.items():
        table = np.full((len(runs), count), pad, dtype=dtype)
        for i, (trace, _) in enumerate(runs):
            n = len(trace["phase"])
            table[i, :n] = _column(trace, name, n)
        data[name] = (("seed", "step"), table)
    summaries = [_summary(trace, record) for trace, record in runs]
    for name, (dtype, _, _) in SUMMARY_VARIABLES.items():
        data[name] = ("seed", np.array([s[name] for s in summaries], dtype=dtype))
    coords = _steps(int(attrs["boot_steps"]), count)
    coords["seed"] = ("seed", np.array([int(record["seed"]) for _, record in runs], dtype=np.int64))
    ds = xr.Dataset(data, coords=coords)
    _step_attrs(ds)
    ds["seed"].attrs.update(long_name="seed of the run", units="1")
    for name, (_, _, units, long_name) in TRACE_VARIABLES.items():
        ds[name].attrs.update(long_name=long_name, units=units)
    for name, (_, units, long_name) in SUMMARY_VARIABLES.items():
        ds[name].attrs.update(long_name=long_name, units=units)
    ds.attrs.update(attrs)
    return _encode(ds)


def write_netcdf(dataset: xr.Dataset, path: str | os.PathLike[str]) -> None:
    """Writes `dataset` to `path` as NetCDF-4 (HDF5), whole or not at all:
    into a temporary file beside it, then renamed over it. The same dataset
    gives the same bytes on every write.

    A symbolic link is written through (the file it names is replaced, the
    link stays). Anything but a regular file in the file's place (a folder,
    a device, a pipe) is refused before anything is written: the rename
    would put the file in place of a device such as /dev/full."""
    path = os.path.realpath(os.fspath(path)) if os.path.islink(os.fspath(path)) else os.fspath(path)
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        mode = None
    if mode is not None and stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if mode is not None and not stat.S_ISREG(mode):
        raise OSError(errno.EINVAL, "not a regular file, which a NetCDF file could replace", path)
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(prefix=".", suffix=".nc.tmp", dir=folder)
    os.close(fd)
    try:
        dataset.to_netcdf(temporary, mode="w", format="NETCDF4", engine="netcdf4")
        with open(temporary, "rb+") as written:
            os.fsync(written.fileno())
        os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise


def _umask() -> int:
    """The process's umask, read without changing it (os.umask would, for a
    moment, for every thread)."""
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    return 0o022
