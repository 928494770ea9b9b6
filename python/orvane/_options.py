"""The run's keywords, checked as the command line checks its options, with
its words: the library's own check (orv_options_check) for every value the
C fields can hold, and the command line's line for the values they cannot."""

from __future__ import annotations

import operator
from typing import Any, NamedTuple

from . import _core

SEED_MAX = 2**32 - 1
_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1
# The keywords in the order the library checks them, with their options.
_SIZES = (("boot_steps", "--boot-steps"), ("extended_steps", "--extended-steps"),
          ("instances", "--instances"), ("slots_per_instance", "--slots-per-instance"))


class Options(NamedTuple):
    seed: int
    boot_steps: int
    extended_steps: int
    instances: int
    slots_per_instance: int
    fold: bool


def whole(name: str, value: Any) -> int:
    """An int (or an integer such as numpy's), not a bool, a float or a str."""
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    return operator.index(value)


def flag(name: str, value: Any) -> bool:
    """A bool (Python's or numpy's)."""
    if isinstance(value, bool) or type(value).__name__ == "bool_":
        return bool(value)
    raise TypeError(f"{name} must be a bool, not {type(value).__name__}")


def check(seed: Any, boot_steps: Any, extended_steps: Any, instances: Any, slots_per_instance: Any,
          fold: Any) -> Options:
    """The options of a run, or TypeError for a value of the wrong type and
    ValueError with the command line's line for the first bad value."""
    seed = whole("seed", seed)
    sizes = {name: whole(name, value) for name, value in
             zip((n for n, _ in _SIZES), (boot_steps, extended_steps, instances, slots_per_instance))}
    fold = flag("fold", fold)
    if not 0 <= seed <= SEED_MAX:
        raise ValueError(f"invalid seed '{seed}': expected a whole number from 0 to {SEED_MAX}")
    # A value the C field cannot hold goes to the library as the least int32,
    # below every range, so that it names the option and its range; the line
    # then shows the value as given, as the command line does.
    held = {name: value if _INT32_MIN <= value <= _INT32_MAX else _INT32_MIN for name, value in sizes.items()}
    options = Options(seed, held["boot_steps"], held["extended_steps"], held["instances"],
                      held["slots_per_instance"], fold)
    message = _core.check(*options)
    if message is not None:
        for name, option in _SIZES:
            if held[name] != sizes[name] and f" for {option}:" in message:
                message = message.replace(f"'{_INT32_MIN}'", f"'{sizes[name]}'", 1)
                break
        raise ValueError(message)
    return options
