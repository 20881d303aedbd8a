"""Each memory test alone in the image: one pass over 64 MB on one CPU ends
with the PASS banner and no error counted."""

import mmap
import re
import struct
import time

import pytest

# Seconds a first pass may take under TCG; bit fade waits 4 x 40 s, rowhammer
# spends 8 s per window.
LIMIT = {10: 420, 11: 240}


@pytest.mark.parametrize('test', range(12))
def test_each_test_runs_to_its_end_without_errors(boot, test):
    m = boot('kernel', memory=64, append=f'nopause nobench testlist={test}')
    m.wait_screen(r'Press any key to remove this banner', timeout=LIMIT.get(test, 180))
    lines = m.screen()
    assert lines[13][23:59] == '######      ##      #####    #####  ', '\n'.join(lines)
    assert re.search(r'Errors: 0\b', lines[8]), lines[8]
    assert re.search(r'Pass: +[1-9]', lines[8]), lines[8]
    m.send_key('esc')


PATHS = [('Haswell', 'AVX2'), ('qemu64', 'SSE2'), ('pentium', '32-bit')]


@pytest.mark.parametrize('cpu,path', PATHS)
def test_trace_names_the_path_and_a_pass_passes(boot, cpu, path):
    """The tests run their vector paths with AVX2 or SSE2 where CPUID offers
    them and the plain 32-bit code on a processor without either; the trace
    says which, and a pass of the random-sequence test over healthy RAM
    passes on each."""
    m = boot('kernel', memory=16, cpu=cpu, append='nopause nobench trace log=ttyS0 maxpasses=1 testlist=5')
    deadline = time.monotonic() + 240
    seen = ''
    while 'ev=pass_end' not in m.serial_output():
        assert time.monotonic() < deadline, m.screen_text()
        if not seen:
            found = re.search(r'random lanes: \S+', m.screen_text())
            seen = found.group(0) if found else ''
        m.send_key('spc')   # the trace holds when its area fills
        time.sleep(1)
    assert seen == f'random lanes: {path}', m.screen_text()
    m.wait_serial(r'ev=done passes=1 status=pass', timeout=30)


# Half-way up the 16 MB machine, away from the program and its heaps.
FLIP_ADDR = 0x800000 + 0x5A4
FLIP_BIT = 11


@pytest.mark.parametrize('cpu,path', PATHS)
def test_each_path_finds_a_flipped_bit(boot, tmp_path, cpu, path):
    """Random sequence on each path: a bit flipped in RAM under the test is
    reported at its address as that bit, and the pass fails. The bit is set
    again whenever the program has written the cell since the last flip, so a
    flip is never undone by the next one and some flip is always followed by
    a check."""
    memory = 16
    ram_path = tmp_path / 'ram'
    with open(ram_path, 'wb') as f:
        f.truncate(memory << 20)
    backend = ['-object', f'memory-backend-file,id=ram0,size={memory}M,mem-path={ram_path},share=on',
               '-machine', 'memory-backend=ram0']
    m = boot('kernel', memory=memory, cpu=cpu, extra_args=backend,
             append='nopause nobench log=ttyS0 maxpasses=1 testlist=5')
    with open(ram_path, 'r+b') as f, mmap.mmap(f.fileno(), memory << 20) as ram:
        m.wait_serial(r'ev=test_start test=5 ', timeout=60)
        planted = None
        deadline = time.monotonic() + 240
        while 'ev=error ' not in m.serial_output():
            assert time.monotonic() < deadline, m.serial_output()
            m.command('stop')
            try:
                value = struct.unpack_from('<I', ram, FLIP_ADDR)[0]
                if value != planted:
                    planted = value ^ (1 << FLIP_BIT)
                    struct.pack_into('<I', ram, FLIP_ADDR, planted)
                    ram.flush()
            finally:
                m.command('cont')
            time.sleep(0.5)
        m.wait_serial(r'ev=done passes=1 status=fail', timeout=240)
    errors = re.findall(r'ev=error type=data test=5 cpu=0 addr=0x([0-9a-f]+) expect=0x([0-9a-f]+) '
                        r'actual=0x([0-9a-f]+)', m.serial_output())
    assert errors, m.serial_output()
    for addr, expect, actual in errors:
        assert int(addr, 16) == FLIP_ADDR
        assert int(expect, 16) ^ int(actual, 16) == 1 << FLIP_BIT
