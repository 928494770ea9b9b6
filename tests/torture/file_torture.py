#!/usr/bin/python3
"""Randomised torture of the program's output files.

Each scenario is drawn from its own seed: which of -o, --trace, --phases and
--json a run gets and under which names (names that meet each other and each
other's temporary names, links, spaces, non-ASCII, a name whose temporary
name is too long), what already stands at those paths and at NAME.part, which
of descriptors 0, 1 and 2 the child starts with, where standard output goes
(a file, a pipe read to its end or closed early, /dev/full), a disk that fills
up, and signals at random moments (one, two, SIGKILL). The run's folder is
snapshotted before and after (names, types, link targets, bytes, permission
bits), and what changed is held against what a run may leave:

  1. a target holds its old bytes or a whole file of this run (the clean
     run's file when the run completed; a header and whole rows, whole
     snapshots, a report prefix or a stopped JSON when it was stopped);
  2. a run that failed or was refused (status 1 or 2) changes no target;
  3. nothing else in the folder changes, and the run removes its temporary
     files on every exit it controls (SIGKILL alone may leave them);
  4. the bytes of one stream never turn up in another (standard output,
     standard error, the four files);
  5. the exit status says what happened.

A failing scenario prints its seed and a one-line description; run it again
with --scenario SEED. Scenarios that once found a fault stay in KNOWN_CASES
and run every time.

Python 3 standard library only; Linux (pidfd, /proc, tmpfs).
"""

import argparse
import ctypes
import ctypes.util
import errno
import json
import multiprocessing
import os
import tempfile
import random
import re
import select
import shutil
import signal
import stat
import sys
import time

DEFAULT_SEED = 20260301
SEED_ENV = "ORVANE_TORTURE_SEED"
PART = ".part"
PAGE = 4096

# Scenarios that found a fault once: (seed, what it found). They run on every
# invocation besides the drawn ones. A seed stands for the scenario that
# draw_scenario makes from it, so the draws below keep their order: a change
# to them draws other scenarios from these seeds.
KNOWN_CASES = [
    (2881688869, "a dangling link named by -o is replaced by a plain file; the link does not stay"),
    (2693351475, "a refused run (a folder it may not write) still replaces the other targets, and truncates and removes leftover NAME.part files"),
    (3549147746, "a run ended by SIGPIPE leaves a pre-existing leftover NAME.part truncated"),
    (1117367288, "a run ended by SIGPIPE leaves its temporary file behind"),
    (398996626, "a run whose standard output failed (reader gone, SIGPIPE ignored) ends with 2 yet replaces its target"),
    (4211319688, "standard output a pipe without reader, SIGPIPE ignored: status 2, yet the phases file is committed"),
    (3812534109, "standard output on /dev/full: status 2, yet every target is replaced, a hard-linked one too"),
    (3047313850, "standard output closed: the report goes into the phases file and the run ends with 0"),
    (1751145035, "standard output and error closed: the report goes into the JSON file and the run ends with 0"),
    (1027860110, "--trace names the temporary name of the file behind --json's link, and the run is not refused"),
    (1591795887, "--json names a link to --trace's file not made yet: not refused, one file written for both"),
    (969725875, "--trace names a link to -o's file not made yet: not refused, one file written for both"),
    (301552522, "--json names -o's temporary name: refused, yet that pre-existing file is removed"),
    (4086701776, "-o names a FIFO without reader: the run does not stop on SIGTERM"),
    (3423181342, "--phases names --json's first temporary name, which stands as a leftover: not refused"),
    (1098782409, "-o names the first temporary name of --trace's file, a FIFO written in place that has none: not refused"),
    (1706019237, "a target's name is past the file system's limit: status 2 after the other targets were replaced"),
    (2646291, "a target's name is past the file system's limit: status 2, yet a link's file is made"),
    (286083277, "a target's name is past the limit beside a FIFO target: status 2, yet x.csv is replaced"),
    (3826003908, "--trace names a FIFO without reader and the signal comes before the open begins: no stop"),
    (2450154792, "a name made from /dev/null's (/dev/null.part) reaches outside the test's folder"),
]

