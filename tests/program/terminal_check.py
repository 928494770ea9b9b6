#!/usr/bin/env python3
"""The status line of a run whose standard error is a terminal.

A run of about three seconds on a pseudo-terminal: the terminal gets a
status line with the percentage and the time left, which is cleared when the
run ends, while standard output (a pipe) gets the same bytes as the same run
without a terminal. Then the same run with standard output on that terminal
too: read as a terminal shows it (each "\\r" back to the line's start), the
screen holds exactly the report's lines, the status line never inside one,
and nothing is left below them.

usage: terminal_check.py PROGRAM
"""
import os
import pty
import select
import subprocess
import sys

ARGS = ["--seed", "1", "--instances", "64", "--boot-steps", "0", "--extended-steps", "30000"]


def run_on_terminal(argv, stdout_on_terminal):
    """Runs argv with standard error (and standard output, if asked) on a new
    pseudo-terminal; returns (status, standard output's bytes, the terminal's)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stderr=slave,
                            stdout=slave if stdout_on_terminal else subprocess.PIPE)
    os.close(slave)
    out, tty = b"", b""
    readers = [master] + ([] if stdout_on_terminal else [proc.stdout.fileno()])
    while readers:
        for fd in select.select(readers, [], [], 60)[0]:
            try:
                data = os.read(fd, 65536)
            except OSError:  # the terminal's other side has closed: EIO
                data = b""
            if not data:
                readers.remove(fd)
            elif fd == master:
                tty += data
            else:
                out += data
    os.close(master)
    return proc.wait(), out, tty


def screen(tty):
    """The terminal's lines as they show: "\\r" goes back to the line's start,
    and what follows writes over what is there. Trailing blanks dropped; the
    last element is the line the cursor is on."""
    lines, line, col = [], [], 0
    for ch in tty.decode("utf-8", "replace"):
        if ch == "\r":
            col = 0
        elif ch == "\n":
            lines.append("".join(line).rstrip(" "))
            line, col = [], 0
        else:
            if col < len(line):
                line[col] = ch
            else:
                line.append(ch)
            col += 1
    lines.append("".join(line).rstrip(" "))
    return lines


def main():
    argv = [sys.argv[1]] + ARGS
    reference = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    failures = []
    if reference.returncode != 0 or reference.stderr != b"":
        failures.append(f"without a terminal: status {reference.returncode}, stderr {reference.stderr!r}")

    status, out, tty = run_on_terminal(argv, stdout_on_terminal=False)
    if status != 0:
        failures.append(f"standard error on a terminal: status {status}")
    if out != reference.stdout:
        failures.append("standard output differs from the run's without a terminal")
    if b"%" not in tty or b" left" not in tty:
        failures.append(f"no status line with a percentage and the time left: {tty[:300]!r}")
    if screen(tty) != [""]:
        failures.append(f"the status line is not cleared at the end: {tty[-200:]!r}")

    status, _, tty = run_on_terminal(argv, stdout_on_terminal=True)
    shown = screen(tty)
    want = reference.stdout.decode("utf-8").split("\n")  # its last element: "" after the final newline
    if status != 0:
        failures.append(f"both streams on a terminal: status {status}")
    if b"% " not in tty and b"%)" not in tty:
        failures.append("both streams on a terminal: no status line")
    if shown != want:
        bad = next((i for i, (a, b) in enumerate(zip(shown, want)) if a != b), min(len(shown), len(want)))
        failures.append(f"the screen is not the report: line {bad + 1}: "
                        f"{shown[bad] if bad < len(shown) else None!r} for "
                        f"{want[bad] if bad < len(want) else None!r}")

    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
