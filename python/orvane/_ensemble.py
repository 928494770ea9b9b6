"""Many seeds at once: orvane.ensemble."""

from __future__ import annotations

import concurrent.futures
import os
import sys
from typing import Any, Iterable, TextIO

import xarray as xr

from . import _core, _options, dataset
from ._run import Interrupted, Run, execute


class _Progress:
    """"done/total (percent)" on standard error, rewritten in place; only on
    a terminal, so that a log or a pipe stays clean."""

    def __init__(self, total: int, stream: TextIO) -> None:
        self.total = total
        self.stream = stream
        self.shown = stream.isatty()

    def show(self, done: int) -> None:
        if self.shown:
            percent = 100 * done // self.total if self.total else 100
            self.stream.write(f"\rorvane: {done}/{self.total} runs ({percent}%)")
            self.stream.flush()

    def close(self) -> None:
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()


def ensemble(seeds: Iterable[int], jobs: int | None = None, **params: Any) -> xr.Dataset:
    """Runs every seed of `seeds` with the same parameters and returns the
    runs as one dataset over seed x step (orvane.dataset.ensemble_dataset),
    in the order of `seeds`.

    jobs        the runs at once, each on a thread of its own without the GIL
                (default: os.cpu_count())
    params      boot_steps, extended_steps, instances, slots_per_instance,
                fold, as orvane.run takes them (checked before any run)

    A progress line goes to standard error when it is a terminal. Ctrl+C
    stops every run after its step under way and raises orvane.Interrupted,
    whose `runs` are the runs that ended.
    """
    allowed = {"boot_steps", "extended_steps", "instances", "slots_per_instance", "fold"}
    unknown = sorted(set(params) - allowed)
    if unknown:
        raise TypeError(f"ensemble() got an unexpected keyword argument '{unknown[0]}'")
    defaults: dict[str, Any] = {"boot_steps": 500, "extended_steps": 1000, "instances": 4096,
                                "slots_per_instance": 4, "fold": True}
    defaults.update(params)
    seeds = [_options.whole("seed", seed) for seed in seeds]
    if not seeds:
        raise ValueError("an ensemble needs at least one seed")
    # A seed twice is the same run twice: the seed coordinate would name two
    # runs alike, and selecting by seed would no longer find one.
    seen: set[int] = set()
    for seed in seeds:
        if seed in seen:
            raise ValueError(f"seed {seed} is given twice: an ensemble's seeds must differ")
        seen.add(seed)
    jobs = (os.cpu_count() or 1) if jobs is None else _options.whole("jobs", jobs)
    if jobs < 1:
        raise ValueError(f"invalid value '{jobs}' for jobs: expected a whole number from 1")
    every = [_options.check(seed, **defaults) for seed in seeds]

    stop = _core.Stop()
    progress = _Progress(len(seeds), sys.stderr)
    runs: dict[int, Run] = {}
    failure: BaseException | None = None
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(jobs, len(seeds))) as pool:
        futures = {pool.submit(execute, options, True, False, stop): i for i, options in enumerate(every)}
        pending = set(futures)
        progress.show(0)
        try:
            while pending:
                done, pending = concurrent.futures.wait(pending, timeout=0.2,
                                                        return_when=concurrent.futures.FIRST_COMPLETED)
                for future in done:
                    runs[futures[future]] = future.result()
                progress.show(len(runs))
        except BaseException as error:  # Ctrl+C, or a run's own failure: stop the others
            failure = error
            stop.request()
            for future in pending:
                future.cancel()
            for future in futures:
                if not future.cancelled():
                    error_of = future.exception()
                    if error_of is None:
                        runs[futures[future]] = future.result()
                    elif isinstance(error_of, Interrupted) and error_of.run is not None:
                        runs[futures[future]] = error_of.run
        finally:
            progress.close()
    if failure is not None:
        ended = [runs[i] for i in sorted(runs)]
        if isinstance(failure, KeyboardInterrupt) and not isinstance(failure, Interrupted):
            raise Interrupted("the ensemble was interrupted", runs=ended) from failure
        raise failure
    return dataset.ensemble_dataset([(runs[i].dataset_trace(), runs[i].record) for i in range(len(seeds))])