STOP_SIGNALS = {signal.SIGINT: "SIGINT", signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP"}
SIG_NAMES = dict(STOP_SIGNALS)
SIG_NAMES.update({signal.SIGKILL: "SIGKILL", signal.SIGPIPE: "SIGPIPE"})

OPTIONS = ("-o", "--trace", "--phases", "--json")
KIND = {"-o": "report", "--trace": "trace", "--phases": "phases", "--json": "json"}

# Names the options draw from. The long one is 252 bytes: its temporary name
# (five more) is over the 255 bytes a directory entry may have.
BASE_NAMES = ["t.csv", "p.csv", "run.json", "r.txt", "out", "a b.csv", "données→ü.json",
              "x.csv", "sub/s.csv", "L" * 248 + ".csv"]
NAME_MAX = 255
JSON_TIME_KEYS = ("started_at", "finished_at", "elapsed_s")

# ---- Starting children ------------------------------------------------------

LIBC = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
MS_REMOUNT = 32


def mount_tmpfs(path, size, uid=None):
    data = "size=%d,mode=0755" % size
    if uid is not None:
        data += ",uid=%d,gid=%d" % (uid, uid)
    if LIBC.mount(b"tmpfs", os.fsencode(path), b"tmpfs", 0, data.encode()) != 0:
        return ctypes.get_errno()
    return 0


def remount_size(path, size):
    return LIBC.mount(b"tmpfs", os.fsencode(path), b"tmpfs", MS_REMOUNT, ("size=%d" % size).encode()) == 0


def umount(path):
    LIBC.umount2(os.fsencode(path), 2)  # MNT_DETACH


def proc_alive_not_exiting(pid):
    """True when the process has not begun to exit: a signal sent before this
    call reached a live process (PF_EXITING is 0x4 in /proc/PID/stat's flags)."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
    except OSError:
        return False
    return fields[0] not in (b"Z", b"X") and not int(fields[6]) & 0x4


class Child:
    """The program in a child process, with descriptors and signal
    dispositions as the scenario says."""

    def __init__(self, argv, cwd, stdout, stderr_path, close_fds=(), ignore_sigpipe=False,
                 uid=None, env=None):
        self.out_r = -1
        out_fd = -1
        pipe_w = -1
        if stdout in ("pipe", "pipe-early", "pipe-closed"):
            self.out_r, pipe_w = os.pipe()
            os.set_blocking(self.out_r, False)
            if stdout == "pipe-closed":
                os.close(self.out_r)
                self.out_r = -1
            out_fd = pipe_w
        elif stdout == "devfull":
            out_fd = os.open("/dev/full", os.O_WRONLY | os.O_CLOEXEC)
        elif stdout.startswith("file:"):
            out_fd = os.open(stdout[5:], os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        err_fd = os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        env = dict(os.environ if env is None else env)
        benv = {os.fsencode(k): os.fsencode(v) for k, v in env.items()}
        bargv = [os.fsencode(a) for a in argv]
        # Held back until the exec: a signal sent at once finds the program
        # itself, or kills the child by its default action just before it.
        caught = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
        old_mask = signal.pthread_sigmask(signal.SIG_BLOCK, caught)
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.chdir(cwd)
                if uid is not None:
                    os.setgroups([])
                    os.setgid(uid)
                    os.setuid(uid)
                os.umask(0o022)
                for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                    signal.signal(s, signal.SIG_DFL)
                signal.signal(signal.SIGPIPE, signal.SIG_IGN if ignore_sigpipe else signal.SIG_DFL)
                devnull = os.open("/dev/null", os.O_RDONLY)
                os.dup2(devnull, 0)
                os.dup2(out_fd if out_fd >= 0 else devnull, 1)
                os.dup2(err_fd, 2)
                for fd in close_fds:
                    os.close(fd)
                os.closerange(3, 1024)
                signal.pthread_sigmask(signal.SIG_SETMASK, [])
                os.execve(bargv[0], bargv, benv)
            except BaseException as e:
                os.write(2, b"torture: cannot start the program: %s\n" % str(e).encode())
            finally:
                os._exit(127)
        signal.pthread_sigmask(signal.SIG_SETMASK, old_mask)
        for fd in (out_fd, err_fd):
            if fd >= 0:
                os.close(fd)
        self.pidfd = os.pidfd_open(self.pid)
        self.start = time.monotonic()
        self.status = None
        self.out = bytearray()

    def elapsed_ms(self):
        return (time.monotonic() - self.start) * 1000

    def poll(self):
        if self.status is None:
            pid, ws = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = ws
        return self.status is not None

    def send(self, signo):
        """Sends a signal; True when it surely reached the process before it
        began to exit."""
        if self.poll():
            return False
        os.kill(self.pid, signo)  # our own unreaped child, by its id
        return proc_alive_not_exiting(self.pid)

    def close_reader(self):
        if self.out_r >= 0:
            os.close(self.out_r)
            self.out_r = -1

    def read_out(self, limit=None):
        while self.out_r >= 0:
            try:
                b = os.read(self.out_r, 65536 if limit is None else max(1, limit - len(self.out)))
            except BlockingIOError:
                return
            if not b:
                self.close_reader()
                return
            self.out += b
            if limit is not None and len(self.out) >= limit:
                return

    def kill(self):
        if not self.poll():
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            self.status = -1

    def close(self):
        self.close_reader()
        os.close(self.pidfd)


def describe_status(ws):
    if ws is None or ws == -1:
        return "did not end"
    if os.WIFSIGNALED(ws):
        return "ended by %s" % SIG_NAMES.get(os.WTERMSIG(ws), "signal %d" % os.WTERMSIG(ws))
    return "status %d" % os.WEXITSTATUS(ws)


# ---- References -------------------------------------------------------------

def run_args(program, ring):
    boot, ext, inst, slots, fold = ring
    a = [program, "--seed", "1", "--boot-steps", str(boot), "--extended-steps", str(ext),
         "--instances", str(inst), "--slots-per-instance", str(slots)]
    return a if fold else a + ["--no-fold"]


def make_reference(program, work, ring):
    """The four files of a clean run in an empty folder, and its report on
    standard output."""
    d = os.path.join(work, "ref-%d-%d-%d-%d-%d" % ring)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    argv = run_args(program, ring) + ["-o", "r.txt", "--trace", "t.csv", "--phases", "p.csv",
                                      "--json", "j.json"]
    # A few tries: on a shared machine a stray signal may end one.
    for _ in range(3):
        c = Child(argv, d, "pipe", os.path.join(d, "err"))
        while not c.poll():
            select.select([c.pidfd], [], [], 5)
        c.read_out()
        c.close()
        if c.status == 0:
            break
    if c.status != 0:
        raise SystemExit("reference run %s: %s" % (ring, describe_status(c.status)))
    ref = {}
    for kind, name in (("report", "r.txt"), ("trace", "t.csv"), ("phases", "p.csv"), ("json", "j.json")):
        with open(os.path.join(d, name), "rb") as f:
            ref[kind] = f.read()
    if bytes(c.out):
        raise SystemExit("reference run %s: report on standard output besides -o" % (ring,))
    shutil.rmtree(d)
    ref["json_doc"] = json.loads(ref["json"])
    ref["trace_rows"] = ref["trace"].split(b"\n")[1:-1]
    ref["trace_header"] = ref["trace"].split(b"\n")[0]
    prows = ref["phases"].split(b"\n")
    ref["phases_header"] = prows[0]
    groups = []
    for row in prows[1:-1]:
        key = row.split(b",")[1:3]
        if groups and groups[-1][0] == key:
            groups[-1][1].append(row)
        else:
            groups.append((key, [row]))
    ref["phases_groups"] = [g[1] for g in groups]
    ref["report_lines"] = set(l for l in ref["report"].split(b"\n") if len(l.strip()) >= 8)
    return ref


# ---- What a stream's bytes are -----------------------------------------------

CSV_ROW = re.compile(rb"^\d+,(boot|extended|checkpoint|end),")
CSV_HEADER = re.compile(rb"^seed,(phase|at),step,")


def foreign(data, kind, ref):
    """The other streams whose bytes stand in `data` (which should be of `kind`)."""
    found = set()
    for line in data.split(b"\n"):
        if kind != "report" and line in ref["report_lines"]:
            found.add("report lines")
        if kind not in ("trace", "phases") and (CSV_ROW.match(line) or CSV_HEADER.match(line)):
            found.add("CSV rows")
        if kind == "trace" and re.match(rb"^\d+,(checkpoint|end),", line):
            found.add("phases rows")
        if kind == "phases" and re.match(rb"^\d+,(boot|extended),", line):
            found.add("trace rows")
        if kind != "json" and (line.startswith(b'  "') or line == b"{"):
            found.add("JSON")
        if kind != "report" and (line.startswith(b"orvane: ") or line.startswith(b"usage: ")):
            found.add("error lines")
    return found


def judge_json(data, ref, stop_names):
    try:
        doc = json.loads(data)
    except ValueError as e:
        return "does not parse (%s)" % e
    if not isinstance(doc, dict):
        return "is not an object"
    if doc.get("complete") is False:
        if not stop_names:
            return 'says "complete": false, yet no signal was sent'
        if doc.get("stopped_by") not in stop_names:
            return '"stopped_by" is %r, not one of %s' % (doc.get("stopped_by"), sorted(stop_names))
        return None
    a = {k: v for k, v in doc.items() if k not in JSON_TIME_KEYS}
    b = {k: v for k, v in ref["json_doc"].items() if k not in JSON_TIME_KEYS}
    if stop_names:
        for k in ("stopped_by", "exit_status"):
            a.pop(k, None)
            b.pop(k, None)
        if doc.get("stopped_by") not in (None,) + tuple(stop_names):
            return '"stopped_by" is %r' % doc.get("stopped_by")
    if a != b:
        keys = sorted(k for k in set(a) | set(b) if a.get(k) != b.get(k))
        return "differs from the clean run's in %s" % ", ".join(keys[:6])
    return None


def judge_stream(data, kind, ref, stopped, stop_names):
    """None when `data` is a whole file of this run of `kind`: the clean run's
    bytes, or, when the run may have stopped, a whole stopped one. Otherwise
    what is wrong with it."""
    if kind == "json":
        if not stopped:
            return judge_json(data, ref, ())
        return judge_json(data, ref, stop_names)
    if data == ref[kind]:
        return None
    if not stopped:
        return "is not the clean run's (%d bytes, clean run %d)" % (len(data), len(ref[kind]))
    if kind == "report":
        if not ref["report"].startswith(data):
            return "is not a prefix of the clean run's report"
        if data and not data.endswith(b"\n"):
            return "ends inside a line"
        return None
    if not data.endswith(b"\n"):
        return "ends inside a row" if data else "is empty (no header)"
    rows = data.split(b"\n")[:-1]
    if rows[0] != ref[kind + "_header"]:
        return "has no header"
    rows = rows[1:]
    if kind == "trace":
        if rows != ref["trace_rows"][:len(rows)]:
            return "its rows are not a prefix of the clean run's"
        return None
    at = 0
    for g in ref["phases_groups"]:
        if at == len(rows):
            return None
        if rows[at:at + len(g)] != g:
            return "is not a run of whole snapshots of the clean run (row %d)" % (at + 1)
        at += len(g)
    return None if at == len(rows) else "has rows beyond the clean run's"


# ---- Scenarios -----------------------------------------------------------------

RINGS_BOOT = (0, 1, 7, 40, 150, 400)
RINGS_EXT = (0, 5, 40, 300)


def draw_scenario(seed):
    """A scenario as plain data (see run_scenario)."""
    r = random.Random(seed)
    sc = {"seed": seed}
    sc["ring"] = (r.choice(RINGS_BOOT), r.choice(RINGS_EXT), 2, r.choice((4, 4, 3)), r.random() < 0.7)
    # The options and their names.
    opts = [o for o in OPTIONS if r.random() < 0.6] or [r.choice(OPTIONS)]
    r.shuffle(opts)
    names = []
    pre = {}  # path -> what stands there before the run
    for o in opts:
        x = r.random()
        # Names made from another option's, never from /dev/null's: a test
        # writes nothing outside its own folder.
        own = [m for m in names if m not in ("-", "/dev/null")]
        if own and x < 0.06:
            n = r.choice(own)  # the same name twice
        elif own and x < 0.12:
            n = r.choice(own) + PART  # another option's temporary name
        elif own and x < 0.17:
            n = "ln-" + str(len(names))  # a link to another option's file
            pre[n] = ("symlink", r.choice(own))
        elif own and x < 0.20:
            n = "./" + r.choice(own)
        elif x < 0.225:
            n = "ro/x.csv"  # a folder the run may not write
        elif x < 0.245:
            n = "/dev/null"
        else:
            n = r.choice(BASE_NAMES)
        names.append(n)
    if "-o" in opts and r.random() < 0.1:
        names[opts.index("-o")] = "-"
    sc["opts"] = list(zip(opts, names))
    # What stands at those paths and at their temporary names.
    for n in list(names):
        if n in ("-", "/dev/null") or n.startswith("ln-") or os.path.isabs(n):
            continue
        p = os.path.normpath(n)
        if p not in pre:
            x = r.random()
            pre[p] = (("absent",) if x < 0.40 else
                      ("file", r.getrandbits(32), 0o644) if x < 0.58 else
                      ("file", r.getrandbits(32), 0o444) if x < 0.63 else
                      ("hardlink", r.getrandbits(32)) if x < 0.68 else
                      ("symlink-file", r.getrandbits(32)) if x < 0.76 else
                      ("dangling",) if x < 0.81 else
                      ("dir",) if x < 0.86 else
                      ("fifo", "reader") if x < 0.93 else
                      ("fifo", "none"))
        q = p + PART
        if q not in pre:
            x = r.random()
            pre[q] = (("absent",) if x < 0.6 else
                      ("file", r.getrandbits(32), 0o644) if x < 0.85 else
                      ("symlink-file", r.getrandbits(32)) if x < 0.9 else
                      ("dir",) if x < 0.95 else
                      ("fifo", "none"))
    sc["pre"] = sorted((p, v) for p, v in pre.items() if len(os.path.basename(p).encode()) <= NAME_MAX)
    # Descriptors and standard output.
    x = r.random()
    sc["stdout"] = ("file" if x < 0.40 else "pipe" if x < 0.62 else "pipe-early" if x < 0.72 else
                    "pipe-closed" if x < 0.80 else "devfull" if x < 0.88 else "closed")
    sc["early_bytes"] = r.randrange(0, 2000)
    sc["ignore_sigpipe"] = r.random() < 0.5
    sc["close"] = [fd for fd in (0, 2) if r.random() < 0.1]
    sc["full_disk"] = r.randrange(0, 5) if r.random() < 0.12 else None
    # Signals: (delay in ms, signal). The moments spread over the run as this
    # machine takes it (the boot run is paced at 32,768 steps a second; a
    # millisecond or two go to the start, before the handlers), and past its end.
    blocked = any(v == ("fifo", "none") for v in pre.values())
    boot, ext = sc["ring"][:2]
    span = 3 + boot * 0.035 + ext * 0.06
    x = r.random()
    sigs = []
    if blocked or x < 0.45:
        y = r.random()
        t = r.uniform(0, 1) if y < 0.1 else r.uniform(1, 5) if y < 0.4 else r.uniform(1, span * 1.5)
        sigs.append((round(t, 2), r.choice(list(STOP_SIGNALS))))
        if not blocked and r.random() < 0.25:
            sigs.append((round(t + r.choice((r.uniform(0, 0.5), r.uniform(0, 3))), 2),
                         r.choice(list(STOP_SIGNALS))))
    if not blocked and r.random() < 0.05:
        sigs.append((round(r.uniform(1, span * 1.2), 2), signal.SIGKILL))
    sc["signals"] = sorted((t, int(s)) for t, s in sigs)
    return sc


def describe(sc):
    parts = ["ring %s+%s %sx%s%s" % (sc["ring"][0], sc["ring"][1], sc["ring"][2], sc["ring"][3],
                                     "" if sc["ring"][4] else " no-fold")]
    parts.append(" ".join("%s %r" % on for on in sc["opts"]))
    pre = ["%s=%s" % (p if len(p) < 40 else p[:12] + "…" + p[-12:], v[0] + ("(%o)" % v[2] if v[0] == "file" else
                                                                           ":" + v[1] if v[0] in ("fifo", "symlink") else ""))
           for p, v in sc["pre"] if v[0] != "absent"]
    if pre:
        parts.append("standing: " + ", ".join(pre))
    parts.append("stdout " + sc["stdout"] + (" (SIGPIPE ignored)" if sc["ignore_sigpipe"] else ""))
    if sc["close"]:
        parts.append("fd %s closed" % ",".join(map(str, sc["close"])))
    if sc["full_disk"] is not None:
        parts.append("disk full after %d pages" % sc["full_disk"])
    if sc["signals"]:
        parts.append("signals " + ", ".join("%s at %sms" % (SIG_NAMES[s], t) for t, s in sc["signals"]))
    return "; ".join(parts)


def junk(key, size=None):
    r = random.Random(key)
    n = size if size is not None else r.randrange(1, 300)
    return b"old bytes %d\n" % key + bytes(r.randrange(32, 127) for _ in range(n))


def populate(d, sc, uid):
    """Makes what the scenario says stands in folder d."""
    os.makedirs(os.path.join(d, "sub"), exist_ok=True)
    os.makedirs(os.path.join(d, "ro"), exist_ok=True)
    with open(os.path.join(d, "ro", "keep"), "wb") as f:
        f.write(b"kept\n")
    readers = {}
    for i, (p, v) in enumerate(sc["pre"]):
        full = os.path.join(d, p)
        # Other names of the entry (a hard link, a link's file) beside it.
        other = os.path.join(os.path.dirname(full), "%d." % i)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        kind = v[0]
        if kind == "file":
            with open(full, "wb") as f:
                f.write(junk(v[1]))
            os.chmod(full, v[2])
        elif kind == "hardlink":
            with open(full, "wb") as f:
                f.write(junk(v[1]))
            os.link(full, other + "hl")
        elif kind == "symlink-file":
            with open(other + "to", "wb") as f:
                f.write(junk(v[1]))
            os.symlink(os.path.basename(other) + "to", full)
        elif kind == "symlink":
            os.symlink(os.path.relpath(os.path.join(d, v[1]), os.path.dirname(full)), full)
        elif kind == "dangling":
            os.symlink(os.path.basename(other) + "nowhere", full)
        elif kind == "dir":
            os.mkdir(full)
            with open(os.path.join(full, "inside"), "wb") as f:
                f.write(b"inside\n")
        elif kind == "fifo":
            os.mkfifo(full, 0o644)
            if v[1] == "reader":
                # Read and write: the child's open never waits, and the reads
                # below drain what it writes.
                readers[p] = os.open(full, os.O_RDWR | os.O_NONBLOCK)
    if uid is not None:
        for root, dirs, files in os.walk(d):
            for n in dirs + files:
                os.lchown(os.path.join(root, n), uid, uid)
        os.lchown(d, uid, uid)
    os.chmod(os.path.join(d, "ro"), 0o555)
    return readers


def snapshot(d):
    snap = {}
    for root, dirs, files in os.walk(d):
        for n in dirs + files:
            full = os.path.join(root, n)
            rel = os.path.relpath(full, d)
            try:
                st = os.lstat(full)
            except FileNotFoundError:
                continue
            mode = stat.S_IMODE(st.st_mode)
            if stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    snap[rel] = ("file", mode, f.read(), st.st_ino)
            elif stat.S_ISLNK(st.st_mode):
                snap[rel] = ("symlink", os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                snap[rel] = ("dir", mode)
            elif stat.S_ISFIFO(st.st_mode):
                snap[rel] = ("fifo", mode, st.st_ino)
            else:
                snap[rel] = ("other", mode)
    return snap


def outside(p):
    return p.startswith("/") or p == ".." or p.startswith("../")


def resolve(before, p):
    """Where the bytes named p live: p itself, or the end of its links (a
    path outside the folder when they lead out of it)."""
    for _ in range(8):
        e = before.get(p)
        if not e or e[0] != "symlink":
            return p
        p = os.path.normpath(os.path.join(os.path.dirname(p), e[1]))
    return p


def same_entry(a, b, ino=True):
    if a is None or b is None:
        return a is b
    if not ino and a[0] == "file":
        return a[:3] == b[:3]
    return a == b


def must_refuse(sc, before):
    """Why the run may not start at all, if it may not."""
    why = []
    seen = {}
    for o, n in sc["opts"]:
        if n in ("-", "/dev/null") or outside(resolve(before, os.path.normpath(n))):
            continue
        p = os.path.normpath(n)
        e = before.get(resolve(before, p))
        if e and e[0] in ("fifo", "other"):
            continue
        if e and e[0] == "dir":
            why.append("%s names a folder" % o)
        if p.startswith("ro/"):
            why.append("%s names a file in a folder the run may not write" % o)
        if e and e[0] == "file" and not e[1] & 0o200:
            why.append("%s names a read-only file" % o)
        ident = e[3] if e and e[0] == "file" else resolve(before, p)
        if ident in seen:
            why.append("%s and %s name one file" % (seen[ident], o))
        seen[ident] = o
    targets = {resolve(before, os.path.normpath(n)) for o, n in sc["opts"] if n not in ("-", "/dev/null")}
    for t in targets:
        e = before.get(t)
        if e and e[0] in ("fifo", "other"):
            continue  # written in place: it has no temporary file
        if t + PART in targets:
            why.append("an option names another one's temporary file")
    return why


# ---- One scenario ------------------------------------------------------------------

class Env:
    program = None
    work = None
    uid = None
    tmpfs = False
    shim = None
    refs = {}
    timeout = 2.0


def run_scenario(sc):
    """Runs one scenario; returns the list of broken rules."""
    E = Env
    d = os.path.join(E.work, "s%d" % sc["seed"])
    out_path, err_path = d + ".out", d + ".err"
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    mounted = False
    env = None
    try:
        if sc["full_disk"] is not None and E.tmpfs:
            if mount_tmpfs(d, 1 << 20, E.uid) == 0:
                mounted = True
        readers = populate(d, sc, E.uid)
        if sc["full_disk"] is not None:
            if mounted:
                sv = os.statvfs(d)
                used = sv.f_blocks - sv.f_bfree
                remount_size(d, (used + sc["full_disk"]) * PAGE)
            elif E.shim:
                env = dict(os.environ, LD_PRELOAD=E.shim, ORVANE_ENOSPC_SUFFIX=PART,
                           ORVANE_ENOSPC_AFTER=str(sc["full_disk"] * PAGE))
        before = snapshot(d)
        ref = E.refs[sc["ring"]]
        argv = run_args(E.program, sc["ring"])
        for o, n in sc["opts"]:
            argv += [o, n]
        stdout = {"file": "file:" + out_path}.get(sc["stdout"], sc["stdout"])
        close_fds = list(sc["close"]) + ([1] if sc["stdout"] == "closed" else [])
        c = Child(argv, d, stdout, err_path, close_fds, sc["ignore_sigpipe"], E.uid, env)
        try:
            sent, alive_sigs = [], []
            plan = list(sc["signals"])
            limit = None
            if sc["stdout"] == "pipe-early":
                limit = sc["early_bytes"]
            deadline = c.start + E.timeout
            while True:
                fds = [c.pidfd] + list(readers.values()) + ([c.out_r] if c.out_r >= 0 else [])
                wait = max(0.0, deadline - time.monotonic())
                if plan:
                    wait = min(wait, max(0.0, plan[0][0] / 1000 - (time.monotonic() - c.start)))
                ready, _, _ = select.select(fds, [], [], wait)
                for fd in ready:
                    if fd == c.out_r:
                        c.read_out(limit)
                        if limit is not None and len(c.out) >= limit:
                            c.close_reader()
                    elif fd != c.pidfd:
                        try:
                            while os.read(fd, 65536):
                                pass
                        except BlockingIOError:
                            pass
                if limit == 0:
                    c.close_reader()
                if c.poll():
                    break
                if plan and c.elapsed_ms() >= plan[0][0]:
                    t, s = plan.pop(0)
                    sent.append(s)
                    if c.send(s):
                        alive_sigs.append(s)
                    if len(sent) == 1:
                        deadline = time.monotonic() + E.timeout
                if time.monotonic() >= deadline:
                    break
            hung = not c.poll()
            if hung:
                c.kill()
            c.read_out(limit)
            fifo_bytes = {}
            for p, fd in readers.items():
                data = bytearray()
                try:
                    while True:
                        b = os.read(fd, 65536)
                        if not b:
                            break
                        data += b
                except BlockingIOError:
                    pass
                fifo_bytes[p] = bytes(data)
        finally:
            c.close()
            for fd in readers.values():
                os.close(fd)
        after = snapshot(d)
        bad = judge(sc, ref, before, after, c, sent, alive_sigs, hung, out_path, err_path)
        outcome = describe_status(c.status) + ("" if not sent else " (sent %s%s)" % (
            "+".join(SIG_NAMES[s] for s in sent), ", reached it running" if alive_sigs else ""))
        return outcome, bad
    finally:
        if mounted:
            umount(d)
        shutil.rmtree(d, ignore_errors=True)
        for p in (out_path, err_path):
            if os.path.exists(p):
                os.unlink(p)


def judge(sc, ref, before, after, c, sent, alive_sigs, hung, out_path, err_path):
    bad = []
    ws = c.status
    exited = not hung and os.WIFEXITED(ws)
    status = os.WEXITSTATUS(ws) if exited else None
    by = os.WTERMSIG(ws) if not hung and os.WIFSIGNALED(ws) else None
    killed = by == signal.SIGKILL
    stop_names = {SIG_NAMES[s] for s in sent if s in STOP_SIGNALS}
    pipe_gone = sc["stdout"] in ("pipe-early", "pipe-closed")
    if pipe_gone and not sc["ignore_sigpipe"]:
        stop_names.add("SIGPIPE")
    stopped = by is not None or hung
    report_to_stdout = all(o != "-o" or n == "-" for o, n in sc["opts"])

    if hung:
        bad.append("5: %s within %.1f s%s" % ("did not stop", Env.timeout,
                   " of the first signal" if sent else " of its start"))
    elif by is not None and by not in sent and not (by == signal.SIGPIPE and pipe_gone):
        bad.append("5: ended by %s, which nobody sent" % SIG_NAMES.get(by, str(by)))
    elif exited and status not in (0, 1, 2):
        bad.append("5: exit status %d" % status)
    if exited and status == 0 and alive_sigs:
        bad.append("5: status 0 although %s reached the running process"
                   % "+".join(SIG_NAMES[s] for s in alive_sigs))

    refuse = must_refuse(sc, before)
    if exited and refuse and status != 2:
        bad.append("5: status %d, not refused with 2 (%s)" % (status, "; ".join(refuse)))
    if exited and not refuse and status != 2 and report_to_stdout:
        if sc["stdout"] == "closed":
            bad.append("5: status %d with standard output closed" % status)
        elif sc["stdout"] == "devfull":
            bad.append("5: status %d with standard output on /dev/full" % status)
        elif sc["stdout"] == "pipe-closed" and sc["ignore_sigpipe"]:
            bad.append("5: status %d with standard output a pipe without reader" % status)
    if (not refuse and report_to_stdout and sc["stdout"] == "pipe-closed" and not sc["ignore_sigpipe"]
            and not sent and exited and status == 0):
        bad.append("5: %s with standard output a pipe without reader, not SIGPIPE" % describe_status(ws))

    # The targets, where their bytes live, and what each may hold.
    targets = {}  # content path -> kinds
    link_names = set()
    for o, n in sc["opts"]:
        if n in ("-", "/dev/null"):
            continue
        p = os.path.normpath(n)
        r = resolve(before, p)
        if outside(r):
            continue
        if r != p:
            link_names.add(p)
        targets.setdefault(r, set()).add(KIND[o])
    may_be_new = not (exited and status != 0)
    for t, kinds in sorted(targets.items()):
        b, a = before.get(t), after.get(t)
        if b and b[0] in ("fifo", "other"):
            if not a or a[0] != b[0]:
                bad.append("1: %r was a %s, now %s" % (t, b[0], a[0] if a else "absent"))
            continue
        if same_entry(b, a, ino=False):
            if exited and status == 0:
                bad.append("5: status 0, yet %r keeps its old bytes" % t)
            continue
        if exited and status != 0:
            bad.append("2: %s, yet %r changed (%s)" % (describe_status(ws), t, shape(b, a)))
            continue
        if not a or a[0] != "file":
            bad.append("1: %r is %s, was %s" % (t, shape(None, a), shape(None, b)))
            continue
        verdicts = [(k, judge_stream(a[2], k, ref, stopped, stop_names)) for k in sorted(kinds)]
        if all(v for k, v in verdicts):
            k, v = verdicts[0]
            extra = foreign(a[2], k, ref)
            bad.append("1: %r (%s) %s%s" % (t, k, v, "; 4: holds " + ", ".join(sorted(extra)) if extra else ""))
        want = b[1] if b and b[0] == "file" else 0o644
        if a[1] != want and may_be_new:
            bad.append("1: %r has permission bits %o, not %o" % (t, a[1], want))
        if len(kinds) > 1 and may_be_new:
            bad.append("1: %r written for %s together" % (t, " and ".join(sorted(kinds))))

    # Everything else in the folder.
    for p in sorted(set(before) | set(after)):
        if p in targets:
            continue
        b, a = before.get(p), after.get(p)
        if b is not None:
            if a is None:
                bad.append("3: %r (%s) was removed" % (p, b[0]))
            elif not same_entry(b, a):
                what = "link" if p in link_names else "3"
                bad.append("%s: %r changed (%s)" % (what, p, shape(b, a)))
            continue
        # A temporary file of one of the targets: its name begins with the
        # target's (or with the head of a long one, shortened to fit).
        leftover = p.endswith(PART) and any(
            os.path.dirname(p) == os.path.dirname(t) and
            os.path.basename(p).startswith(os.path.basename(t)[:200]) for t in targets)
        # SIGKILL, and a second stop signal (which ends the program at once,
        # as the signal does by default), are exits the program does not
        # control: they may leave its temporary files.
        second = by is not None and sum(1 for s in alive_sigs if s in STOP_SIGNALS) >= 2
        if (killed or second) and leftover:
            continue
        bad.append("3: %r left behind (%s) after %s" % (p, a[0], describe_status(ws)))

    # Standard output, standard error and pipes read by the test.
    if sc["stdout"] in ("file", "pipe", "pipe-early"):
        out = bytes(c.out) if sc["stdout"] != "file" else open(out_path, "rb").read()
        if not report_to_stdout:
            if out:
                bad.append("4: standard output holds %d bytes besides -o" % len(out))
        elif exited and status == 0 and sc["stdout"] != "pipe-early" and out != ref["report"]:
            bad.append("5: status 0, yet standard output is not the clean run's report")
        elif not ref["report"].startswith(out):
            extra = foreign(out, "report", ref)
            bad.append("4: standard output is not a prefix of the report%s"
                       % (" (holds %s)" % ", ".join(sorted(extra)) if extra else ""))
    if 2 not in sc["close"]:
        extra = foreign(open(err_path, "rb").read(), "err", ref) - {"error lines"}
        if extra:
            bad.append("4: standard error holds %s" % ", ".join(sorted(extra)))
    return bad


def shape(b, a):
    def one(e):
        if e is None:
            return "absent"
        if e[0] == "file":
            return "file %o, %d bytes" % (e[1], len(e[2]))
        if e[0] == "symlink":
            return "symlink to %r" % e[1]
        return e[0]
    return "%s -> %s" % (one(b), one(a))


# ---- Driver ---------------------------------------------------------------------

def worker(seed):
    sc = draw_scenario(seed)
    try:
        outcome, bad = run_scenario(sc)
        return seed, describe(sc) + " => " + outcome, bad
    except Exception as e:  # a fault of the harness, shown as one
        return seed, describe(sc), ["harness: %s: %s" % (type(e).__name__, e)]


def setup(args):
    E = Env
    E.program = os.path.abspath(args.program)
    E.work = os.path.abspath(args.work)
    E.shim = os.path.abspath(args.shim) if args.shim else None
    if E.shim and any(c in E.shim for c in " :\t"):
        # LD_PRELOAD splits its value at blanks and colons: preload the shim
        # through a link without them.
        link = os.path.join(tempfile.mkdtemp(prefix="orvane-shim-"), "enospc_shim.so")
        os.symlink(E.shim, link)
        E.shim = link
    E.timeout = args.timeout
    fs = os.path.join(E.work, "fs")
    if os.path.isdir(fs):
        umount(fs)
    shutil.rmtree(E.work, ignore_errors=True)
    os.makedirs(fs)
    if os.geteuid() == 0:
        # Root writes everything; the children run as nobody, so that a
        # read-only file and a folder without write permission mean what they
        # mean to a user.
        E.uid = 65534
        os.chmod(E.work, 0o755)
        if args.disk != "shim" and mount_tmpfs(fs, 256 << 20) == 0:
            E.tmpfs = True
    E.work = fs
    if not E.tmpfs and not E.shim:
        print("note: no tmpfs and no shim: the full-disk scenarios run with room")
    if not E.tmpfs and E.shim:
        print("note: full disk by the preloaded shim (no tmpfs here)")


def teardown(args):
    fs = os.path.join(os.path.abspath(args.work), "fs")
    if Env.tmpfs:
        umount(fs)
    shutil.rmtree(os.path.abspath(args.work), ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--program", required=True)
    ap.add_argument("--work", required=True, help="a folder of the test's own (emptied first)")
    ap.add_argument("--shim", help="the full-disk shim, for when no tmpfs can be mounted")
    ap.add_argument("--disk", choices=("auto", "shim"), default="auto",
                    help="shim: fill the disk through the shim even where a tmpfs could be mounted")
    ap.add_argument("--count", type=int, default=500, help="drawn scenarios (besides the known ones)")
    ap.add_argument("--seed", type=int, help="the draw's seed (default: $%s, else %d)" % (SEED_ENV, DEFAULT_SEED))
    ap.add_argument("--scenario", type=int, action="append", help="run this scenario alone (repeatable)")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--timeout", type=float, default=2.0, help="seconds a run may take after its first signal")
    ap.add_argument("--show", action="store_true", help="print each scenario's description")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else int(os.environ.get(SEED_ENV, DEFAULT_SEED))
    if args.scenario:
        seeds = args.scenario
    else:
        r = random.Random(seed)
        seeds = [s for s, _ in KNOWN_CASES] + [r.getrandbits(32) for _ in range(args.count)]
        print("draw seed %d (%s=N draws others): %d scenarios, %d of them known cases"
              % (seed, SEED_ENV, len(seeds), len(KNOWN_CASES)))
    setup(args)
    t0 = time.monotonic()
    try:
        for ring in sorted({draw_scenario(s)["ring"] for s in seeds}):
            Env.refs[ring] = make_reference(Env.program, Env.work, ring)
        with multiprocessing.get_context("fork").Pool(args.jobs) as pool:
            results = pool.map(worker, seeds, chunksize=4)
    finally:
        teardown(args)
    failed = [(s, d, b) for s, d, b in results if b]
    tally = {}
    for s, d, b in results:
        if args.show or b:
            print("scenario %d: %s" % (s, d))
            for line in b:
                print("    " + line)
        for line in b:
            rule = line.split(":")[0]
            tally[rule] = tally.get(rule, 0) + 1
    print("%d scenarios in %.1f s; %d broke a rule%s" % (
        len(results), time.monotonic() - t0, len(failed),
        " (" + ", ".join("rule %s: %d" % kv for kv in sorted(tally.items())) + ")" if tally else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
