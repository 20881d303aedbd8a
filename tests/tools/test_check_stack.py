"""The stack-depth check (tools/check_stack.py): the start-up path, compiled
as the image compiles it, fits the start-up stack that startup32.S reserves;
made-up call graphs show what the check refuses."""

import os
import re
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, '..', '..'))
TOOL = os.path.join(ROOT, 'tools', 'check_stack.py')
STARTUP_ASM = os.path.join(ROOT, 'src', 'startup', 'startup32.S')

# What start-up calls on its small stack, and the files those calls live in.
STARTUP_PATH_SOURCES = ['src/platform/x86/startup_glue.cpp', 'src/startup/cpu_number.cpp',
                        'src/platform/local_apic.cpp', 'src/platform/x86/x86.cpp',
                        'src/platform/x86/machine.cpp']


def image_flags():
    """The image's compile flags, read from cmake/image.cmake."""
    text = open(os.path.join(ROOT, 'cmake', 'image.cmake')).read()
    text = re.sub(r'#[^\n]*', '', text)
    return re.search(r'set\(IMAGE_FLAGS(.*?)\)', text, re.S).group(1).split()


def run(*args):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True)


@pytest.mark.skipif(shutil.which('g++') is None, reason='needs g++')
def test_start_up_path_fits_the_start_up_stack(tmp_path):
    flags = image_flags()
    assert '-fcallgraph-info=su' in flags
    for src in STARTUP_PATH_SOURCES:
        obj = tmp_path / (os.path.basename(src) + '.o')
        subprocess.run(['g++', *flags, '-std=gnu++20', '-DDRVK_IMAGE=1', '-I', os.path.join(ROOT, 'src'),
                        '-c', os.path.join(ROOT, src), '-o', str(obj)], check=True, cwd=tmp_path)
    assert list(tmp_path.glob('*.ci')), 'the compiler wrote no call graph'
    got = run('--root', 'startup_cpu_number', '--budget-define', 'STARTUP_STACK_SIZE',
              '--from', STARTUP_ASM, str(tmp_path))
    assert got.returncode == 0, got.stderr
    # The whole chain down to the register read is counted.
    assert 'mmio_read32' in got.stdout, got.stdout
    used, budget = map(int, re.search(r'uses (\d+) of (\d+) bytes', got.stdout).groups())
    assert 60 < used <= budget


def graph(nodes, edges):
    lines = ['graph: { title: "x.cpp"']
    for name, size, kind in nodes:
        lines.append(f'node: {{ title: "{name}" label: "{name}\\nx.cpp:1:1\\n{size} bytes ({kind})" }}')
    for a, b in edges:
        lines.append(f'edge: {{ sourcename: "{a}" targetname: "{b}" label: "x.cpp:2:2" }}')
    return '\n'.join(lines) + '\n}\n'


@pytest.mark.parametrize('name, nodes, edges, budget, ok, says', [
    ('deepest branch counts', [('r', 16, 'static'), ('a', 8, 'static'), ('b', 40, 'static'),
                               ('c', 4, 'static')],
     [('r', 'a'), ('r', 'b'), ('b', 'c')], 60, True, 'uses 60 of 60'),
    ('one byte over', [('r', 16, 'static'), ('b', 45, 'static')], [('r', 'b')], 60, False, 'needs 61'),
    ('recursion', [('r', 16, 'static'), ('a', 8, 'static')], [('r', 'a'), ('a', 'r')], 999, False,
     'recursion'),
    ('dynamic frame', [('r', 16, 'dynamic')], [], 999, False, 'dynamic'),
    ('bounded dynamic frame', [('r', 16, 'dynamic,bounded')], [], 16, True, 'uses 16'),
    ('indirect call', [('r', 16, 'static'), ('__indirect_call', 0, 'static')],
     [('r', '__indirect_call')], 999, False, 'indirect'),
    ('callee without a frame size', [('r', 16, 'static')], [('r', 'elsewhere')], 999, False,
     'no frame size known for elsewhere'),
])
def test_made_up_graphs(tmp_path, name, nodes, edges, budget, ok, says):
    (tmp_path / 'x.ci').write_text(graph(nodes, edges))
    got = run('--root', 'r', '--budget', str(budget), str(tmp_path))
    assert (got.returncode == 0) == ok, got.stdout + got.stderr
    assert says in got.stdout + got.stderr
