"""The floor check (tools/check-layers.py): the tree keeps to the floors, a
wrong include in a copy of it is refused with the file, the line and the
include named, and in a small tree of compiled objects a call from a lower
floor to a higher one passes only when ARCHITECTURE.md's table lists it."""

import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, '..', '..'))
CHECK = os.path.join(ROOT, 'tools', 'check-layers.py')


def run_check(src, *args):
    return subprocess.run([sys.executable, CHECK, src, *args], capture_output=True, text=True)


# The objects `make layers` reads; absent until the image and the host build ran.
BUILT_OBJECTS = [os.path.join(ROOT, 'build', 'image', 'CMakeFiles', 'drvk_objs.dir', 'src'),
                 os.path.join(ROOT, 'build', 'host', 'CMakeFiles', 'drvk_host.dir', 'src')]


def test_tree_keeps_the_floors():
    result = run_check(os.path.join(ROOT, 'src'))
    assert result.returncode == 0, result.stdout + result.stderr


def test_built_objects_keep_the_floors():
    present = [d for d in BUILT_OBJECTS if os.path.isdir(d)]
    if not present:
        pytest.skip('no image or host objects built yet (make layers builds them)')
    args = [a for d in present for a in ('--objects', d)]
    result = run_check(os.path.join(ROOT, 'src'), *args)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.fixture
def src_copy(tmp_path):
    dst = tmp_path / 'src'
    shutil.copytree(os.path.join(ROOT, 'src'), dst)
    return dst


def add_line(path, line):
    """Puts `line` after the file's first include, so its line number is known."""
    text = path.read_text().splitlines(keepends=True)
    first = next(i for i, l in enumerate(text) if l.startswith('#include'))
    text.insert(first + 1, line + '\n')
    path.write_text(''.join(text))
    return first + 2


@pytest.mark.parametrize('file, include, reason', [
    # A lower floor reaching up: start-up into the interactive display,
    # the platform seam into the control loop, text output into start-up.
    ('startup/memmap.cpp', 'ui/status.h', 'floor 7 (interactive ui) is above floor 4'),
    ('platform/local_apic.cpp', 'control/coord.h', 'floor 6 (control) is above floor 1'),
    ('text/uart.cpp', 'startup/paging.h', 'floor 4 (start-up, hardware, platform back ends) is above floor 2'),
    ('errors/errors.cpp', 'control/window.h', 'floor 6 (control) is above floor 5'),
    # Portable code naming a back end, even from the top floor, and one back
    # end naming the other.
    ('ui/menu.cpp', 'platform/x86/coord_x86.cpp', 'only platform/x86/ may include platform/x86/'),
    ('hw/pci.cpp', 'platform/hosted/sim.h', 'only platform/hosted/ may include platform/hosted/'),
    ('platform/x86/machine.cpp', 'platform/hosted/sim.h', 'only platform/hosted/ may include platform/hosted/'),
])
def test_wrong_include_is_named(src_copy, file, include, reason):
    line = add_line(src_copy / file, f'#include "{include}"')
    result = run_check(str(src_copy))
    assert result.returncode == 1
    problems = result.stdout.splitlines()
    assert len(problems) == 1, result.stdout
    assert problems[0].startswith(f'{file}:{line}: includes "{include}"')
    assert reason in problems[0]


def test_same_or_lower_floor_is_allowed(src_copy):
    add_line(src_copy / 'ui/menu.cpp', '#include "startup/memmap.h"')
    add_line(src_copy / 'errors/bad_list.cpp', '#include "output/fat.h"')
    add_line(src_copy / 'platform/hosted/ps2.cpp', '#include "platform/hosted/sim.h"')
    assert run_check(str(src_copy)).returncode == 0


def test_file_on_no_floor_is_named(src_copy):
    (src_copy / 'widgets').mkdir()
    (src_copy / 'widgets' / 'dial.cpp').write_text('#include "support/string.h"\n')
    result = run_check(str(src_copy))
    assert result.returncode == 1
    assert 'widgets/dial.cpp: not placed on any floor' in result.stdout


PORTS_TABLE = """# Fixture

| declared in | what | provided by |
|---|---|---|
| `startup/low.h` | {ports} | `ui/high.cpp` |
"""

