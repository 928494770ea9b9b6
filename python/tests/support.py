"""What the tests share: the command line of this build (ORVANE_PROGRAM) to
compare with, and the repository's reference reports (ORVANE_TEST_DATA)."""

import csv
import os
import subprocess
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.environ.get("ORVANE_TEST_DATA", os.path.join(HERE, "..", "..", "tests", "data"))
PROGRAM = os.environ.get("ORVANE_PROGRAM")


def program() -> str:
    if not PROGRAM or not os.access(PROGRAM, os.X_OK):
        raise unittest.SkipTest("no command line to compare with (ORVANE_PROGRAM)")
    return PROGRAM


def reference(name: str) -> bytes:
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


def cli(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([program(), *args], capture_output=True, check=False)


def cli_error(*args: str) -> str:
    """The command line's first error line, without "orvane: "."""
    done = cli(*args)
    line = done.stderr.decode().splitlines()[0]
    assert done.returncode == 2 and line.startswith("orvane: "), done
    return line[len("orvane: "):]


def read_csv(path: str) -> dict:
    """A --trace or --phases file's columns, as text (exact, %.17g numbers)."""
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    return {name: [row[i] for row in rows[1:]] for i, name in enumerate(rows[0])}


def as_floats(texts) -> np.ndarray:
    return np.array([float(t) for t in texts], dtype=np.float64)
