#!/usr/bin/python3
"""Runs the documents' examples and checks what they claim.

An example is a shell session in a document: in Markdown a fenced block
whose info string is `console`, in the manual page an .EX block; in both,
each line that starts with "$ " is a command and the lines after it, up to
the next command, are what it prints (standard output and standard error as
a terminal would interleave them). A line "..." stands for any number of
lines, and "..." inside a line for any text. A command that ends with a
status other than 0 must be followed by "$ echo $?" showing that status, so
an example that fails where the text says it succeeds is caught too.

The sessions of one document run in order in one folder of their own (a
later one may use an earlier one's files), with the program first on the
PATH as `orvane`, and `tests`, `scripts`, `workflow`, `python`, `examples`
and `build/release` (and `build/python`: the build under test stands for
both) reachable as in a checkout. Each session is one bash
process with `set -o pipefail`, its HOME that folder (so `~/.local` is
one of its own).

Sessions that need what this build may lack say so by what they call:
"import orvane" and examples/ need the Python module (--python-path),
snakemake the workflow's tools, plot-trace gnuplot. --only KIND runs just
one kind (program, python, snakemake, plot); the others are skipped when
their tools are missing, and said to be skipped.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

MARK = "\x1eORV-STATUS "
TIMEOUT = 300  # seconds for one session


def markdown_sessions(text):
    """The `console` blocks of a Markdown text: (line number, lines)."""
    sessions, block, start = [], None, 0
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.strip()
        if block is None:
            if stripped == "```console":
                block, start = [], number
        elif stripped.startswith("```"):
            sessions.append((start, block))
            block = None
        else:
            block.append(line)
    if block is not None:
        raise SystemExit(f"a console block from line {start} is not closed")
    return sessions


def roff_text(line):
    """A line of an .EX block as the page shows it."""
    line = line.replace("\\-", "-").replace("\\(ti", "~").replace("\\(aq", "'")
    line = line.replace("\\e", "\\").replace("\\&", "").replace("\\~", " ")
    return line


def manual_sessions(text):
    """The .EX blocks of a manual page that hold a "$ " command."""
    sessions, block, start = [], None, 0
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith(".EX"):
            block, start = [], number
        elif line.startswith(".EE") and block is not None:
            if any(l.startswith("$ ") for l in block):
                sessions.append((start, block))
            block = None
        elif block is not None and not line.startswith(".\\\""):
            block.append(roff_text(line))
    return sessions


def commands_of(lines):
    """A session's (command, expected lines)."""
    steps = []
    for line in lines:
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line.rstrip())
        elif line.strip():
            raise ValueError(f"text before the first command: {line!r}")
    return steps


def kind_of(lines):
    text = "\n".join(lines)
    if "snakemake" in text:
        return "snakemake"
    if "import orvane" in text or "examples/" in text:
        return "python"
    if "plot-trace" in text:
        return "plot"
    return "program"


def line_matches(pattern, line):
    parts = pattern.split("...")
    if len(parts) == 1:
        return pattern == line
    regex = ".*".join(re.escape(p) for p in parts)
    return re.fullmatch(regex, line, re.S) is not None


def output_matches(expected, actual):
    """Whether `actual` lines fit `expected` ("..." lines match any run of lines)."""
    memo = {}

    def fit(i, j):
        if (i, j) in memo:
            return memo[i, j]
        if i == len(expected):
            ok = j == len(actual)
        elif expected[i] == "...":
            ok = any(fit(i + 1, k) for k in range(j, len(actual) + 1))
        else:
            ok = j < len(actual) and line_matches(expected[i], actual[j]) and fit(i + 1, j + 1)
        memo[i, j] = ok
        return ok

    return fit(0, 0)


def run_session(steps, work, env):
    """Runs the commands in one bash; returns each one's (output lines, status)."""
    script = ["set -o pipefail", "exec 2>&1"]
    for command, _ in steps:
        script.append(command)
        script.append(f"__s=$?; printf '\\n{MARK}%d\\n' \"$__s\"; (exit $__s)")
    done = subprocess.run(["bash", "-c", "\n".join(script)], cwd=work, env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          timeout=TIMEOUT)
    out = done.stdout.decode("utf-8", "replace")
    parts = re.split("\n" + MARK + r"(-?\d+)\n", out)
    results = []
    for k in range(0, len(parts) - 1, 2):
        text = parts[k]
        lines = text.split("\n") if text else []
        if text.endswith("\n"):
            lines.pop()
        results.append((lines, int(parts[k + 1])))
    return results


