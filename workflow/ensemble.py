"""The ensemble workflow's own computations (workflow/Snakefile imports them):
which seeds a study runs, the options and the resources of one run, the
summary table of many runs, the picture of them all, and the arrays of the
runs for ensemble.nc. Python's standard library only, but for ensemble.nc,
which needs numpy and xarray (imported there alone): the runs, the table and
the picture need nothing beyond Debian's snakemake and gnuplot.

    python3 workflow/ensemble.py seeds COUNT [MASTER]   prints the drawn seeds
"""

import collections
import csv
import importlib.util
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The program's generator: state = state * A + C (mod 2^32), a single cycle
# through all 2^32 states (C is odd and A = 1 mod 4).
LCG_A = 214013
LCG_C = 2531011
MASK32 = 0xFFFFFFFF
# The spacing of drawn seeds along that cycle: 2^32 / golden ratio, odd.
SEED_STEP = 0x9E3779B9

# The trace's columns. Builds before the order parameter wrote the first
# eight alone; their output folders are read as they are, with no R.
TRACE_HEADER = ["seed", "phase", "step", "t", "var", "omega", "consensus", "locked", "order",
                "mean_phase"]
TRACE_HEADER_WITHOUT_ORDER = TRACE_HEADER[:8]
PARAMETERS = ["boot_steps", "extended_steps", "instances", "slots_per_instance", "fold"]
# The program's limits on its options (README, "Usage"): each step count and
# their sum, the instances, the slots of an instance and the ring of both.
STEPS_MAX = 2147483647
RING_MAX = 2147483647
PARAMETER_RANGES = {"boot_steps": (0, STEPS_MAX), "extended_steps": (0, STEPS_MAX),
                    "instances": (1, 8388608), "slots_per_instance": (1, RING_MAX)}
CONFIG_KEYS = ["seeds", "master_seed"] + PARAMETERS + ["save_every", "out", "orvane"]
# Steps between the saves of a run's state (the program's --save-every) when
# the config names none: at most what a run killed outright makes again. A
# save of the standard run writes 4.4 MB and brings it to the disk in about
# the time of four of its steps (20 to 35 ms on a local disk, measured with
# a save every 10 steps), so saving after every thousandth costs well under
# one per cent, and a few times that on a slower network file system.
SAVE_EVERY = 1000
# New columns go at the end, so that a reader that takes the columns by
# position, and the bytes of the columns before them, stay as they were.
SUMMARY_COLUMNS = (["seed"] + PARAMETERS + ["var_first", "var_last", "var_min", "var_min_step",
                                            "lock_step", "complete", "exit_status",
                                            "order_last", "order_max"])
# What ensemble.nc needs beyond the standard library, as Debian packages them.
DATASET_PACKAGES = "python3-xarray python3-netcdf4"


class EnsembleError(Exception):
    """A config value or a run's file that the workflow cannot use."""


def lcg_skip(state, n):
    """The generator's state n draws after `state`, in O(log n) steps.

    One draw is the affine map x -> A x + C (mod 2^32); doing (a1, c1) and
    then (a2, c2) is x -> a2 a1 x + (a2 c1 + c2). The map of n draws is made
    from those of 1, 2, 4, ... draws for the set bits of n (n counts modulo
    2^32, the period)."""
    acc_a, acc_c = 1, 0
    pow_a, pow_c = LCG_A, LCG_C
    n &= MASK32
    while n:
        if n & 1:
            acc_a = (pow_a * acc_a) & MASK32
            acc_c = (pow_a * acc_c + pow_c) & MASK32
        pow_c = (pow_a * pow_c + pow_c) & MASK32
        pow_a = (pow_a * pow_a) & MASK32
        n >>= 1
    return (acc_a * state + acc_c) & MASK32


