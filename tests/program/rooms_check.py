#!/usr/bin/env python3
"""The rooms' imports point one way: each room of src/ (and the library's
public header, the api room) includes only rooms below it in ORDER, and no
file includes, directly or through others, a file of its own room that
includes it back. Prints the drawing of which room imports which; exits 1
with each offence otherwise.

    rooms_check.py SOURCE_DIR
"""
import os
import re
import sys

ORDER = ["os", "base", "xmath", "sim", "report", "run", "api", "cli"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def room_of(path):
    parts = path.split("/")
    if parts[0] == "include":
        return "api"
    return parts[1] if parts[0] == "src" and len(parts) > 2 else None


def main(root):
    files = {}
    for top in ("src", "include"):
        for base, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if name.endswith((".h", ".cc")) and not name.endswith("_test.cc"):
                    rel = os.path.relpath(os.path.join(base, name), root).replace(os.sep, "/")
                    with open(os.path.join(root, rel), encoding="utf-8") as f:
                        files[rel] = INCLUDE.findall(f.read())

    def resolve(inc):
        for cand in ("src/" + inc, "include/" + inc):
            if cand in files:
                return cand
        return None

    problems, drawing = [], {}
    graph = {}
    for rel, incs in sorted(files.items()):
        room = room_of(rel)
        graph[rel] = []
        for inc in incs:
            target = resolve(inc)
            if target is None:
                continue  # generated (report/version.h) or a system's
            other = room_of(target)
            graph[rel].append(target)
            if other != room:
                drawing.setdefault(room, set()).add(other)
                if room not in ORDER or other not in ORDER or ORDER.index(other) > ORDER.index(room):
                    problems.append(f"{rel} ({room}) includes {target} ({other}), a room above it")

    # Cycles among files (within a room: across rooms the order forbids them).
    state = {}

    def visit(node, stack):
        state[node] = 1
        stack.append(node)
        for nxt in graph.get(node, []):
            if state.get(nxt) == 1:
                problems.append("include loop: " + " -> ".join(stack[stack.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt, stack)
        stack.pop()
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            visit(node, [])

    for room in ORDER:
        below = sorted(drawing.get(room, ()), key=ORDER.index)
        print(f"{room:7} -> {', '.join(below) if below else '(nothing)'}")
    for p in problems:
        print("rooms: " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
