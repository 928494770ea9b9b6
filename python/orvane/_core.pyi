# The compiled part of the package (python/module.cc): its exact types.
from typing import Any


version: str

class Stop:
    """A stop flag: request() ends the runs that hold it after the step under way."""

    def __init__(self) -> None: ...
    def request(self) -> None: ...
    def requested(self) -> bool: ...
    def reset(self) -> None: ...

def check(seed: int, boot_steps: int, extended_steps: int, instances: int, slots_per_instance: int,
          fold: bool) -> str | None: ...

# The dict's keys: status, refused, complete, stopped_by, error, lost, raised,
# report (bytes), record (str | None), trace (dict of arrays | None: phase
# uint8, step int32, t, var, omega float64, consensus int32, locked int8,
# order, mean_phase float64), phases (dict | None: snapshot, slot int32, phi,
# amp float64, snapshots list of (at, step, whole)).
def run(seed: int, boot_steps: int, extended_steps: int, instances: int, slots_per_instance: int, fold: bool,
        trace: bool, phases: bool, stop: Stop | None = None) -> dict[str, Any]: ...
