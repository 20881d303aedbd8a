#!/usr/bin/python3
"""Keeps the include floors of src/: a file may include files of its own
floor or of a lower one, never of a higher one, and portable code never
includes a platform back end (platform/x86/, platform/hosted/).

The table below is the one statement of the floors; ARCHITECTURE.md
describes it in words.  A path is placed by its longest matching prefix
(relative to src/), so a single file can sit below the rest of its folder.

Usage: check-layers.py [SRC_DIR]   (default: the src/ next to tools/)
Exit status 0 when every include keeps to the floors, 1 otherwise, with one
line per offending include: "file:line: includes "path" (floor ...)".
"""
import os
import re
import sys

# (floor, name, prefixes), lowest first.
FLOORS = [
    (0, "support", ["support/"]),
    (1, "platform seam", ["platform/platform.h", "platform/local_apic.cpp"]),
    (2, "text output", ["text/"]),
    (3, "processor identity, run state and settings", ["startup/cpu_number.", "state/"]),
    (4, "start-up, hardware, platform back ends",
        ["startup/", "hw/", "platform/x86/", "platform/hosted/"]),
    (5, "errors, output, algorithms, USB", ["errors/", "output/", "algorithms/", "usb/"]),
    (6, "control", ["control/"]),
    (7, "interactive ui", ["ui/"]),
    # The program's entry starts every layer in the fixed start-up order, so
    # it knows them all and sits on top.
    (8, "program entry", ["control/main_loop.cpp"]),
]

BACK_ENDS = ("platform/x86/", "platform/hosted/")
SOURCE_SUFFIXES = (".cpp", ".h", ".inc", ".S", ".S16")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def floor_of(path):
    """(floor, name) of a path relative to src/, or None when unplaced."""
    best = None
    for floor, name, prefixes in FLOORS:
        for prefix in prefixes:
            if path.startswith(prefix) and (best is None or len(prefix) > best[0]):
                best = (len(prefix), floor, name)
    return None if best is None else best[1:]


def back_end(path):
    for b in BACK_ENDS:
        if path.startswith(b):
            return b
    return None


def check(src):
    problems = []
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            full = os.path.join(root, name)
            rel = os.path.relpath(full, src).replace(os.sep, "/")
            here = floor_of(rel)
            if here is None:
                problems.append(f"{rel}: not placed on any floor (add it to tools/check-layers.py)")
                continue
            with open(full, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    inc = written = m.group(1)
                    if not os.path.exists(os.path.join(src, inc)):
                        # Beside the including file, else generated (revision.h).
                        beside = os.path.join(os.path.dirname(rel), inc).replace(os.sep, "/")
                        if not os.path.exists(os.path.join(src, beside)):
                            continue
                        inc = beside
                    there = floor_of(inc)
                    target_end = back_end(inc)
                    if target_end and back_end(rel) != target_end:
                        problems.append(f'{rel}:{number}: includes "{written}": only {target_end} '
                                        f'may include {target_end}; portable code goes through platform/platform.h')
                    elif there is None:
                        problems.append(f'{rel}:{number}: includes "{written}", which is on no floor')
                    elif there[0] > here[0]:
                        problems.append(f'{rel}:{number}: includes "{written}": floor {there[0]} '
                                        f'({there[1]}) is above floor {here[0]} ({here[1]})')
    return problems


def main(argv):
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    problems = check(os.path.normpath(src))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) break the floors", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
