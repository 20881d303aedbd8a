#!/usr/bin/python3
"""Checks that a call tree fits the stack reserved for it.

Reads GCC's call-graph files (-fcallgraph-info=su, one .ci file per object),
follows every call from a root function and adds up the stack each function
uses (GCC counts the return address with the function). The deepest path must
fit the budget, a byte count or a #define read from an assembly source.
Recursion, a dynamic (unbounded) frame, an indirect call or a function with
no known frame fails the check: the depth could not be bounded.

    check_stack.py --root startup_cpu_number \\
        --budget-define STARTUP_STACK_SIZE --from src/startup/startup32.S \\
        [--extra 0] build/image/CMakeFiles/drvk_objs.dir
"""
import argparse
import os
import re
import sys

NODE = re.compile(r'node:\s*\{\s*title:\s*"([^"]*)"\s*label:\s*"([^"]*)"')
EDGE = re.compile(r'edge:\s*\{\s*sourcename:\s*"([^"]*)"\s*targetname:\s*"([^"]*)"')
FRAME = re.compile(r'\\n(\d+) bytes \(([a-z,]+)\)')


class Unbounded(Exception):
    pass


def read_graph(paths):
    """Frames (title -> (bytes, kind)) and calls (title -> set of titles)."""
    frames, calls = {}, {}
    for path in paths:
        with open(path, encoding='utf-8', errors='replace') as f:
            text = f.read()
        for title, label in NODE.findall(text):
            m = FRAME.search(label)
            if m:
                frames[title] = (int(m.group(1)), m.group(2))
        for src, dst in EDGE.findall(text):
            calls.setdefault(src, set()).add(dst)
    return frames, calls


def deepest(root, frames, calls):
    """(bytes, path) of the deepest call path from root."""
    memo = {}

    def walk(fn, chain):
        if fn in chain:
            raise Unbounded('recursion: ' + ' -> '.join(chain + [fn]))
        if fn in memo:
            return memo[fn]
        if fn not in frames:
            raise Unbounded('no frame size known for ' + fn + ' (called by ' + ' -> '.join(chain) + ')')
        size, kind = frames[fn]
        if 'dynamic' in kind and 'bounded' not in kind:
            raise Unbounded(fn + ' has a dynamic frame')
        best = (0, [])
        for callee in sorted(calls.get(fn, ())):
            if callee.startswith('__indirect_call'):
                raise Unbounded(fn + ' makes an indirect call')
            got = walk(callee, chain + [fn])
            if got[0] > best[0]:
                best = got
        memo[fn] = (size + best[0], [fn] + best[1])
        return memo[fn]

    return walk(root, [])


def read_define(path, name):
    with open(path, encoding='utf-8') as f:
        for line in f:
            m = re.match(r'\s*#\s*define\s+' + re.escape(name) + r'\s+(\S+)', line)
            if m:
                return int(m.group(1), 0)
    raise SystemExit(f'{path}: no #define {name}')


def ci_files(places):
    for place in places:
        if os.path.isdir(place):
            for top, _, names in os.walk(place):
                for n in names:
                    if n.endswith('.ci'):
                        yield os.path.join(top, n)
        else:
            yield place


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--root', required=True)
    ap.add_argument('--budget', type=lambda s: int(s, 0))
    ap.add_argument('--budget-define')
    ap.add_argument('--from', dest='source')
    ap.add_argument('--extra', type=int, default=0, help='bytes the caller has pushed before the call')
    ap.add_argument('places', nargs='+', help='.ci files or directories holding them')
    a = ap.parse_args(argv)
    if a.budget is None:
        if not (a.budget_define and a.source):
            ap.error('give --budget or --budget-define with --from')
        a.budget = read_define(a.source, a.budget_define)
    paths = list(ci_files(a.places))
    if not paths:
        print('check_stack: no call-graph files found', file=sys.stderr)
        return 2
    frames, calls = read_graph(paths)
    try:
        used, path = deepest(a.root, frames, calls)
    except Unbounded as e:
        print(f'check_stack: {a.root}: {e}', file=sys.stderr)
        return 1
    used += a.extra
    trail = ' -> '.join(f'{fn} ({frames[fn][0]})' for fn in path)
    if used > a.budget:
        print(f'check_stack: {a.root} needs {used} bytes of stack, {a.budget} reserved: {trail}',
              file=sys.stderr)
        return 1
    print(f'check_stack: {a.root} uses {used} of {a.budget} bytes: {trail}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