HIGH = """void listed_port() {}
void unlisted_call() {}
int unlisted_value = 1;
"""
LOW = """void listed_port();
void low() { listed_port(); }
"""


def fixture_tree(tmp, low_extra, ports):
    """src/ with a support header, start-up code (floor 4) calling up into
    the ui (floor 7) through `listed_port`, their objects, and a ports table."""
    src = tmp / 'src'
    for d in ('support', 'startup', 'ui'):
        (src / d).mkdir(parents=True)
    (src / 'support' / 'bits.h').write_text('#pragma once\n')
    (src / 'ui' / 'high.cpp').write_text(HIGH)
    (src / 'startup' / 'low.cpp').write_text(LOW + low_extra.get('code', ''))
    objects = tmp / 'objects'
    for rel in ('ui/high.cpp', 'startup/low.cpp'):
        (objects / rel).parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(['g++', '-c', '-I', str(src), '-o', str(objects / (rel + '.o')), str(src / rel)], check=True)
    # Includes are added after compiling: one that names no file could not be compiled.
    if 'include' in low_extra:
        low = src / 'startup' / 'low.cpp'
        low.write_text(low_extra['include'] + '\n' + low.read_text())
    (tmp / 'ARCHITECTURE.md').write_text(PORTS_TABLE.format(ports=ports))
    return run_check(str(src), '--objects', str(objects), '--architecture', str(tmp / 'ARCHITECTURE.md'))


@pytest.mark.parametrize('low_extra, ports, complaint', [
    # The listed call up, and calls and includes downward, pass.
    ({'code': '#include "support/bits.h"\n'}, '`listed_port`', None),
    # A call up that the table does not list, to a function or a variable.
    ({'code': 'void unlisted_call();\nvoid more() { unlisted_call(); }\n'}, '`listed_port`',
     'startup/low.cpp: uses `unlisted_call()` from ui/high.cpp: floor 7 (interactive ui) is above floor 4'),
    ({'code': 'extern int unlisted_value;\nint more() { return unlisted_value; }\n'}, '`listed_port`',
     'startup/low.cpp: uses `unlisted_value` from ui/high.cpp'),
    # A row nothing calls up any more.
    ({}, '`listed_port`, `gone_port`', '`gone_port` is listed as an upward call, but no object calls it'),
    # The include bypasses: relative, angle brackets, and a name found nowhere.
    ({'include': '#include "../support/bits.h"'}, '`listed_port`',
     'startup/low.cpp:1: includes "../support/bits.h": a relative include'),
    ({'include': '#include "low.h"'}, '`listed_port`', 'startup/low.cpp:1: includes "low.h", which names no file'),
    ({'include': '#include <support/bits.h>'}, '`listed_port`',
     'startup/low.cpp:1: includes <support/bits.h>: a project header'),
    ({'include': '#include "support/missing.h"'}, '`listed_port`',
     'startup/low.cpp:1: includes "support/missing.h", which names no file of src/'),
], ids=['listed call passes', 'unlisted call up', 'unlisted variable up', 'stale row', 'relative include',
        'bare name of no file', 'angle-bracket include', 'unresolvable include'])
def test_calls_and_includes_against_the_ports_table(tmp_path, low_extra, ports, complaint):
    result = fixture_tree(tmp_path, low_extra, ports)
    if complaint is None:
        assert result.returncode == 0, result.stdout + result.stderr
        return
    assert result.returncode == 1, result.stdout + result.stderr
    problems = result.stdout.splitlines()
    assert len(problems) == 1, result.stdout
    assert complaint in problems[0]


def test_relative_include_of_an_existing_neighbour_is_named(tmp_path):
    """A name that resolves only beside the including file is relative too."""
    (tmp_path / 'startup').mkdir()
    (tmp_path / 'startup' / 'low.h').write_text('#pragma once\n')
    (tmp_path / 'startup' / 'low.cpp').write_text('#include "low.h"\n')
    result = run_check(str(tmp_path))
    assert result.returncode == 1
    assert result.stdout.splitlines() == ['startup/low.cpp:1: includes "low.h": a relative include; name it from src/']