def drawn_seeds(count, master):
    """`count` seeds drawn from `master`: seed i is the generator's state
    i * SEED_STEP draws after the state `master` (seed 0 is master itself).

    A run starts its generator at its seed and then takes draws along the
    same cycle, so seeds far apart on the cycle give runs whose draws are far
    apart too, where seeds close in value (1, 2, 3, ...) start with nearly
    equal draws (the first draw differs by A / 2^16, about 3 of 32768). The
    positions i * SEED_STEP mod 2^32 are distinct for every i < 2^32
    (SEED_STEP is odd), so are the seeds; any n of them split the cycle into
    at most three gap lengths (the three-distance theorem), none shorter than
    2^32 / (2.4 n) for n up to 20,000. Seeds i and j lie (j - i) * SEED_STEP
    draws apart, a multiple of 2^k only when j - i is: two states 2^k draws
    apart keep a fixed difference modulo 2^(k+2) at every step, which ties
    the draws' bits (bits 16 to 30 of the state) when k > 14, never among
    fewer than 32,768 seeds. A longer list begins with the shorter one, so a
    study grown from 16 to 64 seeds keeps its runs."""
    if count < 1 or count > 1 << 32:
        raise EnsembleError(f"seeds: {quoted(count)} is not a whole number from 1 to {1 << 32}")
    return [lcg_skip(master, i * SEED_STEP) for i in range(count)]