def check_session(doc, start, lines, work, env):
    """Problems found in one session, as lines."""
    try:
        steps = commands_of(lines)
    except ValueError as e:
        return [f"{doc}:{start}: {e}"]
    try:
        results = run_session(steps, work, env)
    except subprocess.TimeoutExpired:
        return [f"{doc}:{start}: the session did not end within {TIMEOUT} s"]
    problems = []
    for k, (command, expected) in enumerate(steps):
        if k >= len(results):
            problems.append(f"{doc}:{start}: `{command}` did not run")
            break
        actual, status = results[k]
        while expected and expected[-1] == "":
            expected = expected[:-1]
        if not output_matches(expected, actual):
            problems.append(f"{doc}:{start}: `{command}` printed\n    " + "\n    ".join(actual)
                            + "\n  where the document shows\n    " + "\n    ".join(expected))
        shown = k + 1 < len(steps) and "$?" in steps[k + 1][0]
        if status != 0 and not shown:
            problems.append(f"{doc}:{start}: `{command}` ended with status {status}, "
                            "which the document does not show")
    return problems


def prepare(work, source, program_dir):
    for name in ("tests", "scripts", "workflow", "python", "examples", "doc"):
        os.symlink(os.path.join(source, name), os.path.join(work, name))
    # The build under test stands for both builds the documents name.
    os.makedirs(os.path.join(work, "build"))
    os.symlink(program_dir, os.path.join(work, "build", "release"))
    os.symlink(program_dir, os.path.join(work, "build", "python"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, help="the checkout")
    parser.add_argument("--program", required=True, help="the orvane program")
    parser.add_argument("--python-path", help="where the orvane Python package lies")
    parser.add_argument("--only", choices=["program", "python", "snakemake", "plot"])
    parser.add_argument("--work", help="the folder to run in (default: a new one, removed after)")
    args = parser.parse_args()

    source = os.path.abspath(args.source)
    program_dir = os.path.dirname(os.path.abspath(args.program))
    documents = [os.path.join(source, "README.md")]
    doc_dir = os.path.join(source, "doc")
    documents += sorted(os.path.join(doc_dir, f) for f in os.listdir(doc_dir) if f.endswith(".md"))
    documents.append(os.path.join(doc_dir, "orvane.1"))

    available = {
        "program": True,
        "python": args.python_path is not None,
        "snakemake": shutil.which("snakemake") is not None,
        "plot": shutil.which("gnuplot") is not None,
    }
    env = dict(os.environ)
    env["PATH"] = program_dir + os.pathsep + env.get("PATH", "")
    env["LC_ALL"] = "C.UTF-8"
    env.pop("ORVANE_TORTURE_SEED", None)
    if args.python_path:
        env["PYTHONPATH"] = os.path.abspath(args.python_path)

    base = args.work or tempfile.mkdtemp(prefix="orvane-docs-")
    problems, ran, skipped = [], 0, []
    try:
        for path in documents:
            with open(path, encoding="utf-8") as f:
                text = f.read()
            sessions = manual_sessions(text) if path.endswith(".1") else markdown_sessions(text)
            doc = os.path.relpath(path, source)
            work = os.path.join(base, doc.replace(os.sep, "_"))
            os.makedirs(work)
            prepare(work, source, program_dir)
            for start, lines in sessions:
                kind = kind_of(lines)
                if (args.only and kind != args.only) or (not args.only and not available[kind]):
                    skipped.append(f"{doc}:{start} ({kind})")
                    continue
                if args.only and not available[kind]:
                    problems.append(f"{doc}:{start}: needs {kind}, which is missing")
                    continue
                ran += 1
                problems += check_session(doc, start, lines, work, dict(env, HOME=work))
    finally:
        if not args.work:
            shutil.rmtree(base, ignore_errors=True)
    for p in problems:
        print(p, file=sys.stderr)
    print(f"examples: {ran} sessions run, {len(problems)} problems; skipped: "
          + (", ".join(skipped) if skipped else "none"))
    if ran == 0:
        print("examples: no session ran", file=sys.stderr)
        return 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
