#!/usr/bin/python3
"""Keeps the floors of src/: a file may include files of its own floor or of
a lower one, never of a higher one, and portable code never includes a
platform back end (platform/x86/, platform/hosted/).  What the linker sees
keeps to them as well: an object may use a symbol defined on a higher floor
only when ARCHITECTURE.md's table of upward calls lists it.

The table below is the one statement of the floors; ARCHITECTURE.md
describes it in words.  A path is placed by its longest matching prefix
(relative to src/), so a single file can sit below the rest of its folder.
The ports (the upward calls allowed) are read from ARCHITECTURE.md's table,
so the document and the check cannot disagree.

Includes are written from src/ in double quotes ("usb/usb.h").  Refused:
  - a relative include ("../ui/status.h", or a name found only beside the file);
  - a project header in angle brackets (<usb/usb.h>);
  - a quoted include that names no file of src/ and no generated header.

Usage: check-layers.py [SRC_DIR] [--objects DIR]... [--architecture FILE]
  SRC_DIR   default: the src/ next to tools/
  --objects a directory mirroring src/ with one object per source, named
            after it (src/ui/menu.cpp -> DIR/ui/menu.cpp.o), as CMake lays
            them out; every object's symbols are read with nm.  May be given
            more than once (the image's objects, the host's).
  --architecture  the file holding the ports table (default: the
            ARCHITECTURE.md beside SRC_DIR)
Exit status 0 when everything keeps to the floors, 1 otherwise, with one
line per problem.
"""
import os
import re
import subprocess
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
# Headers the build writes into its own directory (cmake/generated.cmake).
GENERATED = {"revision.h"}
QUOTED = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ANGLED = re.compile(r'^\s*#\s*include\s*<([^>]+)>')
PORTS_HEADER = re.compile(r'^\|\s*declared in\s*\|\s*what\s*\|\s*provided by\s*\|\s*$')
BACKTICKED = re.compile(r'`([^`]+)`')
IDENTIFIER = re.compile(r'^[A-Za-z_][A-Za-z0-9_]*$')
DEFINED_TYPES = set("ABCDGRSTVWiu")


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


def read_ports(architecture):
    """The names in the "what" column of the table of upward calls (a
    backticked path there, such as a caller named in the text, is no name)."""
    ports = set()
    in_table = False
    with open(architecture, encoding="utf-8") as f:
        for line in f:
            if PORTS_HEADER.match(line):
                in_table = True
                continue
            if not in_table:
                continue
            if not line.startswith("|"):
                break
            cells = line.strip().strip("|").split("|")
            if len(cells) != 3 or set(cells[0].strip()) <= set("-: "):
                continue
            ports.update(n for n in BACKTICKED.findall(cells[1]) if IDENTIFIER.match(n))
    return ports


def include_problem(src, rel, written, angled):
    """What is wrong with an include of `rel`, or None; the second value is
    the included path relative to src/ when it is a project file."""
    if angled:
        if os.path.isfile(os.path.join(src, written)):
            return f'includes <{written}>: a project header is included as "{written}"', None
        return None, None
    if written.startswith(("./", "../")) or "/../" in written or "/./" in written:
        return f'includes "{written}": a relative include; name it from src/', None
    if os.path.isfile(os.path.join(src, written)):
        return None, written
    if os.path.isfile(os.path.join(src, os.path.dirname(rel), written)):
        return f'includes "{written}": a relative include; name it from src/', None
    if written in GENERATED:
        return None, None
    return f'includes "{written}", which names no file of src/', None


def check_includes(src):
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
                    m = QUOTED.match(line)
                    a = None if m else ANGLED.match(line)
                    if not m and not a:
                        continue
                    written = (m or a).group(1)
                    wrong, inc = include_problem(src, rel, written, a is not None)
                    if wrong:
                        problems.append(f"{rel}:{number}: {wrong}")
                        continue
                    if inc is None:
                        continue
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


def plain_name(demangled):
    """`ns::f(int)` -> `f`; `x` -> `x`: the name the ports table uses."""
    depth = 0
    cut = len(demangled)
    for i, c in enumerate(demangled):
        if c in "<(":
            if depth == 0 and c == "(":
                cut = i
                break
            depth += 1
        elif c in ">)":
            depth -= 1
    name = demangled[:cut]
    return name.rsplit("::", 1)[-1]