def draws_per_run(p):
    """About how many draws a run with parameters p takes from its generator:
    7 per slot of each chunk of 2^20 slots that it creates (a chunk draws for
    all of its slots at once), 7 per slot it makes, one per slot at each step
    and two per slot at the fold."""
    ring = p["instances"] * p["slots_per_instance"]
    final = 2 * ring if p["fold"] else ring
    chunks = -(-final // (1 << 20))
    return 7 * chunks * (1 << 20) + 7 * ring + (p["boot_steps"] + 2) * ring + \
        p["extended_steps"] * final


def disjoint_runs(count, p):
    """How many of the first `count` drawn seeds give runs whose draws stay
    apart on the generator's cycle (with the run's draws from draws_per_run)."""
    span = draws_per_run(p)
    positions = []
    for i in range(count):
        positions.append(i * SEED_STEP & MASK32)
        if i and min_gap(positions) < span:
            return i
    return count


def min_gap(positions):
    """The least distance between neighbours of `positions` around the cycle."""
    s = sorted(positions)
    return min([b - a for a, b in zip(s, s[1:])] + [s[0] + (1 << 32) - s[-1]])


def quoted(value):
    """A config value as an error line quotes it: Python's repr, which
    escapes newlines, control characters and quotes, cut after 64
    characters, so that the line stays one line whatever was given."""
    text = repr(value)
    return text if len(text) <= 64 else text[:64] + "\u2026"


def _whole(value, key, lo, hi):
    """A whole number from lo to hi, given as a YAML integer or as its
    decimal digits (--config gives a list's items as text)."""
    number = None
    if isinstance(value, int) and not isinstance(value, bool):
        number = value
    elif isinstance(value, str) and re.fullmatch(r"\s*[0-9]+\s*", value, re.ASCII):
        number = int(value)
    if number is None or not lo <= number <= hi:
        raise EnsembleError(f"{key}: {quoted(value)} is not a whole number from {lo} to {hi}")
    return number


def _seed_value(value, key="seeds"):
    return _whole(value, key, 0, MASK32)


def is_count(given):
    """Whether a config's `seeds` is a count, whose seeds are drawn."""
    return (not isinstance(given, (bool, list, tuple)) and
            re.fullmatch(r"\s*[0-9]+\s*", str(given), re.ASCII) is not None)


def seed_list(given, master):
    """The seeds that a config's `seeds` names, in order:
    - a count (16 or "16"): that many seeds drawn from `master` (drawn_seeds);
    - a list ([7, 42]): those seeds;
    - an inclusive range ("1-16" or "1..16")."""
    master = _seed_value(master if master is not None else 1, "master_seed")
    if isinstance(given, (list, tuple)):
        seeds = [_seed_value(s) for s in given]
        if not seeds:
            raise EnsembleError("seeds: the list is empty")
    elif isinstance(given, str) and re.fullmatch(r"\s*\d+\s*(-|\.\.)\s*\d+\s*", given):
        first, last = (_seed_value(s) for s in re.split(r"-|\.\.", given))
        if first > last:
            raise EnsembleError(f"seeds: the range {quoted(given)} is empty")
        seeds = list(range(first, last + 1))
    elif is_count(given):
        seeds = drawn_seeds(int(given), master)
    else:
        raise EnsembleError(f"seeds: {quoted(given)} is neither a count (16), a list ([7, 42]) "
                            "nor a range (1-16)")
    seen = set()
    for s in seeds:
        if s in seen:
            raise EnsembleError(f"seeds: {s} is given twice")
        seen.add(s)
    return seeds


def run_parameters(config):
    """The run parameters of a config, checked against the program's own
    limits (README, "Usage"), so that a study that no run could make stops
    before its first job instead of failing once per seed: whole numbers
    within the options' ranges, the steps and the ring within theirs, and
    fold a boolean (true, false, 1, 0)."""
    p = {}
    for key in PARAMETERS[:-1]:
        if key not in config:
            raise EnsembleError(f"{key}: missing from the config")
        lo, hi = PARAMETER_RANGES[key]
        p[key] = _whole(config[key], key, lo, hi)
    if p["boot_steps"] + p["extended_steps"] > STEPS_MAX:
        raise EnsembleError(f"boot_steps + extended_steps: {p['boot_steps']} + "
                            f"{p['extended_steps']} is more than {STEPS_MAX}")
    if p["instances"] * p["slots_per_instance"] > RING_MAX:
        raise EnsembleError(f"instances x slots_per_instance: {p['instances']} x "
                            f"{p['slots_per_instance']} is more than {RING_MAX}")
    fold = config.get("fold", True)
    if isinstance(fold, str) and fold.strip().lower() in ("true", "false", "1", "0"):
        fold = fold.strip().lower() in ("true", "1")
    if isinstance(fold, float) or fold not in (True, False):  # 1 and 0 too
        raise EnsembleError(f"fold: {quoted(fold)} is neither true nor false")
    p["fold"] = bool(fold)
    return p


def output_folder(given):
    """The prefix of the workflow's paths for a config's `out`: "" for the
    current folder, else the folder and a slash. The folder, and runs/ and
    logs/ in it, must be folders where they exist, and the nearest of it
    and its parents that exists must be a folder that can be written, so
    that a mistyped `out` stops the workflow before it starts. A brace is
    refused: Snakemake would read `{name}` in a path as a wildcard, and has
    no way to write a brace itself."""
    if given is None or given == "":
        raise EnsembleError("out: empty: name a folder (out=. for the current one)")
    if isinstance(given, bool) or not isinstance(given, (str, int)):
        raise EnsembleError(f"out: {quoted(given)} is not a folder name")
    text = str(given)
    if "{" in text or "}" in text or "\0" in text:
        raise EnsembleError(f"out: {quoted(text)} holds a brace or a NUL, "
                            "which a Snakemake path cannot hold")
    folder = text.rstrip("/") or "/"
    for sub in ("", "runs", "logs"):
        path = os.path.join(folder, sub) if sub else folder
        if os.path.lexists(path) and not os.path.isdir(path):
            raise EnsembleError(f"out: {quoted(path)} exists and is not a folder")
    nearest = folder
    while not os.path.lexists(nearest):
        nearest = os.path.dirname(nearest) or "."
    if not os.path.isdir(nearest):
        raise EnsembleError(f"out: {quoted(text)} lies in {quoted(nearest)}, which is not a folder")
    if not os.access(nearest, os.W_OK | os.X_OK):
        raise EnsembleError(f"out: {quoted(text)}: {quoted(nearest)} cannot be written")
    return "" if folder == "." else folder if folder.endswith("/") else folder + "/"


def save_interval(config):
    """The steps between the saves of a run's state: a whole number from 0
    (saved only when the run is stopped, and at its end) to the most steps a
    run can take."""
    return _whole(config.get("save_every", SAVE_EVERY), "save_every", 0, STEPS_MAX)


def check_config(config, checkout):
    """Every value of a config, checked before anything runs, as
    (output prefix, run parameters, seeds, program, steps between saves);
    EnsembleError names the first bad key, its value and what it may be. A
    key that the workflow does not know is refused too: a mistyped key would
    otherwise leave its value at the default without a word."""
    unknown = sorted(set(config) - set(CONFIG_KEYS), key=str)
    if unknown:
        raise EnsembleError(f"{quoted(unknown[0])} is not a key of this workflow "
                            f"(its keys: {', '.join(CONFIG_KEYS)})")
    if "seeds" not in config:
        raise EnsembleError("seeds: missing from the config")
    if "out" not in config:
        raise EnsembleError("out: missing from the config")
    params = run_parameters(config)
    seeds = seed_list(config["seeds"], config.get("master_seed"))
    every = save_interval(config)
    out = output_folder(config["out"])
    return out, params, seeds, program(config.get("orvane"), checkout), every


def passes_to_cluster_jobs(arg):
    """Whether a --config value (KEY=VALUE) or a config file's name reaches
    a cluster's jobs unchanged. Snakemake 7 writes them into each job's
    script as Python's repr, which a shell reads back as it was only where
    repr puts the text verbatim between single quotes: printable text
    without ' and \\. Other text comes out changed (a newline as \\n) or
    runs as code (repr puts text holding ' between double quotes, where
    $(...) and backquotes run)."""
    return repr(arg) == f"'{arg}'"


def run_options(p):
    """The program's options for the parameters p, as a list of arguments:
    all of them, so that a run is what the config says whatever the
    program's defaults are."""
    options = ["--boot-steps", str(p["boot_steps"]), "--extended-steps", str(p["extended_steps"]),
               "--instances", str(p["instances"]),
               "--slots-per-instance", str(p["slots_per_instance"])]
    return options if p["fold"] else options + ["--no-fold"]


def memory_mb(p):
    """The memory a run declares to a scheduler, in MB. A run touches about
    11 MB plus 0.7 kB per slot of its largest ring (a slot's record and its
    64 to 71 mantissa words; measured with /usr/bin/time -v: 33 MB for the
    standard ring, folded to 32,768 slots, and 1.5 GB for 2,097,152 slots);
    it declares 32 MB plus 1 kB per slot, from twice that down to about one
    and a half times. The address space it reserves (about 722 MB for the
    standard ring, mostly never written) is not asked for: schedulers limit
    the memory used."""
    ring = p["instances"] * p["slots_per_instance"]
    final = 2 * ring if p["fold"] else ring
    return 32 + -(-final * 1024 // 1_000_000)


def runtime_minutes(p):
    """The time limit a run declares to a scheduler, in minutes. A run makes
    its slots (about 35 us each) and then steps them (about 0.22 us per slot
    and step: the standard run takes 9 s on this project's machines), and its
    boot run is paced at 32,768 steps a second at most; declared are three
    times the first and four and a half times the second (slower or busier
    nodes), and two minutes more: the Slurm profile's warning
    (--signal=B:TERM@60) comes 60 to 120 seconds before the limit and stops
    the run there (the next job resumes it), so that a run has at least all
    of its estimate before the warning."""
    ring = p["instances"] * p["slots_per_instance"]
    final = 2 * ring if p["fold"] else ring
    seconds = 1e-4 * final + 1e-6 * (p["boot_steps"] * ring + p["extended_steps"] * final) + \
        p["boot_steps"] / 32768
    return 2 + math.ceil(seconds / 60)


def program(given, checkout):
    """The program the runs call: `given` when set (a path made absolute, so
    that a job finds it from any folder; it must be a file that can be run),
    else build/release/orvane of the checkout when it was built, else orvane
    on the PATH."""
    if given is not None and not isinstance(given, str):
        raise EnsembleError(f"orvane: {quoted(given)} is not a program's path or name")
    if given:
        if os.sep not in given:
            return given
        path = os.path.abspath(given)
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            raise EnsembleError(f"orvane: {quoted(given)} is not a program that can be run")
        return path
    built = os.path.join(checkout, "build", "release", "orvane")
    return built if os.access(built, os.X_OK) else "orvane"


# One step of a trace: var as written and its value, whether the step is
# locked, the seed, and the order parameter R as written and its value ("" and
# None in a trace without it).
TraceStep = collections.namedtuple("TraceStep", "var_text var locked seed order_text order")


def trace_rows(path):
    """The rows of a trace as (line number, fields), and whether it has the
    order parameter's columns: the trace of this build, or of one before it
    (TRACE_HEADER_WITHOUT_ORDER)."""
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    header = rows[0] if rows else None
    if header not in (TRACE_HEADER, TRACE_HEADER_WITHOUT_ORDER):
        raise EnsembleError(f"{path}: not an orvane trace")
    numbered = list(enumerate(rows[1:], 2))
    for n, row in numbered:
        if len(row) != len(header):
            raise EnsembleError(f"{path}, line {n}: {len(row)} fields")
    return numbered, len(header) == len(TRACE_HEADER)


def read_trace(path):
    """A trace's steps (TraceStep) in the run's step order."""
    rows, has_order = trace_rows(path)
    out = []
    for n, row in rows:
        try:
            order = (row[8], float(row[8])) if has_order else ("", None)
            out.append(TraceStep(row[4], float(row[4]), row[7] == "1", int(row[0]), *order))
        except ValueError as e:
            raise EnsembleError(f"{path}, line {n}: {e}") from None
    return out


def summary_row(json_path, trace_path):
    """One row of summary.csv: the run's seed and parameters, complete and
    exit_status from its JSON document; var_first, var_last (as the trace
    writes them), var_min and the step where it was first reached, the
    first step that the trace marks locked, and the order parameter R at
    the last step and at its greatest (as written; empty for a trace of a
    build without it), from its trace. Steps count over the whole run from
    0, boot steps first (as scripts/plot-trace draws them)."""
    with open(json_path) as f:
        doc = json.load(f)
    try:
        params = doc["parameters"]
        row = {"seed": doc["seed"], "complete": doc["complete"], "exit_status": doc["exit_status"]}
        for key in PARAMETERS:
            row[key] = params[key]
    except (KeyError, TypeError) as e:
        raise EnsembleError(f"{json_path}: no {e} in the run's document") from None
    trace = read_trace(trace_path)
    if any(s.seed != row["seed"] for s in trace):
        raise EnsembleError(f"{trace_path}: not the trace of seed {row['seed']}")
    row.update(var_first="", var_last="", var_min="", var_min_step="", lock_step="",
               order_last="", order_max="")
    if trace:
        row["var_first"], row["var_last"] = trace[0].var_text, trace[-1].var_text
        row["order_last"] = trace[-1].order_text
    least = greatest = None
    for step, s in enumerate(trace):
        if not math.isnan(s.var) and (least is None or s.var < least):
            least = s.var
            row["var_min"], row["var_min_step"] = s.var_text, step
        if s.locked and row["lock_step"] == "":
            row["lock_step"] = step
        if s.order is not None and not math.isnan(s.order) and (greatest is None or
                                                                 s.order > greatest):
            greatest = s.order
            row["order_max"] = s.order_text
    for key in ("fold", "complete"):
        row[key] = "true" if row[key] else "false"
    return row


def write_summary(json_paths, trace_paths, out):
    """summary.csv: one row per run, in the order of the seeds."""
    rows = [summary_row(j, t) for j, t in zip(json_paths, trace_paths)]
    _write_whole(out, lambda f: _write_rows(f, rows))


def _write_rows(f, rows):
    w = csv.DictWriter(f, fieldnames=SUMMARY_COLUMNS, lineterminator="\n")
    w.writeheader()
    w.writerows(rows)


def _temporary_beside(path, suffix):
    """A new empty file in the folder of `path`, to be renamed to it when
    written, with the permissions that the umask gives a new file (mkstemp
    makes it private)."""
    fd, tmp = tempfile.mkstemp(prefix=".", suffix=suffix,
                               dir=os.path.dirname(os.path.abspath(path)))
    os.close(fd)
    umask = os.umask(0)
    os.umask(umask)
    os.chmod(tmp, 0o666 & ~umask)
    return tmp


def _write_whole(path, write):
    """Writes `path` through a temporary file beside it, renamed at the end,
    so that the file is whole or absent."""
    tmp = _temporary_beside(path, ".tmp")
    try:
        with open(tmp, "w", newline="") as f:
            write(f)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def read_record(path):
    """A run's JSON document, as a dict."""
    try:
        with open(path) as f:
            doc = json.load(f)
    except ValueError as e:
        raise EnsembleError(f"{path}: not a JSON document ({e})") from None
    if not isinstance(doc, dict) or "seed" not in doc:
        raise EnsembleError(f"{path}: not a run's document (no seed)")
    return doc


def trace_arrays(path, seed, np):
    """A trace as one numpy array per column, for ensemble.nc: phase (str),
    phase_step (int32), t, var, omega (float64), consensus (int32), locked
    (int8, 0 or 1), order and mean_phase (float64; NaN throughout in a trace
    of a build without them). Every number is the one its text stands for:
    the trace writes each float with 17 significant digits, which float()
    reads back to the very double the run had. `seed` is the run's: the
    trace must be its."""
    rows, has_order = trace_rows(path)
    columns = {k: [] for k in ("phase", "phase_step", "t", "var", "omega", "consensus", "locked",
                               "order", "mean_phase")}
    nan = float("nan")
    for n, row in rows:
        try:
            if int(row[0]) != seed:
                raise ValueError(f"seed {row[0]}, not {seed}")
            if row[1] not in ("boot", "extended"):
                raise ValueError(f"phase {row[1]!r}")
            if row[7] not in ("0", "1"):
                raise ValueError(f"locked {row[7]!r}")
            columns["phase"].append(row[1])
            columns["phase_step"].append(int(row[2]))
            columns["t"].append(float(row[3]))
            columns["var"].append(float(row[4]))
            columns["omega"].append(float(row[5]))
            columns["consensus"].append(int(row[6]))
            columns["locked"].append(int(row[7]))
            columns["order"].append(float(row[8]) if has_order else nan)
            columns["mean_phase"].append(float(row[9]) if has_order else nan)
        except (ValueError, OverflowError) as e:
            raise EnsembleError(f"{path}, line {n}: {e}") from None
    types = dict(phase=str, phase_step=np.int32, consensus=np.int32, locked=np.int8)
    out = {}
    for key, values in columns.items():
        kind = types.get(key, np.float64)
        if kind in (np.int32, np.int8):
            info = np.iinfo(kind)
            if any(not info.min <= v <= info.max for v in values):
                raise EnsembleError(f"{path}: a {key} beyond the range of {np.dtype(kind)}")
        out[key] = np.array(values, dtype=kind)
    return out


def numerical_modules():
    """numpy and xarray, or EnsembleError naming the Debian packages: the
    runs, the table and the picture do without them, ensemble.nc cannot.
    netCDF4 is asked for too, which writes the file."""
    try:
        import numpy
        import xarray
        import netCDF4  # noqa: F401 (xarray's engine for the file)
    except ImportError as e:
        raise EnsembleError(f"ensemble.nc needs numpy, xarray and netCDF4 ({e}): "
                            f"apt-get install {DATASET_PACKAGES}, or scripts/install-deps "
                            "--ensemble") from None
    return numpy, xarray


def dataset_module(path):
    """The checkout's python/orvane/dataset.py, loaded from its file: it
    needs numpy and xarray alone, where importing the package orvane would
    need its compiled module, which the workflow's machines need not have."""
    if not os.path.isfile(path):
        raise EnsembleError(f"{path}: not found (ensemble.nc is made by this checkout's "
                            "python/orvane/dataset.py)")
    found = importlib.util.spec_from_file_location("orvane_dataset", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def write_dataset(json_paths, trace_paths, module_path, out):
    """ensemble.nc: the runs' traces and documents, in the order of the
    seeds, joined along seed by dataset.py's ensemble_dataset and written by
    its write_netcdf (whole or not at all). It reads the runs' files alone,
    so that it is made again from them without running anything."""
    np, _ = numerical_modules()
    module = dataset_module(module_path)
    runs = []
    for json_path, trace_path in zip(json_paths, trace_paths):
        record = read_record(json_path)
        runs.append((trace_arrays(trace_path, record["seed"], np), record))
    try:
        dataset = module.ensemble_dataset(runs)
    except ValueError as e:  # runs that do not make one dataset: other parameters, builds
        raise EnsembleError(f"ensemble.nc: {e}") from None
    module.write_netcdf(dataset, out)


def quantile(sorted_values, p):
    """The p-quantile of sorted values, interpolated linearly between the
    order statistics at (n - 1) p (R's and numpy's default)."""
    h = (len(sorted_values) - 1) * p
    lo = math.floor(h)
    hi = min(lo + 1, len(sorted_values) - 1)
    return sorted_values[lo] + (h - lo) * (sorted_values[hi] - sorted_values[lo])


def histogram(values, bins):
    """(centre, count) of `bins` equal bins spanning the values."""
    lo, hi = min(values), max(values)
    width = (hi - lo) / bins if hi > lo else max(abs(lo) * 1e-9, 1e-12)
    counts = [0] * bins
    for v in values:
        counts[min(int((v - lo) / width), bins - 1)] += 1
    return [(lo + (k + 0.5) * width, c) for k, c in enumerate(counts)], width


# The fewest runs whose 10 % and 90 % quantiles the picture draws as a band:
# below that they are the lowest and the highest run, or next to them, and a
# band would only outline the single runs drawn anyway.
BAND_RUNS = 10


def tick_step(span, ticks=8):
    """The least step of 1, 2 or 5 times a power of ten that cuts `span` into
    at most `ticks` parts (and so into more than 0.4 times as many): labels
    of an axis that stand apart."""
    if not span > 0:
        return 1.0
    raw = span / ticks
    power = 10.0 ** math.floor(math.log10(raw))
    return next(m * power for m in (1, 2, 5, 10) if m * power >= raw * (1 - 1e-9))


def draw_picture(summary, trace_paths, out, faint=5):
    """ensemble.png with gnuplot (workflow/ensemble.gp): var against the step
    for all runs, its change since the run's first step and the order
    parameter R (the median at each step and, from BAND_RUNS runs on, the
    10-90 % band with the first `faint` runs as thin lines; with fewer,
    every run as a thin line), and the histogram of the final var. Runs of
    a build without R leave its panel empty (a note says so)."""
    with open(summary, newline="") as f:
        rows = list(csv.DictReader(f))
    if not rows:
        raise EnsembleError(f"{summary}: no runs")
    # ensemble.gp draws the band when some runs are not drawn one by one.
    if len(trace_paths) < BAND_RUNS:
        faint = len(trace_paths)
    per_step = []  # (var, var - the run's first var, R) of every run at each step
    shown = []     # the same of the first `faint` runs
    nan = math.nan
    for k, path in enumerate(trace_paths):
        trace = read_trace(path)
        triples = [(s.var, s.var - trace[0].var, nan if s.order is None else s.order)
                   for s in trace]
        for step, triple in enumerate(triples):
            if step == len(per_step):
                per_step.append([])
            per_step[step].append(triple)
        if k < faint:
            shown.append(triples)
    finals = [float(r["var_last"]) for r in rows if r["var_last"]]
    finals = [v for v in finals if not math.isnan(v)]
    if not per_step or not finals:
        raise EnsembleError("the runs took no steps: nothing to draw")
    has_order = any(not math.isnan(t[2]) for triples in per_step for t in triples)
    # gnuplot works in a temporary folder beside the picture, on fixed names:
    # no path reaches it, as its commands would expand backquotes in them and
    # read an output name starting with | as a command. The folder is beside
    # the picture so that the finished picture is renamed into place whole.
    with tempfile.TemporaryDirectory(prefix=".", suffix=".picture",
                                     dir=os.path.dirname(os.path.abspath(out))) as tmp:
        # Per step: the quantiles of var, those of its change, then var and
        # its change of each faint run (NaN where a run has no such step),
        # then the quantiles of R and R of each faint run (after the others,
        # so that their columns kept their numbers when R came).
        with open(os.path.join(tmp, "band.dat"), "w") as f:
            for step, triples in enumerate(per_step):
                cols = []
                for which in (0, 1):
                    cols += quantiles(t[which] for t in triples)
                for which in (0, 1):
                    cols += [run[step][which] if step < len(run) else nan for run in shown]
                cols += quantiles(t[2] for t in triples)
                cols += [run[step][2] if step < len(run) else nan for run in shown]
                f.write(f"{step} " + " ".join(repr(v) for v in cols) + "\n")
        bins = max(5, min(40, round(math.sqrt(len(finals)))))
        counts, width = histogram(finals, bins)
        # The histogram's axis is labelled at a round step, few enough labels
        # to stand upright apart however many bins there are.
        step = tick_step(bins * width)
        with open(os.path.join(tmp, "hist.dat"), "w") as f:
            f.writelines(f"{c!r} {n}\n" for c, n in counts)
        first = rows[0]
        title = (f"orvane ensemble: {len(rows)} runs of {int(first['boot_steps'])} boot and "
                 f"{int(first['extended_steps'])} extended steps, {int(first['instances'])} "
                 f"instances of {int(first['slots_per_instance'])} slots" +
                 ("" if first["fold"] == "true" else ", no fold"))
        # The values reach the script as its arguments (ARG1 ...), which
        # gnuplot keeps as strings and never reads as commands. A float goes
        # with a point and 17 digits: gnuplot reads "2e-09" as the integer 2
        # followed by text, and stops.
        args = [title, len(per_step), int(first["boot_steps"]), len(shown), f"{width:.16e}",
                len(rows), max(n for _, n in counts), int(has_order), f"{step:.16e}"]
        gnuplot = shutil.which("gnuplot")
        if not gnuplot:
            raise EnsembleError("gnuplot not found (scripts/install-deps --ensemble installs it)")
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ensemble.gp")
        subprocess.run([gnuplot, "-c", script] + [str(a) for a in args], cwd=tmp, check=True)
        os.replace(os.path.join(tmp, "ensemble.png"), out)  # whole or absent


def quantiles(values):
    """The 10 %, 50 % and 90 % quantiles of the values that are not NaN, or
    three NaN where none is."""
    ordered = sorted(v for v in values if not math.isnan(v))
    return [quantile(ordered, q) if ordered else math.nan for q in (0.1, 0.5, 0.9)]


def success_lines(out, seeds):
    """What the workflow prints once it has succeeded: how many of its runs
    are done, and where the table, the picture and ensemble.nc are, those
    that exist (a target named on the command line may have asked for less),
    as paths from Snakemake's working folder (out's prefix, absolute when out
    is). A path that is not printable text is shown as Python writes it, so
    that each line stays one line."""
    done = sum(1 for s in seeds if os.path.isfile(f"{out}runs/{s}.json") and
               os.path.isfile(f"{out}runs/{s}.trace.csv"))
    count = f"{done} run{'' if done == 1 else 's'}" if done == len(seeds) else \
        f"{done} of {len(seeds)} runs"
    lines = [f"orvane ensemble: {count} done"]
    for label, name in (("summary", "summary.csv"), ("picture", "ensemble.png"),
                        ("dataset", "ensemble.nc")):
        path = out + name
        if os.path.isfile(path):
            lines.append(f"  {label}:  {path if path.isprintable() else repr(path)}")
    return lines


def main(argv):
    if len(argv) in (3, 4) and argv[1] == "seeds":
        master = argv[3] if len(argv) == 4 else 1
        try:
            for s in seed_list(argv[2], master):
                print(s)
        except EnsembleError as e:
            print(f"ensemble.py: {e}", file=sys.stderr)
            return 2
        return 0
    print("usage: python3 workflow/ensemble.py seeds COUNT [MASTER]", file=sys.stderr)
    return 2


def from_workflow(job):
    """The summary, the picture or ensemble.nc, as the Snakefile's rule
    `job.rule` asks (Snakemake runs this file as the rule's script, with
    `snakemake` set). What stops it is said on one line, rather than in a
    traceback: a missing package, a run's file that is not one."""
    try:
        if job.rule == "summary":
            write_summary(job.input.json, job.input.trace, job.output[0])
        elif job.rule == "picture":
            draw_picture(job.input.summary, job.input.trace, job.output[0])
        elif job.rule == "dataset":
            write_dataset(job.input.json, job.input.trace, job.params.module, job.output[0])
        else:
            raise EnsembleError(f"no script for rule {job.rule}")
    except EnsembleError as e:
        print(f"ensemble.py: {e}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    if "snakemake" in globals():
        from_workflow(snakemake)  # noqa: F821 (set by Snakemake)
    else:
        sys.exit(main(sys.argv))
