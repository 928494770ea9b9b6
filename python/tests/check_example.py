#!/usr/bin/python3
"""Runs examples/order.py small, as a reader of the README would first:
    check_example.py ORDER_PY WORKDIR
It must end 0, say what it drew, and leave a whole PNG of the size it
draws (800 x 450) and no temporary file."""
import os
import shutil
import struct
import subprocess
import sys

script, work = sys.argv[1], sys.argv[2]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
out = os.path.join(work, "order.png")
done = subprocess.run([sys.executable, script, "--seeds", "4", "--boot-steps", "20", "--extended-steps", "40",
                       "--instances", "4", "--jobs", "2", "--out", out], capture_output=True, text=True)
problems = []
if done.returncode != 0:
    problems.append(f"status {done.returncode}: {done.stderr}")
if not done.stdout.startswith(f"{out}: R of 4 seeds over 60 steps"):
    problems.append(f"output {done.stdout!r}")
if sorted(os.listdir(work)) != ["order.png"]:
    problems.append(f"files {sorted(os.listdir(work))}")
else:
    with open(out, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or struct.unpack(">II", head[16:24]) != (800, 450):
        problems.append(f"not an 800 x 450 PNG: {head!r}")
if problems:
    sys.exit("examples/order.py: " + "; ".join(problems))
print("examples/order.py: ok")