def object_symbols(src, objects_dirs):
    """{source relative to src/: (defined, undefined)} over every object
    whose source is still in src/ (an object left behind by a removed file
    is not read)."""
    files = []
    for d in objects_dirs:
        for root, dirs, names in os.walk(d):
            dirs.sort()
            for n in sorted(names):
                if n.endswith(".o"):
                    full = os.path.join(root, n)
                    source = os.path.relpath(full, d).replace(os.sep, "/")[:-2]
                    if os.path.isfile(os.path.join(src, source)):
                        files.append((source, full))
    table = {}
    if not files:
        return table
    out = subprocess.run(["nm", "-P", "-A"] + [f for _, f in files],
                         capture_output=True, text=True, check=True).stdout
    by_file = {full: source for source, full in files}
    for source, _ in files:
        table.setdefault(source, (set(), set()))
    for line in out.splitlines():
        # "file.o: name type [value size]"
        head, _, rest = line.partition(": ")
        fields = rest.split()
        if len(fields) < 2 or head not in by_file:
            continue
        name, kind = fields[0], fields[1]
        defined, undefined = table[by_file[head]]
        if kind == "U":
            undefined.add(name)
        elif kind in DEFINED_TYPES:
            defined.add(name)
    return table


def demangle(names):
    names = sorted(names)
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True,
                         text=True, check=True).stdout.splitlines()
    return dict(zip(names, out))


def symbol_floor(source, readable_name):
    """The floor a definition counts on: a back end's definition of the
    seam (platform::...) is the seam itself, whatever floor the back end
    sits on."""
    here = floor_of(source)
    if here is not None and back_end(source) and readable_name.startswith("platform::"):
        return floor_of("platform/platform.h")
    return here


def check_symbols(src, objects_dirs, ports):
    table = object_symbols(src, objects_dirs)
    definers = {}
    for source, (defined, _) in table.items():
        for name in defined:
            definers.setdefault(name, set()).add(source)
    used = set()
    for _, undefined in table.values():
        used |= undefined
    readable = demangle(used)
    problems = []
    crossings = set()
    for source in sorted(table):
        here = floor_of(source)
        if here is None:
            continue
        for name in sorted(table[source][1]):
            shown = readable.get(name, name)
            places = [(symbol_floor(s, shown), s) for s in definers.get(name, ())]
            places = [(f, s) for f, s in places if f is not None]
            if not places or any(f[0] <= here[0] for f, _ in places):
                continue
            there, owner = min(places)
            plain = plain_name(shown)
            crossings.add(plain)
            if plain in ports:
                continue
            problems.append(f"{source}: uses `{shown}` from {owner}: floor {there[0]} "
                            f"({there[1]}) is above floor {here[0]} ({here[1]}), and ARCHITECTURE.md's "
                            f"table of upward calls does not list it")
    return problems, crossings


def main(argv):
    args = argv[1:]
    objects = []
    architecture = None
    positional = []
    while args:
        a = args.pop(0)
        if a == "--objects":
            objects.append(args.pop(0))
        elif a == "--architecture":
            architecture = args.pop(0)
        else:
            positional.append(a)
    src = positional[0] if positional else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    src = os.path.normpath(src)
    if architecture is None:
        architecture = os.path.join(os.path.dirname(src), "ARCHITECTURE.md")
    problems = check_includes(src)
    if objects:
        ports = read_ports(architecture)
        if not ports:
            problems.append(f"{architecture}: no table of upward calls (| declared in | what | provided by |)")
        for d in objects:
            if not os.path.isdir(d):
                problems.append(f"{d}: no such directory of objects (build it first)")
        # Each build is read on its own: its objects link together.
        crossings = set()
        for d in objects:
            if os.path.isdir(d):
                found, crossed = check_symbols(src, [d], ports)
                problems += [p for p in found if p not in problems]
                crossings |= crossed
        for name in sorted(ports - crossings):
            problems.append(f"{architecture}: `{name}` is listed as an upward call, but no object "
                            f"calls it from a lower floor")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s) with the floors", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
