"""The include-floor check (tools/check-layers.py): the tree keeps to the
floors, and a wrong include in a copy of it is refused with the file, the
line and the include named."""

import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, '..', '..'))
CHECK = os.path.join(ROOT, 'tools', 'check-layers.py')


def run_check(src):
    return subprocess.run([sys.executable, CHECK, src], capture_output=True, text=True)


def test_tree_keeps_the_floors():
    result = run_check(os.path.join(ROOT, 'src'))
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
    # Named beside the file rather than from src/.
    ('startup/cpu_number.cpp', 'smp.h', 'floor 4 (start-up, hardware, platform back ends) is above floor 3'),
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
