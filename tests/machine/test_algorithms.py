"""Each memory test alone in the image: one pass over 64 MB on one CPU ends
with the PASS banner and no error counted."""

import re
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


@pytest.mark.parametrize('cpu,path', [('qemu64', 'SSE2'), ('pentium', '32-bit')])
def test_trace_names_the_random_lane_path(boot, cpu, path):
    """The random-pattern test runs its lanes with SSE2 where CPUID offers it
    and with the plain 32-bit code on a processor without it, and the trace
    says which."""
    m = boot('kernel', memory=64, cpu=cpu, append='nopause nobench trace maxpasses=1 testlist=5')
    deadline = time.monotonic() + 120
    while not re.search(r'random lanes: \S+', m.screen_text()):
        assert time.monotonic() < deadline, m.screen_text()
        m.send_key('spc')   # the trace holds when its area fills
        time.sleep(1)
    assert re.search(rf'random lanes: {path}\b', m.screen_text()), m.screen_text()
